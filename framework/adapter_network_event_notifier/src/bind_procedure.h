// Binding a loaded system library's functions by name.
#pragma once
#include <windows.h>

#include "exceptions/exceptions.h"

namespace tyk::nevo::detail {

// A missing function frees the library and throws "Failed to load procedure '<name>'" with
// the system's code.
template <class F>
void bind_procedure(HMODULE module, F& target, const char* name) {
  target = reinterpret_cast<F>(GetProcAddress(module, name));
  if (!target) {
    const DWORD code = GetLastError();
    FreeLibrary(module);
    throw tyk::exceptions::error(code, "Failed to load procedure '%s'", name);
  }
}

}  // namespace tyk::nevo::detail
