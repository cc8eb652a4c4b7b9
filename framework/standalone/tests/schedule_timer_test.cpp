// The schedule timer: one-shot hand-offs that delete themselves, periodic timers, and
// deletions and destruction that wait for a running callback.
#include <atomic>
#include <memory>

#include "standalone/schedule_timer.h"
#include "standalone_fixture.h"

namespace {

using namespace standalone_test;
using tyk::standalone::ScheduleTimer;

using ScheduleTimerTest = StandaloneTest;

// What a one-shot hand-off carries: its own timer first.
struct hand_off {
  // CreateTimer writes the new timer's handle here through &work.timer, and the callback hands the
  // same handle back to DeleteTimer.
  HANDLE timer = nullptr;
  ScheduleTimer* owner = nullptr;
  std::atomic<int> runs{0};
  Event done;
};

TEST_F(ScheduleTimerTest, AOneShotRunsOnceAndDeletesItself) {
  ScheduleTimer timer;
  hand_off work;
  work.owner = &timer;
  ASSERT_TRUE(timer.CreateTimer(
      &work.timer,
      [](void* parameter, BOOLEAN) {
        auto* w = static_cast<hand_off*>(parameter);
        ++w->runs;
        // A waiting delete would wait for the callback that is running it, so the callback passes
        // false when it deletes its own timer.
        w->owner->DeleteTimer(w->timer, false);  // its own timer: without waiting
        w->done.set();
      },
      &work, 0, 0, WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(work.done.wait());
  // The pause gives a second run time to happen if the timer ran more than once, so the count
  // below checks that it ran only once.
  Sleep(100);
  EXPECT_EQ(work.runs, 1);
  // Deleted already: a second delete, even a waiting one, does nothing.
  timer.DeleteTimer(work.timer, true);
  // A null handle is ignored in the same way as a handle that was already deleted.
  timer.DeleteTimer(nullptr, true);
}

struct ticks {
  std::atomic<int> count{0};
  Event third;
};

TEST_F(ScheduleTimerTest, APeriodicTimerTicksUntilDeleted) {
  ScheduleTimer timer;
  ticks t;
  HANDLE handle = nullptr;
  ASSERT_TRUE(timer.CreateTimer(
      &handle,
      [](void* parameter, BOOLEAN) {
        auto* state = static_cast<ticks*>(parameter);
        // The pre-increment makes the event fire on exactly the third tick, and later ticks pass
        // over it. For example, counts 1 and 2 do nothing, count 3 sets the event, and count 4
        // does nothing.
        if (++state->count == 3) state->third.set();
      },
      &t, 10, 20, WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(t.third.wait());
  timer.DeleteTimer(handle, true);
  // This count is read after the waiting delete has returned. The 200 ms sleep covers ten periods,
  // so any tick that still fired would show up as a difference.
  int after_delete = t.count;
  Sleep(200);
  EXPECT_EQ(t.count, after_delete) << "no tick after a waiting delete returned";
}

struct slow_callback {
  Event entered;
  std::atomic<bool> finished{false};
};

TEST_F(ScheduleTimerTest, DestroyingTheTimerWaitsForARunningCallback) {
  auto timer = std::make_unique<ScheduleTimer>();
  slow_callback state;
  HANDLE handle = nullptr;
  ASSERT_TRUE(timer->CreateTimer(
      &handle,
      [](void* parameter, BOOLEAN) {
        auto* s = static_cast<slow_callback*>(parameter);
        // With a 50 ms period, further ticks arrive during the 300 ms sleep. They return at once,
        // so only the first tick does the slow work that the destructor must wait for.
        if (s->entered.is_set()) return;
        s->entered.set();
        Sleep(300);
        s->finished = true;
      },
      &state, 0, 50, WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(state.entered.wait());
  // The destructor runs while the first callback is still inside its sleep.
  timer.reset();
  EXPECT_TRUE(state.finished) << "the destructor returned while the callback ran";
}

TEST_F(ScheduleTimerTest, AFailedCreationReportsTheError) {
  ScheduleTimer timer;
  HANDLE handle = nullptr;
  SetLastError(0);
  // A null callback makes creation fail. Clearing the last error beforehand proves that
  // CreateTimer set the nonzero code.
  EXPECT_FALSE(timer.CreateTimer(&handle, nullptr, nullptr, 0, 0, 0));
  EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
