// The task core's contract, driven through its exports with tasks of the test's own:
// claim before run, one run with notify, owners, the policy's limits, the per-thread
// cancellation context with its three interfaces, schedules and their outcome, and the
// performance records.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kq/testing/eventually.h"
#include "kq/testing/limited_policy.h"
#include "kq/testing/machine_test.h"
#include "tyk/tasklib/tasks_core.h"

namespace {

using namespace tyk::tasklib;

// Upper bound in milliseconds for every blocking wait in these tests, so a broken run fails after
// 20 seconds instead of hanging.
constexpr DWORD kPatience = 20000;

class TaskrunTest : public kq::testing::MachineTest {
 protected:
  // Places tyktaskrun in the machine image's System32 folder so that LoadLibraryW in SetUp can
  // find it by bare name.
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tyktaskrun"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    library_ = LoadLibraryW(L"tyktaskrun.dll");
    ASSERT_TRUE(library_);
    // The task core is reached only through this export; every test uses the module it returns.
    module_ = export_of<decltype(&::tyk_tasklib_detail_get_tasks_module)>("tyk_tasklib_detail_get_tasks_module")();
    ASSERT_TRUE(module_);
  }
  void TearDown() override {
    // The module reference is dropped before FreeLibrary so the object is released while the
    // library's code is still mapped.
    module_.reset();
    FreeLibrary(library_);
    MachineTest::TearDown();
  }
  template <class F>
  F export_of(const char* name) {
    // GetProcAddress gives null for a name the library does not export; the result is cast to the
    // export's declared signature.
    return reinterpret_cast<F>(GetProcAddress(library_, name));
  }
  task_cancellation_context* context() {
    // Each call returns the context of the calling thread, so the same test body sees a different
    // object on another thread.
    return export_of<decltype(&::get_this_taskcancellation)>("get_this_taskcancellation")();
  }

  HMODULE library_ = nullptr;
  std::shared_ptr<tasks_core_module> module_;
};

// A task of the test: counts its runs and notes where it ran.
class fake_task final : public tyk::sdk::implements<fake_task, task_ifc> {
 public:
  fake_task(std::shared_ptr<task_state_ifc> state, std::function<void()> body = {})
      : state_(std::move(state)), body_(std::move(body)) {}

  std::string name() override { return "fake"; }
  uint32_t creator_module() override { return 0; }
  std::shared_ptr<task_container_low_level_ifc> container() override { return {}; }
  // Records the thread that runs it and the thread its state names as executing, so tests can
  // check that run_claimed marks the state during the run; signals the state only when notify is
  // true.
  void run(bool notify) override {
    ++runs;
    run_thread = GetCurrentThreadId();
    HANDLE executing = state_->executing_thread();
    executing_thread = executing ? GetThreadId(executing) : 0;
    if (body_) body_();
    if (notify) state_->signal();
  }
  void set_owner(const std::shared_ptr<task_processor_ifc>& owner) override { owner_ = owner; }
  std::shared_ptr<task_processor_ifc> owner() override { return owner_; }
  std::shared_ptr<task_processor_ifc> take_owner() override { return std::move(owner_); }
  std::shared_ptr<task_state_ifc> state() override { return state_; }
  // exchange makes exactly one caller win: the first call returns true and every later one false,
  // which is how processors skip a task already claimed.
  bool try_claim() override { return !claimed_.exchange(true); }
  void set_queue(task_queue_ifc*) override {}
  void add_statistics(const thread_times_sample&, const thread_times_sample&) override {}
  void set_statistics(const runnable_statistics&) override {}
  runnable_statistics statistics() override { return {}; }

  // Atomic because workers write these while the test thread reads them.
  std::atomic<int> runs{0};
  std::atomic<DWORD> run_thread{0};
  std::atomic<DWORD> executing_thread{0};

 private:
  std::shared_ptr<task_state_ifc> state_;
  std::function<void()> body_;
  std::shared_ptr<task_processor_ifc> owner_;
  std::atomic<bool> claimed_{false};
};

// A cancellation of the test's own.
class fake_cancellation final : public cancellation_ifc {
 public:
  void* query(const GUID&) override { return nullptr; }
  // A second cancel returns true and does not call the callbacks again; only the first call
  // notifies them and returns false.
  bool cancel() override {
    if (canceled_.exchange(true)) return true;
    for (auto* callback : callbacks_) callback->on_cancel(this);
    return false;
  }
  bool is_canceled() override { return canceled_; }
  void register_callback(cancellation_callback* callback) override { callbacks_.push_back(callback); }
  void unregister_callback(cancellation_callback* callback) override {
    callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), callback), callbacks_.end());
  }
  size_t callbacks() const { return callbacks_.size(); }

 private:
  std::atomic<bool> canceled_{false};
  std::vector<cancellation_callback*> callbacks_;
};

class counting_callback final : public cancellation_callback {
 public:
  void on_cancel(cancellation_ifc*) override { ++calls; }
  int calls = 0;
};

using kq::testing::limited_policy;

// False means the task did not signal within kPatience.
bool wait_for(const std::shared_ptr<fake_task>& task) {
  return task->state()->wait(universal_timeout::milliseconds(kPatience));
}

TEST_F(TaskrunTest, ModulesReportTheirVersions) {
  EXPECT_EQ(module_->interface_version(), 6);
  EXPECT_EQ(module_->base_version(), 3);
  EXPECT_STREQ(module_->module_name(), "tyktaskrun");
  EXPECT_EQ(module_->default_processor()->interface_version(), 4);
  // The default processor is the same object on every call, so owners can be compared with it.
  EXPECT_EQ(module_->default_processor(), module_->default_processor());
  EXPECT_EQ(module_->default_scheduler()->interface_version(), 9);
  auto storage = export_of<decltype(&::tyk_tasklib_performance_logger_get_performance_logger_storage_module)>(
      "tyk_tasklib_performance_logger_get_performance_logger_storage_module")();
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->interface_version(), 3);
  EXPECT_EQ(storage->logger()->interface_version(), 4);
  auto lifetime =
      export_of<decltype(&::tyk_tasklib_detail_GetModuleLifetimeObject)>("tyk_tasklib_detail_GetModuleLifetimeObject")();
  EXPECT_TRUE(lifetime->is_registered(tyk::mi::module_key(module_.get())));
}

TEST_F(TaskrunTest, WorkersClaimAndRunEachTaskOnceWithNotify) {
  auto processor = module_->default_processor();
  std::vector<std::shared_ptr<fake_task>> tasks;
  // One hundred tasks, each queued normally (false: not ahead of the waiting tasks).
  for (int i = 0; i < 100; ++i) tasks.push_back(std::make_shared<fake_task>(module_->create_task_state()));
  for (auto& t : tasks) processor->submit(t, false);
  for (auto& t : tasks) {
    ASSERT_TRUE(wait_for(t));
    EXPECT_EQ(t->runs.load(), 1);
    EXPECT_EQ(t->owner(), processor);
    EXPECT_NE(t->run_thread.load(), GetCurrentThreadId());
    // run_claimed sets the executing thread before run and clears it after, so inside run it must
    // equal the worker's own id.
    EXPECT_EQ(t->executing_thread.load(), t->run_thread.load());  // the state names the thread running it
  }

  // Inline: on this thread, signalled only when asked.
  auto inline_task = std::make_shared<fake_task>(module_->create_task_state());
  // execute runs on the calling thread; with notify true the task itself signals its state.
  processor->execute(inline_task, true);
  EXPECT_EQ(inline_task->run_thread.load(), GetCurrentThreadId());
  EXPECT_TRUE(inline_task->state()->is_signaled());
  auto quiet = std::make_shared<fake_task>(module_->create_task_state());
  processor->execute(quiet, false);
  EXPECT_EQ(quiet->runs.load(), 1);
  // A zero timeout only reads the flag without blocking; it stays false because notify was false.
  EXPECT_FALSE(quiet->state()->wait(universal_timeout::microseconds(0)));
}

TEST_F(TaskrunTest, PolicyLimitsTheWorkersAndClaimedTasksAreLeftAlone) {
  // A policy that lets at most two workers start; it counts starts and finished tasks.
  auto policy = std::make_shared<limited_policy>(2);
  auto processor = module_->create_processor(policy, "two");
  // Auto-reset, so several SetEvent calls before a wait can wake it once; the loop below therefore
  // checks running, not the number of wakes.
  HANDLE entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // One release per blocking task: the test frees one worker at a time, so what that
  // worker takes next shows the queue's order.
  HANDLE release = CreateSemaphoreW(nullptr, 0, 3, nullptr);
  std::atomic<int> running{0};
  std::vector<int> order;
  auto blocking = [&] {
    ++running;
    SetEvent(entered);
    WaitForSingleObject(release, kPatience);
    --running;
  };
  std::vector<std::shared_ptr<fake_task>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(std::make_shared<fake_task>(module_->create_task_state(), blocking));
  for (auto& t : tasks) processor->submit(t, false);
  while (running < 2) ASSERT_EQ(WaitForSingleObject(entered, kPatience), WAIT_OBJECT_0);
  auto claimed = std::make_shared<fake_task>(module_->create_task_state());
  // Claimed before submit, so a worker's try_claim fails and the task must never run.
  ASSERT_TRUE(claimed->try_claim());
  auto later = std::make_shared<fake_task>(module_->create_task_state(), [&] { order.push_back(1); });
  auto sooner = std::make_shared<fake_task>(module_->create_task_state(), [&] { order.push_back(0); });
  processor->submit(claimed, false);
  processor->submit(later, false);
  // true queues this task ahead of the third blocking task and of later.
  processor->submit(sooner, true);  // ahead of the tasks waiting
  // Gives the workers time to take more work; with both still blocked the third blocking task must
  // stay queued.
  Sleep(100);
  EXPECT_EQ(running.load(), 2);  // the third waits for a worker

  // The freed worker takes the task put ahead, then the third blocking task; the one
  // queued normally is still behind it.
  ReleaseSemaphore(release, 1, nullptr);
  // The first released worker runs sooner, then takes the third blocking task and blocks again, so
  // later has not run yet.
  ASSERT_TRUE(wait_for(sooner));
  EXPECT_EQ(later->runs.load(), 0);

  // Two more releases free the two blocked tasks; the semaphore's three slots match the three
  // blocking tasks.
  ReleaseSemaphore(release, 2, nullptr);
  ASSERT_TRUE(wait_for(later));
  for (auto& t : tasks) ASSERT_TRUE(wait_for(t));
  // A worker tells the policy after the task has signalled its end.
  kq::testing::eventually([&] { return policy->done.load() >= 5; });
  CloseHandle(release);
  CloseHandle(entered);
  // Never more than the policy's two workers started.
  EXPECT_EQ(policy->started.load(), 2);
  EXPECT_EQ(claimed->runs.load(), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_GE(policy->done.load(), 5);
}

TEST_F(TaskrunTest, ContextFollowsTheTasksItsThreadRuns) {
  task_cancellation_context* ctx = context();
  ASSERT_TRUE(ctx);
  // The context exposes the wait guard and the cancellation link through query, but no cancellable
  // wait of its own.
  auto* guard = static_cast<wait_guard_ifc*>(ctx->query(wait_guard_ifc_id));
  auto* link = static_cast<cancellation_link_ifc*>(ctx->query(cancellation_link_ifc_id));
  ASSERT_TRUE(guard && link);
  EXPECT_EQ(ctx->query(cancellable_wait_ifc_id), nullptr);
  fake_cancellation outer, inner;
  EXPECT_FALSE(ctx->is_cancellation_requested());
  EXPECT_EQ(link->linked_target(), nullptr);

  ctx->enter(&outer);
  counting_callback callback;
  // At this point outer is the innermost task, so the callback lands on outer and stays there
  // after inner is entered.
  ctx->register_callback(&callback);  // on the innermost task
  EXPECT_EQ(outer.callbacks(), 1u);
  ctx->enter(&inner);
  // must_not_wait_for is true for any task on this thread's stack, not just the innermost.
  EXPECT_TRUE(guard->must_not_wait_for(&outer));
  EXPECT_TRUE(guard->must_not_wait_for(&inner));
  outer.cancel();
  EXPECT_EQ(callback.calls, 1);
  // Only the innermost task counts, and inner is not cancelled even though outer is.
  EXPECT_FALSE(ctx->is_cancellation_requested());  // the innermost one counts
  ctx->leave(&inner);
  EXPECT_FALSE(guard->must_not_wait_for(&inner));
  // After inner is left, outer is innermost again and it is cancelled.
  EXPECT_TRUE(ctx->is_cancellation_requested());
  ctx->unregister_callback(&callback);
  // Unregistering reaches outer, the cancellation the callback was registered with, although the
  // stack changed in between.
  EXPECT_EQ(outer.callbacks(), 0u);
  ctx->leave(&outer);
  EXPECT_FALSE(ctx->is_cancellation_requested());

  // Another thread has a context of its own.
  task_cancellation_context* other = nullptr;
  // thread_local gives the other thread its own context object.
  std::thread([&] { other = context(); }).join();
  EXPECT_NE(other, ctx);
}

TEST_F(TaskrunTest, LinkedTargetEndsWaitsWhenCancelled) {
  task_cancellation_context* ctx = context();
  auto* link = static_cast<cancellation_link_ifc*>(ctx->query(cancellation_link_ifc_id));
  fake_cancellation running;
  ctx->enter(&running);
  cancellation_ifc* target = link->linked_target();
  ASSERT_TRUE(target);
  // Within one frame the link hands out the same target on every call.
  EXPECT_EQ(link->linked_target(), target);
  auto* wait = static_cast<cancellable_wait_ifc*>(target->query(cancellable_wait_ifc_id));
  ASSERT_TRUE(wait);
  HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // With count 2 and timeout 0, no handle signalled gives -1.
  EXPECT_EQ(wait->wait_for_handles(events, 2, 0), -1);
  SetEvent(events[1]);
  // A signalled caller handle is reported by its index, here 1.
  EXPECT_EQ(wait->wait_for_handles(events, 2, 0), 1);
  ResetEvent(events[1]);
  counting_callback on_target;
  target->register_callback(&on_target);
  std::thread canceller([target] {
    Sleep(50);
    target->cancel();
  });
  // The cancel event sits after the two caller handles, at index 2, and is reported as -2.
  EXPECT_EQ(wait->wait_for_handles(events, 2, kPatience), -2);
  canceller.join();
  EXPECT_EQ(on_target.calls, 1);
  // The target is already cancelled, so cancel returns true.
  EXPECT_TRUE(target->cancel());
  ctx->leave(&running);

  // The next run of the thread starts with a target not cancelled.
  fake_cancellation next;
  // The new frame gets the target recycled from the last leave, which reuse returned to not
  // cancelled with no callbacks.
  ctx->enter(&next);
  cancellation_ifc* fresh = link->linked_target();
  EXPECT_FALSE(fresh->is_canceled());
  EXPECT_EQ(static_cast<cancellable_wait_ifc*>(fresh->query(cancellable_wait_ifc_id))->wait_for_handles(events, 2, 0),
            -1);
  ctx->leave(&next);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

// Due at once, every time; advance counts and always asks for more.
class due_now final : public tyk::sdk::implements<due_now, task_scheduling_params_base_ifc> {
 public:
  // repeat selects what advance returns.
  explicit due_now(bool repeat) : repeat_(repeat) {}
  bool catch_up_missed_runs() override { return false; }
  // Due immediately unless never_ is set, which makes the schedule never come.
  universal_timeout time_to_next_run() override {
    return never_ ? universal_timeout::never() : universal_timeout::microseconds(0);
  }
  // Ignores its argument and asks for another run exactly when repeat_ is true.
  bool advance(bool) override { return repeat_; }
  bool precise_timing() override { return false; }
  bool never_ = false;

 private:
  bool repeat_;
};

// Stands in for a periodic function: invoke returns true while more periods remain.
class counted_function final : public repetitive_task_function_ifc {
 public:
  explicit counted_function(int periods, bool fail) : periods_(periods), fail_(fail) {}
  // With periods 3: calls 1 and 2 return true; call 3 returns false, or throws when fail is set.
  bool invoke() override {
    if (++calls < periods_) return true;
    if (fail_) throw std::runtime_error("last period failed");
    return false;
  }
  std::atomic<int> calls{0};

 private:
  int periods_;
  bool fail_;
};

TEST_F(TaskrunTest, SchedulerRunsSingleSchedulesAndRecordsRepetitionsBeforeTheirTaskRuns) {
  auto scheduler = module_->default_scheduler();
  auto processor = module_->default_processor();
  auto once = std::make_shared<fake_task>(module_->create_task_state());
  scheduler->schedule(once, processor, std::make_shared<due_now>(false), 0);
  ASSERT_TRUE(wait_for(once));
  EXPECT_EQ(once->runs.load(), 1);
  EXPECT_EQ(once->owner(), processor);

  CRITICAL_SECTION lock;
  InitializeCriticalSection(&lock);
  for (bool fail : {false, true}) {
    // The result guards its value and failure with the lock it is given; the task body reads both.
    auto result = std::make_shared<repetitive_task_result>(&lock);
    bool value_at_run = true;
    bool failure_at_run = false;
    auto repeated = std::make_shared<fake_task>(module_->create_task_state(), [&] {
      value_at_run = result->value();
      failure_at_run = static_cast<bool>(result->failure());
    });
    auto function = std::make_shared<counted_function>(3, fail);
    scheduler->schedule_repetitive(repeated, result, function, processor, std::make_shared<due_now>(true), 0);
    ASSERT_TRUE(wait_for(repeated));
    // Three invocations happen before the task runs, and it runs just once.
    EXPECT_EQ(function->calls.load(), 3);
    EXPECT_EQ(repeated->runs.load(), 1);
    EXPECT_EQ(failure_at_run, fail);
    // Without failure the last invoke's false is recorded; with a failure the earlier true stays.
    EXPECT_EQ(value_at_run, fail);  // a failure leaves the value as it was
  }
  DeleteCriticalSection(&lock);

  // A schedule that never comes is dropped when its processor withdraws the task.
  auto parked = std::make_shared<fake_task>(module_->create_task_state());
  // never_ makes time_to_next_run return never, so the task is parked in the scheduler.
  auto params = std::make_shared<due_now>(false);
  params->never_ = true;
  scheduler->schedule(parked, processor, params, 0);
  std::weak_ptr<fake_task> watch = parked;
  ASSERT_TRUE(parked->try_claim());
  // Claiming first keeps any worker from running it; withdrawing must drop the scheduler's entry
  // too.
  processor->withdraw(parked);
  parked.reset();
  // Expired only if no scheduler or processor reference to the task remains.
  EXPECT_TRUE(watch.expired());
}

TEST_F(TaskrunTest, PerformanceLoggerKeepsTheRunsOfEachName) {
  auto storage = export_of<decltype(&::tyk_tasklib_performance_logger_get_performance_logger_storage_module)>(
      "tyk_tasklib_performance_logger_get_performance_logger_storage_module")();
  auto summary = export_of<decltype(&::tyk_taskrun_performance_summary)>("tyk_taskrun_performance_summary");
  auto logger = storage->logger();
  const uint64_t deltas[4] = {1, 2, 3, 4};
  // Two runs under one name, only the first with statistics deltas.
  logger->log_task_run(2, "kept name", 100, 1.0, 0.5, 0.25, deltas);
  logger->log_task_run(2, "kept name", 200, 2.0, 0.5, 0.25, nullptr);
  performance_summary record{};
  ASSERT_TRUE(summary("kept name", &record));
  EXPECT_EQ(record.runs, 2u);
  // Both runs count, but only the one given deltas counts as a run with statistics.
  EXPECT_EQ(record.runs_with_statistics, 1u);
  EXPECT_DOUBLE_EQ(record.elapsed_seconds, 1.0);
  EXPECT_DOUBLE_EQ(record.processor_seconds, 0.5);
  // The last start time and whether its statistics are valid follow the latest call, which passed
  // no deltas.
  EXPECT_EQ(record.last_start_time, 200u);
  EXPECT_FALSE(record.last_statistics_valid);
  // A name that was never logged gives false.
  EXPECT_FALSE(summary("never ran", &record));
}

}  // namespace
