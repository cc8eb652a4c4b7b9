// IsDebuggerPresent: a debugger of the Linux process is its tracer. OutputDebugStringW and
// the stand-in's own messages go to standard error.
#include <errno.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fault_path.h"
#include "internal.h"
#include "kq/machine/stderr_line.h"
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

namespace {

// All of `size` bytes to standard error, however many writes that takes. On the fault
// path, and once the process ends after an unhandled exception, a write never waits
// (standard error may be a full pipe, another thread blocked in a write to it): what
// cannot go at once is lost.
void write_stderr(const char* data, size_t size) {
  if (kq::win32::fault_path::active() || kq::win32::unhandled_end_under_way())
    return kq::machine::stderr_write_now(data, size);
  while (size) {
    const ssize_t n = ::write(2, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void kq::win32::complain(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) write_stderr(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// Written with write(2), a piece at a time from the stack: the crash guard's filter tells
// how its dump went, and another thread may hold standard error's stream for good (or a
// full pipe: on the fault path a line that cannot go at once is lost).
extern "C" void WINAPI OutputDebugStringW(LPCWSTR text) {
  if (!text) return;
  char line[512];
  size_t used = 0;
  auto put = [&](char c) {
    if (used == sizeof line) {
      write_stderr(line, used);
      used = 0;
    }
    line[used++] = c;
  };
  for (const char* p = "[debug] "; *p; ++p) put(*p);
  for (; *text; ++text) put(*text < 0x80 ? static_cast<char>(*text) : '?');
  put('\n');
  write_stderr(line, used);
}
