#include "utils/process_runner.h"

#include <exception>
#include <thread>

#include "exceptions/exceptions.h"

namespace tyk::systools {

namespace {

constexpr DWORD kChunk = 102400;

void read_all(HANDLE pipe, std::vector<uint8_t>& into) {
  into.clear();
  DWORD n = 0;
  size_t at = 0;
  for (;;) {
    into.resize(at + kChunk);
    if (!ReadFile(pipe, into.data() + at, kChunk, &n, nullptr) || n == 0) break;
    at += n;
  }
  into.resize(at);
}

void close(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

}  // namespace

DWORD process_runner::run() {
  DWORD flags = 0;
  if (!show_window) {
    flags |= CREATE_NO_WINDOW;
    startup_info.dwFlags |= STARTF_USESHOWWINDOW;
    startup_info.wShowWindow = SW_HIDE;
  } else {
    flags |= CREATE_NEW_CONSOLE;
  }
  if (start_suspended) flags |= CREATE_SUSPENDED;
  const bool inherit = inherit_handles || (startup_info.dwFlags & STARTF_USESTDHANDLES);

  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  PROCESS_INFORMATION pi{};
  if (on_inheritance) on_inheritance(true);
  BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr,
                                working_folder.empty() ? nullptr : working_folder.c_str(), &startup_info, &pi);
  DWORD create_error = GetLastError();
  if (on_inheritance) on_inheritance(false);
  if (!created) throw tyk::exceptions::error(create_error, L"Unable to create process '%ls'!", command_line.c_str());

  info->data.reset();
  info->process_handle = pi.hProcess;
  info->thread_handle = pi.hThread;
  info->process_id = pi.dwProcessId;
  info->thread_id = pi.dwThreadId;

  if (input) {
    DWORD written = 0;
    if (!WriteFile(input_write, input->data(), static_cast<DWORD>(input->size()), &written, nullptr) ||
        written != input->size())
      throw tyk::exceptions::error(GetLastError(), "Unable to write to the pipe!");
  }
  close(input_write);
  close(input_read);
  close(output_write);
  close(error_write);

  if (wait_ms == 0) return STILL_ACTIVE;

  // Both pipes are drained at once: a child that fills one while the other is being
  // read would otherwise wait forever, and so would we.
  std::thread error_reader;
  std::exception_ptr error_failure;
  if (error) {
    error_reader = std::thread([&] {
      try {
        read_all(error_read, *error);
      } catch (...) {
        error_failure = std::current_exception();
      }
    });
  }
  std::exception_ptr output_failure;
  if (output) {
    try {
      read_all(output_read, *output);
    } catch (...) {
      output_failure = std::current_exception();
    }
  }
  if (error_reader.joinable()) error_reader.join();
  if (output_failure) std::rethrow_exception(output_failure);
  if (error_failure) std::rethrow_exception(error_failure);

  if (WaitForSingleObject(pi.hProcess, wait_ms) == WAIT_FAILED)
    throw tyk::exceptions::error(GetLastError(), L"Unable to wait for process '%ls'!", command_line.c_str());
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code))
    throw tyk::exceptions::error(GetLastError(), L"Unable to retrieve exit status for process '%ls'!",
                                 command_line.c_str());
  return code;
}

}  // namespace tyk::systools
