// Schedules on the unbiased clock, driven by the machine's test clock: single runs after
// a delay, repetitions at a fixed rate that neither count a sleep nor catch up after a
// stall, and the ways a repetition ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kq_clock.h"
#include "tasklib/schedule.h"
#include "kq/testing/eventually.h"
#include "kq/testing/settled.h"
#include "tasks_fixture.h"

namespace {

using namespace tyk::tasklib;
using tasklib_test::Event;
using tasklib_test::kPatience;
using tasklib_test::TasksTest;
using tyk::threading::universal_timeout;

constexpr DWORD kQuiet = 150;  // ms in which nothing may happen
// ms: a period or delay no test's real time comes near, so that only the test clock's
// moves bring a run due.
constexpr ULONGLONG kHour = 3600000;

// The test clock moves once every thread of this process is asleep: the scheduler in its
// wait for the next run, the processor's threads idle. A thread still running would take
// its next wait from the moved clock and never see the move.
void advance(ULONGLONG ms) {
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(ms);
}
void suspend(ULONGLONG ms) {
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_suspend(ms);
}

task<void> run_later(const std::shared_ptr<task_container>& container, Event& ran, universal_timeout delay) {
  return schedule_once(container, get_default_task_scheduler(), "later", [&ran] { ran.set(); },
                       get_default_task_processor(), delay);
}

TEST_F(TasksTest, SingleRunComesAfterItsDelayOnTheUnbiasedClock) {
  Event ran;
  auto t = run_later(nullptr, ran, universal_timeout::milliseconds(kHour));
  EXPECT_FALSE(ran.wait(kQuiet));
  suspend(2 * kHour);  // asleep: unbiased time stands still
  EXPECT_FALSE(ran.wait(kQuiet));
  advance(kHour - 60000);  // a minute short: the margin for the real time the test takes
  EXPECT_FALSE(ran.wait(kQuiet));
  advance(60000);
  EXPECT_TRUE(ran.wait());
  EXPECT_TRUE(t->wait(universal_timeout::milliseconds(kPatience)));

  Event at_once;
  auto now = run_later(nullptr, at_once, universal_timeout::microseconds(0));
  ASSERT_TRUE(tasklib_test::ended(now));
  EXPECT_NO_THROW(now->get());
  EXPECT_TRUE(at_once.is_set());
}

TEST_F(TasksTest, SingleRunWithoutEndRunsOnlyWhenCancelled) {
  auto container = make_task_container();
  Event ran;
  auto t = run_later(container, ran, universal_timeout::never());
  advance(30ULL * 24 * 3600 * 1000);
  EXPECT_FALSE(ran.wait(kQuiet));
  EXPECT_TRUE(container->cancel_and_wait(universal_timeout::milliseconds(kPatience)));
  ASSERT_TRUE(t->is_done());
  EXPECT_FALSE(ran.is_set());
  EXPECT_THROW(t->get(), canceled_exception);
}

// Counts the periods of a repetition and the unbiased time of each.
class Periods {
 public:
  Periods() : ran_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Periods() { CloseHandle(ran_); }
  Periods(const Periods&) = delete;
  Periods& operator=(const Periods&) = delete;

  bool period() {
    ULONGLONG now = 0;
    QueryUnbiasedInterruptTime(&now);
    {
      std::lock_guard<std::mutex> hold(lock_);
      times_.push_back(now);
      real_times_.push_back(std::chrono::steady_clock::now());
    }
    SetEvent(ran_);
    if (fail_) throw std::runtime_error("period failed");
    return !stop_;
  }
  // Waits for the count to reach n, then makes sure no other period follows at once.
  bool reaches(size_t n) {
    while (count() < n)
      if (WaitForSingleObject(ran_, kPatience) != WAIT_OBJECT_0) return false;
    Sleep(kQuiet);
    return count() == n;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return times_.size();
  }
  // Unbiased 100-ns ticks from the first period to the i-th.
  int64_t since_first(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int64_t>(times_[i] - times_[0]);
  }
  // The same span in the host's own time, which the test clock's advances leave out.
  int64_t real_since_first(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(real_times_[i] -
                                                                                               real_times_[0])
        .count();
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> fail_{false};

 private:
  HANDLE ran_;
  std::mutex lock_;
  std::vector<ULONGLONG> times_;
  std::vector<std::chrono::steady_clock::time_point> real_times_;
};

constexpr int64_t kHourTicks = int64_t(kHour) * 10000;  // 100-ns ticks

TEST_F(TasksTest, RepetitionKeepsItsRateNeitherCountsSleepNorCatchesUp) {
  Periods periods;
  auto repetition = start_repetitive_task("tick", [&] { return periods.period(); },
                                          unbiased_clock::now() + unbiased_clock::duration(kHourTicks),
                                          universal_timeout::milliseconds(kHour));
  EXPECT_TRUE(periods.reaches(0));
  for (size_t n = 1; n <= 3; ++n) {
    advance(kHour);
    ASSERT_TRUE(periods.reaches(n)) << n;
  }
  // A fixed rate from the first run: the two advances, plus whatever real time the test took
  // (a loaded machine can take long), never a period more.
  EXPECT_GE(periods.since_first(2), 2 * kHourTicks);
  EXPECT_LT(periods.since_first(2), 2 * kHourTicks + periods.real_since_first(2) + kHourTicks / 2);

  // Ten periods asleep: not one of them is owed.
  suspend(10 * kHour);
  EXPECT_TRUE(periods.reaches(3));
  advance(kHour);
  EXPECT_TRUE(periods.reaches(4));

  // Five periods stalled awake: one late run, then one period after it.
  advance(5 * kHour);
  EXPECT_TRUE(periods.reaches(5));
  advance(kHour);
  EXPECT_TRUE(periods.reaches(6));

  // A period answering false ends it with that answer.
  periods.stop_ = true;
  advance(kHour);
  EXPECT_TRUE(periods.reaches(7));
  ASSERT_TRUE(tasklib_test::ended(repetition));
  EXPECT_FALSE(repetition->get());
  advance(3 * kHour);
  EXPECT_TRUE(periods.reaches(7));
}

TEST_F(TasksTest, RepetitionEndsWithTheFailureOfItsFunctionOrWhenCancelled) {
  Periods failing;
  failing.fail_ = true;
  auto failed = start_repetitive_task("failing tick", [&] { return failing.period(); }, unbiased_clock::now(),
                                      universal_timeout::milliseconds(1000));
  ASSERT_TRUE(tasklib_test::ended(failed));
  EXPECT_THROW(failed->get(), std::runtime_error);
  EXPECT_EQ(logged(), std::vector<std::string>{"2 tasks: task failing tick: failed. [e:'period failed']"});

  Periods cancelled;
  auto repetition = start_repetitive_task("cancelled tick", [&] { return cancelled.period(); }, unbiased_clock::now(),
                                          universal_timeout::milliseconds(kHour));
  ASSERT_TRUE(cancelled.reaches(1));
  repetition->cancel();
  ASSERT_TRUE(repetition->is_done());
  EXPECT_TRUE(repetition->is_canceled());
  EXPECT_TRUE(repetition->get());  // the outcome so far: its function never answered false
  advance(3 * kHour);
  EXPECT_TRUE(cancelled.reaches(1));

  // An infinite period: one run, then the repetition is over.
  Periods once;
  auto single = start_repetitive_task("one tick", [&] { return once.period(); }, unbiased_clock::now(),
                                      universal_timeout::never());
  ASSERT_TRUE(tasklib_test::ended(single));
  EXPECT_TRUE(single->get());
  EXPECT_TRUE(once.reaches(1));
}

// A schedule of its own that catches up missed runs: due at once while `open`, else no run.
class GatedSchedule final : public tyk::sdk::implements<GatedSchedule, task_scheduling_params_base_ifc> {
 public:
  bool catch_up_missed_runs() override { return true; }
  universal_timeout time_to_next_run() override {
    return open ? universal_timeout::microseconds(0) : universal_timeout::never();
  }
  bool advance(bool skipped) override {
    if (skipped) ++skips;
    open = false;
    return true;
  }
  bool precise_timing() override { return false; }
  std::atomic<bool> open{false};
  std::atomic<int> skips{0};
};

TEST_F(TasksTest, ARunSeesItsRepetitionCancelledAndAPausedScheduleIsAskedAgain) {
  auto schedule = std::make_shared<GatedSchedule>();
  // Shared with the run: it may still be in its function when the test returns.
  struct Run {
    Event running, noticed, finished;
    std::atomic<int> runs{0};
    std::atomic<bool> heard{false};
  };
  auto run = std::make_shared<Run>();
  auto repetition = detail::create_repetitive_task(
      nullptr, get_default_task_scheduler(), "gated",
      create_repetitive_task_function([run] {
        if (++run->runs == 2) {
          auto cookie =
              this_task::register_cancellation_callback_without_cancelation_check([&] { run->noticed.set(); });
          run->running.set();
          // No clock move comes while this waits: a move would cut the wait short.
          run->noticed.wait();
          run->heard = this_task::is_cancellation_requested();
          run->finished.set();
        }
        return true;
      }),
      get_default_task_processor(), schedule);
  // No run while the schedule says none; it is paused, not ended, and asked again a minute on.
  advance(61000);
  ASSERT_TRUE(kq::testing::settled());
  EXPECT_FALSE(repetition->is_done());
  EXPECT_EQ(run->runs, 0);
  schedule->open = true;
  advance(61000);
  ASSERT_TRUE(kq::testing::eventually([&] { return run->runs == 1; }));
  // The gate opens again only once the engine has closed it after the first run and put the
  // repetition back: opened earlier, that run's end would close it unseen (no second run), or
  // the second run would start before the clock moves and the move would end its wait.
  ASSERT_TRUE(kq::testing::settled());
  EXPECT_FALSE(repetition->is_done());
  EXPECT_EQ(run->runs, 1);
  schedule->open = true;
  advance(61000);
  ASSERT_TRUE(run->running.wait());
  repetition->cancel();
  EXPECT_TRUE(run->noticed.wait()) << "the run in progress heard the cancellation";
  ASSERT_TRUE(run->finished.wait());
  EXPECT_TRUE(run->heard) << "the run saw its repetition cancelled";
  EXPECT_EQ(schedule->skips, 0) << "every period ran";
}

TEST(UnbiasedClock, TimeoutsAddUpToNeverAtTheMost) {
  using point = unbiased_clock::time_point;
  using duration = unbiased_clock::duration;
  constexpr int64_t never = INT64_MAX;
  struct Case {
    int64_t start;
    universal_timeout timeout;
    int64_t sum;
  } cases[] = {
      {100, universal_timeout::microseconds(5), 150},
      {100, universal_timeout::microseconds(-5), 50},
      {100, universal_timeout::never(), never},
      {never, universal_timeout::microseconds(1), never},
      {never - 5, universal_timeout::microseconds(1), never},
      {0, universal_timeout::microseconds(INT64_MAX / 5), never},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::add_timeout(point(duration(c.start)), c.timeout).time_since_epoch().count(), c.sum) << c.start;
}

}  // namespace
