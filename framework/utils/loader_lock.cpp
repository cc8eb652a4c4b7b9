/*
 * Resolves ntdll's loader functions once into a function-local static table.
 * ensure_ntdll_functions then finds the loader lock through the current PEB and asks ntdll whether
 * the calling thread owns it.
 */
#include "utils/loader_lock.h"

#include <cstring>

#include "exceptions/exceptions.h"

namespace tyk::systools {

namespace {

// Where the process environment block keeps its loader lock.
constexpr size_t kPebLoaderLock = sizeof(void*) == 8 ? 0x110 : 0xA0;

template <class F>
void look_up(HMODULE ntdll, const char* name, F& slot) {
  slot = reinterpret_cast<F>(GetProcAddress(ntdll, name));
  if (!slot) throw tyk::exceptions::error(GetLastError(), "GetProcAddress (%s)", name);
}

}  // namespace

const ntdll_loader_functions_t& ntdll_loader_functions() {
  // A lookup that throws leaves the static uninitialised, so the next call tries every lookup
  // again.
  static const ntdll_loader_functions_t table = [] {
    ntdll_loader_functions_t t;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    look_up(ntdll, "LdrLockLoaderLock", t.LdrLockLoaderLock);
    look_up(ntdll, "LdrUnlockLoaderLock", t.LdrUnlockLoaderLock);
    look_up(ntdll, "RtlIsCriticalSectionLockedByThread", t.RtlIsCriticalSectionLockedByThread);
    look_up(ntdll, "RtlGetCurrentPeb", t.RtlGetCurrentPeb);
    t.loader_functions_found = true;
    look_up(ntdll, "RtlDllShutdownInProgress", t.RtlDllShutdownInProgress);
    return t;
  }();
  return table;
}

bool ensure_ntdll_functions() {
  const auto& f = ntdll_loader_functions();
  if (!f.loader_functions_found) throw tyk::exceptions::fatal("NtDll Fncs not initialized");
  PRTL_CRITICAL_SECTION lock = nullptr;
  // The lock pointer is copied out of the PEB, kPebLoaderLock bytes in, rather than read through a
  // cast.
  std::memcpy(&lock, static_cast<const BYTE*>(f.RtlGetCurrentPeb()) + kPebLoaderLock, sizeof lock);
  return f.RtlIsCriticalSectionLockedByThread(lock) != 0;
}

}  // namespace tyk::systools
