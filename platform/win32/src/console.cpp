// The console: standard handles over the Linux streams, control events from signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kq/machine/text.h"
#include "process.h"

namespace kq::win32 {

namespace {

// A standard stream of the process. The Linux descriptor stays open when the handle is
// closed: it belongs to the process, not to the handle.
class StdStream : public IoObject {
 public:
  // fd is a descriptor the process owns. GetStdHandle passes the slot index 0, 1 or 2, which is
  // also the descriptor number.
  explicit StdStream(int fd) : fd_(fd) {}

  // Retries interrupted reads. done is cleared first, so a failure reports zero bytes.
  bool read(void* buf, DWORD n, DWORD* done, LPOVERLAPPED) override {
    if (done) *done = 0;
    ssize_t r;
    do r = ::read(fd_, buf, n);
    while (r < 0 && errno == EINTR);
    if (r < 0) return fail(error_from_errno(errno));
    // The end of a pipe is its writers going away.
    if (r == 0 && n > 0 && file_type() == FILE_TYPE_PIPE) return fail(ERROR_BROKEN_PIPE);
    if (done) *done = static_cast<DWORD>(r);
    return true;
  }

  // Loops until every byte is written, since a pipe or terminal may accept a partial write. On
  // error, bytes already sent are not reported in done.
  bool write(const void* buf, DWORD n, DWORD* done, LPOVERLAPPED) override {
    if (done) *done = 0;
    DWORD sent = 0;
    while (sent < n) {
      ssize_t r = ::write(fd_, static_cast<const char*>(buf) + sent, n - sent);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(error_from_errno(errno));
      sent += static_cast<DWORD>(r);
    }
    if (done) *done = sent;
    return true;
  }

  // Checked on every call, so redirection is seen as it is now. Anything not a character device,
  // FIFO or socket, such as a regular file, counts as disk.
  DWORD file_type() const override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return FILE_TYPE_UNKNOWN;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_DISK;
  }

  // Writes go straight to the descriptor, so nothing is buffered here.
  bool flush() override { return true; }
  int host_fd() const override { return fd_; }
  bool is_terminal() const { return isatty(fd_) != 0; }

  // Stored by SetConsoleMode. Zero means never set, and GetConsoleMode then reports a default.
  DWORD mode = 0;

 private:
  int fd_;
};

// made[i] records that slot i was filled, so a handle set to null by SetStdHandle is not replaced
// by a fresh stream.
struct StdHandles {
  std::mutex mu;
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  bool made[3] = {false, false, false};
};

StdHandles& std_handles() {
  static auto* s = new StdHandles;
  return *s;
}

// Maps the three STD_* selectors to slot indices, which GetStdHandle also uses as descriptor
// numbers. Any other value gives -1.
int std_index(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default: return -1;
  }
}

// --- control events -------------------------------------------------------------------

struct Ctrl {
  std::mutex mu;
  std::vector<PHANDLER_ROUTINE> handlers;  // in the order added
  bool ignore_ctrl_c = false;
  bool installed = false;
  // Pipe from the signal handler to the dispatching thread. Both ends stay -1 until install_locked
  // succeeds.
  int wake[2] = {-1, -1};
};

Ctrl& ctrl() {
  static auto* c = new Ctrl;
  return *c;
}

// A plain int because on_signal may take no lock. It is set before the signal handlers are
// installed, so they see it.
int g_wake_fd = -1;  // written from signal handlers

// Runs in signal context, so it only writes one byte to the pipe and restores errno for the
// interrupted code. SIGINT becomes CTRL_C_EVENT and SIGTERM becomes CTRL_CLOSE_EVENT.
void on_signal(int sig) {
  int saved = errno;
  char event = sig == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
  if (g_wake_fd >= 0) (void)!::write(g_wake_fd, &event, 1);
  errno = saved;
}

// Windows runs the handlers on a new thread, newest first, until one handles the event.
void dispatch(DWORD event) {
  // One detached thread per event, so the pipe-reading thread keeps reading while handlers run or
  // block.
  std::thread([event] {
    std::vector<PHANDLER_ROUTINE> handlers;
    {
      std::lock_guard lock(ctrl().mu);
      // Ignoring suppresses only CTRL_C_EVENT, and then the process does not exit. Break and close
      // events still reach the handlers.
      if (event == CTRL_C_EVENT && ctrl().ignore_ctrl_c) return;
      // Copied newest first under the lock and called after it is released, so a handler may call
      // SetConsoleCtrlHandler without deadlocking.
      handlers.assign(ctrl().handlers.rbegin(), ctrl().handlers.rend());
    }
    bool handled = false;
    for (PHANDLER_ROUTINE h : handlers)
      if (h(event)) {
        handled = true;
        break;
      }
    // A close ends the process once the handlers have had their say.
    if (!handled || event == CTRL_CLOSE_EVENT) exit_process(STATUS_CONTROL_C_EXIT, true);
  }).detach();
}

// The caller holds c.mu. Setup runs once; if pipe2 fails, installed stays false and the next call
// tries again.
void install_locked(Ctrl& c) {
  if (c.installed) return;
  if (pipe2(c.wake, O_CLOEXEC) != 0) return;
  g_wake_fd = c.wake[1];
  int read_fd = c.wake[0];
  // Dispatches one event per byte received and ends when a read fails or reports end of file.
  std::thread([read_fd] {
    char event;
    for (;;) {
      ssize_t n = ::read(read_fd, &event, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      dispatch(static_cast<DWORD>(event));
    }
  }).detach();
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  // SA_RESTART lets system calls interrupted by these signals resume instead of failing with EINTR
  // in unrelated code.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Set only after both signals are routed, so later calls return early.
  c.installed = true;
}

struct ConsoleState {
  std::mutex mu;
  bool attached;
  bool window;
  // Both code pages start at 1252, and the setters below store any value without checking it.
  UINT output_cp = 1252;
  UINT input_cp = 1252;
  ConsoleState() {
    // KQ_CONSOLE unset or empty means "window" and "none" means no console. Any other value, e.g.
    // "hidden", gives a console without a window.
    const char* s = std::getenv("KQ_CONSOLE");
    std::string state = s && *s ? s : "window";
    attached = state != "none";
    window = state == "window";
  }
};

ConsoleState& console() {
  static auto* c = new ConsoleState;
  return *c;
}

std::shared_ptr<StdStream> stream_of(HANDLE h) { return handle_get_as<StdStream>(h); }

}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD which) {
  int i = std_index(which);
  if (i < 0) return fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  auto& s = std_handles();
  std::lock_guard lock(s.mu);
  // The stream is created on the first request only; later calls return whatever the slot holds.
  if (!s.made[i]) {
    s.made[i] = true;
    // Inheritable, like the std handles a Windows process receives.
    s.handles[i] = handle_insert(std::make_shared<StdStream>(i), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, true);
  }
  return s.handles[i];
}

BOOL WINAPI SetStdHandle(DWORD which, HANDLE h) {
  int i = std_index(which);
  if (i < 0) return fail(ERROR_INVALID_HANDLE);
  auto& s = std_handles();
  std::lock_guard lock(s.mu);
  s.made[i] = true;
  // The previous handle is only overwritten: SetStdHandle neither closes it nor checks h.
  s.handles[i] = h;
  return TRUE;
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  auto& c = ctrl();
  std::lock_guard lock(c.mu);
  // A null handler sets or clears ignoring of CTRL_C_EVENT and leaves the list alone.
  if (!handler) {
    c.ignore_ctrl_c = add != FALSE;
    install_locked(c);
    return TRUE;
  }
  if (add) {
    // The same routine may be added more than once, and each copy is called.
    c.handlers.push_back(handler);
    install_locked(c);
    return TRUE;
  }
  // Searching from the newest end makes removal undo the most recent add of that routine. Removing
  // never uninstalls signal handling.
  for (auto it = c.handlers.rbegin(); it != c.handlers.rend(); ++it)
    if (*it == handler) {
      c.handlers.erase(std::next(it).base());
      return TRUE;
    }
  return fail(ERROR_INVALID_PARAMETER);
}

BOOL WINAPI GenerateConsoleCtrlEvent(DWORD event, DWORD group) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return fail(ERROR_INVALID_PARAMETER);
  // Group 0 or this process's id raises the event here, through the same handlers a signal
  // reaches.
  if (group == 0 || group == static_cast<DWORD>(getpid())) {
    dispatch(event);
    return TRUE;
  }
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, group);
  if (!h) return FALSE;
  auto p = process_from_handle(h, 0);
  // Another process always gets SIGINT, whatever the event. The result tells whether it was found
  // and signalled.
  BOOL ok = p && p->signal(SIGINT) ? TRUE : FALSE;
  CloseHandle(h);
  return ok;
}

BOOL WINAPI AllocConsole(void) {
  auto& c = console();
  std::lock_guard lock(c.mu);
  // An attached console makes this fail. AttachConsole ignores its process id and behaves like
  // AllocConsole.
  if (c.attached) return fail(ERROR_ACCESS_DENIED);
  c.attached = c.window = true;
  return TRUE;
}

BOOL WINAPI AttachConsole(DWORD) {
  auto& c = console();
  std::lock_guard lock(c.mu);
  if (c.attached) return fail(ERROR_ACCESS_DENIED);
  c.attached = c.window = true;
  return TRUE;
}

BOOL WINAPI FreeConsole(void) {
  auto& c = console();
  std::lock_guard lock(c.mu);
  // Always succeeds, also when no console was attached.
  c.attached = c.window = false;
  return TRUE;
}

HWND WINAPI GetConsoleWindow(void) {
  auto& c = console();
  std::lock_guard lock(c.mu);
  // A console window is not a window of the machine's desktop; it only has to be non-null.
  return c.attached && c.window ? reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10010)) : nullptr;
}

// Only handles to a terminal have a mode. An unset mode reports a fixed default that depends on
// whether the descriptor is standard input.
BOOL WINAPI GetConsoleMode(HANDLE h, LPDWORD mode) {
  auto s = stream_of(h);
  if (!s || !s->is_terminal() || !mode) return fail(ERROR_INVALID_HANDLE);
  *mode = s->mode ? s->mode : (s->host_fd() == 0 ? 0x1F7 : ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
  return TRUE;
}

BOOL WINAPI SetConsoleMode(HANDLE h, DWORD mode) {
  auto s = stream_of(h);
  if (!s || !s->is_terminal()) return fail(ERROR_INVALID_HANDLE);
  // Only stored; the terminal's own settings are not changed.
  s->mode = mode;
  return TRUE;
}

BOOL WINAPI WriteConsoleW(HANDLE h, const VOID* buffer, DWORD chars, LPDWORD written, LPVOID) {
  if (written) *written = 0;
  auto s = stream_of(h);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  // A null buffer is accepted when chars is zero.
  if (!buffer && chars) return fail(ERROR_INVALID_PARAMETER);
  std::string utf8 = kq::text::to_utf8(std::wstring_view(static_cast<const wchar_t*>(buffer), chars));
  DWORD done = 0;
  if (!s->write(utf8.data(), static_cast<DWORD>(utf8.size()), &done, nullptr)) return FALSE;
  // Reports the characters given, not the UTF-8 bytes written: L"é" writes two bytes and reports
  // 1. Unlike GetConsoleMode, no terminal is required.
  if (written) *written = chars;
  return TRUE;
}

UINT WINAPI GetConsoleOutputCP(void) {
  std::lock_guard lock(console().mu);
  return console().output_cp;
}

BOOL WINAPI SetConsoleOutputCP(UINT cp) {
  std::lock_guard lock(console().mu);
  console().output_cp = cp;
  return TRUE;
}

UINT WINAPI GetConsoleCP(void) {
  std::lock_guard lock(console().mu);
  return console().input_cp;
}

BOOL WINAPI SetConsoleCP(UINT cp) {
  std::lock_guard lock(console().mu);
  console().input_cp = cp;
  return TRUE;
}

}  // extern "C"
