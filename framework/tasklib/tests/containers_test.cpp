// Task containers (cancel and await everything an owner started) and the task queue
// (one drainer, storing order, a soft bound that slows producers down).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kq/testing/settled.h"
#include "kq_clock.h"
#include "tasklib/schedule.h"
#include "tasklib/task.h"
#include "tasklib/task_container.h"
#include "tasklib/task_queue.h"
#include "tasks_fixture.h"

namespace {

using namespace tyk::tasklib;
using tasklib_test::ended;
using tasklib_test::Event;
using tasklib_test::Hold;
using tasklib_test::kPatience;
using tasklib_test::TasksTest;
using tyk::threading::universal_timeout;

TEST_F(TasksTest, DestroyingAContainerWaitsForItsRunningTask) {
  Event started, destroyed;
  Hold gate;
  auto container = make_task_container();
  auto t = make_task("running", [&] {
    started.set();
    gate.hold();
  });
  t->submit(container->low_level());
  get_default_task_processor()->submit(t->as_task_ifc(), false);
  ASSERT_TRUE(started.wait());
  std::thread destroyer([&container, &destroyed] {
    container.reset();
    destroyed.set();
  });
  EXPECT_FALSE(destroyed.wait(200));
  EXPECT_TRUE(t->is_canceled());  // asked to stop; its body did not look
  gate.release();
  EXPECT_TRUE(destroyed.wait());
  destroyer.join();
  ASSERT_TRUE(t->is_done());
  EXPECT_NO_THROW(t->get());
}

TEST_F(TasksTest, CancelAndWaitFromInsideOneOfItsOwnTasksWaitsForTheOthersOnly) {
  auto container = make_task_container();
  Event other_started;
  std::atomic<bool> other_noticed{false};
  auto other = make_task("other", [&] {
    Event cancelled;
    auto cookie = this_task::register_cancellation_callback_without_cancelation_check([&] { cancelled.set(); });
    other_started.set();
    other_noticed = cancelled.wait();
  });
  bool all_ended = false;
  auto self = make_task("self", [&] {
    other_started.wait();
    all_ended = container->cancel_and_wait(universal_timeout::never());
  });
  other->submit(container->low_level());
  self->submit(container->low_level());
  auto processor = get_default_task_processor();
  processor->submit(other->as_task_ifc(), false);
  processor->submit(self->as_task_ifc(), false);
  ASSERT_TRUE(self->wait(universal_timeout::milliseconds(kPatience)));
  EXPECT_TRUE(all_ended);
  EXPECT_TRUE(other->is_done());
  EXPECT_TRUE(other_noticed);
}

TEST_F(TasksTest, ClosedContainerCancelsWhatArrivesAndTimedWaitsCanRunOut) {
  auto container = make_task_container();
  Event started;
  Hold gate;
  auto held = make_task("held", [&] {
    started.set();
    gate.hold();
  });
  held->submit(container->low_level());
  get_default_task_processor()->submit(held->as_task_ifc(), false);
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(container->cancel_and_wait(universal_timeout::milliseconds(20)));

  bool called = false;
  auto late = make_task("late", [&] { called = true; });
  late->submit(container->low_level());
  // Cancelled as it arrives, on this thread: it has ended already.
  const bool late_ended = ended(late, tasklib_test::kAtOnce);
  EXPECT_TRUE(late_ended);
  EXPECT_FALSE(called);
  if (late_ended) {
    EXPECT_THROW(late->get(), canceled_exception);
  } else {
    late->cancel();  // nothing below waits for it
  }

  gate.release();
  EXPECT_TRUE(container->wait(universal_timeout::milliseconds(kPatience)));
  EXPECT_TRUE(held->is_done());
}

// A drain of the queue as the program starts one: a task on the processor.
task<void> start_drain(task_queue& queue, const std::shared_ptr<task_processor_ifc>& processor) {
  auto drain = make_task("drain", [&queue, processor] { queue.run_all_stored_tasks(processor); });
  processor->submit(drain->as_task_ifc(), false);
  return drain;
}

TEST_F(TasksTest, QueueRunsStoredTasksInOrderOnOneDrainer) {
  task_queue queue;
  auto processor = get_default_task_processor();
  Event first_running;
  Hold gate;
  std::vector<int> order;
  std::set<DWORD> threads;
  auto stored = [&](int i) {
    return make_task("stored", [&, i] {
      order.push_back(i);
      threads.insert(GetCurrentThreadId());
      if (i == 0) {
        first_running.set();
        gate.hold();
      }
    });
  };
  EXPECT_TRUE(queue.store(stored(0)->as_task_ifc()));
  auto drain = start_drain(queue, processor);
  ASSERT_TRUE(first_running.wait());
  for (int i = 1; i < 100; ++i) EXPECT_FALSE(queue.store(stored(i)->as_task_ifc()));
  // Somebody drains already: this returns at once instead of running tasks here.
  queue.run_all_stored_tasks(processor);
  EXPECT_EQ(threads.size(), 1u);
  gate.release();
  ASSERT_TRUE(drain->wait(universal_timeout::milliseconds(kPatience)));
  std::vector<int> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads.size(), 1u);
  // Drained empty: the next producer is told to start a drain again.
  EXPECT_TRUE(queue.store(stored(100)->as_task_ifc()));
  queue.run_all_stored_tasks(processor);
  EXPECT_EQ(order.back(), 100);
}

// Fills the queue to one over its soft capacity with tasks that count their runs.
void overfill(task_queue& queue, std::atomic<int>& runs) {
  for (size_t i = 0; i <= task_queue::soft_capacity; ++i)
    queue.store(make_task("filler", [&runs] { ++runs; })->as_task_ifc());
}

// A thread that stores one more counting task and notes how long the store took
// (machine time, which the test clock moves).
class producer {
 public:
  producer(task_queue& queue, std::atomic<int>& runs)
      : thread_([this, &queue, &runs] {
          ULONGLONG start = GetTickCount64();
          queue.store(make_task("extra", [&runs] { ++runs; })->as_task_ifc());
          waited_ = GetTickCount64() - start;
          stored.set();
        }) {}
  ~producer() { thread_.join(); }
  producer(const producer&) = delete;
  producer& operator=(const producer&) = delete;
  ULONGLONG waited() const { return waited_; }
  Event stored;

 private:
  std::atomic<ULONGLONG> waited_{0};
  std::thread thread_;
};

TEST_F(TasksTest, ProducerPastTheSoftCapacityWaitsFiveSecondsThenStoresAnyway) {
  task_queue queue;
  std::atomic<int> runs{0};
  overfill(queue, runs);
  producer extra(queue, runs);
  EXPECT_FALSE(extra.stored.wait(100));
  // The wait counts machine time: move it on instead of spending five seconds, once the
  // producer sleeps in its wait.
  ASSERT_TRUE(kq::testing::settled());
  for (int step = 0; step < 30 && !extra.stored.wait(50); ++step) kq_clock_advance(1000);
  ASSERT_TRUE(extra.stored.wait());
  EXPECT_GE(extra.waited(), 5000u);
  queue.run_all_stored_tasks(get_default_task_processor());
  EXPECT_EQ(runs.load(), static_cast<int>(task_queue::soft_capacity) + 2);
}

TEST_F(TasksTest, DrainBelowTheSoftCapacityReleasesWaitingProducers) {
  task_queue queue;
  std::atomic<int> runs{0};
  overfill(queue, runs);
  producer extra(queue, runs);
  EXPECT_FALSE(extra.stored.wait(100));
  auto drain = start_drain(queue, get_default_task_processor());
  ASSERT_TRUE(extra.stored.wait());
  EXPECT_LT(extra.waited(), 5000u);
  ASSERT_TRUE(drain->wait(universal_timeout::milliseconds(kPatience)));
  queue.run_all_stored_tasks(get_default_task_processor());  // the extra one, when stored after the drain ended
  EXPECT_EQ(runs.load(), static_cast<int>(task_queue::soft_capacity) + 2);
}

TEST_F(TasksTest, ProducerTaskCancelledWhileWaitingForRoomEndsCancelled) {
  task_queue queue;
  std::atomic<int> runs{0};
  overfill(queue, runs);
  Event producing;
  auto producer = make_task("producer", [&] {
    producing.set();
    queue.store(make_task("extra", [] {})->as_task_ifc());
  });
  get_default_task_processor()->submit(producer->as_task_ifc(), false);
  ASSERT_TRUE(producing.wait());
  EXPECT_FALSE(producer->wait(universal_timeout::milliseconds(100)));
  producer->cancel();
  ASSERT_TRUE(producer->wait(universal_timeout::milliseconds(kPatience)));
  EXPECT_THROW(producer->get(), canceled_exception);
  queue.run_all_stored_tasks(get_default_task_processor());
  EXPECT_EQ(runs.load(), static_cast<int>(task_queue::soft_capacity) + 1);  // the extra one was not stored
}

TEST_F(TasksTest, DrainLogsAFailedExecutionAndGoesOn) {
  task_queue queue;
  auto processor = get_default_task_processor();
  // Owned by another processor already (its schedule never comes): this processor
  // refuses to execute it.
  auto elsewhere = detail::get_tasks_core_module()->create_processor(std::make_shared<tasklib_test::limited_policy>(1),
                                                                      "elsewhere");
  auto owned = make_task("owned", [] {});
  get_default_task_scheduler()->schedule(
      owned->as_task_ifc(), elsewhere,
      std::make_shared<basic_single_run_sch_params<unbiased_clock::time_point>>(
          detail::add_timeout(unbiased_clock::now(), universal_timeout::never())),
      0);
  bool next_ran = false;
  queue.store(owned->as_task_ifc());
  queue.store(make_task("next", [&] { next_ran = true; })->as_task_ifc());
  queue.run_all_stored_tasks(processor);
  EXPECT_TRUE(next_ran);
  EXPECT_FALSE(owned->is_done());
  EXPECT_EQ(logged(), std::vector<std::string>{"5 tasks: tyk::tasklib::task_queue::run_all_stored_tasks - unexpected "
                                               "exception. [e:'The task was already submitted.']"});
  owned->cancel();
  EXPECT_TRUE(owned->is_done());
}

TEST_F(TasksTest, DrainEndedByAnExceptionOfNoStandardTypeLeavesTheQueueDrainable) {
  task_queue queue;
  auto processor = get_default_task_processor();
  int after = 0;
  queue.store(make_task("odd failure", [] { throw 7; })->as_task_ifc());
  queue.store(make_task("after", [&] { ++after; })->as_task_ifc());
  EXPECT_THROW(queue.run_all_stored_tasks(processor), int);
  EXPECT_EQ(after, 0);
  EXPECT_TRUE(queue.store(make_task("after", [&] { ++after; })->as_task_ifc()));
  queue.run_all_stored_tasks(processor);
  EXPECT_EQ(after, 2);
}

}  // namespace
