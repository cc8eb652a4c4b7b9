// The foreground window belongs to nobody here: granting it is checked, then a no-op.
#include <cstdio>

#include "internal.h"
#include "kq/machine/processes.h"

using namespace kq::win32;

extern "C" BOOL WINAPI AllowSetForegroundWindow(DWORD process_id) {
  if (process_id == ASFW_ANY) return TRUE;
  try {
    if (kq::machine::find_process(process_id)) return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "AllowSetForegroundWindow exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
  return fail(ERROR_INVALID_PARAMETER);
}
