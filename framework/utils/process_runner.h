// Starting a process, feeding its input and collecting its output and error output.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tyk::systools {

// What a started process leaves to its starter, who closes the handles (after resuming
// a suspended thread).
struct process_info {
  HANDLE process_handle = nullptr;
  HANDLE thread_handle = nullptr;
  DWORD process_id = 0;
  DWORD thread_id = 0;
  std::shared_ptr<void> data;  // released when a new process is stored
};

class process_runner {
 public:
  process_runner(process_info* info, std::wstring command_line) : info(info), command_line(std::move(command_line)) {
    startup_info.cb = sizeof startup_info;
  }

  // Starts the process. With a wait time of 0 writes the input and returns STILL_ACTIVE
  // at once. Otherwise writes the input and reads the output and the error output into
  // the vectors given while it waits for the process, all at once and all within the
  // wait time, and returns the exit code, or STILL_ACTIVE when the process still runs at
  // the wait time (the vectors then hold what had arrived; the process is left running,
  // its handles in `info`). Throws tyk::exceptions::error with the Win32 error.
  DWORD run();

  process_info* info;
  std::wstring command_line;    // as CreateProcessW takes it, program included
  std::wstring working_folder;  // empty: the caller's current folder
  bool show_window = false;
  bool inherit_handles = false;
  bool start_suspended = false;
  DWORD wait_ms = 0;
  STARTUPINFOW startup_info{};
  // The caller's pipe ends; the child's ends and the input's write end are closed once
  // the process is started.
  HANDLE input_read = nullptr;
  HANDLE input_write = nullptr;
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  HANDLE error_read = nullptr;
  HANDLE error_write = nullptr;
  const std::vector<uint8_t>* input = nullptr;
  std::vector<uint8_t>* output = nullptr;
  std::vector<uint8_t>* error = nullptr;
  // Called with true right before the process is created and with false right after,
  // so its owner can keep other creations that inherit handles out of that window.
  std::function<void(bool)> on_inheritance;
};

}  // namespace tyk::systools
