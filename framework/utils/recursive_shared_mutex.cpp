#include "utils/recursive_shared_mutex.h"

#include <algorithm>

#include "exceptions/exceptions.h"

namespace tyk::threading {

namespace {

// Waits are bounded, so a lost wake-up costs at most this much before the next try.
constexpr DWORD kRetryMs = 5000;

class Guard {
 public:
  explicit Guard(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~Guard() { LeaveCriticalSection(&cs_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

}  // namespace

bool is_dll_shutdown_in_progress() {
  using Fn = BOOLEAN(WINAPI*)();
  static const Fn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Fn>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")) : nullptr;
  }();
  return fn && fn() != FALSE;
}

// Windows's slim reader/writer lock is not recursive, so this lock always uses its own
// implementation: the recursive contract holds on every Windows version.
recursive_shared_mutex::recursive_shared_mutex() : impl_(new custom_impl) {
  InitializeCriticalSection(&impl_->lock);
  impl_->readers_gone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  impl_->writer_released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (!impl_->readers_gone || !impl_->writer_released) {
    DWORD error = GetLastError();
    delete_recursive_shared_mutex(impl_);
    throw tyk::exceptions::error(error, "recursive_shared_mutex: CreateEvent");
  }
}

recursive_shared_mutex::~recursive_shared_mutex() { delete_recursive_shared_mutex(impl_); }

void delete_recursive_shared_mutex(recursive_shared_mutex::custom_impl* impl) {
  if (!impl) return;
  for (HANDLE* event : {&impl->readers_gone, &impl->writer_released}) {
    if (*event) CloseHandle(*event);
    *event = nullptr;
  }
  DeleteCriticalSection(&impl->lock);
  delete impl;
}

bool recursive_shared_mutex::try_set_exclusive_mode(DWORD tid, HANDLE* wait_event) {
  Guard g(impl_->lock);
  if (impl_->owner == tid) {
    ++impl_->recursion;
    return true;
  }
  if (std::find(impl_->readers.begin(), impl_->readers.end(), tid) != impl_->readers.end())
    throw tyk::exceptions::error(
        "tyk::threading::recursive_shared_mutex::try_set_exclusive_mode: writer lock is not enabled when thread holds "
        "reader lock.");
  if (impl_->owner == 0xFFFFFFFF) {
    // Readers may still be inside; lock waits for them. New readers are refused from now.
    impl_->owner = tid;
    impl_->recursion = 1;
    return true;
  }
  ResetEvent(impl_->writer_released);
  *wait_event = impl_->writer_released;
  return false;
}

void recursive_shared_mutex::lock() {
  const DWORD tid = GetCurrentThreadId();
  HANDLE wait = nullptr;
  while (!try_set_exclusive_mode(tid, &wait)) WaitForSingleObject(wait, kRetryMs);
  for (;;) {
    HANDLE gone;
    {
      Guard g(impl_->lock);
      // A recursive lock does not wait: the readers it would wait for may be its own.
      if (impl_->recursion > 1 || impl_->readers.empty()) return;
      gone = impl_->readers_gone;
    }
    WaitForSingleObject(gone, kRetryMs);
  }
}

void recursive_shared_mutex::unlock() {
  Guard g(impl_->lock);
  if (--impl_->recursion < 1) {
    impl_->recursion = 0;
    impl_->owner = 0xFFFFFFFF;
    SetEvent(impl_->writer_released);
    SetEvent(impl_->readers_gone);
  }
}

bool recursive_shared_mutex::try_lock_shared(DWORD tid, HANDLE* wait_event) {
  Guard g(impl_->lock);
  if (impl_->owner != tid) {
    bool nested = std::find(impl_->readers.begin(), impl_->readers.end(), tid) != impl_->readers.end();
    // A nested read is admitted even while a writer waits; a new reader is not.
    if (!nested && impl_->owner != 0xFFFFFFFF) {
      ResetEvent(impl_->writer_released);
      *wait_event = impl_->writer_released;
      return false;
    }
  }
  impl_->readers.push_back(tid);
  return true;
}

void recursive_shared_mutex::lock_shared() {
  const DWORD tid = GetCurrentThreadId();
  HANDLE wait = nullptr;
  while (!try_lock_shared(tid, &wait)) WaitForSingleObject(wait, kRetryMs);
}

void recursive_shared_mutex::unlock_shared() {
  const DWORD tid = GetCurrentThreadId();
  Guard g(impl_->lock);
  auto it = std::find(impl_->readers.begin(), impl_->readers.end(), tid);
  if (it == impl_->readers.end()) return;
  *it = impl_->readers.back();
  impl_->readers.pop_back();
  if (impl_->readers.empty()) SetEvent(impl_->readers_gone);
}

}  // namespace tyk::threading
