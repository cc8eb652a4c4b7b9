// The maker's OS library: a process's start (1) and end (0) calls, counted. The start
// turns off the system's error dialogs for the process, as the maker's programs run
// unattended; the last end restores the mode found at the first start.
#include <windows.h>

#include <atomic>

#include "tyk/osinit.h"

namespace {
std::atomic<int> g_starts{0};
UINT g_previous_mode = 0;
}  // namespace

bool tykosinitInitialize(int start) {
  if (start) {
    if (g_starts.fetch_add(1) == 0)
      g_previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return true;
  }
  int starts = g_starts.load();
  do {
    if (starts <= 0) return false;  // an end without a start
  } while (!g_starts.compare_exchange_weak(starts, starts - 1));
  if (starts == 1) SetErrorMode(g_previous_mode);
  return true;
}
