// Holds whoever calls hold() (a handler, a task, a thread) through a test step, without a
// bound: a bounded wait lets go on a loaded machine in the middle of the step, and the step
// then tests something else. The Hold lets go when it leaves scope, so a test that fails
// before release() still ends; it waits there until every holder has left hold().
//
//   kq::testing::Hold held;
//   on_request("app.t.hold", [&](...) { held.hold(); ... });
//   ASSERT_TRUE(eventually([&] { return held.holding() == 3; }));
//   ... the step ...
//   EXPECT_EQ(held.holding(), 3u) << "every holder held through the step";
//   held.release();
#pragma once
#include <windows.h>

#include <atomic>
#include <cstddef>

namespace kq::testing {

class Hold {
 public:
  Hold() = default;
  ~Hold() {
    release();
    AcquireSRWLockExclusive(&lock_);
    while (holding_ != 0) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    ReleaseSRWLockExclusive(&lock_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Returns once released (at once when already released).
  void hold() {
    AcquireSRWLockExclusive(&lock_);
    ++holding_;
    ++held_;
    while (!released_) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    --holding_;
    WakeAllConditionVariable(&changed_);
    ReleaseSRWLockExclusive(&lock_);
  }
  void release() {
    AcquireSRWLockExclusive(&lock_);
    released_ = true;
    WakeAllConditionVariable(&changed_);
    ReleaseSRWLockExclusive(&lock_);
  }
  // How many are in hold() now.
  size_t holding() const { return holding_.load(); }
  // How many ever called hold().
  size_t held() const { return held_.load(); }

 private:
  // The counts are atomic as well as changed under the lock: the lock keeps the sleeps
  // from missing a change, and a thread sanitizer sees only the atomics (the lock is the
  // stand-in's, not instrumented).
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  std::atomic<bool> released_{false};
  std::atomic<size_t> holding_{0};
  std::atomic<size_t> held_{0};
};

}  // namespace kq::testing
