// The Win32 stand-in's threads, waits, locks, timers and clocks, each next to its floor:
// the same work done with the C++ standard library or the host clock directly.
#include <benchmark/benchmark.h>
#include <time.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kq/testing/machine_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- signal -> wake latency across threads (one round trip = two wakes) ---------------

void ping_pong(benchmark::State& state, HANDLE ping, HANDLE pong) {
  // The partner reads stop only after it wakes on ping, so the final SetEvent(ping) lets it see
  // the flag and return.
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load(std::memory_order_relaxed)) return;
      SetEvent(pong);
    }
  });
  // One iteration is a full round trip: signal ping, then block until the partner answers on pong.
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  // stop must be set before the last ping; otherwise the partner would answer and wait again, and
  // join would never return.
  stop = true;
  SetEvent(ping);
  partner.join();
}

void BM_EventPingPong(benchmark::State& state) {
  // Auto-reset events that start unsignalled: each SetEvent releases one wait and clears itself,
  // so each wake is counted once.
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr), pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ping_pong(state, ping, pong);
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_NamedEventPingPong(benchmark::State& state) {
  // The same round trip, but through events created under names in the Global namespace.
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, L"Global\\kq-bench-ping");
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, L"Global\\kq-bench-pong");
  ping_pong(state, ping, pong);
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_NamedEventPingPong)->UseRealTime();

// Floor: a mutex, a condition variable and a flag per direction.
void BM_CondVarPingPong_Floor(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv_ping, cv_pong;
  // The flags make each wait a predicate check, so a notify sent before the other side waits is
  // not lost.
  bool ping = false, pong = false, stop = false;
  std::thread partner([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv_ping.wait(lock, [&] { return ping || stop; });
      if (stop) return;
      // ping is cleared before answering, so the partner waits again until the next round sets it.
      ping = false;
      pong = true;
      cv_pong.notify_one();
    }
  });
  for (auto _ : state) {
    // The lock is held across notify and wait; cv_pong.wait releases mu so the partner can take
    // it.
    std::unique_lock lock(mu);
    ping = true;
    cv_ping.notify_one();
    cv_pong.wait(lock, [&] { return pong; });
    pong = false;
  }
  {
    // stop is set under the lock so the partner cannot check its predicate between the write and
    // the notify and then sleep forever.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv_ping.notify_one();
  partner.join();
}
BENCHMARK(BM_CondVarPingPong_Floor)->UseRealTime();

// --- timer jitter: lateness of each firing of a 10 ms periodic timer ------------------

constexpr auto kPeriod = std::chrono::milliseconds(10);

// Shared by the thread that fires and the measuring thread: at is the time of the latest firing
// and count the firings so far, both guarded by mu.
struct Firing {
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point at;
  uint64_t count = 0;
  void fire() {
    std::lock_guard lock(mu);
    at = Clock::now();
    ++count;
    cv.notify_one();
  }
  // Blocks until at least n firings have happened, then returns the time of the latest one.
  Clock::time_point wait(uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
    return at;
  }
};

// One benchmark iteration per firing; the counters say how late firings were against
// the schedule start + k * period.
void measure_lateness(benchmark::State& state, Firing& f, Clock::time_point start) {
  double total = 0, worst = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    Clock::time_point at = f.wait(++n);
    // Lateness against the schedule, taken as an absolute value so early firings count too; e.g. n
    // = 3 with a firing 30.4 ms after start gives 400 µs.
    double late = std::abs(std::chrono::duration<double, std::micro>(at - (start + kPeriod * n)).count());
    total += late;
    worst = std::max(worst, late);
  }
  // n equals the number of iterations, so this is the mean lateness per firing.
  state.counters["late_avg_us"] = total / static_cast<double>(n);
  state.counters["late_max_us"] = worst;
}

void BM_TimerQueueJitter(benchmark::State& state) {
  Firing f;
  // start is taken just before the timer is created; the first due time and the period are both 10
  // ms, matching kPeriod.
  HANDLE q = CreateTimerQueue(), t = nullptr;
  auto start = Clock::now();
  CreateTimerQueueTimer(
      &t, q, [](PVOID p, BOOLEAN) { static_cast<Firing*>(p)->fire(); }, &f, 10, 10, 0);
  measure_lateness(state, f, start);
  // INVALID_HANDLE_VALUE makes the delete wait for running callbacks, so none touches f after this
  // function returns.
  DeleteTimerQueueEx(q, INVALID_HANDLE_VALUE);
}
// 200 firings, about two seconds at 10 ms each.
BENCHMARK(BM_TimerQueueJitter)->Iterations(200)->UseRealTime();

// Floor: a thread sleeping until each due time, on the same schedule.
void BM_SleepUntilJitter_Floor(benchmark::State& state) {
  Firing f;
  std::atomic<bool> stop{false};
  auto start = Clock::now();
  std::thread timer([&] {
    // Sleeping until an absolute due time keeps one late wake from shifting all later ones.
    for (uint64_t k = 1; !stop; ++k) {
      std::this_thread::sleep_until(start + kPeriod * k);
      f.fire();
    }
  });
  measure_lateness(state, f, start);
  stop = true;
  timer.join();
}
BENCHMARK(BM_SleepUntilJitter_Floor)->Iterations(200)->UseRealTime();

// --- uncontended fast paths ------------------------------------------------------------

void BM_CriticalSection(benchmark::State& state) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  for (auto _ : state) {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  }
  DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSection);

void BM_SrwLockExclusive(benchmark::State& state) {
  SRWLOCK l = SRWLOCK_INIT;
  for (auto _ : state) {
    AcquireSRWLockExclusive(&l);
    ReleaseSRWLockExclusive(&l);
  }
}
BENCHMARK(BM_SrwLockExclusive);

void BM_StdMutex_Floor(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutex_Floor);

void BM_WaitOnSignalledEvent(benchmark::State& state) {
  // Manual-reset and created signalled: a zero-timeout wait succeeds without clearing it, so every
  // iteration takes the already-signalled path.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, 0));
  CloseHandle(e);
}
BENCHMARK(BM_WaitOnSignalledEvent);

void BM_GetTickCount64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetTickCount64());
}
BENCHMARK(BM_GetTickCount64);

void BM_QueryUnbiasedInterruptTime(benchmark::State& state) {
  ULONGLONG t;
  for (auto _ : state) {
    QueryUnbiasedInterruptTime(&t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_QueryUnbiasedInterruptTime);

void BM_ClockGettime_Floor(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    // The host's monotonic clock, the floor for the tick-count and interrupt-time queries above.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettime_Floor);

}  // namespace

int main(int argc, char** argv) {
  // Constructed before any benchmark and alive until main returns, so every benchmark runs while
  // the machine exists.
  kq::testing::TempMachine machine;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
