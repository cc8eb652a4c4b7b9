// What the two Task Scheduler interfaces share.
#pragma once
#include <cstdio>

#include "kq/machine/tasks.h"
#include "security.h"

namespace kq::win32 {

// Changing, running and stopping tasks: administrators (elevated) and LocalSystem.
inline bool may_change_tasks() {
  auto t = effective_token();
  return t && (t->is_system() || t->is_member(kAdministratorsSid));
}

// Runs a call of the scheduler: refusals become their HRESULT, anything else E_FAIL.
template <class F>
HRESULT task_call(const char* function, F&& f) {
  try {
    return f();
  } catch (const kq::machine::task_error& e) {
    return e.code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    return E_FAIL;
  }
}

inline constexpr HRESULT kTaskNotFound = static_cast<HRESULT>(0x80070002);  // ERROR_FILE_NOT_FOUND

}  // namespace kq::win32
