// The maker's common library tykbasics.dll, loaded and initialised for a scope of one
// thread.
#pragma once
#include <windows.h>

namespace tyk::basics {

// Loads the library, calls its entry with 1 and basicsInit(4); a non-zero answer of
// either throws tyk::exceptions::error with that answer as the code (a library that
// cannot be loaded: the loader's error). The end of the scope calls basicsFree(0) and
// the entry with 0, and unloads the library.
class initializer {
 public:
  initializer();
  ~initializer();
  initializer(const initializer&) = delete;
  initializer& operator=(const initializer&) = delete;

  // The library, loaded while the object lives (for its other exports).
  HMODULE module() const { return module_; }

 private:
  using entry_fn = int(WINAPI*)(int, int, int, int);
  using free_fn = int(WINAPI*)(int);
  HMODULE module_ = nullptr;
  entry_fn entry_ = nullptr;
  free_fn free_ = nullptr;
};

}  // namespace tyk::basics
