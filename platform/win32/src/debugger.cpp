// IsDebuggerPresent: a debugger of the Linux process is its tracer.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "virtual_memory.h"

extern "C" BOOL WINAPI IsDebuggerPresent(void) {
  if (kq::win32::debugger_present_entry_disabled()) return FALSE;
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return FALSE;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  std::fclose(status);
  return tracer != 0;
}

extern "C" void WINAPI OutputDebugStringW(LPCWSTR text) {
  if (!text) return;
  std::string line = "[debug] ";
  for (; *text; ++text) line += *text < 0x80 ? static_cast<char>(*text) : '?';
  line += '\n';
  fwrite(line.data(), 1, line.size(), stderr);
}
