// The test kit's own waits: what settled() calls asleep must be waiting on something
// outside the process, or the clock-moving tests that rely on it turn flaky.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kq/testing/settled.h"

namespace {

using namespace std::chrono_literals;

// A thread that wakes every 100 µs is asleep at most looks, yet never settled: only the
// second reading, which sees it ran in between, tells. settled() looks again until its
// bound, so one look that missed the wakes would make it true. A ticker shares the test
// thread's processor and another takes the next one: a virtual processor taken away for a
// while stalls the test's thread too, not only the ticker that would have shown.
TEST(Settled, AThreadThatWakesEvery100MicrosecondsIsNotSettled) {
  cpu_set_t mine;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
  ASSERT_FALSE(cpus.empty());
  auto pin = [](pthread_t thread, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(thread, sizeof one, &one) == 0;
  };
  ASSERT_TRUE(pin(pthread_self(), cpus[0]));
  std::atomic<bool> stop{false};
  std::vector<std::thread> tickers;
  for (int cpu : cpus) {
    tickers.emplace_back([&] {
      const timespec tick{0, 100000};
      while (!stop.load(std::memory_order_relaxed)) nanosleep(&tick, nullptr);
    });
    EXPECT_TRUE(pin(tickers.back().native_handle(), cpu));
  }
  int quiet = 0, settled = 0;
  for (int i = 0; i < 100; ++i) quiet += kq::testing::quiescent() ? 1 : 0;
  for (int i = 0; i < 20; ++i) settled += kq::testing::settled(0, 100ms) ? 1 : 0;
  stop = true;
  for (auto& t : tickers) t.join();
  pthread_setaffinity_np(pthread_self(), sizeof mine, &mine);
  EXPECT_LE(quiet, 10) << "of 100 looks";
  EXPECT_EQ(settled, 0) << "of 20 calls";
}

TEST(Settled, AThreadBlockedOnAnEventIsSettled) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  EXPECT_TRUE(kq::testing::settled());
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_one();
  waiter.join();
  // Another process that is gone never settles.
  EXPECT_FALSE(kq::testing::settled(999999999, 1000ms));
}

}  // namespace
