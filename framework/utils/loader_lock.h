// ntdll's loader functions and whether the calling thread holds the loader lock.
#pragma once
#include <windows.h>

namespace tyk::systools {

struct ntdll_loader_functions_t {
  NTSTATUS(WINAPI* LdrLockLoaderLock)(ULONG flags, PULONG disposition, PVOID* cookie) = nullptr;
  NTSTATUS(WINAPI* LdrUnlockLoaderLock)(ULONG flags, PVOID cookie) = nullptr;
  ULONG(WINAPI* RtlIsCriticalSectionLockedByThread)(PRTL_CRITICAL_SECTION section) = nullptr;
  PVOID(WINAPI* RtlGetCurrentPeb)() = nullptr;
  BOOLEAN(WINAPI* RtlDllShutdownInProgress)() = nullptr;
  bool loader_functions_found = false;  // the first four
};

// Looked up in the loaded "ntdll.dll" once per process; a missing function throws
// tyk::exceptions::error "GetProcAddress (<name>)".
const ntdll_loader_functions_t& ntdll_loader_functions();

// Whether the calling thread holds the loader lock (it runs a library's initialisation
// or finalisation). Throws tyk::exceptions::fatal when the functions are missing.
bool ensure_ntdll_functions();

}  // namespace tyk::systools
