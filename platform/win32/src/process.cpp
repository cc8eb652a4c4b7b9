// Processes: CreateProcessW starts a real Linux process of the machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault_path.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "process.h"
#include "security.h"

extern char** environ;

namespace machine = kq::machine;
namespace text = kq::text;

namespace kq::win32 {

namespace {

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Variables of the Linux environment that describe a machine process to itself; a child
// gets its own, never its creator's. Who it is (user, session, elevation, bitness) is
// not among them: that is its row, written here before it runs.
const char* const kProcessVariables[] = {"KQ_IMAGE_PATH", "KQ_CMDLINE",    "KQ_WINENV",  "KQ_WINCWD",
                                         "KQ_GATE_FD",    "KQ_MACHINE_DB", "KQ_STARTUP", "KQ_CONSOLE",
                                         "KILNQUEST_MACHINE", "KQ_SERVICE_CHANNEL"};

std::mutex& hooks_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::function<void()>>& hooks() {
  static auto* h = new std::vector<std::function<void()>>;
  return *h;
}

void run_exit_hooks() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(hooks_mutex());
    run.swap(hooks());
  }
  for (auto& h : run) h();
}

void on_process_exit(int status, void*) {
  run_exit_hooks();
  machine::record_own_exit(static_cast<uint32_t>(status));
}

// Every process of the machine: a Windows process has no SIGPIPE; exit codes are
// recorded on the way out; a child started by CreateProcessW waits at its start gate
// until its creator lets it run (after registering it, or at ResumeThread).
__attribute__((constructor)) void process_start() {
  signal(SIGPIPE, SIG_IGN);
  on_exit(on_process_exit, nullptr);
  const char* gate = std::getenv("KQ_GATE_FD");
  if (!gate || !*gate) return;
  int fd = std::atoi(gate);
  unsetenv("KQ_GATE_FD");
  if (const char* db = std::getenv("KQ_MACHINE_DB"); db && *db) machine::set_exit_target(db);
  char go = 0;
  ssize_t n;
  do n = ::read(fd, &go, 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n != 1) _exit(1);  // the creator went away before letting it run
}

// --- the program to run -------------------------------------------------------------

struct Image {
  std::wstring windows;
  std::string host;
};

bool has_extension(std::wstring_view name) {
  size_t slash = name.find_last_of(L"\\/");
  size_t dot = name.rfind(L'.');
  return dot != std::wstring_view::npos && (slash == std::wstring_view::npos || dot > slash);
}

bool probe(const std::wstring& windows, Image* out) {
  std::wstring full = full_path(windows);
  if (full.empty()) return false;
  std::string host = map_path(full);
  struct stat st;
  if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->windows = full;
  out->host = host;
  return true;
}

// A name from a command line: ".exe" appended when it has no extension; a bare name is
// looked for in the application's folder, the current folder, System32, the Windows
// folder and the folders of PATH.
bool search(std::wstring name, Image* out) {
  if (name.empty()) return false;
  if (name.back() != L'.' && !has_extension(name)) name += L".exe";
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return probe(name, out);
  std::vector<std::wstring> dirs;
  const std::wstring& self = image_path();
  dirs.push_back(self.substr(0, self.find_last_of(L'\\')));
  wchar_t cwd[MAX_PATH * 4];
  if (DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd)) dirs.emplace_back(cwd, n);
  dirs.push_back(L"C:\\Windows\\System32");
  dirs.push_back(L"C:\\Windows");
  std::wstring path = env_get(L"PATH");
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(L';', i);
    if (j == std::wstring::npos) j = path.size();
    if (j > i) dirs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto& d : dirs)
    if (!d.empty() && probe(d + L"\\" + name, out)) return true;
  return false;
}

// The program of a CreateProcess call; false with the last error set.
bool resolve_image(LPCWSTR app, const std::wstring& cmd, Image* out) {
  if (app && *app) {
    // The application name is used as given: no search, no extension added.
    if (probe(app, out)) return true;
    std::wstring full = full_path(app);
    std::string host = map_path(full);
    std::string folder = host.substr(0, host.rfind('/'));
    struct stat st;
    return fail(!host.empty() && ::stat(folder.c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  }
  if (!cmd.empty() && cmd[0] == L'"') {
    size_t close = cmd.find(L'"', 1);
    if (search(cmd.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1), out)) return true;
    return fail(ERROR_FILE_NOT_FOUND);
  }
  // Unquoted: each blank may end the name, shortest first ("C:\Program Files\x.exe").
  for (size_t i = 0; i <= cmd.size(); ++i) {
    if (i < cmd.size() && cmd[i] != L' ' && cmd[i] != L'\t') continue;
    if (i > 0 && search(cmd.substr(0, i), out)) return true;
  }
  return fail(ERROR_FILE_NOT_FOUND);
}

// --- what the child gets --------------------------------------------------------------

std::wstring environment_block(LPVOID env, DWORD flags) {
  std::wstring out;
  auto add = [&](std::wstring_view entry) {
    if (!out.empty()) out += L'\x1f';
    out += entry;
  };
  if (!env) {
    LPWCH block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) add(p);
    FreeEnvironmentStringsW(block);
  } else if (flags & CREATE_UNICODE_ENVIRONMENT) {
    for (auto* p = static_cast<const wchar_t*>(env); *p; p += wcslen(p) + 1) add(p);
  } else {
    for (auto* p = static_cast<const char*>(env); *p; p += std::strlen(p) + 1) {
      int n = MultiByteToWideChar(CP_ACP, 0, p, -1, nullptr, 0);
      std::wstring w(n > 0 ? n - 1 : 0, L'\0');
      if (n > 1) MultiByteToWideChar(CP_ACP, 0, p, -1, w.data(), n);
      add(w);
    }
  }
  // An empty block stays empty in the child (an empty variable would mean "none given").
  return out.empty() ? std::wstring(1, L'\x1f') : out;
}

struct StdFds {
  int fd[3] = {-1, -1, -1};
  std::vector<int> owned;  // descriptors opened here, closed after the start
  ~StdFds() {
    for (int f : owned) ::close(f);
  }
  int null_fd() {
    int f = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (f >= 0) owned.push_back(f);
    return f;
  }
};

// The child's stdin/stdout/stderr: the std handles given (when they may be inherited),
// else the creator's own; a child without a visible console gets no input or output.
void choose_std_fds(const STARTUPINFOW* si, BOOL inherit, DWORD flags, StdFds* out) {
  if (si && (si->dwFlags & STARTF_USESTDHANDLES)) {
    HANDLE given[3] = {si->hStdInput, si->hStdOutput, si->hStdError};
    for (int i = 0; i < 3; ++i) {
      auto io = given[i] && given[i] != INVALID_HANDLE_VALUE ? handle_get_as<IoObject>(given[i]) : nullptr;
      DWORD handle_flags = 0;
      bool inheritable = io && GetHandleInformation(given[i], &handle_flags) && (handle_flags & HANDLE_FLAG_INHERIT);
      bool console = io && io->file_type() == FILE_TYPE_CHAR;
      out->fd[i] = io && inherit && (inheritable || console) ? io->host_fd() : -1;
      if (out->fd[i] < 0) out->fd[i] = out->null_fd();
    }
    return;
  }
  bool hidden = flags & (CREATE_NO_WINDOW | CREATE_NEW_CONSOLE | DETACHED_PROCESS);
  out->fd[0] = hidden ? out->null_fd() : 0;
  out->fd[1] = hidden ? out->null_fd() : 1;
  out->fd[2] = 2;  // diagnostics stay visible
}

std::string console_state(DWORD flags) {
  if (flags & DETACHED_PROCESS) return "none";
  if (flags & CREATE_NO_WINDOW) return "hidden";
  if (flags & CREATE_NEW_CONSOLE) return "window";
  const char* mine = std::getenv("KQ_CONSOLE");
  return mine && *mine ? mine : "window";
}

// --- the child's first thread ---------------------------------------------------------

class ChildThread : public Waitable, public Resumable {
 public:
  ChildThread(std::shared_ptr<Process> process, int gate, DWORD suspended)
      : process_(std::move(process)), gate_(gate), count_(suspended) {
    if (!count_) release_locked();
  }
  ~ChildThread() override {
    // A child never resumed is left at its gate: it ends when the gate closes.
    if (gate_ >= 0) ::close(gate_);
  }

  bool signaled(uint32_t tid) const override { return process_->signaled(tid); }

  DWORD resume() override {
    std::lock_guard lock(mu_);
    DWORD prev = count_;
    if (count_ && --count_ == 0) {
      if (gate_ >= 0) release_locked();
      else if (!process_->signal(SIGCONT)) return static_cast<DWORD>(-1);
    }
    return prev;
  }

  DWORD suspend() override {
    std::lock_guard lock(mu_);
    if (process_->ended()) return fail(ERROR_ACCESS_DENIED, static_cast<DWORD>(-1));
    DWORD prev = count_++;
    // Once the child runs, stopping its first thread stops the whole Linux process.
    if (prev == 0 && gate_ < 0 && !process_->signal(SIGSTOP)) {
      --count_;
      return static_cast<DWORD>(-1);
    }
    return prev;
  }

  const std::shared_ptr<Process>& process() const { return process_; }

 private:
  void release_locked() {
    char go = 1;
    (void)!::write(gate_, &go, 1);
    ::close(gate_);
    gate_ = -1;
  }

  std::shared_ptr<Process> process_;
  std::mutex mu_;
  int gate_;
  DWORD count_;
};

// Windows runs any program file it may read; the host needs the execute bit, which a
// program written by a program of the machine (a downloaded installer) lacks.
bool make_runnable(const std::string& host) {
  if (::access(host.c_str(), X_OK) == 0) return true;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(host.c_str(), R_OK) != 0) return false;
  mode_t execute = S_IXUSR | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) | ((st.st_mode & S_IROTH) ? S_IXOTH : 0);
  return ::chmod(host.c_str(), st.st_mode | execute) == 0 && ::access(host.c_str(), X_OK) == 0;
}

// --- CreateProcess --------------------------------------------------------------------

BOOL create_process(const ProcessIdentity& who, LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES psa,
                    LPSECURITY_ATTRIBUTES tsa, BOOL inherit, DWORD flags, LPVOID env, LPCWSTR cwd,
                    LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi, const LaunchExtras* extras = nullptr) {
  if (!pi || (!app && !cmdline)) return fail(ERROR_INVALID_PARAMETER);
  if (flags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) return fail(ERROR_NOT_SUPPORTED);
  std::wstring cmd = cmdline ? std::wstring(cmdline) : std::wstring(app);
  Image image;
  if (!resolve_image(app, cmd, &image)) return FALSE;
  bool wow64 = false;
  if (!machine::inspect_executable(image.host, &wow64) || !make_runnable(image.host)) return fail(ERROR_BAD_EXE_FORMAT);

  std::wstring folder;
  if (cwd && *cwd) {
    folder = full_path(cwd);
    DWORD attrs = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(ERROR_DIRECTORY);
  } else {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
    folder.assign(buf, n);
  }
  std::string host_folder = map_path(folder);

  // argv: the command line as the child's runtime would split it.
  std::vector<std::string> argv_text;
  for (auto& a : split_command_line(cmd)) argv_text.push_back(text::to_utf8(a));
  if (argv_text.empty()) argv_text.push_back(text::to_utf8(image.windows));
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string db_file = machine::db_path();
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    bool ours = false;
    for (const char* v : kProcessVariables) {
      size_t len = std::strlen(v);
      if (std::strncmp(*e, v, len) == 0 && (*e)[len] == '=') ours = true;
    }
    if (!ours) env_text.emplace_back(*e);
  }
  env_text.push_back("KILNQUEST_MACHINE=" + machine::root());
  env_text.push_back("KQ_MACHINE_DB=" + db_file);
  env_text.push_back("KQ_IMAGE_PATH=" + text::to_utf8(image.windows));
  env_text.push_back("KQ_CMDLINE=" + text::to_utf8(cmd));
  // A service gets the machine's environment for its own account, not its starter's.
  if (!extras) env_text.push_back("KQ_WINENV=" + text::to_utf8(environment_block(env, flags)));
  env_text.push_back("KQ_WINCWD=" + text::to_utf8(folder));
  env_text.push_back("KQ_CONSOLE=" + console_state(flags));
  env_text.push_back("KQ_STARTUP=" + std::to_string(si ? si->dwFlags : 0) + "," +
                     std::to_string(si ? si->wShowWindow : 0));
  env_text.push_back("KQ_GATE_FD=3");
  if (extras) env_text.insert(env_text.end(), extras->environment.begin(), extras->environment.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  StdFds std_fds;
  choose_std_fds(si, inherit, flags, &std_fds);
  if (extras) {
    std_fds.fd[0] = std_fds.fd[1] = std_fds.null_fd();
    std_fds.fd[2] = extras->stderr_fd >= 0 ? extras->stderr_fd : std_fds.null_fd();
  }
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return fail(error_from_errno(errno));

  // Descriptors are first copied above the ones being set, so no dup2 overwrites a
  // source that a later one needs.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int sources[4] = {std_fds.fd[0], std_fds.fd[1], std_fds.fd[2], gate[0]};
  std::vector<int> copies;
  for (int i = 0; i < 4; ++i) {
    int copy = sources[i] >= 0 ? fcntl(sources[i], F_DUPFD_CLOEXEC, 10) : -1;
    // A stream this process lacks (a service has none) is nothing in the child too.
    if (copy < 0 && i < 3) {
      int null = std_fds.null_fd();
      copy = null >= 0 ? fcntl(null, F_DUPFD_CLOEXEC, 10) : -1;
    }
    if (copy >= 0) {
      copies.push_back(copy);
      posix_spawn_file_actions_adddup2(&fa, copy, i);
    }
  }
  if (!host_folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, host_folder.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  const bool own_session = extras && extras->own_session;
  // A child with a console of its own, or none, has no part in its creator's: the
  // terminal's Ctrl+C and hang-up, which reach its foreground process group, pass it by.
  const bool own_group = !own_session && (flags & (CREATE_NO_WINDOW | CREATE_NEW_CONSOLE | DETACHED_PROCESS));
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      (own_session ? POSIX_SPAWN_SETSID : 0) | (own_group ? POSIX_SPAWN_SETPGROUP : 0));
  pid_t pid = 0;
  int rc = posix_spawn(&pid, image.host.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  for (int c : copies) ::close(c);
  ::close(gate[0]);
  if (rc != 0) {
    ::close(gate[1]);
    return fail(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : error_from_errno(rc));
  }

  int pidfd = pidfd_open_process(pid);
  int64_t start = machine::process_start_time(pid, true);
  std::shared_ptr<Process> process;
  try {
    machine::ProcessInfo row;
    row.pid = pid;
    row.start = start;
    const auto& me = machine::self_process();
    row.parent_pid = me.pid;
    row.parent_start = me.start;
    row.image = image.windows;
    row.command_line = cmd;
    row.session = who.session;
    row.user_sid = who.user_sid;
    row.elevated = who.elevated;
    row.wow64 = wow64;
    // Handling a fault, the thread may hold the database (it faulted inside it), and
    // another process may hold it long: the row is noted beside it, written later.
    if (fault_path::active()) {
      if (!machine::note_pending_start(db_file, row)) throw std::runtime_error("cannot note the new process");
      process = Process::adopt_child(pid, pidfd, start, db_file, true);
    } else {
      auto& c = machine::db();
      machine::Transaction t(c);
      // A process of a job starts its children in the job, unless the job lets them break away.
      auto& q = c.prepare("SELECT p.job, j.limit_flags FROM processes p JOIN jobs j ON j.id = p.job "
                          "WHERE p.pid=?1 AND p.start=?2");
      q.bind(1, me.pid).bind(2, me.start);
      if (q.step() && !(extras && extras->outside_job)) {
        int64_t job = q.int64(0);
        DWORD limits = static_cast<DWORD>(q.int64(1));
        bool away = (limits & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) ||
                    ((flags & CREATE_BREAKAWAY_FROM_JOB) && (limits & JOB_OBJECT_LIMIT_BREAKAWAY_OK));
        if (!away) row.job = job;
      }
      q.reset();
      machine::insert_process(c, row);
      t.commit();
      machine::ChangeFeed::poke();
      process = Process::adopt_child(pid, pidfd, start, db_file);
    }
  } catch (const std::exception& e) {
    complain("CreateProcessW exception: %s\n", e.what());
    ::kill(pid, SIGKILL);
    ::close(gate[1]);
    if (!process && pidfd >= 0) {
      // Nobody watches it: reap it here.
      siginfo_t info;
      waitid(P_PID, pid, &info, WEXITED);
      ::close(pidfd);
    }
    return fail(ERROR_GEN_FAILURE);
  }
  auto thread = std::make_shared<ChildThread>(process, gate[1], (flags & CREATE_SUSPENDED) ? 1 : 0);
  pi->hProcess = handle_insert(process, PROCESS_ALL_ACCESS, psa && psa->bInheritHandle);
  pi->hThread = handle_insert(thread, THREAD_ALL_ACCESS, tsa && tsa->bInheritHandle);
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL create_process_as(const ProcessIdentity& who, LPWSTR cmdline, DWORD flags, LPCWSTR cwd,
                       const LaunchExtras& extras, LPPROCESS_INFORMATION pi) {
  return create_process(who, nullptr, cmdline, nullptr, nullptr, FALSE, flags, nullptr, cwd, nullptr, pi, &extras);
}

// DuplicateHandle of GetCurrentProcess() gives a real handle to this process.
const bool g_pseudo_registered = [] {
  register_pseudo_handle(kCurrentProcess, [] { return std::static_pointer_cast<Object>(Process::self()); });
  return true;
}();

std::shared_ptr<Process> process_from_handle(HANDLE h, DWORD need) {
  if (h == kCurrentProcess) return Process::self();
  auto p = handle_get_as<Process>(h);
  if (!p) return fail(ERROR_INVALID_HANDLE, std::shared_ptr<Process>());
  DWORD granted = handle_access(h);
  if (granted & PROCESS_QUERY_INFORMATION) granted |= PROCESS_QUERY_LIMITED_INFORMATION;
  if (need & ~granted) return fail(ERROR_ACCESS_DENIED, std::shared_ptr<Process>());
  return p;
}

bool process_identity(const Process& p, ProcessIdentity* out) {
  if (p.is_self()) {
    const Identity& me = identity();
    *out = ProcessIdentity{me.user_sid, me.session, me.elevated};
    return true;
  }
  try {
    auto row = machine::find_process(machine::db(), p.pid(), p.start());
    if (!row) return fail(ERROR_INVALID_PARAMETER) != FALSE;
    *out = ProcessIdentity{row->user_sid, row->session, row->elevated};
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "process identity exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE) != FALSE;
  }
}

void add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex());
  hooks().push_back(std::move(hook));
}

void exit_process(DWORD code, bool flush) {
  // From a fault handler (the unhandled-exception filter terminates the process): what
  // the hooks need may be what the fault left locked.
  if (fault_path::active()) fault_path::end(code);
  run_exit_hooks();
  machine::record_own_exit(code);
  if (flush) std::fflush(nullptr);
  _exit(static_cast<int>(code));
}

DWORD process_access(DWORD a) {
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= PROCESS_ALL_ACCESS;
  if (a & GENERIC_READ) a |= PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | READ_CONTROL;
  if (a & GENERIC_WRITE) a |= PROCESS_CREATE_PROCESS | PROCESS_SET_INFORMATION | PROCESS_VM_WRITE;
  if (a & GENERIC_EXECUTE) a |= PROCESS_TERMINATE | SYNCHRONIZE;
  return a & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

std::wstring nt_device_path(const std::wstring& dos) {
  if (dos.size() < 2 || dos[1] != L':') return dos;
  return L"\\Device\\HarddiskVolume3" + dos.substr(2);
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES psa, LPSECURITY_ATTRIBUTES tsa,
                           BOOL inherit, DWORD flags, LPVOID env, LPCWSTR cwd, LPSTARTUPINFOW si,
                           LPPROCESS_INFORMATION pi) {
  return guarded_entry("CreateProcessW", BOOL(FALSE), [&] {
    const Identity& me = identity();
    return create_process(ProcessIdentity{me.user_sid, me.session, me.elevated}, app, cmdline, psa, tsa, inherit,
                          flags, env, cwd, si, pi);
  });
}

BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES psa,
                                 LPSECURITY_ATTRIBUTES tsa, BOOL inherit, DWORD flags, LPVOID env, LPCWSTR cwd,
                                 LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  try {
    auto t = token_from_handle(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY);
    if (!t) return FALSE;
    if (t->type() != TokenPrimary) return fail(ERROR_BAD_TOKEN_TYPE);
    // Starting a process for another user takes the right to assign primary tokens.
    if (t->user_sid() != identity().user_sid && !process_token()->is_system()) return fail(ERROR_PRIVILEGE_NOT_HELD);
    return create_process(ProcessIdentity{t->user_sid(), t->session(), t->elevated()}, app, cmdline, psa, tsa,
                          inherit, flags, env, cwd, si, pi);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CreateProcessAsUserW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD pid) {
  try {
    access = process_access(access);
    if (pid == 0) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
    std::shared_ptr<Process> p;
    if (pid == static_cast<DWORD>(getpid())) {
      p = Process::self();
    } else {
      auto row = machine::find_process(pid);
      if (!row) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
      const Identity& me = identity();
      const DWORD limited = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
      bool full = me.admin || me.user_sid == kLocalSystemSid || row->user_sid == me.user_sid;
      if (!full && (access & ~limited)) return fail(ERROR_ACCESS_DENIED, static_cast<HANDLE>(nullptr));
      p = Process::open(row->pid, row->start, machine::db_path());
    }
    SetLastError(ERROR_SUCCESS);
    return handle_insert(p, access, inherit != FALSE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "OpenProcess exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, static_cast<HANDLE>(nullptr));
  }
}

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
  return guarded_entry("TerminateProcess", BOOL(FALSE), [&] {
    auto p = process_from_handle(h, PROCESS_TERMINATE);
    if (!p) return FALSE;
    return p->terminate(code) ? TRUE : FALSE;
  });
}

BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
  if (!code) return fail(ERROR_INVALID_PARAMETER);
  return guarded_entry("GetExitCodeProcess", BOOL(FALSE), [&] {
    auto p = process_from_handle(h, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!p) return FALSE;
    *code = p->exit_code();
    return TRUE;
  });
}

HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }
DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD WINAPI GetProcessId(HANDLE h) {
  auto p = process_from_handle(h, PROCESS_QUERY_LIMITED_INFORMATION);
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

void WINAPI ExitProcess(UINT code) { exit_process(code, true); }

BOOL WINAPI ProcessIdToSessionId(DWORD pid, DWORD* session) {
  if (!session) return fail(ERROR_INVALID_PARAMETER);
  if (pid == static_cast<DWORD>(getpid())) {
    *session = identity().session;
    return TRUE;
  }
  try {
    auto row = machine::find_process(pid);
    if (!row) return fail(ERROR_INVALID_PARAMETER);
    *session = row->session;
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ProcessIdToSessionId exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

LPWSTR WINAPI GetCommandLineW(void) {
  static std::wstring* line = new std::wstring(kq::machine::self_command_line());
  return line->data();
}

LPSTR WINAPI GetCommandLineA(void) {
  static std::string* line = [] {
    LPCWSTR w = GetCommandLineW();
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    auto* s = new std::string(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, w, -1, s->data(), n, nullptr, nullptr);
    return s;
  }();
  return line->data();
}

void WINAPI GetStartupInfoW(LPSTARTUPINFOW si) {
  if (!si) return;
  static WCHAR desktop[] = L"WinSta0\\Default";
  std::memset(si, 0, sizeof *si);
  si->cb = sizeof *si;
  si->lpDesktop = desktop;
  if (const char* s = std::getenv("KQ_STARTUP"); s && *s) {
    si->dwFlags = static_cast<DWORD>(std::strtoul(s, nullptr, 10));
    if (const char* comma = std::strchr(s, ',')) si->wShowWindow = static_cast<WORD>(std::atoi(comma + 1));
  }
  if (si->dwFlags & STARTF_USESTDHANDLES) {
    si->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si->hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE h, DWORD flags, LPWSTR buffer, PDWORD size) {
  if (!size || !buffer) return fail(ERROR_INVALID_PARAMETER);
  auto p = process_from_handle(h, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) return FALSE;
  std::wstring image;
  if (p->is_self()) {
    image = image_path();
  } else {
    try {
      auto row = kq::machine::find_process(kq::machine::db(), p->pid(), p->start());
      if (!row) return fail(ERROR_INVALID_PARAMETER);
      image = row->image;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "QueryFullProcessImageNameW exception: %s\n", e.what());
      return fail(ERROR_GEN_FAILURE);
    }
  }
  if (flags & PROCESS_NAME_NATIVE) image = nt_device_path(image);
  if (*size <= image.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  *size = copy_out(image, buffer, *size);
  return TRUE;
}

}  // extern "C"
