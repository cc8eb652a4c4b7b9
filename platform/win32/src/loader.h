// The loader lock: held while a library is loaded or unloaded (its constructors and
// destructors run under it, as a DLL's entry point does), named by the process
// environment block that RtlGetCurrentPeb answers.
#pragma once
#include "internal.h"

namespace kq::win32 {

CRITICAL_SECTION* loader_lock();

// Holds the loader lock for a scope.
class LoaderLockScope {
 public:
  LoaderLockScope() { EnterCriticalSection(loader_lock()); }
  ~LoaderLockScope() { LeaveCriticalSection(loader_lock()); }
  LoaderLockScope(const LoaderLockScope&) = delete;
  LoaderLockScope& operator=(const LoaderLockScope&) = delete;
};

}  // namespace kq::win32
