// A library's process-session function, called with 1 when the session object is built
// (during static initialisation) and with 0 when it ends at the runtime's exit, the
// latter only when the first call answered true. A library or function that cannot be
// found counts as a false answer.
#pragma once
#include <windows.h>

namespace tyk::mi {

class os_library_session {
 public:
  os_library_session(const wchar_t* library, const char* function);
  ~os_library_session();
  os_library_session(const os_library_session&) = delete;
  os_library_session& operator=(const os_library_session&) = delete;

  bool started() const { return started_; }

 private:
  using session_function = bool (*)(int start);
  session_function function_ = nullptr;
  bool started_ = false;
};

}  // namespace tyk::mi
