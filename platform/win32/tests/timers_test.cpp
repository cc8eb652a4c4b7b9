// Timer queues, thread-pool timers and work items.
#include <windows.h>

#include <kq_clock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"

namespace {

using kq::testing::MachineTest;
using Clock = std::chrono::steady_clock;

constexpr DWORD kPatience = 20000;

class TimersTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    queue_ = CreateTimerQueue();
    ASSERT_TRUE(queue_);
  }
  void TearDown() override {
    if (queue_) DeleteTimerQueueEx(queue_, INVALID_HANDLE_VALUE);
    MachineTest::TearDown();
  }
  HANDLE queue_ = nullptr;
};

// Counts firings and signals an event once `target` is reached.
struct Counter {
  std::atomic<int> fired{0};
  int target = 1;
  HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex mu;
  std::vector<Clock::time_point> times;
  ~Counter() { CloseHandle(reached); }
  static void CALLBACK callback(PVOID p, BOOLEAN fired_flag) {
    auto* c = static_cast<Counter*>(p);
    {
      std::lock_guard lock(c->mu);
      c->times.push_back(Clock::now());
    }
    if (fired_flag && ++c->fired == c->target) SetEvent(c->reached);
  }
};

TEST_F(TimersTest, PeriodicTimerFiresAtItsDueTimeAndThenEveryPeriod) {
  Counter c;
  c.target = 4;
  HANDLE t = nullptr;
  auto start = Clock::now();
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue_, Counter::callback, &c, 50, 100, 0));
  ASSERT_EQ(WaitForSingleObject(c.reached, kPatience), WAIT_OBJECT_0);
  EXPECT_TRUE(DeleteTimerQueueTimer(queue_, t, INVALID_HANDLE_VALUE));
  std::lock_guard lock(c.mu);
  ASSERT_GE(c.times.size(), 4u);
  using std::chrono::milliseconds;
  // Never early; a fixed rate from the first due time (jitter tolerated, not measured).
  EXPECT_GE(c.times[0] - start, milliseconds(49));
  // Nor seconds late: the bound leaves a loaded machine room to schedule the callback.
  EXPECT_LT(c.times[0] - start, milliseconds(1000));
  for (size_t i = 1; i < 4; ++i) EXPECT_GE(c.times[i] - start, milliseconds(49 + 100 * i) - milliseconds(5));
}

TEST_F(TimersTest, OneShotTimerFiresOnce) {
  Counter once, sentinel;
  HANDLE a = nullptr, b = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&a, queue_, Counter::callback, &once, 0, 5, WT_EXECUTEONLYONCE));
  ASSERT_TRUE(CreateTimerQueueTimer(&b, queue_, Counter::callback, &sentinel, 100, 0, 0));
  ASSERT_EQ(WaitForSingleObject(sentinel.reached, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(once.fired.load(), 1);
}

TEST_F(TimersTest, DefaultQueueAndChangeTimer) {
  Counter c;
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, nullptr, Counter::callback, &c, 3600000, 0, 0));
  EXPECT_TRUE(ChangeTimerQueueTimer(nullptr, t, 10, 0));
  EXPECT_EQ(WaitForSingleObject(c.reached, kPatience), WAIT_OBJECT_0);
  EXPECT_FALSE(ChangeTimerQueueTimer(queue_, t, 10, 0));  // not a timer of that queue
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, t, INVALID_HANDLE_VALUE));
  EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, t, nullptr));
  EXPECT_FALSE(CreateTimerQueueTimer(&t, queue_, nullptr, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A callback that blocks until released, so a test can act while it runs.
struct Blocking {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> running{0};
  std::atomic<int> calls{0};
  ~Blocking() {
    CloseHandle(entered);
    CloseHandle(release);
  }
  static void CALLBACK callback(PVOID p, BOOLEAN) {
    auto* b = static_cast<Blocking*>(p);
    ++b->running;
    ++b->calls;
    SetEvent(b->entered);
    WaitForSingleObject(b->release, kPatience);  // bounded: a failing test must not hang its teardown
    --b->running;
  }
};

TEST_F(TimersTest, WaitingDeleteReturnsOnlyAfterTheRunningCallbackEnds) {
  Blocking b;
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue_, Blocking::callback, &b, 0, 0, WT_EXECUTELONGFUNCTION));
  ASSERT_EQ(WaitForSingleObject(b.entered, kPatience), WAIT_OBJECT_0);
  std::atomic<int> running_at_return{-1};
  std::atomic<BOOL> result{FALSE};
  std::thread deleter([&] {
    result = DeleteTimerQueueTimer(queue_, t, INVALID_HANDLE_VALUE);
    running_at_return = b.running.load();
  });
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(never, 50), WAIT_TIMEOUT);
  CloseHandle(never);
  EXPECT_EQ(running_at_return.load(), -1);  // still waiting
  SetEvent(b.release);
  deleter.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(running_at_return.load(), 0);
}

TEST_F(TimersTest, NonWaitingDeleteReportsPendingCallbacksAndSignalsTheEvent) {
  Blocking b;
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue_, Blocking::callback, &b, 0, 0, 0));
  ASSERT_EQ(WaitForSingleObject(b.entered, kPatience), WAIT_OBJECT_0);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeleteTimerQueueTimer(queue_, t, done));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
  SetEvent(b.release);
  EXPECT_EQ(WaitForSingleObject(done, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(b.running.load(), 0);
  CloseHandle(done);

  // Nothing running: a delete without waiting succeeds at once.
  Counter c;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue_, Counter::callback, &c, 3600000, 0, 0));
  EXPECT_TRUE(DeleteTimerQueueTimer(queue_, t, nullptr));
}

// The product's one-shot hand-off: the callback deletes its own timer.
struct SelfDeleting {
  HANDLE queue;
  HANDLE timer = nullptr;
  HANDLE completion;
  std::atomic<BOOL> result{TRUE};
  std::atomic<DWORD> error{0};
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~SelfDeleting() { CloseHandle(done); }
  static void CALLBACK callback(PVOID p, BOOLEAN) {
    auto* s = static_cast<SelfDeleting*>(p);
    s->result = DeleteTimerQueueTimer(s->queue, s->timer, s->completion);
    s->error = GetLastError();
    SetEvent(s->done);
  }
};

TEST_F(TimersTest, DeletingATimerFromItsOwnCallbackReturnsAtOnce) {
  for (HANDLE completion : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SCOPED_TRACE(completion ? "waiting" : "not waiting");
    SelfDeleting s;
    s.queue = queue_;
    s.completion = completion;
    // As the product does: the record receives the handle its callback deletes.
    ASSERT_TRUE(CreateTimerQueueTimer(&s.timer, queue_, SelfDeleting::callback, &s, 0, 0,
                                      WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION));
    ASSERT_EQ(WaitForSingleObject(s.done, kPatience), WAIT_OBJECT_0);
    EXPECT_FALSE(s.result.load());
    EXPECT_EQ(s.error.load(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
}

TEST_F(TimersTest, LongCallbacksRunConcurrently) {
  // Two callbacks that each wait for the other can only finish side by side.
  struct Pair {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> met{0};
  } p;
  auto cb_a = [](PVOID v, BOOLEAN) {
    auto* p = static_cast<Pair*>(v);
    SetEvent(p->a);
    if (WaitForSingleObject(p->b, kPatience) == WAIT_OBJECT_0) ++p->met;
  };
  auto cb_b = [](PVOID v, BOOLEAN) {
    auto* p = static_cast<Pair*>(v);
    SetEvent(p->b);
    if (WaitForSingleObject(p->a, kPatience) == WAIT_OBJECT_0) ++p->met;
  };
  HANDLE ta = nullptr, tb = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&ta, queue_, cb_a, &p, 0, 0, WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION));
  ASSERT_TRUE(CreateTimerQueueTimer(&tb, queue_, cb_b, &p, 0, 0, WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION));
  HANDLE both[2] = {p.a, p.b};
  ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, kPatience), WAIT_OBJECT_0);
  EXPECT_TRUE(DeleteTimerQueueEx(queue_, INVALID_HANDLE_VALUE));  // waits for both to return
  queue_ = nullptr;
  EXPECT_EQ(p.met.load(), 2);
  CloseHandle(p.a);
  CloseHandle(p.b);
}

// While one callback runs long, every other expiry still comes: a timer armed while it
// runs (the only timer waiting then), a timer due later, and the next periods of its own
// timer, each beside the callbacks still running.
TEST_F(TimersTest, ACallbackThatRunsLongHoldsUpNoOtherExpiry) {
  {
    Blocking b;
    Counter armed_meanwhile;
    HANDLE slow = nullptr, other = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&slow, queue_, Blocking::callback, &b, 0, 0, WT_EXECUTELONGFUNCTION));
    ASSERT_EQ(WaitForSingleObject(b.entered, kPatience), WAIT_OBJECT_0);
    ASSERT_TRUE(CreateTimerQueueTimer(&other, queue_, Counter::callback, &armed_meanwhile, 20, 0, 0));
    EXPECT_EQ(WaitForSingleObject(armed_meanwhile.reached, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(b.running.load(), 1);
    SetEvent(b.release);
    EXPECT_TRUE(DeleteTimerQueueTimer(queue_, slow, INVALID_HANDLE_VALUE));
    EXPECT_TRUE(DeleteTimerQueueTimer(queue_, other, INVALID_HANDLE_VALUE));
  }
  {
    Blocking b;
    Counter later;
    HANDLE slow = nullptr, other = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&slow, queue_, Blocking::callback, &b, 0, 40, WT_EXECUTELONGFUNCTION));
    ASSERT_TRUE(CreateTimerQueueTimer(&other, queue_, Counter::callback, &later, 100, 0, 0));
    EXPECT_EQ(WaitForSingleObject(later.reached, kPatience), WAIT_OBJECT_0);
    EXPECT_TRUE(kq::testing::eventually([&] { return b.running >= 3; }));
    HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeleteTimerQueueTimer(queue_, slow, ended));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    SetEvent(b.release);
    EXPECT_EQ(WaitForSingleObject(ended, kPatience), WAIT_OBJECT_0);
    CloseHandle(ended);
    EXPECT_TRUE(DeleteTimerQueueTimer(queue_, other, INVALID_HANDLE_VALUE));
  }
}

TEST_F(TimersTest, TimerDueLaterFiresWhenTheTickClockJumpsPastIt) {
  for (bool suspend : {true, false}) {
    SCOPED_TRACE(suspend ? "suspend" : "advance");
    Counter c;
    HANDLE t = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&t, queue_, Counter::callback, &c, 10 * 60 * 1000, 0, 0));
    EXPECT_EQ(WaitForSingleObject(c.reached, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(kq::testing::settled());  // the timer thread asleep until the due time
    if (suspend) kq_clock_suspend(11 * 60 * 1000);
    else kq_clock_advance(11 * 60 * 1000);
    EXPECT_EQ(WaitForSingleObject(c.reached, kPatience), WAIT_OBJECT_0);
    DeleteTimerQueueTimer(queue_, t, INVALID_HANDLE_VALUE);
  }
}

// A process that moves to another machine follows that machine's clock from the first
// timer it sets there: an advance another process makes afterwards moves the timer, even
// though the timer thread and the clock's watcher were following the first machine.
TEST_F(TimersTest, ATimerSetAfterAMachineSwitchCountsAnAdvanceOfAnotherProcess) {
  Counter warm_up;
  HANDLE t = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&t, queue_, Counter::callback, &warm_up, 1, 0, 0));
  ASSERT_EQ(WaitForSingleObject(warm_up.reached, kPatience), WAIT_OBJECT_0);
  DeleteTimerQueueTimer(queue_, t, INVALID_HANDLE_VALUE);

  for (bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "thread-pool timer" : "queue timer");
    kq::testing::TempMachine other;
    Counter c;
    PTP_TIMER pool_timer = nullptr;
    if (pool) {
      pool_timer = CreateThreadpoolTimer(
          [](PTP_CALLBACK_INSTANCE, PVOID p, PTP_TIMER) { Counter::callback(p, TRUE); }, &c, nullptr);
      ASSERT_TRUE(pool_timer);
      LARGE_INTEGER due;
      due.QuadPart = -10LL * 60 * 1000 * 10000;  // 10 minutes from now
      FILETIME ft{due.LowPart, static_cast<DWORD>(due.HighPart)};
      SetThreadpoolTimer(pool_timer, &ft, 0, 0);
    } else {
      ASSERT_TRUE(CreateTimerQueueTimer(&t, queue_, Counter::callback, &c, 10 * 60 * 1000, 0, 0));
    }
    const std::string advance = "cd '" + bin_dir() + "' && KILNQUEST_MACHINE='" + other.root() +
                                "' ./kqmachine clock advance 660000 >/dev/null 2>&1";
    EXPECT_TRUE(kq::testing::settled());  // the timer thread asleep until the due time
    ASSERT_EQ(std::system(advance.c_str()), 0);
    // This process may take the advance in only once the wait below has begun, which
    // then ends early (the wait's time-out moves too): the next wait sees the timer. The
    // waits end at the same real-time bound, so that a timer that never fires costs it once.
    const auto give_up = Clock::now() + std::chrono::milliseconds(kPatience);
    DWORD waited = WaitForSingleObject(c.reached, kPatience);
    while (waited == WAIT_TIMEOUT && Clock::now() < give_up) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      waited = WaitForSingleObject(c.reached, static_cast<DWORD>(std::max<int64_t>(left.count(), 0)));
    }
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    if (pool) {
      SetThreadpoolTimer(pool_timer, nullptr, 0, 0);
      WaitForThreadpoolTimerCallbacks(pool_timer, TRUE);
      CloseThreadpoolTimer(pool_timer);
    } else {
      DeleteTimerQueueTimer(queue_, t, INVALID_HANDLE_VALUE);
    }
  }
}

struct PoolCounter {
  std::atomic<int> fired{0};
  HANDLE reached = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~PoolCounter() { CloseHandle(reached); }
  static void CALLBACK callback(PTP_CALLBACK_INSTANCE, PVOID p, PTP_TIMER) {
    auto* c = static_cast<PoolCounter*>(p);
    ++c->fired;
    SetEvent(c->reached);
  }
};

TEST_F(TimersTest, ThreadpoolTimerFiresAndStops) {
  PoolCounter c;
  PTP_TIMER t = CreateThreadpoolTimer(PoolCounter::callback, &c, nullptr);
  ASSERT_TRUE(t);
  EXPECT_FALSE(IsThreadpoolTimerSet(t));
  LARGE_INTEGER due;
  due.QuadPart = -20 * 10000;  // 20 ms from now
  FILETIME ft{due.LowPart, static_cast<DWORD>(due.HighPart)};
  SetThreadpoolTimer(t, &ft, 10, 0);
  EXPECT_TRUE(IsThreadpoolTimerSet(t));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(c.reached, kPatience), WAIT_OBJECT_0);
  SetThreadpoolTimer(t, nullptr, 0, 0);
  EXPECT_FALSE(IsThreadpoolTimerSet(t));
  WaitForThreadpoolTimerCallbacks(t, TRUE);
  ResetEvent(c.reached);
  int after_stop = c.fired.load();
  // A one-shot at an absolute time already past fires at once.
  FILETIME past{1, 0};
  SetThreadpoolTimer(t, &past, 0, 0);
  ASSERT_EQ(WaitForSingleObject(c.reached, kPatience), WAIT_OBJECT_0);
  WaitForThreadpoolTimerCallbacks(t, FALSE);
  EXPECT_EQ(c.fired.load(), after_stop + 1);
  EXPECT_FALSE(IsThreadpoolTimerSet(t));
  CloseThreadpoolTimer(t);
}

TEST_F(TimersTest, WorkItemsRunOnThePool) {
  struct Box {
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> tid{0};
  } box;
  ASSERT_TRUE(QueueUserWorkItem(
      [](LPVOID p) -> DWORD {
        auto* b = static_cast<Box*>(p);
        b->tid = GetCurrentThreadId();
        SetEvent(b->done);
        return 0;
      },
      &box, WT_EXECUTELONGFUNCTION));
  ASSERT_EQ(WaitForSingleObject(box.done, kPatience), WAIT_OBJECT_0);
  EXPECT_NE(box.tid.load(), GetCurrentThreadId());
  ASSERT_TRUE(TrySubmitThreadpoolCallback([](PTP_CALLBACK_INSTANCE, PVOID p) { SetEvent(static_cast<Box*>(p)->done); },
                                          &box, nullptr));
  EXPECT_EQ(WaitForSingleObject(box.done, kPatience), WAIT_OBJECT_0);
  CloseHandle(box.done);
}

}  // namespace

// With no descriptor free when the timer service starts (none for the standby's kernel
// timer), the standby sleeps on its own: it still fires an expiry while a long callback
// keeps the leader busy, and an idle process spends no processor time (a standby that
// spun would take about a core: 2 s of it in 2 s, far above the 0.2 s allowed).
TEST_F(TimersTest, WithoutADescriptorForItsTimerTheStandbySleeps) {
  std::string output;
  ASSERT_EQ(run_tool("kq_timer_helper", &output), 0) << output;
  const Json::Value reply = kq::testing::json_reply(output);
  ASSERT_TRUE(reply.isObject()) << output;
  EXPECT_FALSE(reply["descriptors_left"].asBool()) << output;
  EXPECT_TRUE(reply["fired_meanwhile"].asBool()) << output;
  EXPECT_LT(reply["idle_cpu_ms"].asInt(), 200) << output;
}
