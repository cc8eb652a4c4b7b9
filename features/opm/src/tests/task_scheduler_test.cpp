// The named task scheduler on the real clock: short delays, and GetNextRunTime for the
// long ones.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "kq/testing/arrivals.h"
#include "kq/testing/error_of.h"
#include "kq/testing/event.h"
#include "kq/testing/hold.h"
#include "kq/testing/eventually.h"
#include "opm_fixture.h"
#include "task_scheduler.h"
#include "time_wrapper.h"

namespace {

using kq::testing::Event;
using kq::testing::Hold;
using kq::testing::eventually;
using std::chrono::milliseconds;

constexpr DWORD kNotBefore = 500;  // ms a call that must wait is given to (wrongly) return
// What GetNextRunTime reports for a task whose run is in progress, as the running-task tests show.
constexpr int64_t kRunning = INT64_MAX / 10000000;

// Wall-clock seconds since the epoch, the unit GetNextRunTime returns.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Scheduler : public opm_test::OpmTest {
 protected:
  void SetUp() override {
    OpmTest::SetUp();
    scheduler_ = CTaskScheduler::Factory().Create(nullptr);
  }
  void TearDown() override {
    // The scheduler goes before the base fixture's teardown runs.
    scheduler_.reset();
    OpmTest::TearDown();
  }
  std::shared_ptr<ITaskScheduler> scheduler_;
};

TEST_F(Scheduler, ATaskRunsOnceAfterItsDelayOnAPoolThread) {
  Event b_ran;
  std::atomic<int> a_runs{0};
  auto added = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point ran;
  DWORD thread = 0;
  // The task lives while the handle AddTask returns is held; releasing the handle removes it.
  auto a = scheduler_->AddTask("a", milliseconds(1500), [&](const std::string& id, milliseconds& next) {
    ran = std::chrono::system_clock::now();
    thread = GetCurrentThreadId();
    EXPECT_EQ(id, "a");
    ++a_runs;
    // "b" must run meanwhile: tasks run on the processor's threads, not one after another.
    EXPECT_TRUE(b_ran.wait());
    // The largest delay ends the task once the run returns.
    next = milliseconds::max();
  });
  // "b" leaves the delay untouched and ends after its single run.
  auto b = scheduler_->AddTask("b", milliseconds(1500), [&](const std::string&, milliseconds&) { b_ran.set(); });
  int64_t due = scheduler_->GetNextRunTime("a");
  EXPECT_GE(due, std::chrono::duration_cast<std::chrono::seconds>(added.time_since_epoch()).count() + 1);
  // The due time is in whole seconds: 1500 ms is logged as '1' s, so it lands between the adding
  // second plus one and now plus two.
  EXPECT_LE(due, now_seconds() + 2);
  EXPECT_TRUE(scheduler_->HasTask("a"));

  ASSERT_TRUE(eventually([&] { return !scheduler_->HasTask("a") && !scheduler_->HasTask("b"); }));
  EXPECT_GE(ran - added, milliseconds(1500));
  EXPECT_NE(thread, GetCurrentThreadId());
  EXPECT_EQ(a_runs, 1);
  // After the task has ended, its id reports INT64_MAX.
  EXPECT_EQ(scheduler_->GetNextRunTime("a"), INT64_MAX);
  EXPECT_TRUE(has_logged("0 task_sched: Add a new task 'a', it going to be triggered in '1' s."));
}

TEST_F(Scheduler, ATaskRunsAgainAfterTheDelayItSets) {
  Event ran;
  std::atomic<int64_t> ended{0};
  auto task = scheduler_->AddTask("repeat", milliseconds(0), [&](const std::string&, milliseconds& next) {
    // 60000 ms means due again a minute after this run.
    next = milliseconds(60000);
    ended = now_seconds();
    ran.set();
  });
  ASSERT_TRUE(ran.wait());
  // Until the run returns, the due time reads kRunning.
  ASSERT_TRUE(eventually([&] { return scheduler_->GetNextRunTime("repeat") != kRunning; }));
  int64_t due = scheduler_->GetNextRunTime("repeat");
  // The new due time counts from the end of the run: at least 60 s after ended.
  EXPECT_GE(due, ended + 60);
  EXPECT_LE(due, now_seconds() + 61);
  EXPECT_TRUE(scheduler_->HasTask("repeat"));
}

TEST_F(Scheduler, AnIdInUseIsRefusedAndTheFirstTaskStays) {
  auto first = scheduler_->AddTask("x", milliseconds(3600000), [](const std::string&, milliseconds&) {});
  int64_t due = scheduler_->GetNextRunTime("x");
  EXPECT_EQ(kq::testing::error_of(
                [&] { scheduler_->AddTask("x", milliseconds(0), [](const std::string&, milliseconds&) {}); }),
            "Scheduler contains this id (x).");
  // The refused add left the first task's due time as it was.
  EXPECT_EQ(scheduler_->GetNextRunTime("x"), due);
  first.reset();
  EXPECT_FALSE(scheduler_->HasTask("x"));
  // Once the first handle is released, the id can be added again.
  EXPECT_TRUE(scheduler_->AddTask("x", milliseconds(3600000), [](const std::string&, milliseconds&) {}));
}

TEST_F(Scheduler, ReleasingARunningTaskWaitsForTheRunAndEndsTheTask) {
  Event running, released;
  Hold finish;
  std::atomic<int> runs{0};
  auto task = scheduler_->AddTask("busy", milliseconds(0), [&](const std::string&, milliseconds& next) {
    ++runs;
    running.set();
    // The run stays blocked here until the test releases it.
    finish.hold();
    next = milliseconds(0);  // due again at once: only the release keeps it from running
  });
  ASSERT_TRUE(running.wait());
  EXPECT_EQ(scheduler_->GetNextRunTime("busy"), kRunning);
  // Releasing a running task blocks, so it is done on another thread.
  std::thread releaser([&] {
    task.reset();
    released.set();
  });
  // Still blocked after kNotBefore ms, while the run is held.
  EXPECT_FALSE(released.wait(kNotBefore)) << "the release returned while the task ran";
  finish.release();
  EXPECT_TRUE(released.wait());
  releaser.join();
  EXPECT_FALSE(scheduler_->HasTask("busy"));
  // Another task's run shows that the scheduler went on; "busy" did not run again.
  Event other;
  auto next = scheduler_->AddTask("other", milliseconds(0), [&](const std::string&, milliseconds&) { other.set(); });
  EXPECT_TRUE(other.wait());
  // Despite the zero delay, "busy" ran only once.
  EXPECT_EQ(runs, 1);
}

TEST_F(Scheduler, AThrowingTaskOrOneThatSetsNoDelayEnds) {
  Event throwing, go;
  auto thrower = scheduler_->AddTask("thrower", milliseconds(0), [&](const std::string&, milliseconds& next) {
    // A zero delay is set, yet the exception must end the task anyway.
    next = milliseconds(0);
    throwing.set();
    go.wait();
    throw std::runtime_error("broken rule");
  });
  // Sets no delay, so it runs once and ends.
  auto silent = scheduler_->AddTask("silent", milliseconds(0), [](const std::string&, milliseconds&) {});
  ASSERT_TRUE(throwing.wait());
  // The release waits for the run, which ends by its exception: the release returns.
  Event released;
  std::thread releaser([&] {
    thrower.reset();
    released.set();
  });
  go.set();
  EXPECT_TRUE(released.wait());
  releaser.join();
  // The task that set no delay is gone after its run.
  EXPECT_TRUE(eventually([&] { return !scheduler_->HasTask("silent"); }));
  EXPECT_FALSE(scheduler_->HasTask("thrower"));
  // The exception's text is logged, and the task ends.
  EXPECT_TRUE(has_logged("7 task_sched: The task 'thrower' failed with exception, reason: broken rule; it ends."));
  silent.reset();
}

TEST_F(Scheduler, TheThreadSleepsUntilTheEarliestDueTaskAndStopsWithoutStartingOthers) {
  const int64_t thirty_days = 30LL * 24 * 3600;
  // Thirty days in milliseconds, far beyond any wait in the test.
  auto far = scheduler_->AddTask("far", milliseconds(thirty_days * 1000), [](const std::string&, milliseconds&) {});
  int64_t due = scheduler_->GetNextRunTime("far");
  // Two seconds of slack for rounding and the time between the add and the read.
  EXPECT_GE(due, now_seconds() + thirty_days - 2);
  const std::string until =
      "0 task_sched: The scheduler will be sleep until: '" + tyk::opm::time_to_string<char>(due) + "'.";
  EXPECT_TRUE(eventually([&] { return has_logged(until); })) << until;
  // Stop wakes the sleeping thread through its cancel event without running the far task.
  scheduler_->Stop();
  EXPECT_TRUE(has_logged("0 task_sched: The scheduler wakes up - cancel event arrived (stop main thread)."));
  // The far task stays registered after the stop.
  EXPECT_TRUE(scheduler_->HasTask("far"));
}

}  // namespace
