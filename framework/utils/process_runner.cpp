#include "utils/process_runner.h"

#include <atomic>
#include <exception>
#include <utility>

#include "exceptions/exceptions.h"

namespace tyk::systools {

namespace {

constexpr DWORD kChunk = 102400;

void close(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

// One pipe served on a thread of its own while the child runs: the input written, or
// the output or the error output read. The transfers end at the pipe's end, at the
// first failure, or when the runner stops them at its wait time.
struct transfer {
  HANDLE pipe = nullptr;
  const std::vector<uint8_t>* input = nullptr;  // null: a reader
  std::vector<uint8_t>* into = nullptr;
  std::atomic<bool> stopping{false};
  HANDLE thread = nullptr;

  static DWORD WINAPI run(LPVOID self) {
    static_cast<transfer*>(self)->serve();
    return 0;
  }

  void serve() {
    if (input) {
      // One write, as the child reads it; a stop cancels what is left.
      DWORD written = 0;
      if (!input->empty()) WriteFile(pipe, input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
      close(pipe);  // the end of the input
      return;
    }
    size_t at = 0;
    try {
      while (!stopping.load()) {
        into->resize(at + kChunk);
        DWORD n = 0;
        if (!ReadFile(pipe, into->data() + at, kChunk, &n, nullptr) || n == 0) break;
        at += n;
      }
    } catch (const std::bad_alloc&) {
      // What fitted is kept.
    }
    into->resize(at);
  }

  void start() {
    thread = CreateThread(nullptr, 0, &transfer::run, this, 0, nullptr);
    if (!thread) throw tyk::exceptions::error(GetLastError(), "Unable to create a thread for the pipe!");
  }

  // Ends the transfer: the blocking call it is in is cancelled (it may be just about to
  // make one, so the cancel is repeated until the thread is gone).
  void stop() {
    if (!thread) return;
    stopping = true;
    while (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, 10);
    }
    close(thread);
  }
};

// Milliseconds left until `deadline` (a GetTickCount64 value), INFINITE without one.
DWORD left_until(ULONGLONG deadline, bool bounded) {
  if (!bounded) return INFINITE;
  ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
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

  // The child's ends are its own now; holding them would keep the pipes from ending.
  close(input_read);
  close(output_write);
  close(error_write);

  if (wait_ms == 0) {
    // Nothing is waited for: the input goes out in one write before the runner returns.
    if (input) {
      DWORD written = 0;
      if (!WriteFile(input_write, input->data(), static_cast<DWORD>(input->size()), &written, nullptr) ||
          written != input->size())
        throw tyk::exceptions::error(GetLastError(), "Unable to write to the pipe!");
    }
    close(input_write);
    return STILL_ACTIVE;
  }

  // The input is written, the output and the error output are read and the process is
  // waited for at the same time, all within the wait time: a child that writes before it
  // reads, fills one pipe while the other is read, or keeps a pipe open never holds the
  // runner longer.
  const bool bounded = wait_ms != INFINITE;
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  transfer writer, out, err;
  if (input) std::swap(writer.pipe, input_write);  // the writer closes it when done
  close(input_write);
  writer.input = input;
  out.pipe = output ? output_read : nullptr;
  out.into = output;
  err.pipe = error ? error_read : nullptr;
  err.into = error;
  if (output) output->clear();
  if (error) error->clear();
  transfer* transfers[] = {&writer, &out, &err};
  auto stop_all = [&] {
    for (transfer* t : transfers) t->stop();
    if (writer.input) close(writer.pipe);  // unless its thread did
  };
  try {
    for (transfer* t : transfers)
      if (t->pipe) t->start();
  } catch (...) {
    stop_all();
    throw;
  }
  bool in_time = true;
  for (transfer* t : transfers)
    if (t->thread && in_time) in_time = WaitForSingleObject(t->thread, left_until(deadline, bounded)) == WAIT_OBJECT_0;
  stop_all();

  if (WaitForSingleObject(pi.hProcess, in_time ? left_until(deadline, bounded) : 0) == WAIT_FAILED)
    throw tyk::exceptions::error(GetLastError(), L"Unable to wait for process '%ls'!", command_line.c_str());
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code))
    throw tyk::exceptions::error(GetLastError(), L"Unable to retrieve exit status for process '%ls'!",
                                 command_line.c_str());
  return code;
}

}  // namespace tyk::systools
