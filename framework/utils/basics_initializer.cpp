/*
 * Loads tykbasics.dll for the initializer's lifetime. It resolves three exports and calls its
 * entry routine and then its init routine; on any failure it undoes the steps already taken and
 * throws. The destructor undoes them in reverse order.
 */
#include "utils/basics_initializer.h"

#include "exceptions/exceptions.h"

namespace tyk::basics {

initializer::initializer() {
  using init_fn = int(WINAPI*)(int);
  module_ = LoadLibraryW(L"tykbasics.dll");
  if (!module_) throw tyk::exceptions::error(GetLastError(), "tykbasics.dll");
  entry_ = reinterpret_cast<entry_fn>(GetProcAddress(module_, "tykbasicsDllMain"));
  auto init = reinterpret_cast<init_fn>(GetProcAddress(module_, "basicsInit"));
  free_ = reinterpret_cast<free_fn>(GetProcAddress(module_, "basicsFree"));
  if (!entry_ || !init || !free_) {
    // Saved before FreeLibrary can change the last error.
    DWORD error = GetLastError();
    FreeLibrary(module_);
    throw tyk::exceptions::error(error, "tykbasics.dll");
  }
  if (int r = entry_(1, 0, 0, 0)) {
    FreeLibrary(module_);
    throw tyk::exceptions::error(static_cast<unsigned>(r), "tykbasicsDllMain");
  }
  if (int r = init(4)) {
    // The entry routine already succeeded, so it is called again with 0 to undo that before
    // unloading.
    entry_(0, 0, 0, 0);
    FreeLibrary(module_);
    throw tyk::exceptions::error(static_cast<unsigned>(r), "basicssInit %d", 4);
  }
}

initializer::~initializer() {
  free_(0);
  entry_(0, 0, 0, 0);
  FreeLibrary(module_);
}

}  // namespace tyk::basics
