// The test kit's own waits: what settled() calls asleep must be waiting on something
// outside the process, or the clock-moving tests that rely on it turn flaky.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kq/testing/settled.h"

namespace {

using namespace std::chrono_literals;

// A thread that wakes every 100 µs is asleep at most looks, yet not settled: only the second
// reading, which sees it ran in between, tells. (A virtual machine's processor taken away
// for a millisecond can hide its ticks now and then: a few quiet looks are allowed.)
TEST(Settled, AThreadThatWakesEvery100MicrosecondsIsNotSettled) {
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    const timespec tick{0, 100000};
    while (!stop.load(std::memory_order_relaxed)) nanosleep(&tick, nullptr);
  });
  int quiet = 0;
  for (int i = 0; i < 100; ++i) quiet += kq::testing::quiescent() ? 1 : 0;
  EXPECT_LE(quiet, 10) << "of 100 looks";
  stop = true;
  ticker.join();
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
