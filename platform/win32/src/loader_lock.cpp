// ntdll's loader-lock functions, looked up by name with GetProcAddress on "ntdll.dll".
#include <atomic>
#include <cstring>

#include "loader.h"
#include "process.h"

using namespace kq::win32;

namespace {

constexpr ULONG kTryOnly = 0x2;  // LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY
constexpr ULONG kAcquired = 1, kNotAcquired = 2;
constexpr size_t kLoaderLockOffset = sizeof(void*) == 8 ? 0x110 : 0xA0;

// The process environment block, as far as its fields are filled: LoaderLock.
struct Peb {
  alignas(16) BYTE bytes[0x800] = {};
  Peb() {
    CRITICAL_SECTION* lock = loader_lock();
    std::memcpy(bytes + kLoaderLockOffset, &lock, sizeof lock);
  }
};

std::atomic<bool> g_shutting_down{false};

// The last stage of the process's exit: what remains to run are the libraries' own
// finalisers, as in a DLL's detach at process exit.
__attribute__((constructor)) void watch_exit() { add_exit_hook([] { g_shutting_down = true; }); }

}  // namespace

namespace kq::win32 {

CRITICAL_SECTION* loader_lock() {
  static CRITICAL_SECTION* lock = [] {
    auto* cs = new CRITICAL_SECTION;
    InitializeCriticalSection(cs);
    return cs;
  }();
  return lock;
}

}  // namespace kq::win32

extern "C" {

KQ_WIN32_API NTSTATUS WINAPI LdrLockLoaderLock(ULONG flags, PULONG disposition, PVOID* cookie) {
  if (!cookie || ((flags & kTryOnly) && !disposition)) return STATUS_INVALID_PARAMETER;
  if (flags & kTryOnly) {
    bool got = TryEnterCriticalSection(loader_lock()) != FALSE;
    *disposition = got ? kAcquired : kNotAcquired;
    *cookie = got ? loader_lock() : nullptr;
    return STATUS_SUCCESS;
  }
  EnterCriticalSection(loader_lock());
  if (disposition) *disposition = kAcquired;
  *cookie = loader_lock();
  return STATUS_SUCCESS;
}

KQ_WIN32_API NTSTATUS WINAPI LdrUnlockLoaderLock(ULONG, PVOID cookie) {
  if (!cookie) return STATUS_SUCCESS;
  if (cookie != loader_lock()) return STATUS_INVALID_PARAMETER;
  LeaveCriticalSection(loader_lock());
  return STATUS_SUCCESS;
}

KQ_WIN32_API ULONG WINAPI RtlIsCriticalSectionLockedByThread(PRTL_CRITICAL_SECTION cs) {
  return cs && reinterpret_cast<uintptr_t>(cs->OwningThread) == GetCurrentThreadId() ? 1 : 0;
}

KQ_WIN32_API PVOID WINAPI RtlGetCurrentPeb(void) {
  static Peb* peb = new Peb;
  return peb->bytes;
}

KQ_WIN32_API BOOLEAN WINAPI RtlDllShutdownInProgress(void) { return g_shutting_down ? TRUE : FALSE; }

}  // extern "C"
