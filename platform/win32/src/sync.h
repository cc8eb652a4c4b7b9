// Waitable objects and the wait engine. Signal state of every waitable object of this
// process is guarded by one wait lock; a waiting thread sleeps on its own futex word and
// re-checks its objects whenever a signaller touches one of them.
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "internal.h"

namespace kq::win32 {

struct Waiter {
  std::atomic<uint32_t> word{0};
};

class Waitable : public Object {
 public:
  // All of these run under wait_lock().
  virtual bool signaled(uint32_t tid) const = 0;
  // Takes the signal for the thread that wait returns to (auto-reset, ownership, count).
  virtual void acquire(uint32_t tid) { (void)tid; }
  // True once when the wait is satisfied by an abandoned mutex.
  virtual bool take_abandoned() { return false; }
  std::vector<Waiter*> waiters;
};

std::mutex& wait_lock();
// Wakes every thread waiting on the object; call under wait_lock() after a state change.
void wake_waiters(Waitable& w);
uint32_t current_tid();
// The wait engine: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
DWORD wait_for(Waitable* const* objects, DWORD count, bool all, DWORD ms);

class Event : public Waitable {
 public:
  Event(bool manual, bool initial) : manual_(manual), set_(initial) {}
  bool signaled(uint32_t) const override { return set_; }
  void acquire(uint32_t) override {
    if (!manual_) set_ = false;
  }
  void set();
  void reset();
  void pulse();

 private:
  bool manual_;
  bool set_;
};

}  // namespace kq::win32
