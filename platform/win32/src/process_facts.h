// What the process queries (NtQueryInformationProcess, ReadProcessMemory, Tool Help,
// GetProcessTimes) know of a process of the machine.
#pragma once
#include <cstdint>
#include <string>

#include "internal.h"

namespace kq::win32 {

struct ProcessFacts {
  int64_t pid = 0;
  int64_t start = 0;  // Linux start time: with the pid, the machine's key of the process
  int64_t parent_pid = 0;
  std::wstring image;
  std::wstring command_line;
  DWORD session = 0;
  bool is_32bit = false;  // a 32-bit program (under WOW64, or on 32-bit Windows)
  bool wow64 = false;     // a 32-bit program on 64-bit Windows
  bool self = false;
  DWORD exit_code = STILL_ACTIVE;
  int64_t created = 0;  // FILETIME ticks
  int64_t exited = 0;   // FILETIME ticks, 0 while it runs
};

// The process behind a handle (the pseudo handle included) when the handle grants
// `need`; false with the last error set.
bool process_facts(HANDLE h, ProcessFacts* out, DWORD need = PROCESS_QUERY_LIMITED_INFORMATION);
// The calling process reads other processes through 32-bit structures.
bool caller_is_32bit();
// Where a program's image is loaded (its module handle), by width.
uint64_t image_base(bool is_32bit);
// Threads of a running host process (0 when it is gone).
DWORD host_thread_count(int64_t pid);

}  // namespace kq::win32
