// The loader lock: held while a library is loaded or unloaded (its constructors and
// destructors run under it, as a DLL's entry point does), named by the process
// environment block that RtlGetCurrentPeb answers.
#pragma once
#include "internal.h"

namespace kq::win32 {

CRITICAL_SECTION* loader_lock();

// A file loaded as data (LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_IMAGE_RESOURCE): its
// handle is the object's address with a low bit set, as Windows marks such handles, and
// only the resource functions, LoadStringW and FreeLibrary take it. Null with the last
// error when the file cannot be read or is neither a binary nor a resource file.
HMODULE load_data_file(const std::string& host_path, DWORD flags);
bool is_data_file(HMODULE module);
void free_data_file(HMODULE module);

// Holds the loader lock for a scope.
class LoaderLockScope {
 public:
  LoaderLockScope() { EnterCriticalSection(loader_lock()); }
  ~LoaderLockScope() { LeaveCriticalSection(loader_lock()); }
  LoaderLockScope(const LoaderLockScope&) = delete;
  LoaderLockScope& operator=(const LoaderLockScope&) = delete;
};

}  // namespace kq::win32
