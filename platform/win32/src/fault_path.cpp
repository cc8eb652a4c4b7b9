// Processor faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) as structured exceptions, from the
// signal to the process's end (fault_path.h).
//
// A fault is handled on the thread that caused it, on its alternate stack, or on the
// crash stack when that is too small for the path (a library gave the thread a small one
// of its own). Its own steps are async-signal-safe: the exception record (a stack
// overflow told by the stack's guard in /proc/self/maps), the fault helper started with
// vfork and prepared arguments, the debugger's first chance (kq::lrpc::report_in_fault),
// then the process's vectored handlers, which run with the crash heap. A fault nobody
// continued makes its thread the one that ends the process (a thread that faults
// meanwhile waits for that end); it goes to the debugger's second chance, else the
// unhandled-exception filter, and the process ends with its code, which the helper
// records. A fault inside that path ends the process with the first fault's code. The
// helper ends a process whose path does not finish within the bound.
#include "fault_path.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "crash_heap.h"
#include "dump_sources.h"
#include "futex.h"
#include "image_facts.h"
#include "internal.h"
#include "kq/machine/db.h"
#include "kq/machine/json_text.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/stderr_line.h"
#include "kq/machine/text.h"
#include "thread_context.h"

namespace kq::win32::fault_path {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// The path's deepest use of the stack (the process's filter writing a dump) stays well
// within this; a thread whose alternate stack has less room left goes to the crash stack.
constexpr size_t kStackNeed = 64 * 1024;
constexpr size_t kCrashStack = 256 * 1024;
constexpr size_t kPage = 4096;
// The main thread's stack grows down into a gap the kernel keeps free below it.
constexpr uintptr_t kStackGap = 1024 * 1024;
// The whole path, unless the machine's image says otherwise ("faults": {"bound_ms"}):
// room for the waits it may hold (a debugger's reply, a dumper the filter waits for).
constexpr uint32_t kDefaultBoundMs = 180000;

// What abort() ends a process with in Windows's C runtime.
constexpr DWORD kAbortCode = 3;
// Of the bound, what a reported debugger may take at each chance, at most: the rest is
// the filter's (a dumper it starts and waits for).
constexpr uint32_t kDebuggerShare = 4;
// What the helper keeps of the bound, at most, to write the dump from outside when the
// path has not finished.
constexpr uint32_t kHelperReserveMs = 20000;
// At least this long, a reply of the helper is waited for, also past the bound.
constexpr int64_t kLeastReplyNs = 250'000'000;

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int64_t now_ns() { return futex::now_ns(CLOCK_MONOTONIC); }

// --- Prepared beforehand --------------------------------------------------------------

// The helper's program and environment (the machine it records in), the bound, and the
// machine's facts the stand-in's calls answer from in a fault. Two copies: a new one is
// filled while a fault may read the other.
struct Prepared {
  char helper[PATH_MAX] = {};
  char env[3][PATH_MAX + 32] = {};
  char* envp[4] = {};
  uint32_t bound_ms = kDefaultBoundMs;
  uint32_t stops = 0;  // Message::kStop*: where the helper stops itself (a hung helper)
  // Where this process notes its exit code when no helper recorded it; empty: nowhere.
  char exit_note[PATH_MAX] = {};
  char exit_temp[PATH_MAX] = {};
  Version version;
};
Prepared g_prepared[2];
std::atomic<int> g_current{-1};
std::mutex g_prepare_mu;
std::string* g_prepared_key = nullptr;

const Prepared* prepared() {
  const int current = g_current.load(std::memory_order_acquire);
  return current < 0 ? nullptr : &g_prepared[current];
}

bool copy_text(char* out, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The image's Windows version as GetVersionExW gives it.
Version read_version(std::string& key) {
  Version v;
  try {
    const Json::Value os = image_facts("os");
    v.error = os.get("get_version_ex_error", 0).asUInt();
    v.major = os.get("major", 10).asUInt();
    v.minor = os.get("minor", 0).asUInt();
    v.build = os.get("build", 0).asUInt();
    const std::wstring csd = kq::text::from_utf8(os.get("csd", "").asString());
    std::wstring_view(csd).substr(0, 127).copy(v.csd, 127);
    v.service_pack_major = static_cast<WORD>(os.get("service_pack_major", 0).asUInt());
    v.service_pack_minor = static_cast<WORD>(os.get("service_pack_minor", 0).asUInt());
    v.suite_mask = static_cast<WORD>(os.get("suite_mask", 256).asUInt());
    v.product_type = static_cast<BYTE>(os.get("product_type", 1).asUInt());
    key += kq::machine::json_text(os);
  } catch (const std::exception&) {
  }
  return v;
}

// Whether the machine shuts down, as this process last read it (-1: never read).
std::atomic<int> g_machine_shutting_down{-1};

void prepare() {
  std::lock_guard lock(g_prepare_mu);
  std::string root;
  uint32_t bound = kDefaultBoundMs;
  uint32_t stops = 0;
  std::string exit_note;
  std::string version_key;
  Version version;
  try {
    root = kq::machine::existing_root();
    if (!root.empty()) {
      version = read_version(version_key);
      if (g_machine_shutting_down.load(std::memory_order_relaxed) < 0) GetSystemMetrics(SM_SHUTTINGDOWN);
      const Json::Value facts = image_facts("faults");
      if (facts.isObject() && facts["bound_ms"].isUInt()) bound = facts["bound_ms"].asUInt();
      if (facts.isObject()) {
        const std::string stop = facts.get("helper_stops", "").asString();
        stops = stop == "start" ? uint32_t{Message::kStopAtStart} : stop == "dump" ? uint32_t{Message::kStopAtDump} : 0u;
      }
      const std::string db_file = root + "/machine.db";
      const auto& self = kq::machine::self_process();
      if (self.start >= 0 && kq::machine::own_notes_folder(kq::machine::pending_exits_dir(db_file))) {
        exit_note = kq::machine::pending_exits_dir(db_file) + "/" + std::to_string(self.pid) + "-" +
                    std::to_string(self.start);
      }
    }
  } catch (const std::exception&) {
  }
  std::string helper;
  try {
    helper = kq::machine::bin_dir() + "/kqfaulthelper";
  } catch (const std::exception&) {
  }
  const char* path = std::getenv("PATH");
  const char* libraries = std::getenv("LD_LIBRARY_PATH");
  std::string env[3] = {"KILNQUEST_MACHINE=" + (root.empty() ? std::string("<detached>") : root),
                        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                        libraries ? std::string("LD_LIBRARY_PATH=") + libraries : std::string()};
  std::string key = helper + '\n' + env[0] + '\n' + env[1] + '\n' + env[2] + '\n' + std::to_string(bound) + '\n' +
                    std::to_string(stops) + '\n' + exit_note + '\n' + version_key;
  if (g_prepared_key && *g_prepared_key == key) return;
  const int next = g_current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  Prepared& p = g_prepared[next];
  if (!copy_text(p.helper, sizeof p.helper, helper)) p.helper[0] = 0;
  int count = 0;
  for (const std::string& entry : env)
    if (!entry.empty() && copy_text(p.env[count], sizeof p.env[count], entry)) {
      p.envp[count] = p.env[count];
      ++count;
    }
  p.envp[count] = nullptr;
  p.bound_ms = bound;
  p.stops = stops;
  p.version = version;
  if (!copy_text(p.exit_note, sizeof p.exit_note, exit_note) ||
      !copy_text(p.exit_temp, sizeof p.exit_temp, exit_note.empty() ? exit_note : exit_note + ".new"))
    p.exit_note[0] = p.exit_temp[0] = 0;
  g_current.store(next, std::memory_order_release);
  if (!g_prepared_key) g_prepared_key = new std::string;
  *g_prepared_key = std::move(key);
}

// The crash stack, a guard page below it; null when it could not be mapped.
char* g_crash_stack_top = nullptr;
std::atomic<uint32_t> g_crash_stack_user{0};

void prepare_crash_stack() {
  void* memory = mmap(nullptr, kPage + kCrashStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (memory == MAP_FAILED) return;
  mprotect(memory, kPage, PROT_NONE);
  g_crash_stack_top = static_cast<char*>(memory) + kPage + kCrashStack;
}

// --- This thread's fault ---------------------------------------------------------------

struct ThreadFault {
  int depth;         // faults this thread is handling (more than one: a fault inside the path)
  DWORD code;        // the first one's code
  int signal;        // and its signal
  int helper;        // the socket to its helper, or -1
  pid_t helper_pid;  // the helper
  int64_t deadline;  // the end of the bound (CLOCK_MONOTONIC ns): no wait on the helper goes past it
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadFault t_fault{0, 0, 0, -1, 0, 0};

// The process the handlers were installed in. A child that shares its memory (vfork,
// before exec) is another process with this value unchanged; a forked child updates it.
std::atomic<pid_t> g_pid{0};

bool in_shared_child() {
  const pid_t installed = g_pid.load(std::memory_order_relaxed);
  return installed && static_cast<pid_t>(syscall(SYS_getpid)) != installed;
}

// The thread that ends the process with its fault (0: none): a thread whose fault nobody
// continued claims it; others wait until it lets go (its filter continued) or the end.
std::atomic<uint32_t> g_owner{0};

// --- The exception record ---------------------------------------------------------------

// One mapping of /proc/self/maps: its range, whether it can be accessed and whether it is
// the main thread's stack.
struct Mapping {
  uintptr_t start = 0, end = 0;
  bool access = false;
  bool main_stack = false;
};

uintptr_t hex(const char*& p) {
  uintptr_t value = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') value = value * 16 + static_cast<uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<uintptr_t>(c - 'a' + 10);
    else return value;
  }
}

bool parse_mapping(const char* line, Mapping& m) {
  const char* p = line;
  m.start = hex(p);
  if (*p++ != '-') return false;
  m.end = hex(p);
  if (*p++ != ' ') return false;
  m.access = p[0] == 'r' || p[1] == 'w' || p[2] == 'x';
  const char* name = std::strrchr(line, ' ');
  m.main_stack = name && std::strcmp(name + 1, "[stack]") == 0;
  return true;
}

// Calls visit(mapping) for each mapping in address order until it answers false; reads
// the file with a buffer on the stack (lines cut at its size still give their range).
template <class Visit>
void each_mapping(Visit visit) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[1024];
  size_t held = 0;
  bool skipping = false;  // the rest of a line longer than the buffer
  for (;;) {
    const ssize_t n = ::read(fd, buffer + held, sizeof buffer - 1 - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<size_t>(n);
    size_t at = 0;
    for (;;) {
      char* newline = static_cast<char*>(std::memchr(buffer + at, '\n', held - at));
      if (!newline) break;
      *newline = 0;
      Mapping m;
      if (!skipping && parse_mapping(buffer + at, m) && !visit(m)) {
        ::close(fd);
        return;
      }
      skipping = false;
      at = static_cast<size_t>(newline - buffer) + 1;
    }
    std::memmove(buffer, buffer + at, held - at);
    held -= at;
    if (held == sizeof buffer - 1) {
      // A line longer than the buffer: its start is enough.
      buffer[held] = 0;
      Mapping m;
      if (parse_mapping(buffer, m) && !visit(m)) break;
      held = 0;
      skipping = true;
    }
  }
  ::close(fd);
}

// A fault in the thread's stack guard: a mapping nobody may access right below the
// mapping the stack pointer is in (or the stack pointer already in that guard), or the
// gap below the main thread's stack, which the kernel keeps free.
bool in_stack_guard(uintptr_t address, uintptr_t sp) {
  bool found = false;
  Mapping below;  // the mapping before the one visited
  bool have_below = false;
  each_mapping([&](const Mapping& m) {
    if (have_below && address >= below.start && address < below.end) {
      found = !below.access && m.access && m.start == below.end && sp >= below.start && sp < m.end;
      return false;
    }
    if (address < m.start && (!have_below || address >= below.end)) {
      found = m.main_stack && m.start - address <= kStackGap && sp < m.end;
      return false;
    }
    below = m;
    have_below = true;
    return true;
  });
  return found;
}

void fault_record(int signal, const siginfo_t& info, const ucontext_t& uc, EXCEPTION_RECORD& rec) {
  rec.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  rec.ExceptionAddress = reinterpret_cast<PVOID>(uc.uc_mcontext.gregs[REG_RIP]);
  // A signal another process sent names no address.
  const bool from_kernel = info.si_code > 0;
  const auto address = from_kernel ? reinterpret_cast<ULONG_PTR>(info.si_addr) : 0;
  switch (signal) {
    case SIGSEGV: {
      // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
      const greg_t error = uc.uc_mcontext.gregs[REG_ERR];
      const bool overflow = from_kernel && in_stack_guard(address, uc.uc_mcontext.gregs[REG_RSP]);
      rec.ExceptionCode = overflow ? EXCEPTION_STACK_OVERFLOW : STATUS_ACCESS_VIOLATION;
      rec.NumberParameters = 2;
      rec.ExceptionInformation[0] = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
      rec.ExceptionInformation[1] = address;
      break;
    }
    case SIGBUS:
      // A mapped file's page that is gone: Windows's in-page error.
      rec.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
      rec.NumberParameters = 3;
      rec.ExceptionInformation[0] = 0;
      rec.ExceptionInformation[1] = address;
      rec.ExceptionInformation[2] = 0xC000009C;  // STATUS_DEVICE_DATA_ERROR
      break;
    case SIGFPE:
      switch (info.si_code) {
        case FPE_INTDIV: rec.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: rec.ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: rec.ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: rec.ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: rec.ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: rec.ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
        default: rec.ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
      }
      break;
    default:
      rec.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
  }
}

// --- The helper ------------------------------------------------------------------------

void format_number(char* out, size_t size, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do digits[n++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) && n < sizeof digits);
  size_t at = 0;
  while (n && at + 1 < size) out[at++] = digits[--n];
  out[at] = 0;
}

bool send_message(int fd, const Message& message, int passed_fd = -1) {
  iovec part{const_cast<Message*>(&message), sizeof message};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed_fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof message);
  }
}

// Waits until `fd` is readable, until the thread's deadline (at least kLeastReplyNs from
// now); false when it did not become so.
bool wait_readable(int fd) {
  const int64_t until = std::max(t_fault.deadline, now_ns() + kLeastReplyNs);
  for (;;) {
    const int64_t left = until - now_ns();
    if (left <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left / 1000000 + 1, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The helper's reply; ERROR_GEN_FAILURE when it went away, ERROR_TIMEOUT when it did not
// answer within the bound (stopped, say).
DWORD await_reply(int fd) {
  if (!wait_readable(fd)) return ERROR_TIMEOUT;
  for (;;) {
    uint32_t status = 0;
    const ssize_t n = ::recv(fd, &status, sizeof status, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof status) ? status : ERROR_GEN_FAILURE;
  }
}

// Starts this fault's helper: vfork and exec of the prepared program, its end of a socket
// pair as descriptor 3. The socket, or -1 when there is no helper.
int start_helper(DWORD code, DWORD tid, const EXCEPTION_POINTERS* pointers) {
  const Prepared* p = prepared();
  if (!p || !p->helper[0]) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  char pid_text[24];
  format_number(pid_text, sizeof pid_text, static_cast<uint64_t>(getpid()));
  char* argv[] = {const_cast<char*>(p->helper), pid_text, nullptr};
  // No handler may run in the child while it shares this process's memory; the helper
  // unblocks what it needs.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = vfork();
  if (child == 0) {
    if (pair[1] == 3) ::fcntl(3, F_SETFD, 0);
    else ::dup2(pair[1], 3);
    // Nothing of the process's but the socket and standard error: a pipe the process
    // holds must not stay open in the helper.
    const int none = ::open("/dev/null", O_RDWR);
    if (none >= 0) {
      ::dup2(none, 0);
      ::dup2(none, 1);
    }
    syscall(SYS_close_range, 4u, ~0u, 0u);
    ::execve(p->helper, argv, const_cast<char* const*>(p->envp));
    ::_exit(127);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pair[1]);
  if (child < 0) {
    ::close(pair[0]);
    return -1;
  }
  t_fault.helper_pid = child;
  // It may read this process from outside: to dump it when the path does not finish.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  Message start;
  start.op = Message::kStart;
  start.code = code;
  start.bound_ms = p->bound_ms;
  start.stops = p->stops;
  start.tid = tid;
  start.pointers = reinterpret_cast<uint64_t>(pointers);
  if (!send_message(pair[0], start)) {
    ::close(pair[0]);
    return -1;
  }
  return pair[0];
}

void dismiss_helper() {
  if (t_fault.helper < 0) return;
  Message dismiss;
  dismiss.op = Message::kDismiss;
  send_message(t_fault.helper, dismiss);
  ::close(t_fault.helper);
  t_fault.helper = -1;
  // It goes at once; this process, its parent, reaps it (or it would stay a zombie). One
  // that does not go (stopped) is ended.
  const int gone = static_cast<int>(syscall(SYS_pidfd_open, t_fault.helper_pid, 0));
  if (gone < 0 || !wait_readable(gone)) ::kill(t_fault.helper_pid, SIGKILL);
  if (gone >= 0) ::close(gone);
  while (::waitpid(t_fault.helper_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  t_fault.helper_pid = 0;
}

// Notes the exit code where the machine takes it up once the process is gone (no helper
// recorded it). Async-signal-safe.
void note_exit_code(DWORD code) {
  const Prepared* p = prepared();
  if (!p || !p->exit_note[0]) return;
  char text[16];
  format_number(text, sizeof text, code);
  const int fd = ::open(p->exit_temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool noted = false;
  if (fd >= 0) {
    const size_t length = std::strlen(text);
    noted = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    noted = noted && ::rename(p->exit_temp, p->exit_note) == 0;
  }
  if (!noted) {
    static const char kFailed[] = "kq: cannot note the exit code of this crashed process\n";
    kq::machine::stderr_write_now(kFailed, sizeof kFailed - 1);
  }
}

// --- Ending ------------------------------------------------------------------------------

// Waits until the word changes from `value`, or for good.
void wait_while(std::atomic<uint32_t>& word, uint32_t value) {
  while (word.load(std::memory_order_acquire) == value) futex::wait(&word, value, nullptr);
}

// Another thread ends the process: this one waits for that.
[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

// Ends the calling process by `signal`'s default action, without a core file (the dump is
// the record of a crash). The process id is asked of the kernel: a vfork child shares the
// parent's cached one.
[[noreturn]] void end_by_signal(int signal) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(signal, &plain, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  const pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
  syscall(SYS_tgkill, self, own_tid(), signal);
  syscall(SYS_tgkill, self, own_tid(), SIGKILL);
  ::_exit(1);
}

// The process ends with the code the helper recorded; without a helper, by the fault's
// own signal (the machine then tells the code from it), never as a clean exit.
[[noreturn]] void die(DWORD code) {
  bool recorded = false;
  if (t_fault.helper >= 0) {
    Message end;
    end.op = Message::kEnd;
    end.code = code;
    recorded = send_message(t_fault.helper, end) && await_reply(t_fault.helper) == 0;
  }
  if (!recorded) {
    // A helper that did not answer (stopped) is of no more use, and would outlive this.
    if (t_fault.helper_pid > 0) ::kill(t_fault.helper_pid, SIGKILL);
    note_exit_code(code);
  }
  end_by_signal(t_fault.signal ? t_fault.signal : SIGKILL);
}

// This thread's fault ends the process, unless another thread's does.
[[noreturn]] void end_with(DWORD code) {
  const auto me = static_cast<uint32_t>(own_tid());
  uint32_t expected = 0;
  if (!g_owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel) && expected != me) {
    dismiss_helper();
    wait_for_the_end();
  }
  die(code);
}

// --- The path ----------------------------------------------------------------------------

struct Fault {
  int signal;
  siginfo_t* info;
  ucontext_t* uc;
};

// The thread that faults no more asks for other threads' registers meanwhile: a dump
// of the process is written from outside.
void quiet_context_requests() {
  sigset_t requests;
  sigemptyset(&requests);
  sigaddset(&requests, SIGRTMAX - 2);
  pthread_sigmask(SIG_BLOCK, &requests, nullptr);
}

void handle(Fault& fault) {
  t_fault.depth = 1;
  // The thread may have been inside the machine's database: the handlers' calls do not
  // enter it again, and wait for nobody's lock on it.
  kq::machine::fault_begins();
  t_fault.code = STATUS_ACCESS_VIOLATION;
  t_fault.signal = fault.signal;
  EXCEPTION_RECORD rec{};
  fault_record(fault.signal, *fault.info, *fault.uc, rec);
  t_fault.code = rec.ExceptionCode;
  CONTEXT ctx{};
  to_context(*fault.uc, ctx);
  quiet_context_requests();
  crash_heap::enter();
  const Prepared* p = prepared();
  const int64_t bound_ns = int64_t(p ? p->bound_ms : kDefaultBoundMs) * 1000000;
  t_fault.deadline = now_ns() + bound_ns;
  const DWORD tid = static_cast<DWORD>(own_tid());
  EXCEPTION_POINTERS ptrs{&rec, &ctx};
  t_fault.helper = start_helper(rec.ExceptionCode, tid, &ptrs);
  // A debugger that does not answer leaves the filter its share of the bound.
  const auto debugger_deadline = [&] { return std::min(t_fault.deadline, now_ns() + bound_ns / kDebuggerShare); };

  kq::lrpc::report_in_fault(tid, rec, &ctx, true, debugger_deadline());
  bool continued = dispatch_vectored(&ptrs);
  while (!continued) {
    // Nobody continued it: this thread ends the process, once no other thread does.
    uint32_t owner = 0;
    if (!g_owner.compare_exchange_strong(owner, tid, std::memory_order_acq_rel)) {
      dismiss_helper();
      wait_while(g_owner, owner);
      t_fault.deadline = now_ns() + bound_ns;
      t_fault.helper = start_helper(rec.ExceptionCode, tid, &ptrs);
      continue;
    }
    if (kq::lrpc::report_in_fault(tid, rec, &ctx, false, debugger_deadline()).taken()) die(rec.ExceptionCode);
    const LPTOP_LEVEL_EXCEPTION_FILTER top = top_filter();
    if (!top || top(&ptrs) != EXCEPTION_CONTINUE_EXECUTION) die(rec.ExceptionCode);
    g_owner.store(0, std::memory_order_release);
    futex::wake_all(&g_owner);
    continued = true;
  }
  dismiss_helper();
  crash_heap::leave();
  kq::machine::fault_ends();
  t_fault.depth = 0;
  from_context(ctx, *fault.uc);
}

void handle_on_crash_stack(void* fault) { handle(*static_cast<Fault*>(fault)); }

// Calls fn(arg) with the stack pointer at `top`, and comes back to this stack.
__attribute__((noinline)) void call_on_stack(char* top, void (*fn)(void*), void* arg) {
  asm volatile(
      "mov %%rsp, %%r12\n\t"
      "mov %0, %%rsp\n\t"
      "mov %2, %%rdi\n\t"
      "call *%1\n\t"
      "mov %%r12, %%rsp\n\t"
      :
      : "r"(top), "r"(fn), "r"(arg)
      : "r12", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
        "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)",
        "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)", "memory", "cc");
}

// The room left on the alternate stack this handler runs on; SIZE_MAX on another stack.
size_t alternate_room() {
  stack_t alternate{};
  if (sigaltstack(nullptr, &alternate) != 0 || !(alternate.ss_flags & SS_ONSTACK)) return SIZE_MAX;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto bottom = reinterpret_cast<uintptr_t>(alternate.ss_sp);
  return here > bottom ? here - bottom : 0;
}

// A child sharing this process's memory ends at once by the signal: the path's state is
// the parent's.
[[noreturn]] void end_shared_child(int signal) { end_by_signal(signal); }

void on_fault(int signal, siginfo_t* info, void* raw) {
  if (in_shared_child()) end_shared_child(signal);
  const int saved_errno = errno;
  Fault fault{signal, info, static_cast<ucontext_t*>(raw)};
  // A fault inside the path (a handler, the filter, a callback of the dump): the process
  // ends with the first fault's code.
  if (t_fault.depth > 0) end_with(t_fault.code);
  if (alternate_room() >= kStackNeed || !g_crash_stack_top) {
    handle(fault);
  } else {
    // One thread at a time has the crash stack.
    const auto me = static_cast<uint32_t>(own_tid());
    for (;;) {
      uint32_t user = 0;
      if (g_crash_stack_user.compare_exchange_strong(user, me, std::memory_order_acq_rel)) break;
      wait_while(g_crash_stack_user, user);
    }
    call_on_stack(g_crash_stack_top, handle_on_crash_stack, &fault);
    g_crash_stack_user.store(0, std::memory_order_release);
    futex::wake_all(&g_crash_stack_user);
  }
  errno = saved_errno;
}

// abort() inside the path, or while another thread's fault ends the process, is that
// fault's business. Any other SIGABRT ends the process as abort() does in Windows's C
// runtime, with 3, recorded by a helper (the parent may not be there to see the signal).
void on_abort(int signal, siginfo_t*, void*) {
  if (in_shared_child()) end_shared_child(signal);
  if (t_fault.depth > 0) end_with(t_fault.code);
  t_fault.depth = 1;
  kq::machine::fault_begins();
  t_fault.code = kAbortCode;
  t_fault.signal = signal;
  const Prepared* p = prepared();
  t_fault.deadline = now_ns() + int64_t(p ? p->bound_ms : kDefaultBoundMs) * 1000000;
  t_fault.helper = start_helper(kAbortCode, static_cast<DWORD>(own_tid()), nullptr);
  end_with(kAbortCode);
}

// A forked copy handles its own faults. Its end is no row of the machine: nothing is
// noted for it (the notes prepared name the parent). A lock another thread of the parent
// held is held for good in the copy.
void forked_child() {
  g_pid.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_relaxed);
  for (Prepared& p : g_prepared) p.exit_note[0] = p.exit_temp[0] = 0;
  new (&g_prepare_mu) std::mutex;
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_pid.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, forked_child);
    crash_heap::prepare();
    prepare_crash_stack();
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals) sigaction(signal, &action, nullptr);
    action.sa_sigaction = on_abort;
    sigaction(SIGABRT, &action, nullptr);
  });
  prepare();
  kq::lrpc::refresh_debugger();
}

bool active() { return t_fault.depth > 0; }

bool prepared_version(Version* out) {
  const Prepared* p = prepared();
  if (!p) return false;
  *out = p->version;
  return true;
}

void fill(const Version& v, OSVERSIONINFOW* info, bool extended) {
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memcpy(info->szCSDVersion, v.csd, sizeof info->szCSDVersion);
  if (!extended) return;
  auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
  ex->wServicePackMajor = v.service_pack_major;
  ex->wServicePackMinor = v.service_pack_minor;
  ex->wSuiteMask = v.suite_mask;
  ex->wProductType = v.product_type;
  ex->wReserved = 0;
}

int shutting_down() { return std::max(0, g_machine_shutting_down.load(std::memory_order_relaxed)); }

void note_shutting_down(bool shutting) { g_machine_shutting_down.store(shutting ? 1 : 0, std::memory_order_relaxed); }

void made_file(int fd) {
  if (t_fault.depth <= 0 || t_fault.helper < 0 || fd < 0) return;
  Message file;
  file.op = Message::kFile;
  send_message(t_fault.helper, file, fd);
}

void end(DWORD code) { end_with(code); }

DWORD write_own_dump(int fd, MINIDUMP_TYPE type, DWORD tid, const EXCEPTION_POINTERS* pointers, const CONTEXT* caller,
                     const MINIDUMP_USER_STREAM_INFORMATION* streams) {
  if (t_fault.helper < 0) return ERROR_NOT_SUPPORTED;
  // The helper reads this process, also where the host lets a process read only its
  // descendants (a debugger shown the fault may have been let in meanwhile).
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(t_fault.helper_pid), 0, 0, 0);
  Message dump;
  dump.op = Message::kDump;
  dump.tid = tid;
  dump.type = static_cast<uint32_t>(type);
  dump.pointers = reinterpret_cast<uint64_t>(pointers);
  dump.caller = reinterpret_cast<uint64_t>(caller);
  dump.streams = reinterpret_cast<uint64_t>(streams);
  if (!send_message(t_fault.helper, dump, fd)) return ERROR_GEN_FAILURE;
  return await_reply(t_fault.helper);
}

// --- The helper program -------------------------------------------------------------------

namespace {

// How long the helper waits for the database to record an exit code while the process
// runs: the process may hold it (it died inside a write), and then never lets it go.
constexpr int kRecordBusyMs = 1000;
// How long it waits for the process to be gone after it let it go.
constexpr int kGoneMs = 10000;
// Once the process is gone, nobody holds the database for long.
constexpr int kGoneBusyMs = 30000;

std::string machine_db() {
  try {
    const std::string root = kq::machine::existing_root();
    return root.empty() ? std::string() : root + "/machine.db";
  } catch (const std::exception&) {
    return {};
  }
}

// Records the process's exit code in its machine, once; true when it is recorded (or
// there is nothing to record it in). False: the database stayed busy and the code is noted
// beside it, to be recorded once the process is gone (record_when_gone).
// What the process's handlers left noted beside the database (the row and end of a dumper
// they started): written once nobody holds the database, here if it can be.
void settle_noted(const std::string& db_file, int busy_ms) {
  if (db_file.empty()) return;
  try {
    kq::machine::Connection c(db_file);
    c.set_busy_timeout(busy_ms);
    kq::machine::settle_notes(c, db_file);
  } catch (const std::exception&) {
    // Left for whoever opens the machine next.
  }
}

bool record(pid_t pid, int64_t start, DWORD code) {
  const std::string db_file = machine_db();
  if (start < 0 || db_file.empty()) return true;
  try {
    kq::machine::record_exit_in(db_file, pid, start, code, kRecordBusyMs);
    return true;
  } catch (const std::exception& e) {
    if (kq::machine::note_pending_exit(db_file, pid, start, code)) return false;
    kq::machine::stderr_line("kqfaulthelper: cannot record the exit code of process %d: %s\n", pid, e.what());
    return true;
  }
}

void record_when_gone(pid_t pid, int64_t start, DWORD code, int gone) {
  pollfd waiting{gone, POLLIN, 0};
  if (gone < 0 || ::poll(&waiting, 1, kGoneMs) != 1) {
    kq::machine::stderr_line("kqfaulthelper: process %d did not end; its exit code stays noted\n", pid);
    return;
  }
  const std::string db_file = machine_db();
  try {
    kq::machine::record_exit_in(db_file, pid, start, code, kGoneBusyMs);
    kq::machine::clear_pending_exit(db_file, pid, start);
  } catch (const std::exception& e) {
    kq::machine::stderr_line("kqfaulthelper: cannot record the exit code of process %d: %s\n", pid, e.what());
  }
  settle_noted(db_file, kGoneBusyMs);
}

// A message and the descriptor that may come with it; false at the end of the stream.
bool receive(int fd, Message& message, int& passed, int timeout_ms) {
  passed = -1;
  pollfd waiting{fd, POLLIN, 0};
  int ready;
  do ready = ::poll(&waiting, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    errno = ETIMEDOUT;
    return false;
  }
  iovec part{&message, sizeof message};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof message)) {
    errno = n == 0 ? 0 : EPROTO;
    return false;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
  return true;
}

void reply(int fd, uint32_t status) { ::send(fd, &status, sizeof status, MSG_NOSIGNAL); }

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The file the path made, until a dump fills it.
struct Kept {
  int fd = -1;
  bool filled = false;

  void take(int passed) {
    if (fd >= 0) ::close(fd);
    fd = passed;
    filled = false;
  }
  // A dump went into `passed`.
  void dumped(int passed) {
    if (fd >= 0 && same_file(fd, passed)) filled = true;
  }
  // Left empty (and still named): filled with a dump of the process, else removed. What
  // the path wrote into it itself stays.
  // `alive`: the process can still be read.
  void settle(pid_t pid, bool alive, DWORD tid, uint64_t pointers) {
    if (fd < 0 || filled) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_nlink == 0 || st.st_size != 0) return;
    DWORD status = ERROR_GEN_FAILURE;
    // What it will hold is the process's memory: the owner's alone before its first byte.
    if (alive && ::fchmod(fd, st.st_mode & 0600) == 0 && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      try {
        status = kq::win32::dump::write_for(pid, fd, MiniDumpWithFullMemoryInfo, tid, pointers, 0, 0);
      } catch (const std::exception& e) {
        kq::machine::stderr_line("kqfaulthelper: cannot write the dump of process %d: %s\n", pid, e.what());
      }
    }
    if (status == 0) {
      filled = true;
      return;
    }
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    // Still the file the descriptor is: a name reused meanwhile stays.
    struct stat named {};
    if (::stat(path, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) ::unlink(path);
  }
};

// Standard error is the crashed process's, which may be a pipe nobody drains: the helper
// writes there through a description of its own, non-blocking (a line that cannot go at
// once is lost), so that no write of it, nor of the libraries it calls, waits. A socket or
// a file stays as it is (a file waits for no reader; the socket's description is shared).
void own_stderr() {
  struct stat st {};
  if (::fstat(2, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return;
  const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) {
    // Nothing that may wait, then.
    const int none = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (none >= 0 && none != 2) {
      ::dup2(none, 2);
      ::close(none);
    }
    return;
  }
  if (own != 2) {
    ::dup2(own, 2);
    ::close(own);
  }
}

}  // namespace

int helper_main(int argc, char** argv) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (argc != 2) return 2;
  own_stderr();
  // What the helper reads of the machine (the process's row for its dump) it reads beside
  // a process that may hold the database for good: its writes (its own registration) give
  // up soon.
  kq::machine::set_busy_timeout(kRecordBusyMs);
  const auto pid = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
  const int64_t start = kq::machine::process_start_time(pid, true);
  // Readable once the process has ended.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int fd = 3;
  bool started = false;
  DWORD code = 0;
  DWORD tid = 0;
  uint64_t pointers = 0;
  uint32_t stops = 0;
  int64_t deadline = -1;
  Kept kept;
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) timeout = static_cast<int>(std::max<int64_t>(0, (deadline - now_ns() + 999999) / 1000000));
    Message message;
    int passed = -1;
    if (!receive(fd, message, passed, timeout)) {
      if (!started) return 0;
      if (errno == ETIMEDOUT) {
        // The path did not finish in time: the process, held still, is dumped from outside
        // where its own dump is missing, and ends with its fault's code.
        ::kill(pid, SIGSTOP);
        kept.settle(pid, true, tid, pointers);
        const bool recorded = record(pid, start, code);
        ::kill(pid, SIGKILL);
        if (!recorded) record_when_gone(pid, start, code, ended);
        else settle_noted(machine_db(), kRecordBusyMs);
        return 0;
      }
      // The process went without saying (a fault its path could not handle): the first
      // fault's code stands, unless it ended otherwise (TerminateProcess recorded first).
      pollfd gone{ended, POLLIN, 0};
      const bool is_gone = ended >= 0 && ::poll(&gone, 1, 5000) == 1;
      kept.settle(pid, false, tid, pointers);
      if (is_gone && !record(pid, start, code)) record_when_gone(pid, start, code, ended);
      else if (is_gone) settle_noted(machine_db(), kRecordBusyMs);
      return 0;
    }
    switch (message.op) {
      case Message::kStart: {
        started = true;
        code = message.code;
        tid = message.tid;
        pointers = message.pointers;
        stops = message.stops;
        // The helper's share ends before the process's own bound: room to dump it from outside.
        const int64_t bound = int64_t(message.bound_ms) * 1000000;
        deadline = now_ns() + bound - std::min<int64_t>(bound / 4, int64_t(kHelperReserveMs) * 1000000);
        if (stops & Message::kStopAtStart) ::raise(SIGSTOP);
        break;
      }
      case Message::kFile:
        if (passed >= 0) kept.take(passed);
        break;
      case Message::kDump: {
        if (stops & Message::kStopAtDump) ::raise(SIGSTOP);
        DWORD status = ERROR_INVALID_HANDLE;
        // Where the dump begins: a dump cut short (the disk full) is taken back to there.
        const off_t begun = passed >= 0 ? ::lseek(passed, 0, SEEK_CUR) : -1;
        try {
          if (passed >= 0)
            status = kq::win32::dump::write_for(pid, passed, static_cast<MINIDUMP_TYPE>(message.type), message.tid,
                                                message.pointers, message.caller, message.streams);
        } catch (const std::exception& e) {
          kq::machine::stderr_line("kqfaulthelper: cannot write the dump of process %d: %s\n", pid, e.what());
          status = ERROR_GEN_FAILURE;
        }
        if (passed >= 0) {
          if (status == 0) kept.dumped(passed);
          else if (begun >= 0 && (::ftruncate(passed, begun) != 0 || ::lseek(passed, begun, SEEK_SET) != begun))
            kq::machine::stderr_line("kqfaulthelper: cannot take back a dump cut short: errno %d\n", errno);
          ::close(passed);
        }
        reply(fd, status);
        break;
      }
      case Message::kEnd: {
        kept.settle(pid, true, tid, pointers);
        const bool recorded = record(pid, start, message.code);
        reply(fd, 0);
        if (!recorded) record_when_gone(pid, start, message.code, ended);
        else settle_noted(machine_db(), kRecordBusyMs);
        return 0;
      }
      case Message::kDismiss:
        return 0;
      default:
        if (passed >= 0) ::close(passed);
        break;
    }
  }
}

}  // namespace kq::win32::fault_path
