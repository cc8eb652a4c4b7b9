#include "mi/os_library_session.h"

namespace tyk::mi {

os_library_session::os_library_session(const wchar_t* library, const char* function) {
  // The library stays loaded until the process ends.
  HMODULE module = LoadLibraryW(library);
  if (module) function_ = reinterpret_cast<session_function>(GetProcAddress(module, function));
  started_ = function_ && function_(1);
}

os_library_session::~os_library_session() {
  if (started_) function_(0);
}

}  // namespace tyk::mi
