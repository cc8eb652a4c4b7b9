/*
 * Implements Win32 synchronization on Linux futexes. Events, mutexes and semaphores are handle
 * objects waited on through wait_for. Critical sections, SRW locks, condition variables and
 * init-once live in a single atomic word inside the caller's own structure. Handle objects share
 * the process-wide wait_lock. Each waiting thread has a Waiter whose word it arms to 0 under that
 * lock and then moves to 2 before sleeping. wake() sets the word to 1 or bumps it, so a wake that
 * lands between arming and sleeping is not lost. Named objects live in a shared segment, reached
 * through per-waiter slots and a segment lock taken after wait_lock. Timed waits register with the
 * clock before reading their deadline, so a clock jump wakes them.
 */
#include "sync.h"

#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>

#include "clock.h"
#include "futex.h"
#include "named_objects.h"
#include "threads.h"
#include "wake_log.h"

namespace kq::win32 {

// Allocated once and never deleted, so it stays usable from static destructors at exit.
std::mutex& wait_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

namespace {

// The calling thread's id, once asked (0 before). A forked copy's only thread is another
// thread than the one it was copied from: it asks again.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_tid = 0;

// Registers the fork-child handler when the library loads, so a child's thread re-reads its id in
// current_tid.
const bool g_tid_forgotten_at_fork = [] {
  pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
  return true;
}();

}  // namespace

uint32_t current_tid() {
  // 0 marks "not asked yet"; gettid never returns 0 for a thread.
  if (!t_tid) t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return t_tid;
}

void wake(Waiter* w) {
  switch (w->mode) {
    // Incrementing changes the value any futex waiter compared against, so every sleeper on the
    // word returns.
    case Waiter::Mode::bump:
      w->word->fetch_add(1, std::memory_order_seq_cst);
      futex::wake_all(w->word);
      return;
    case Waiter::Mode::private_word:
    case Waiter::Mode::shared_word:
      // Only a 2 means the sleeper committed to futex::wait, so a futex wake is needed only then.
      // Otherwise the 1 makes its 0-to-2 exchange in sleep_on fail, and it does not sleep.
      // shared_word selects the cross-process futex.
      if (w->word->exchange(1, std::memory_order_seq_cst) == 2)
        futex::wake(w->word, 1, w->mode == Waiter::Mode::shared_word);
      return;
    case Waiter::Mode::timer_fd: {
      // No timer was made: its reader sleeps on a word of its own, which the clock wakes.
      if (w->fd < 0) return;
      // Expiring after 1 ns makes the timer fd readable, which wakes whoever polls it.
      itimerspec at_once{};
      at_once.it_value.tv_nsec = 1;
      (void)::timerfd_settime(w->fd, 0, &at_once, nullptr);
      return;
    }
  }
}

void wake_waiters(Waitable& w) {
  for (Waiter* waiter : w.waiters) wake(waiter);
}

namespace {

// Sleeps on the waiter's word until woken or the deadline (null: none) passes. The word
// was armed (0) under the lock that its wakers take.
void sleep_on(Waiter* self, const timespec* deadline) {
  // If a waker already stored 1, the exchange fails and the call returns without sleeping. The
  // futex wait returns at once if the word is no longer 2 when the kernel checks it.
  uint32_t armed = 0;
  if (self->word->compare_exchange_strong(armed, 2, std::memory_order_seq_cst))
    futex::wait(self->word, 2, deadline, self->mode == Waiter::Mode::shared_word);
}

// A sleep of `ms` on the wait timeline, woken early only by the test clock.
void timed_sleep(DWORD ms) {
  // Loops because the futex returns early on spurious wakes and when the clock moves. Each round
  // re-arms the word and checks the deadline again.
  Waiter* self = &this_thread().local;
  clock::add_sleeper(self);  // before the deadline is read: the process follows the clock
  const int64_t deadline = clock::wait_now() + int64_t(ms) * 1000000;
  bool slept = false;
  for (;;) {
    self->word->store(0, std::memory_order_seq_cst);
    if (clock::wait_now() >= deadline) break;
    timespec dl = clock::wait_deadline(deadline);
    sleep_on(self, &dl);
    slept = true;
  }
  clock::remove_sleeper(self);
  // Logged only when the thread actually slept at least once.
  if (slept && wake_log::on()) wake_log::write("sleep", nullptr, wake_log::stack_here());
}

}  // namespace

// Returns WAIT_OBJECT_0 or WAIT_ABANDONED_0 (plus the index in wait-any), WAIT_TIMEOUT,
// WAIT_IO_COMPLETION or WAIT_FAILED. All named objects in one wait must share a segment.
DWORD wait_for(Waitable* const* objects, DWORD count, bool all, DWORD ms, bool alertable) {
  const uint32_t tid = current_tid();
  ThreadState& ts = this_thread();
  // Named objects share one segment per machine; a wait spans one machine.
  SharedObject* first_shared = nullptr;
  for (DWORD i = 0; i < count; ++i)
    if (SharedObject* so = objects[i]->shared()) {
      if (!first_shared) first_shared = so;
      else if (so->segment() != first_shared->segment()) return fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    }
  Segment* seg = first_shared ? first_shared->segment() : nullptr;
  Waiter* self = &ts.local;
  uint32_t slot = 0;
  // For named objects the waiter comes from a slot of the first object's segment, not from the
  // thread.
  if (seg && !(self = first_shared->waiter(&slot))) return WAIT_FAILED;

  // ms 0 polls once; INFINITE has no deadline; only other values are timed.
  const bool timed = ms != INFINITE && ms != 0;
  if (timed) clock::add_sleeper(self);  // before the deadline is read: the process follows the clock
  const int64_t deadline = timed ? clock::wait_now() + int64_t(ms) * 1000000 : 0;

  // Lock order is wait_lock then segment lock; finish releases them in reverse.
  std::unique_lock lock(wait_lock());
  if (seg) segment_lock(seg);
  if (alertable) ts.alertable = self;
  // Pulses left from earlier waits are discarded, so only pulses arriving after this point count.
  self->pulsed = nullptr;
  for (DWORD i = 0; i < count; ++i)
    if (SharedObject* so = objects[i]->shared()) so->take_pulse(slot);

  // A pulse counts once: reading it consumes it.
  auto pulsed = [&](Waitable* o) {
    if (SharedObject* so = o->shared()) return so->take_pulse(slot);
    if (self->pulsed != o) return false;
    self->pulsed = nullptr;
    return true;
  };
  bool registered = false, watching = false;
  // Every return after the locks are taken passes through here. It unregisters the waiter from
  // each object, clears the alertable mark, drops both locks and leaves the clock.
  auto finish = [&](DWORD result) {
    if (registered)
      for (DWORD i = 0; i < count; ++i) {
        if (SharedObject* so = objects[i]->shared()) {
          so->remove_waiter(slot);
          continue;
        }
        auto& v = objects[i]->waiters;
        for (auto it = v.begin(); it != v.end(); ++it)
          if (*it == self) {
            v.erase(it);
            break;
          }
      }
    if (alertable) ts.alertable = nullptr;
    if (seg) segment_unlock(seg);
    lock.unlock();
    if (timed) clock::remove_sleeper(self);
    return result;
  };

  for (;;) {
    // Queued APCs take priority over any object. They run after finish, with no lock held.
    if (alertable && !ts.apcs.empty()) {
      finish(WAIT_IO_COMPLETION);
      run_apcs();
      return WAIT_IO_COMPLETION;
    }
    bool foreign_owner = false;
    if (seg)
      for (DWORD i = 0; i < count; ++i)
        if (SharedObject* so = objects[i]->shared()) foreign_owner |= so->refresh_owner();
    // Nothing is acquired until every object is ready; then all are acquired under the lock, and
    // any abandoned mutex turns the result into WAIT_ABANDONED_0.
    if (all) {
      bool ready = true;
      for (DWORD i = 0; i < count && ready; ++i) ready = objects[i]->signaled(tid) || pulsed(objects[i]);
      if (ready) {
        bool abandoned = false;
        for (DWORD i = 0; i < count; ++i) {
          objects[i]->acquire(tid);
          abandoned |= objects[i]->take_abandoned();
        }
        return finish(abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0);
      }
    } else {
      // The lowest ready index wins. If objects 2 and 3 are both signaled, the result is
      // WAIT_OBJECT_0 + 2 and only object 2 is acquired.
      for (DWORD i = 0; i < count; ++i)
        if (objects[i]->signaled(tid) || pulsed(objects[i])) {
          objects[i]->acquire(tid);
          bool abandoned = objects[i]->take_abandoned();
          return finish((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
        }
    }
    // Checked after readiness, so a poll (ms 0) still takes an object that is already signaled.
    if (ms == 0 || (timed && clock::wait_now() >= deadline)) {
      finish(WAIT_TIMEOUT);
      if (timed && registered && wake_log::on()) wake_log::write("timeout", nullptr, wake_log::stack_here());
      return WAIT_TIMEOUT;
    }
    // Registered once per wait and kept across every sleep, so wakers find this waiter from then
    // on.
    if (!registered) {
      for (DWORD i = 0; i < count; ++i) {
        if (SharedObject* so = objects[i]->shared()) so->add_waiter(slot);
        else objects[i]->waiters.push_back(self);
      }
      registered = true;
    }
    if (foreign_owner && !watching) {
      // A mutex owned in another process: be woken when that process ends.
      for (DWORD i = 0; i < count; ++i)
        if (SharedObject* so = objects[i]->shared(); so && !objects[i]->signaled(tid)) so->watch_owner();
      watching = true;
    }
    // Armed while the locks are still held. A wake after they drop sets 1, and sleep_on then
    // returns at once.
    self->word->store(0, std::memory_order_seq_cst);
    timespec dl{};
    if (timed) dl = clock::wait_deadline(deadline);
    if (seg) segment_unlock(seg);
    lock.unlock();
    sleep_on(self, timed ? &dl : nullptr);
    lock.lock();
    if (seg) segment_lock(seg);
  }
}

// Wakes every registered waiter; each then re-checks the event under the lock.
void Event::set() {
  std::lock_guard lock(wait_lock());
  set_ = true;
  wake_waiters(*this);
}

void Event::reset() {
  std::lock_guard lock(wait_lock());
  set_ = false;
}

// Wakes only threads already waiting: all of them for a manual-reset event, the first for an
// auto-reset one. The event is then left unsignaled. A woken waiter sees pulsed == this and counts
// the event as signaled once.
void Event::pulse() {
  std::lock_guard lock(wait_lock());
  for (Waiter* w : waiters) {
    w->pulsed = this;
    wake(w);
    if (!manual_) break;
  }
  set_ = false;
}

// Re-entrant: the owning thread only raises the count. The callers shown call it with wait_lock
// held.
void Mutex::acquire(uint32_t tid) {
  if (owner_ == tid) {
    ++count_;
    return;
  }
  owner_ = tid;
  count_ = 1;
  note_owned(shared_from_this());
}

bool Mutex::take_abandoned() {
  bool a = abandoned_;
  abandoned_ = false;
  return a;
}

DWORD Mutex::release(uint32_t tid) {
  // Declared before the lock_guard, so it is destroyed after the lock is released, and dropping
  // the last reference never runs under wait_lock.
  std::shared_ptr<Mutex> no_longer_owned;  // dropped after the lock
  std::lock_guard lock(wait_lock());
  if (owner_ != tid) return ERROR_NOT_OWNER;
  if (--count_ == 0) {
    owner_ = 0;
    no_longer_owned = note_released(this);
    wake_waiters(*this);
  }
  return ERROR_SUCCESS;
}

// Does not take wait_lock itself. It frees the mutex and marks it abandoned, so the next
// acquirer's take_abandoned reports WAIT_ABANDONED.
void Mutex::abandon_locked(uint32_t tid) {
  if (owner_ != tid) return;
  owner_ = 0;
  count_ = 0;
  abandoned_ = true;
  wake_waiters(*this);
}

DWORD Semaphore::release(LONG n, LONG* previous) {
  std::lock_guard lock(wait_lock());
  // Written as n > max_ - count_ so that count_ + n cannot overflow. With max 5, count 4 and n 2:
  // 2 > 1 gives ERROR_TOO_MANY_POSTS, and the count stays unchanged.
  if (n > max_ - count_) return ERROR_TOO_MANY_POSTS;
  if (previous) *previous = count_;
  count_ += n;
  wake_waiters(*this);
  return ERROR_SUCCESS;
}

}  // namespace kq::win32

using namespace kq::win32;

namespace {

// --- critical sections: a futex word in the caller's structure -----------------------

std::atomic<int32_t>* cs_word(LPCRITICAL_SECTION cs) { return reinterpret_cast<std::atomic<int32_t>*>(&cs->LockCount); }
// Relaxed atomic access, because other threads read the owner only to test whether it is their own
// id, and only the owner can find its own id there.
uintptr_t cs_owner(LPCRITICAL_SECTION cs) {
  return reinterpret_cast<uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED));
}
void cs_set_owner(LPCRITICAL_SECTION cs, uintptr_t tid) {
  __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(tid), __ATOMIC_RELAXED);
}

// Word states: 0 free, 1 held, 2 held with possible sleepers. Exchanging in 2 makes the holder's
// Leave issue a wake. A thread that gets the lock here leaves the word at 2, so its release may
// issue one wake with no sleeper.
void cs_lock_slow(LPCRITICAL_SECTION cs) {
  auto* w = cs_word(cs);
  int32_t c = w->exchange(2, std::memory_order_acquire);
  while (c != 0) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(w), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    c = w->exchange(2, std::memory_order_acquire);
  }
}

// --- slim reader/writer locks: a futex word in the low half of the caller's pointer ------
// Bits: writer holds, someone sleeps, and the count of readers. A waiting writer keeps
// new readers out (so writers are not starved); releases wake every sleeper.

constexpr uint32_t kSrwWriter = 1u << 31;
// The low 30 bits count readers.
constexpr uint32_t kSrwWaiters = 1u << 30;

std::atomic<uint32_t>* srw_word(PSRWLOCK l) { return reinterpret_cast<std::atomic<uint32_t>*>(&l->Ptr); }

// One CAS for the free lock, 64 spins, then sleep. During the spins, the lock is taken only when
// no writer and no reader hold it; an existing waiters bit is kept.
void srw_lock_exclusive(std::atomic<uint32_t>* a) {
  uint32_t s = 0;
  if (a->compare_exchange_strong(s, kSrwWriter, std::memory_order_acquire)) return;
  for (int spin = 0; spin < 64; ++spin) {
    s = a->load(std::memory_order_relaxed);
    if ((s & ~kSrwWaiters) == 0 && a->compare_exchange_weak(s, s | kSrwWriter, std::memory_order_acquire)) return;
    __builtin_ia32_pause();
  }
  for (;;) {
    s = a->load(std::memory_order_relaxed);
    if ((s & ~kSrwWaiters) == 0) {
      // Others may still sleep: keep the flag, so the release wakes them.
      if (a->compare_exchange_weak(s, kSrwWriter | kSrwWaiters, std::memory_order_acquire)) return;
      continue;
    }
    // Sets the waiters bit before sleeping so the next release issues a wake. The futex wait
    // returns at once if the word has changed since it was read.
    if (!(s & kSrwWaiters) && !a->compare_exchange_weak(s, s | kSrwWaiters, std::memory_order_relaxed)) continue;
    futex::wait(a, s | kSrwWaiters, nullptr);
  }
}

void srw_unlock_exclusive(std::atomic<uint32_t>* a) {
  // Clears writer and waiters bits together; every sleeper wakes and competes again.
  if (a->exchange(0, std::memory_order_release) & kSrwWaiters) futex::wake_all(a);
}

void srw_lock_shared(std::atomic<uint32_t>* a) {
  for (;;) {
    uint32_t s = a->load(std::memory_order_relaxed);
    if (!(s & (kSrwWriter | kSrwWaiters))) {
      if (a->compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      continue;
    }
    if (!(s & kSrwWaiters) && !a->compare_exchange_weak(s, s | kSrwWaiters, std::memory_order_relaxed)) continue;
    futex::wait(a, s | kSrwWaiters, nullptr);
  }
}

void srw_unlock_shared(std::atomic<uint32_t>* a) {
  // The last reader leaving with only the waiters bit set clears the word and wakes everyone. For
  // example, kSrwWaiters|1 becomes kSrwWaiters, the CAS sets 0, and wake_all follows.
  uint32_t s = a->fetch_sub(1, std::memory_order_release) - 1;
  if (s == kSrwWaiters && a->compare_exchange_strong(s, 0, std::memory_order_relaxed)) futex::wake_all(a);
}

// --- condition variables: a sequence word in the low half of the caller's pointer -------

std::atomic<uint32_t>* cv_word(PCONDITION_VARIABLE cv) { return reinterpret_cast<std::atomic<uint32_t>*>(&cv->Ptr); }

// Releases the lock, sleeps until woken or timed out, takes the lock again. Wakes may be
// spurious (also when the test clock jumps), as on Windows.
template <class Release, class Reacquire>
BOOL cv_sleep(PCONDITION_VARIABLE cv, DWORD ms, Release release, Reacquire reacquire) {
  // The sequence is read before the lock is released, so a Wake after the release changes it, and
  // the futex wait returns at once instead of missing the wake.
  auto* seq = cv_word(cv);
  Waiter& w = this_thread().cv;
  const bool timed = ms != INFINITE;
  int64_t deadline = 0;
  // Only a finite, nonzero timeout joins the clock; pointing the waiter at the sequence word lets
  // a clock jump reach this sleep.
  if (timed && ms) {
    w.word = seq;
    clock::add_sleeper(&w);
    deadline = clock::wait_now() + int64_t(ms) * 1000000;
  }
  uint32_t v = seq->load(std::memory_order_seq_cst);
  release();
  bool timeout = false;
  // ms 0 never sleeps: it times out unless a wake bumped the sequence in the short window before
  // release.
  if (ms == 0) {
    timeout = seq->load(std::memory_order_seq_cst) == v;
  } else if (!timed) {
    futex::wait(seq, v, nullptr);
  } else if (clock::wait_now() >= deadline) {
    timeout = true;
  } else {
    timespec dl = clock::wait_deadline(deadline);
    futex::wait(seq, v, &dl);
    // A timeout is reported only if no wake arrived and the deadline has passed; otherwise the
    // wake counts as success, even if spurious.
    timeout = seq->load(std::memory_order_seq_cst) == v && clock::wait_now() >= deadline;
  }
  reacquire();
  if (timed && ms) clock::remove_sleeper(&w);
  if (timeout && ms && wake_log::on()) wake_log::write("timeout", nullptr, wake_log::stack_here());
  if (timeout) return fail(ERROR_TIMEOUT);
  return TRUE;
}

// --- object lookup ---------------------------------------------------------------------

template <class T>
std::shared_ptr<T> object_of(HANDLE h, DWORD need) {
  // need 0 skips the access check.
  auto o = handle_get_as<T>(h);
  if (!o) return fail(ERROR_INVALID_HANDLE, std::shared_ptr<T>());
  if (need && !(handle_access(h) & need)) return fail(ERROR_ACCESS_DENIED, std::shared_ptr<T>());
  return o;
}

// A null or empty name creates an unnamed object.
bool named(LPCWSTR name) { return name && *name; }

}  // namespace

extern "C" {

// LockCount serves as the futex word, so it must start at 0 (free).
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  cs->DebugInfo = nullptr;
  cs->LockCount = 0;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  cs->SpinCount = 0;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
  InitializeCriticalSection(cs);
  cs->SpinCount = spin;
  return TRUE;
}

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spin, DWORD) {
  return InitializeCriticalSectionAndSpinCount(cs, spin);
}

// Tries one CAS, spins up to SpinCount while the word stays nonzero, tries once more, and only
// then sleeps.
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  uintptr_t me = current_tid();
  if (cs_owner(cs) == me) {
    ++cs->RecursionCount;
    return;
  }
  int32_t expected = 0;
  if (!cs_word(cs)->compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    for (ULONG_PTR i = 0; i < cs->SpinCount && cs_word(cs)->load(std::memory_order_relaxed) != 0; ++i)
      __builtin_ia32_pause();
    expected = 0;
    if (!cs_word(cs)->compare_exchange_strong(expected, 1, std::memory_order_acquire)) cs_lock_slow(cs);
  }
  cs_set_owner(cs, me);
  cs->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  uintptr_t me = current_tid();
  if (cs_owner(cs) == me) {
    ++cs->RecursionCount;
    return TRUE;
  }
  int32_t expected = 0;
  if (!cs_word(cs)->compare_exchange_strong(expected, 1, std::memory_order_acquire)) return FALSE;
  cs_set_owner(cs, me);
  cs->RecursionCount = 1;
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  // Only the outermost Leave releases. The owner is cleared before the word is freed, so it cannot
  // overwrite the id of the next owner.
  if (--cs->RecursionCount > 0) return;
  cs_set_owner(cs, 0);
  if (cs_word(cs)->exchange(0, std::memory_order_release) == 2)
    syscall(SYS_futex, reinterpret_cast<int32_t*>(cs_word(cs)), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Nothing to free: all state is in the caller's structure.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION) {}

void WINAPI InitializeSRWLock(PSRWLOCK l) { l->Ptr = nullptr; }
void WINAPI AcquireSRWLockExclusive(PSRWLOCK l) { srw_lock_exclusive(srw_word(l)); }
void WINAPI ReleaseSRWLockExclusive(PSRWLOCK l) { srw_unlock_exclusive(srw_word(l)); }
void WINAPI AcquireSRWLockShared(PSRWLOCK l) { srw_lock_shared(srw_word(l)); }
void WINAPI ReleaseSRWLockShared(PSRWLOCK l) { srw_unlock_shared(srw_word(l)); }

// One attempt. It can succeed while sleepers exist, keeping their bit so the release still wakes
// them.
BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK l) {
  auto* a = srw_word(l);
  uint32_t s = a->load(std::memory_order_relaxed);
  return (s & ~kSrwWaiters) == 0 && a->compare_exchange_strong(s, s | kSrwWriter, std::memory_order_acquire);
}

BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK l) {
  auto* a = srw_word(l);
  uint32_t s = a->load(std::memory_order_relaxed);
  // A failed weak CAS reloads s; the loop gives up as soon as a writer or a waiter appears.
  while (!(s & (kSrwWriter | kSrwWaiters)))
    if (a->compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return TRUE;
  return FALSE;
}

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE cv) { cv->Ptr = nullptr; }

BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD ms) {
  // The section is released fully and re-entered to the same depth.
  LONG depth = cs->RecursionCount;
  return cv_sleep(
      cv, ms,
      [&] {
        // Forcing depth 1 makes this one Leave release the section fully, whatever the recursion
        // depth.
        cs->RecursionCount = 1;
        LeaveCriticalSection(cs);
      },
      [&] {
        EnterCriticalSection(cs);
        cs->RecursionCount = depth;
      });
}

BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK l, DWORD ms, ULONG flags) {
  bool shared = flags & CONDITION_VARIABLE_LOCKMODE_SHARED;
  return cv_sleep(
      cv, ms, [&] { shared ? ReleaseSRWLockShared(l) : ReleaseSRWLockExclusive(l); },
      [&] { shared ? AcquireSRWLockShared(l) : AcquireSRWLockExclusive(l); });
}

void WINAPI WakeConditionVariable(PCONDITION_VARIABLE cv) {
  // The bump changes the value each sleeper snapshotted, so even a sleeper that has not yet
  // entered futex::wait returns.
  cv_word(cv)->fetch_add(1, std::memory_order_seq_cst);
  futex::wake(cv_word(cv), 1);
}

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE cv) {
  cv_word(cv)->fetch_add(1, std::memory_order_seq_cst);
  futex::wake_all(cv_word(cv));
}

void WINAPI InitOnceInitialize(PINIT_ONCE once) { once->Ptr = nullptr; }

BOOL WINAPI InitOnceExecuteOnce(PINIT_ONCE once, PINIT_ONCE_FN fn, PVOID param, LPVOID* context) {
  // 0 not run, 1 running (the low word is the futex), else the context with 2 in its low
  // bits. A failed run leaves it not run, so a later caller tries again.
  auto* a = reinterpret_cast<std::atomic<uintptr_t>*>(&once->Ptr);
  auto* low = reinterpret_cast<std::atomic<uint32_t>*>(&once->Ptr);
  for (;;) {
    uintptr_t v = a->load(std::memory_order_acquire);
    if ((v & 3) == 2) {
      if (context) *context = reinterpret_cast<LPVOID>(v & ~uintptr_t(3));
      return TRUE;
    }
    // Another thread is running fn; sleep until it stores the result, then re-read.
    if (v == 1) {
      futex::wait(low, 1, nullptr);
      continue;
    }
    // Claims the run by moving 0 to 1. If another thread won the race, loop and observe its state.
    if (!a->compare_exchange_strong(v, 1, std::memory_order_acquire)) continue;
    PVOID ctx = nullptr;
    BOOL ok = fn(once, param, &ctx);
    // The context loses its low two bits to make room for the tag. For example, ctx 0x1000 is
    // stored as 0x1002 and handed back as 0x1000.
    uintptr_t done = ok ? (reinterpret_cast<uintptr_t>(ctx) & ~uintptr_t(3)) | 2 : 0;
    a->store(done, std::memory_order_release);
    futex::wake_all(low);
    if (!ok) return FALSE;
    if (context) *context = reinterpret_cast<LPVOID>(done & ~uintptr_t(3));
    return TRUE;
  }
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
  bool manual = flags & CREATE_EVENT_MANUAL_RESET, initial = flags & CREATE_EVENT_INITIAL_SET;
  bool inherit = sa && sa->bInheritHandle;
  // An access of 0 means all access.
  if (!access) access = EVENT_ALL_ACCESS;
  if (named(name)) return named_create(NamedKind::event, name, NamedInit{manual, initial, 0, 0}, access, inherit);
  SetLastError(ERROR_SUCCESS);
  return handle_insert(std::make_shared<Event>(manual, initial), access, inherit);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
  return CreateEventExW(sa, name, (manual ? CREATE_EVENT_MANUAL_RESET : 0) | (initial ? CREATE_EVENT_INITIAL_SET : 0),
                        EVENT_ALL_ACCESS);
}

HANDLE WINAPI OpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
  return named_open(NamedKind::event, name, access, inherit != FALSE);
}

BOOL WINAPI SetEvent(HANDLE h) {
  auto e = object_of<Event>(h, EVENT_MODIFY_STATE);
  if (!e) return FALSE;
  e->set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
  auto e = object_of<Event>(h, EVENT_MODIFY_STATE);
  if (!e) return FALSE;
  e->reset();
  return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE h) {
  auto e = object_of<Event>(h, EVENT_MODIFY_STATE);
  if (!e) return FALSE;
  e->pulse();
  return TRUE;
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
  bool owner = flags & CREATE_MUTEX_INITIAL_OWNER;
  bool inherit = sa && sa->bInheritHandle;
  if (!access) access = MUTEX_ALL_ACCESS;
  if (named(name)) return named_create(NamedKind::mutex, name, NamedInit{false, owner, 0, 0}, access, inherit);
  auto m = std::make_shared<Mutex>();
  // Acquired under wait_lock, the lock its other callers hold when they call acquire.
  if (owner) {
    std::lock_guard lock(wait_lock());
    m->acquire(current_tid());
  }
  SetLastError(ERROR_SUCCESS);
  return handle_insert(m, access, inherit);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL owner, LPCWSTR name) {
  return CreateMutexExW(sa, name, owner ? CREATE_MUTEX_INITIAL_OWNER : 0, MUTEX_ALL_ACCESS);
}

HANDLE WINAPI OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
  return named_open(NamedKind::mutex, name, access, inherit != FALSE);
}

// Needs no access right: ownership by the calling thread decides.
BOOL WINAPI ReleaseMutex(HANDLE h) {
  auto m = object_of<Mutex>(h, 0);
  if (!m) return FALSE;
  if (DWORD e = m->release(current_tid())) return fail(e);
  return TRUE;
}

HANDLE WINAPI CreateSemaphoreExW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name, DWORD,
                                 DWORD access) {
  if (maximum <= 0 || initial < 0 || initial > maximum) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  bool inherit = sa && sa->bInheritHandle;
  if (!access) access = SEMAPHORE_ALL_ACCESS;
  if (named(name))
    return named_create(NamedKind::semaphore, name, NamedInit{false, false, initial, maximum}, access, inherit);
  SetLastError(ERROR_SUCCESS);
  return handle_insert(std::make_shared<Semaphore>(initial, maximum), access, inherit);
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name) {
  return CreateSemaphoreExW(sa, initial, maximum, name, 0, SEMAPHORE_ALL_ACCESS);
}

HANDLE WINAPI OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name) {
  return named_open(NamedKind::semaphore, name, access, inherit != FALSE);
}

BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG n, LPLONG previous) {
  auto s = object_of<Semaphore>(h, SEMAPHORE_MODIFY_STATE);
  if (!s) return FALSE;
  // Checked after the handle lookup, so a bad handle reports ERROR_INVALID_HANDLE first.
  if (n <= 0) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD e = s->release(n, previous)) return fail(e);
  return TRUE;
}

namespace {

DWORD wait_for_handles(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, bool alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  // keep holds a reference to each object for the whole wait; raw is what wait_for reads.
  std::shared_ptr<Waitable> keep[MAXIMUM_WAIT_OBJECTS];
  Waitable* raw[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    keep[i] = handle_get_as<Waitable>(handles[i]);
    if (!keep[i]) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    raw[i] = keep[i].get();
  }
  // A wait-all on the same object twice is rejected.
  if (all)
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = i + 1; j < count; ++j)
        if (raw[i] == raw[j]) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  return wait_for(raw, count, all != FALSE, ms, alertable);
}

DWORD wait_for_handle(HANDLE h, DWORD ms, bool alertable) {
  auto o = handle_get_as<Waitable>(h);
  if (!o) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  Waitable* raw = o.get();
  return wait_for(&raw, 1, false, ms, alertable);
}

}  // namespace

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  return wait_for_handles(count, handles, all, ms, false);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, BOOL alertable) {
  return wait_for_handles(count, handles, all, ms, alertable != FALSE);
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return wait_for_handle(h, ms, false); }

DWORD WINAPI WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable) { return wait_for_handle(h, ms, alertable != FALSE); }

// The signal handle may be an event (set), a mutex (released by its owner) or a semaphore (raised
// by one); then the second handle is waited on.
DWORD WINAPI SignalObjectAndWait(HANDLE signal, HANDLE wait, DWORD ms, BOOL) {
  auto o = handle_get_as<Waitable>(signal);
  if (!o) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  if (auto e = std::dynamic_pointer_cast<Event>(o)) {
    if (!(handle_access(signal) & EVENT_MODIFY_STATE)) return fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
    e->set();
  } else if (auto m = std::dynamic_pointer_cast<Mutex>(o)) {
    if (DWORD err = m->release(current_tid())) return fail(err, WAIT_FAILED);
  } else if (auto s = std::dynamic_pointer_cast<Semaphore>(o)) {
    if (!(handle_access(signal) & SEMAPHORE_MODIFY_STATE)) return fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
    if (DWORD err = s->release(1, nullptr)) return fail(err, WAIT_FAILED);
  } else {
    return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  }
  return WaitForSingleObject(wait, ms);
}

void WINAPI Sleep(DWORD ms) {
  // 0 only yields the processor.
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    // Nothing ever changes this word, so the thread sleeps for good.
    std::atomic<uint32_t> never{0};
    for (;;) futex::wait(&never, 0, nullptr);
  }
  timed_sleep(ms);
}

// With no objects, an alertable wait ends only on a queued APC or on the timeout; the result is
// WAIT_IO_COMPLETION or 0.
DWORD WINAPI SleepEx(DWORD ms, BOOL alertable) {
  if (!alertable) {
    Sleep(ms);
    return 0;
  }
  return wait_for(nullptr, 0, false, ms, true) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

}  // extern "C"
