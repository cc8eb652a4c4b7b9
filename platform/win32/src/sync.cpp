#include "sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kq::win32 {

namespace {

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word, int n) { futex(word, FUTEX_WAKE_PRIVATE, n, nullptr); }

// Waits while *word == val, until the absolute CLOCK_MONOTONIC deadline (null: forever).
void futex_wait(std::atomic<uint32_t>* word, uint32_t val, const timespec* deadline) {
  futex(reinterpret_cast<std::atomic<uint32_t>*>(word), FUTEX_WAIT_BITSET_PRIVATE, val, deadline);
}

timespec deadline_after(DWORD ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) ts.tv_sec += 1, ts.tv_nsec -= 1000000000;
  return ts;
}

bool past(const timespec& d) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > d.tv_sec || (now.tv_sec == d.tv_sec && now.tv_nsec >= d.tv_nsec);
}

}  // namespace

std::mutex& wait_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

uint32_t current_tid() {
  thread_local uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

void wake_waiters(Waitable& w) {
  for (Waiter* waiter : w.waiters) {
    waiter->word.store(1, std::memory_order_release);
    futex_wake(&waiter->word, 1);
  }
}

DWORD wait_for(Waitable* const* objects, DWORD count, bool all, DWORD ms) {
  const uint32_t tid = current_tid();
  thread_local Waiter self;
  timespec deadline{};
  if (ms != INFINITE) deadline = deadline_after(ms);
  std::unique_lock lock(wait_lock());
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    for (DWORD i = 0; i < count; ++i) {
      auto& v = objects[i]->waiters;
      for (auto it = v.begin(); it != v.end(); ++it)
        if (*it == &self) {
          v.erase(it);
          break;
        }
    }
    registered = false;
  };
  for (;;) {
    if (all) {
      bool ready = true;
      for (DWORD i = 0; i < count && ready; ++i) ready = objects[i]->signaled(tid);
      if (ready) {
        bool abandoned = false;
        for (DWORD i = 0; i < count; ++i) {
          objects[i]->acquire(tid);
          abandoned |= objects[i]->take_abandoned();
        }
        unregister();
        return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i)
        if (objects[i]->signaled(tid)) {
          objects[i]->acquire(tid);
          bool abandoned = objects[i]->take_abandoned();
          unregister();
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
    }
    if (ms == 0 || (ms != INFINITE && past(deadline))) {
      unregister();
      return WAIT_TIMEOUT;
    }
    if (!registered) {
      for (DWORD i = 0; i < count; ++i) objects[i]->waiters.push_back(&self);
      registered = true;
    }
    self.word.store(0, std::memory_order_relaxed);
    lock.unlock();
    futex_wait(&self.word, 0, ms == INFINITE ? nullptr : &deadline);
    lock.lock();
  }
}

void Event::set() {
  std::lock_guard lock(wait_lock());
  set_ = true;
  wake_waiters(*this);
}

void Event::reset() {
  std::lock_guard lock(wait_lock());
  set_ = false;
}

void Event::pulse() {
  // Releases the threads waiting now, then leaves the event reset.
  std::lock_guard lock(wait_lock());
  set_ = true;
  wake_waiters(*this);
  set_ = false;
}

}  // namespace kq::win32

using namespace kq::win32;

namespace {

// Futex-based re-entrant lock living in the CRITICAL_SECTION itself.
std::atomic<int32_t>* cs_word(LPCRITICAL_SECTION cs) { return reinterpret_cast<std::atomic<int32_t>*>(&cs->LockCount); }
uintptr_t cs_owner(LPCRITICAL_SECTION cs) { return reinterpret_cast<uintptr_t>(cs->OwningThread); }

void cs_lock_slow(LPCRITICAL_SECTION cs) {
  auto* w = cs_word(cs);
  int32_t c = w->exchange(2, std::memory_order_acquire);
  while (c != 0) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(w), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    c = w->exchange(2, std::memory_order_acquire);
  }
}

}  // namespace

extern "C" {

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
  cs->OwningThread = reinterpret_cast<HANDLE>(me);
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
  cs->OwningThread = reinterpret_cast<HANDLE>(me);
  cs->RecursionCount = 1;
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->RecursionCount > 0) return;
  cs->OwningThread = nullptr;
  if (cs_word(cs)->exchange(0, std::memory_order_release) == 2)
    syscall(SYS_futex, reinterpret_cast<int32_t*>(cs_word(cs)), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION) {}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
  if (name && *name) return fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));  // named: see named objects
  SetLastError(ERROR_SUCCESS);
  return handle_insert(std::make_shared<Event>(manual != FALSE, initial != FALSE), EVENT_ALL_ACCESS,
                       sa && sa->bInheritHandle);
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD) {
  return CreateEventW(sa, (flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0, name);
}

BOOL WINAPI SetEvent(HANDLE h) {
  auto e = handle_get_as<Event>(h);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  e->set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
  auto e = handle_get_as<Event>(h);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  e->reset();
  return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE h) {
  auto e = handle_get_as<Event>(h);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  e->pulse();
  return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::shared_ptr<Waitable> keep[MAXIMUM_WAIT_OBJECTS];
  Waitable* raw[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    keep[i] = handle_get_as<Waitable>(handles[i]);
    if (!keep[i]) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    raw[i] = keep[i].get();
  }
  if (all)
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = i + 1; j < count; ++j)
        if (raw[i] == raw[j]) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  return wait_for(raw, count, all != FALSE, ms);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, BOOL) {
  return WaitForMultipleObjects(count, handles, all, ms);
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }
DWORD WINAPI WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

void WINAPI Sleep(DWORD ms) {
  if (ms == INFINITE) {
    for (;;) pause();
  }
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DWORD WINAPI SleepEx(DWORD ms, BOOL) {
  Sleep(ms);
  return 0;
}

}  // extern "C"
