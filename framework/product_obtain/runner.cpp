/*
 * Starts a file with the shell's open verb and wraps the outcome in a setup_process, which owns
 * the process handle and keeps a single result code. run puts the start's failure in that code. A
 * later wait overwrites it with the exit code, a cancellation, a time-out or the wait's error. The
 * handle is closed only when the object is destroyed, so wait may be called again on the same
 * process.
 */
#include "product_obtain/runner.h"

#include <shellapi.h>

#include <cstdint>

namespace tyk::framework::product_obtain {

namespace {

constexpr uint32_t kCancelled = ERROR_OPERATION_ABORTED;  // 995
constexpr uint32_t kTimedOut = WAIT_TIMEOUT;               // 258

}  // namespace

setup_process::~setup_process() {
  if (process_) CloseHandle(process_);
}

void setup_process::wait(DWORD timeout_ms, HANDLE cancel_event) {
  if (!process_) return;
  // Without a cancel event only the first slot is passed, so the null second entry is never waited
  // on.
  HANDLE handles[2] = {process_, cancel_event};
  DWORD count = cancel_event ? 2 : 1;
  DWORD outcome = WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
  if (outcome == WAIT_OBJECT_0) {
    DWORD code = 0;
    // The process has ended; if its exit code cannot be read, the error of that read becomes the
    // result instead.
    result_code_ = GetExitCodeProcess(process_, &code) ? code : GetLastError();
  } else if (count == 2 && outcome == WAIT_OBJECT_0 + 1) {
    result_code_ = kCancelled;
  } else if (outcome == WAIT_TIMEOUT) {
    result_code_ = kTimedOut;
  } else {
    result_code_ = GetLastError();
  }
}

std::unique_ptr<process_intf> runner::run(const std::wstring& file, const std::wstring& parameters, bool show) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = show ? SW_SHOW : SW_HIDE;
  BOOL started = ShellExecuteExW(&info);
  // Read at once, before any other call can change the thread's last error.
  DWORD error = GetLastError();
  // The shell's instance value is a result code: above 32 (or negative) means started.
  INT_PTR instance = reinterpret_cast<INT_PTR>(info.hInstApp);
  uint32_t result = 0;
  if (!started || (instance >= 0 && instance <= 32))
    result = error;
  else if (!info.hProcess)
    result = ERROR_CANCELLED;
  return std::make_unique<setup_process>(info.hProcess, result);
}

}  // namespace tyk::framework::product_obtain
