// Waitable objects and the wait engine. Signal state of every waitable object of this
// process is guarded by one wait lock; a waiting thread sleeps on its own futex word and
// re-checks its objects whenever a signaller touches one of them. Named objects keep
// their state in the machine's shared segment (named_objects.h) under its lock, taken
// after the wait lock; their waiters sleep on a word inside that segment, so a signaller
// in another process wakes them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"

namespace kq::win32 {

// A sleeping thread's wake word: 0 armed, 1 woken, 2 asleep in the kernel.
struct Waiter {
  enum class Mode : uint8_t {
    private_word,  // a word of this process
    shared_word,   // a word in a segment shared with other processes
    bump,          // a condition variable's sequence: bumped, every sleeper woken
    timer_fd,      // a thread reading a timerfd (no word): the timer fires at once
  };
  std::atomic<uint32_t>* word = nullptr;
  int fd = -1;  // timer_fd
  Mode mode = Mode::private_word;
  // A PulseEvent that released this waiter (the event need not stay signalled).
  const void* pulsed = nullptr;
  // Membership in the list of timed sleepers (woken when the test clock jumps).
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool listed = false;
};
// Wakes the waiter's thread; any thread, any lock.
void wake(Waiter* w);

class SharedObject;

class Waitable : public Object {
 public:
  // All of these run under wait_lock() (and, for a named object, its segment's lock).
  virtual bool signaled(uint32_t tid) const = 0;
  // Takes the signal for the thread that wait returns to (auto-reset, ownership, count).
  virtual void acquire(uint32_t tid) { (void)tid; }
  // True once when the wait is satisfied by an abandoned mutex.
  virtual bool take_abandoned() { return false; }
  // Non-null for a named object whose state lives in the machine's shared segment.
  virtual SharedObject* shared() { return nullptr; }
  std::vector<Waiter*> waiters;
};

std::mutex& wait_lock();
// Wakes every thread waiting on the object; call under wait_lock() after a state change.
void wake_waiters(Waitable& w);
// Linux thread id of the caller (unique on the machine, so it also names owners across
// processes).
uint32_t current_tid();
// The wait engine: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED
// (last error set). `ms` runs on the wait timeline: it follows the test clock's advances
// but not its simulated suspends, as waits on Windows 8 and later do.
// An alertable wait runs the thread's queued asynchronous procedure calls instead and
// returns WAIT_IO_COMPLETION (before looking at the objects when calls are waiting).
DWORD wait_for(Waitable* const* objects, DWORD count, bool all, DWORD ms, bool alertable = false);

class Event : public Waitable {
 public:
  Event(bool manual, bool initial) : manual_(manual), set_(initial) {}
  bool signaled(uint32_t) const override { return set_; }
  void acquire(uint32_t) override {
    if (!manual_) set_ = false;
  }
  virtual void set();
  virtual void reset();
  // Releases the threads waiting now (one for an auto-reset event), leaves it reset.
  virtual void pulse();

 protected:
  bool manual_;
  bool set_;
};

class Mutex : public Waitable, public std::enable_shared_from_this<Mutex> {
 public:
  bool signaled(uint32_t tid) const override { return owner_ == 0 || owner_ == tid; }
  void acquire(uint32_t tid) override;
  bool take_abandoned() override;
  // ReleaseMutex: ERROR_SUCCESS or ERROR_NOT_OWNER.
  virtual DWORD release(uint32_t tid);
  // The owner thread ended: free the mutex, the next owner sees it abandoned. Under
  // wait_lock().
  virtual void abandon_locked(uint32_t tid);

 private:
  uint32_t owner_ = 0;
  uint32_t count_ = 0;
  bool abandoned_ = false;
};

class Semaphore : public Waitable {
 public:
  Semaphore(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
  bool signaled(uint32_t) const override { return count_ > 0; }
  void acquire(uint32_t) override { --count_; }
  // ReleaseSemaphore: ERROR_SUCCESS or ERROR_TOO_MANY_POSTS.
  virtual DWORD release(LONG n, LONG* previous);

 private:
  LONG count_;
  LONG max_;
};

// Records that the calling thread owns `m` (it is abandoned if the thread ends first),
// or no longer does. Under wait_lock().
void note_owned(std::shared_ptr<Mutex> m);
std::shared_ptr<Mutex> note_released(Mutex* m);

}  // namespace kq::win32
