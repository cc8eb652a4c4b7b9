#include "kq/machine/processes.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "kq/machine/json_text.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/sessions.h"
#include "kq/machine/stderr_line.h"
#include "kq/machine/text.h"

namespace fs = std::filesystem;

namespace kq::machine {

namespace {

constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in 100-ns ticks

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

int64_t filetime_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() / 100 + kEpochDelta;
}

// What the executable says of itself by an exported int (non-zero: yes).
bool executable_exports(const char* name) {
  void* self = dlopen(nullptr, RTLD_NOW);
  auto* flag = self ? static_cast<const int*>(dlsym(self, name)) : nullptr;
  return flag && *flag;
}

// The machine's own consoles (kqmachine, kqctl, the test programs) export a non-zero
// kq_process_console.
bool executable_is_console() { return executable_exports("kq_process_console"); }

// A process that no process of the machine started, and that is no console of it: the
// console session's user, not elevated.
void identity_of_outsider(Connection& c, ProcessInfo& p) {
  p.elevated = false;
  p.session = console_session(c).value_or(1);
  std::optional<SessionInfo> session = find_session(c, p.session);
  p.user_sid = session && !session->user_sid.empty() ? session->user_sid : default_interactive_user(c);
}

std::wstring compute_image_path() {
  if (const char* p = env("KQ_IMAGE_PATH")) return text::from_utf8(p);
  std::error_code ec;
  return image_path_of(fs::read_symlink("/proc/self/exe", ec).string());
}

std::wstring compute_command_line(const std::wstring& image) {
  if (const char* c = env("KQ_CMDLINE")) return text::from_utf8(c);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> args{image};
  size_t i = all.find('\0');  // argv[0] is replaced by the image path
  while (i != std::string::npos && i + 1 < all.size()) {
    size_t j = all.find('\0', i + 1);
    args.push_back(text::from_utf8(all.substr(i + 1, j == std::string::npos ? j : j - i - 1)));
    i = j;
  }
  return join_command_line(args);
}

ProcessInfo read_row(Statement& s) {
  ProcessInfo p;
  p.pid = s.int64(0);
  p.start = s.int64(1);
  p.parent_pid = s.int64(2);
  p.parent_start = s.int64(3);
  p.image = text::from_utf8(s.text(4));
  p.command_line = text::from_utf8(s.text(5));
  p.session = static_cast<uint32_t>(s.int64(6));
  p.user_sid = text::from_utf8(s.text(7));
  p.elevated = s.int64(8) != 0;
  p.wow64 = s.int64(9) != 0;
  p.job = s.is_null(10) ? 0 : s.int64(10);
  p.created = s.int64(11);
  if (!s.is_null(12)) p.exit_code = static_cast<uint32_t>(s.int64(12));
  p.ended = s.int64(13) != 0;
  return p;
}

#define KQ_PROCESS_COLUMNS \
  "pid, start, parent_pid, parent_start, image, command_line, session, user_sid, elevated, wow64, job, created, " \
  "exit_code, ended"

std::mutex& exit_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::string& exit_target() {
  static auto* s = new std::string;
  return *s;
}
bool g_exit_recorded = false;

std::atomic<uint64_t> g_registered_generation{0};

}  // namespace

std::wstring image_path_of(const std::string& host_executable) {
  std::string base = fs::path(host_executable).filename().string();
  // A program of the machine image: the Windows path it is installed at.
  Json::Value programs = meta_json("image.programs");
  for (const auto& p : programs)
    if (p["target"].asString() == base) return text::from_utf8(p["path"].asString());
  std::wstring inside = windows_path(host_executable);
  if (!inside.empty()) return inside;
  return L"C:\\Windows\\System32\\" + text::from_utf8(base) + L".exe";
}

bool inspect_executable(const std::string& host, bool* wow64) {
  *wow64 = false;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return false;
  static std::mutex mu;
  static std::map<std::string, std::pair<int64_t, int>> cache;  // path -> (mtime, result)
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(host);
    if (it != cache.end() && it->second.first == mtime) {
      *wow64 = it->second.second == 2;
      return it->second.second != 0;
    }
  }
  int result = 0;
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    Elf64_Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) == sizeof eh && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0) {
      result = 1;
      if (eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum > 0 &&
          eh.e_shnum < 4096) {
        std::vector<Elf64_Shdr> sh(eh.e_shnum);
        ssize_t want = static_cast<ssize_t>(sh.size() * sizeof(Elf64_Shdr));
        if (pread(fd, sh.data(), want, static_cast<off_t>(eh.e_shoff)) == want) {
          for (const auto& s : sh) {
            if (s.sh_type != SHT_DYNSYM || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
            const auto& strs = sh[s.sh_link];
            std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
            std::string names(strs.sh_size, '\0');
            if (pread(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), static_cast<off_t>(s.sh_offset)) < 0 ||
                pread(fd, names.data(), names.size(), static_cast<off_t>(strs.sh_offset)) < 0)
              break;
            for (const auto& sym : syms) {
              if (sym.st_name >= names.size() || std::strcmp(names.c_str() + sym.st_name, "kq_process_wow64") != 0)
                continue;
              if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= sh.size()) continue;
              const auto& sec = sh[sym.st_shndx];
              int value = 0;
              if (sec.sh_type != SHT_NOBITS &&
                  pread(fd, &value, sizeof value, static_cast<off_t>(sec.sh_offset + (sym.st_value - sec.sh_addr))) ==
                      sizeof value &&
                  value != 0)
                result = 2;
            }
          }
        }
      }
    }
    ::close(fd);
  }
  std::lock_guard lock(mu);
  cache[host] = {mtime, result};
  *wow64 = result == 2;
  return result != 0;
}

namespace {

// What /proc/<pid>/stat tells of a process: its state (field 3), number of threads (20),
// start time (22) and, once it has ended, its wait status (52).
struct ProcStat {
  char state = 0;
  long threads = 0;
  int64_t start = -1;
  std::optional<int> wait_status;  // none before Linux 3.5, or of another user's process
};

bool read_proc_stat(int64_t pid, ProcStat* out) {
  // No stdio stream: a fault handler asks (a stream's list lock may be what it holds).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld", static_cast<long long>(pid));
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // Of another user's process the kernel shows the wait status as 0 (as if none). The
  // process's folder belongs to its user; its files do not always: a zombie's are root's.
  struct stat owner;
  const bool shows_status = ::fstat(dir, &owner) == 0 && (owner.st_uid == ::geteuid() || ::geteuid() == 0);
  // Through the folder: the same process, not a later one given its pid meanwhile.
  const int fd = ::openat(dir, "stat", O_RDONLY | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  buf[n] = 0;
  // "pid (comm) S ..." where comm may hold spaces and parentheses: fields follow the last ')'.
  char* p = nullptr;
  for (char* q = buf; *q; ++q)
    if (*q == ')') p = q;
  if (!p || p[1] != ' ') return false;
  out->state = p[2];
  char* q = p + 2;
  for (int field = 3; field < 52; ++field) {
    q = std::strchr(q, ' ');
    if (!q) return field >= 22;
    ++q;
    if (field + 1 == 20) out->threads = std::strtol(q, nullptr, 10);
    if (field + 1 == 22) out->start = std::strtoll(q, nullptr, 10);
  }
  if (shows_status) out->wait_status = static_cast<int>(std::strtol(q, nullptr, 10));
  return true;
}

// A main thread that has ended shows the process as a zombie while its other threads
// still run (a killed process's threads end one by one, holding its handles and sockets
// until the last): as on Windows, it runs until its last thread has ended.
bool has_ended(const ProcStat& st) {
  return st.state == 'X' || st.state == 'x' || (st.state == 'Z' && st.threads <= 1);
}

}  // namespace

int64_t process_start_time(int64_t pid, bool even_ended) {
  ProcStat st;
  if (!read_proc_stat(pid, &st)) return -1;
  if (!even_ended && has_ended(st)) return -1;
  return st.start;
}

namespace {

// Whether the process may still be there. /proc showing its pid tells: its start time
// (a later process given the pid is another), and `even_ended` or not a zombie. A pid
// /proc does not show is gone only by the kernel's word (no process by that number): one
// the kernel still has, that /proc hides (another user's under hidepid) or that this
// process had no descriptor left to read, cannot be told from a later one and is left
// alone. `st`, where given, gets what /proc showed (its start is -1 where it showed nothing).
bool may_be_there(int64_t pid, int64_t start, bool even_ended, ProcStat* st = nullptr) {
  ProcStat own;
  if (!st) st = &own;
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (read_proc_stat(pid, st)) return st->start == start && (even_ended || !has_ended(*st));
  *st = ProcStat{};
  return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

}  // namespace

bool process_running(int64_t pid, int64_t start) { return may_be_there(pid, start, false); }

namespace {

// The row of a process started from a fault handler, noted by its creator.
std::optional<ProcessInfo> noted_start(const std::string& db_file, int64_t pid, int64_t start);

std::string pending_start_file(const std::string& db_file, int64_t pid, int64_t start) {
  return pending_starts_dir(db_file) + "/" + std::to_string(pid) + "-" + std::to_string(start);
}

// Started from a fault handler: what this process cannot write into the database at once
// waits for later (see note_pending_start).
std::atomic<bool> g_late{false};
// How long such a process waits for another writer.
constexpr int kLateBusyMs = 250;

ProcessInfo compute_self() {
  ProcessInfo p;
  p.pid = getpid();
  p.start = process_start_time(p.pid);
  p.parent_pid = getppid();
  p.parent_start = process_start_time(p.parent_pid);
  p.created = filetime_now();
  p.wow64 = executable_exports("kq_process_wow64");
  // Who the process is was written by its creator before it ran; nothing in its own
  // environment changes that. Its own connection, to a machine that exists (this may
  // run inside db()'s first registration of the process, or before a test program has
  // made its machine).
  try {
    std::string root = existing_root();
    std::optional<Connection> c;
    if (!root.empty()) c.emplace(root + "/machine.db");
    std::optional<ProcessInfo> row = c ? find_process(*c, p.pid, p.start) : std::nullopt;
    // A creator handling a fault noted the row beside the database instead.
    if (!row && c && (row = noted_start(root + "/machine.db", p.pid, p.start))) {
      g_late.store(true, std::memory_order_relaxed);
      cap_busy_waits(kLateBusyMs);
    }
    if (row) {
      p.session = row->session;
      p.user_sid = row->user_sid;
      p.elevated = row->elevated;
      p.wow64 = row->wow64;
    } else if (executable_is_console()) {
      p.user_sid = L"S-1-5-18";
      p.session = 0;
      p.elevated = true;
    } else if (c) {
      identity_of_outsider(*c, p);
    } else {
      throw std::runtime_error("there is no machine");
    }
  } catch (const std::exception& e) {
    // Nobody to vouch for it: the least a process can be.
    std::fprintf(stderr, "kq: process %d cannot read its identity from the machine: %s\n", getpid(), e.what());
    p.user_sid = L"S-1-5-7";
    p.session = 1;
    p.elevated = false;
  }
  return p;
}

// A forked copy of this process (no exec): itself, with its parent's identity (the
// same token), and no row of its own. Null in the parent.
const ProcessInfo* g_forked_self = nullptr;
std::atomic<const ProcessInfo*> g_known_self{nullptr};

void forked_self() {
  exit_target().clear();  // the copy has no row to record its end in
  // Nor does it enter the database (its SQLite state is the parent's): its files go
  // without share records.
  g_late.store(true, std::memory_order_relaxed);
  const ProcessInfo* parent = g_known_self.load(std::memory_order_relaxed);
  if (!parent) return;  // none known yet: the copy finds its own when asked
  auto* copy = new ProcessInfo(*parent);
  copy->pid = getpid();
  copy->start = process_start_time(copy->pid, true);
  copy->parent_pid = parent->pid;
  copy->parent_start = parent->start;
  copy->created = filetime_now();
  copy->job = 0;
  copy->exit_code.reset();
  copy->ended = false;
  g_forked_self = copy;
  g_known_self.store(copy, std::memory_order_relaxed);
}

const bool g_self_fork_watched = [] {
  pthread_atfork(nullptr, nullptr, forked_self);
  return true;
}();

}  // namespace

const ProcessInfo& self_process() {
  if (g_forked_self) return *g_forked_self;
  static const ProcessInfo self = compute_self();
  static const bool known = (g_known_self.store(&self, std::memory_order_relaxed), true);
  (void)known;
  return self;
}

bool records_late() {
  self_process();
  return g_late.load(std::memory_order_relaxed);
}

const std::wstring& self_image_path() {
  static const std::wstring path = compute_image_path();
  return path;
}

const std::wstring& self_command_line() {
  static const std::wstring line = compute_command_line(self_image_path());
  return line;
}

void register_self() {
  uint64_t gen = generation();
  if (g_registered_generation.exchange(gen) == gen) return;
  try {
    // Not through self_image_path(): this may run inside its first computation.
    ProcessInfo p = self_process();
    const std::string db_file = db_path();
    // A row its creator noted is written as noted (its image and command line too).
    std::optional<ProcessInfo> noted = noted_start(db_file, p.pid, p.start);
    if (noted) {
      p = *noted;
    } else {
      p.image = compute_image_path();
      p.command_line = compute_command_line(p.image);
    }
    auto& c = db();
    Transaction t(c);
    auto& probe = c.prepare("SELECT 1 FROM processes WHERE pid=?1 AND start=?2");
    probe.bind(1, p.pid).bind(2, p.start);
    bool known = probe.step();
    probe.reset();
    if (!known) insert_process(c, p);
    t.commit();
    set_exit_target(db_file);
    if (noted) ::unlink(pending_start_file(db_file, p.pid, p.start).c_str());
  } catch (const std::exception& e) {
    // A noted row waits for later; anything else is worth a word.
    if (!g_late.load(std::memory_order_relaxed))
      stderr_line("kq: %s (process %d) cannot register with the machine: %s\n", program_invocation_short_name, getpid(),
                  e.what());
  }
}

std::optional<ProcessInfo> find_process(Connection& c, int64_t pid, int64_t start) {
  auto& s = c.prepare("SELECT " KQ_PROCESS_COLUMNS " FROM processes WHERE pid=?1 AND start=?2");
  s.bind(1, pid).bind(2, start);
  std::optional<ProcessInfo> p;
  if (s.step()) p = read_row(s);
  s.reset();
  return p;
}

std::optional<ProcessInfo> find_process(int64_t pid) {
  int64_t start = process_start_time(pid);
  if (start < 0) return std::nullopt;
  return find_process(db(), pid, start);
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  auto& s = db().prepare("SELECT " KQ_PROCESS_COLUMNS " FROM processes WHERE ended=0 ORDER BY pid");
  while (s.step()) {
    ProcessInfo p = read_row(s);
    if (process_running(p.pid, p.start)) out.push_back(std::move(p));
  }
  s.reset();
  return out;
}

void insert_process(Connection& c, const ProcessInfo& p) {
  c.prepare("DELETE FROM processes WHERE pid=?1 AND start<>?2").bind(1, p.pid).bind(2, p.start).exec();
  auto& s = c.prepare("INSERT OR IGNORE INTO processes(" KQ_PROCESS_COLUMNS
                      ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, 0)");
  s.bind(1, p.pid).bind(2, p.start).bind(3, p.parent_pid).bind(4, p.parent_start);
  s.bind(5, text::to_utf8(p.image)).bind(6, text::to_utf8(p.command_line)).bind(7, static_cast<int64_t>(p.session));
  s.bind(8, text::to_utf8(p.user_sid)).bind(9, p.elevated ? 1 : 0).bind(10, p.wow64 ? 1 : 0);
  if (p.job) s.bind(11, p.job);
  else s.bind_null(11);
  s.bind(12, p.created ? p.created : filetime_now());
  s.exec();
  int64_t row = c.last_insert_rowid();
  // Ended processes are kept for a while (exit codes read late), not for ever.
  if (row % 256 == 0) c.prepare("DELETE FROM processes WHERE ended=1 AND rowid < ?1").bind(1, row - 4096).exec();
  log_change(c, "process.start", std::to_string(p.pid), p.job ? std::to_string(p.job) : std::string());
}

bool record_exit(Connection& c, int64_t pid, int64_t start, uint32_t code) {
  int n = c.prepare("UPDATE processes SET exit_code=?3, ended=1 WHERE pid=?1 AND start=?2 AND exit_code IS NULL")
              .bind(1, pid)
              .bind(2, start)
              .bind(3, static_cast<int64_t>(code))
              .exec();
  return n > 0;
}

void mark_ended(Connection& c, int64_t pid, int64_t start) {
  c.prepare("UPDATE processes SET ended=1 WHERE pid=?1 AND start=?2 AND ended=0").bind(1, pid).bind(2, start).exec();
}

void set_exit_target(const std::string& db_file) {
  std::lock_guard lock(exit_mutex());
  exit_target() = db_file;
}

bool record_own_exit(uint32_t code) {
  std::lock_guard lock(exit_mutex());
  if (g_exit_recorded || exit_target().empty()) return false;
  g_exit_recorded = true;
  const ProcessInfo& self = self_process();
  // Started from a fault handler: its parent learns the end from the note, without the
  // database (the fault may hold it for good).
  const bool noted = g_late.load(std::memory_order_relaxed) && note_pending_exit(exit_target(), self.pid, self.start, code);
  try {
    return record_exit_in(exit_target(), self.pid, self.start, code);
  } catch (const std::exception& e) {
    // Noted beside the database, it is recorded by whoever sees this process gone.
    if (!noted && !note_pending_exit(exit_target(), self.pid, self.start, code))
      stderr_line("kq: cannot record the exit code of process %d: %s\n", getpid(), e.what());
    return false;
  }
}

bool record_exit_in(const std::string& db_file, int64_t pid, int64_t start, uint32_t code, int busy_ms) {
  std::error_code ec;
  if (!fs::exists(db_file, ec)) return false;  // the machine is gone (a test's)
  Connection c(db_file);
  if (busy_ms >= 0) c.set_busy_timeout(busy_ms);
  Transaction t(c);
  bool recorded = record_exit(c, pid, start, code);
  if (recorded) log_change(c, "process.exit", std::to_string(pid), std::to_string(code));
  t.commit();
  return recorded;
}

std::string pending_exits_dir(const std::string& db_file) { return db_file + "-exits"; }

namespace {

std::string pending_exit_file(const std::string& db_file, int64_t pid, int64_t start) {
  return pending_exits_dir(db_file) + "/" + std::to_string(pid) + "-" + std::to_string(start);
}

// A note holds a code or a row of a few hundred bytes: anything larger is no note.
constexpr off_t kNoteCap = 64 * 1024;

// The notes folders are the machine owner's alone: whoever owns the folder the database
// lies in. Made so when missing; one found otherwise (another owner, open to others, not
// a folder) is refused, with why in `why`. create: false only looks (no notes then).
bool notes_folder(const std::string& dir, bool create, std::string* why) {
  const std::string root = dir.substr(0, dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
  struct stat machine {};
  if (::stat(root.empty() ? "." : root.c_str(), &machine) != 0) {
    *why = "the machine's folder cannot be read (errno " + std::to_string(errno) + ")";
    return false;
  }
  if (create && ::mkdir(dir.c_str(), 0700) == 0) {
    // Exactly 0700 whatever the umask: the folder just made, not whatever took its name
    // meanwhile (a link is not followed).
    const int made = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool owner_only = made >= 0 && ::fchmod(made, 0700) == 0;
    const int error = errno;
    if (made >= 0) ::close(made);
    if (!owner_only) {
      *why = "cannot be made the machine owner's alone (errno " + std::to_string(error) + ")";
      return false;
    }
    return true;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && !create) return false;
    *why = "cannot be made (errno " + std::to_string(errno) + ")";
    return false;
  }
  char text[160];
  if (!S_ISDIR(st.st_mode)) {
    *why = "is not a folder";
  } else if (st.st_uid != machine.st_uid) {
    std::snprintf(text, sizeof text, "belongs to uid %u, not to the machine's owner (uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(machine.st_uid));
    *why = text;
  } else if ((st.st_mode & 0777) != 0700) {
    std::snprintf(text, sizeof text, "has mode %04o, not 0700", static_cast<unsigned>(st.st_mode & 07777));
    *why = text;
  } else {
    return true;
  }
  return false;
}

// True the first time this process asks about `what` (a folder, a note): what is wrong with
// it is said once, not at every note.
bool first_time(const std::string& what) {
  static std::mutex mu;
  static auto* said = new std::vector<std::string>;
  std::lock_guard lock(mu);
  if (std::find(said->begin(), said->end(), what) != said->end()) return false;
  said->push_back(what);
  return true;
}

// A folder refused is said once per process and folder.
void refuse_folder(const std::string& dir, const std::string& why) {
  if (!first_time(dir)) return;
  stderr_line("kq: the machine's notes folder %s %s: refused, nothing is noted there or read from it\n", dir.c_str(),
              why.c_str());
}

bool usable_folder(const std::string& dir, bool create) {
  std::string why;
  if (notes_folder(dir, create, &why)) return true;
  if (!why.empty()) refuse_folder(dir, why);
  return false;
}

}  // namespace

bool own_notes_folder(const std::string& dir) { return usable_folder(dir, true); }

namespace {

// A note beside the database: `text` in `file` of `dir` (made owner-only), whole or not at
// all (written aside, then renamed).
bool write_note(const std::string& dir, const std::string& file, const std::string& text) {
  if (!usable_folder(dir, true)) return false;
  const std::string temp = file + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

enum class Note { absent, good, bad };

// One note, read as untrusted input: a regular file (not followed if a link, not waited on
// if a FIFO), no larger than kNoteCap. `why` says what is wrong with a bad one.
Note read_note(const std::string& path, std::string& text, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) why = "a symbolic link";
    else if (errno == EACCES || errno == ENXIO || errno == EPERM) why = "cannot be opened (errno " + std::to_string(errno) + ")";
    else return Note::absent;  // gone meanwhile, or out of descriptors: tried again later
    return Note::bad;
  }
  struct stat st {};
  Note found = Note::bad;
  if (::fstat(fd, &st) != 0) {
    why = "cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_size > kNoteCap) {
    why = "larger than " + std::to_string(kNoteCap) + " bytes";
  } else {
    found = Note::good;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = "cannot be read (errno " + std::to_string(errno) + ")";
        found = Note::bad;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
      // It grew while being read.
      if (text.size() > static_cast<size_t>(kNoteCap)) {
        why = "larger than " + std::to_string(kNoteCap) + " bytes";
        found = Note::bad;
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

// Moves `from` to `to` unless `to` names something already: 0, or the errno.
int rename_unless_taken(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a second link never replaces, then the first goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// How many names a bad note tries before it stays where it is.
constexpr int kAsideNames = 100;

// A bad note goes aside, under "<name>.bad" or else the first "<name>.bad.<n>" that nothing
// holds (no note's name: nobody reads it again; nothing already there is replaced), and
// says so once: a process that finds it gone meanwhile (another one set it aside) says
// nothing. One that cannot be set aside is read again by every opener: each says so once.
void set_aside(const std::string& path, const std::string& why) {
  int error = 0;
  for (int n = 0; n < kAsideNames; ++n) {
    const std::string aside = path + ".bad" + (n ? "." + std::to_string(n) : std::string());
    error = rename_unless_taken(path, aside);
    if (error == ENOENT) return;
    if (error == 0) {
      stderr_line("kq: machine note %s set aside as %s: %s\n", path.c_str(), aside.c_str(), why.c_str());
      return;
    }
    if (error != EEXIST && error != ENOTEMPTY && error != EISDIR) break;
  }
  if (!first_time(path)) return;
  stderr_line("kq: machine note %s is bad (%s) and cannot be set aside (%s): it stays, unused\n",
              path.c_str(), why.c_str(), error == EEXIST ? "every name for it is taken" : std::strerror(error));
}

// The code an exit note holds, in decimal; none when it holds anything else.
std::optional<uint32_t> exit_code_in(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long code = std::strtoull(text.c_str(), nullptr, 10);
  if (code > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(code);
}

// The exit note of a process: absent, good with its code, or bad (why says how).
Note read_exit_note(const std::string& db_file, int64_t pid, int64_t start, uint32_t* code, std::string& why) {
  std::string text;
  const Note found = read_note(pending_exit_file(db_file, pid, start), text, why);
  if (found != Note::good) return found;
  const std::optional<uint32_t> value = exit_code_in(text);
  if (!value) {
    why = "no exit code in decimal";
    return Note::bad;
  }
  *code = *value;
  return Note::good;
}

}  // namespace

bool note_pending_exit(const std::string& db_file, int64_t pid, int64_t start, uint32_t code) {
  return write_note(pending_exits_dir(db_file), pending_exit_file(db_file, pid, start), std::to_string(code));
}

std::optional<uint32_t> pending_exit(const std::string& db_file, int64_t pid, int64_t start) {
  uint32_t code = 0;
  std::string why;
  if (read_exit_note(db_file, pid, start, &code, why) != Note::good) return std::nullopt;
  return code;
}

void clear_pending_exit(const std::string& db_file, int64_t pid, int64_t start) {
  ::unlink(pending_exit_file(db_file, pid, start).c_str());
}

std::string pending_starts_dir(const std::string& db_file) { return db_file + "-starts"; }

bool note_pending_start(const std::string& db_file, const ProcessInfo& p) {
  Json::Value row;
  row["parent_pid"] = Json::Int64(p.parent_pid);
  row["parent_start"] = Json::Int64(p.parent_start);
  row["image"] = text::to_utf8(p.image);
  row["command_line"] = text::to_utf8(p.command_line);
  row["session"] = p.session;
  row["user_sid"] = text::to_utf8(p.user_sid);
  row["elevated"] = p.elevated;
  row["wow64"] = p.wow64;
  row["job"] = Json::Int64(p.job);
  row["created"] = Json::Int64(p.created ? p.created : filetime_now());
  return write_note(pending_starts_dir(db_file), pending_start_file(db_file, p.pid, p.start), json_text(row));
}

namespace {

// The row a start note holds, every field of its type; false (why says which) otherwise.
bool row_in(const std::string& text, ProcessInfo& p, std::string& why) {
  const Json::Value row = parse_json_text(text);
  if (!row.isObject()) {
    why = "not a JSON object";
    return false;
  }
  const auto field = [&](const char* name, bool (Json::Value::*is)() const, const char* type) -> const Json::Value* {
    const Json::Value* value = row.find(name, name + std::strlen(name));
    if (value && (value->*is)()) return value;
    why = std::string("\"") + name + (value ? std::string("\" is not ") + type : std::string("\" is missing"));
    return nullptr;
  };
  const Json::Value *parent_pid, *parent_start, *image, *command_line, *session, *user_sid, *elevated, *wow64, *job,
      *created;
  if (!(parent_pid = field("parent_pid", &Json::Value::isInt64, "an integer")) ||
      !(parent_start = field("parent_start", &Json::Value::isInt64, "an integer")) ||
      !(image = field("image", &Json::Value::isString, "text")) ||
      !(command_line = field("command_line", &Json::Value::isString, "text")) ||
      !(session = field("session", &Json::Value::isUInt, "an unsigned integer")) ||
      !(user_sid = field("user_sid", &Json::Value::isString, "text")) ||
      !(elevated = field("elevated", &Json::Value::isBool, "true or false")) ||
      !(wow64 = field("wow64", &Json::Value::isBool, "true or false")) ||
      !(job = field("job", &Json::Value::isInt64, "an integer")) ||
      !(created = field("created", &Json::Value::isInt64, "an integer")))
    return false;
  p.parent_pid = parent_pid->asInt64();
  p.parent_start = parent_start->asInt64();
  p.image = text::from_utf8(image->asString());
  p.command_line = text::from_utf8(command_line->asString());
  p.session = session->asUInt();
  p.user_sid = text::from_utf8(user_sid->asString());
  p.elevated = elevated->asBool();
  p.wow64 = wow64->asBool();
  p.job = job->asInt64();
  p.created = created->asInt64();
  return true;
}

// The start note of a process: absent, good with its row in `p`, or bad (why says how).
Note read_start_note(const std::string& db_file, int64_t pid, int64_t start, ProcessInfo& p, std::string& why) {
  std::string text;
  const Note found = read_note(pending_start_file(db_file, pid, start), text, why);
  if (found != Note::good) return found;
  p.pid = pid;
  p.start = start;
  return row_in(text, p, why) ? Note::good : Note::bad;
}

std::optional<ProcessInfo> noted_start(const std::string& db_file, int64_t pid, int64_t start) {
  ProcessInfo p;
  std::string why;
  if (read_start_note(db_file, pid, start, p, why) != Note::good) return std::nullopt;
  return p;
}

// "<pid>-<start>" of a note's file name; false for anything else (a note being written,
// one set aside).
bool note_key(const std::string& name, int64_t* pid, int64_t* start) {
  char* end = nullptr;
  *pid = std::strtoll(name.c_str(), &end, 10);
  if (end == name.c_str() || *end != '-') return false;
  const char* at = end + 1;
  *start = std::strtoll(at, &end, 10);
  return end != at && *end == 0;
}

std::vector<std::pair<int64_t, int64_t>> notes_in(const std::string& dir) {
  std::vector<std::pair<int64_t, int64_t>> keys;
  if (!usable_folder(dir, false)) return keys;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    int64_t pid = 0, start = 0;
    if (note_key(entry.path().filename().string(), &pid, &start)) keys.emplace_back(pid, start);
  }
  return keys;
}

}  // namespace

bool settle_notes(Connection& c, const std::string& db_file) {
  const auto starts = notes_in(pending_starts_dir(db_file));
  std::vector<std::pair<int64_t, int64_t>> exits;
  // Of a process gone: a zombie's note is its parent's to read first, as it reaps it.
  for (const auto& key : notes_in(pending_exits_dir(db_file)))
    if (!may_be_there(key.first, key.second, true)) exits.push_back(key);
  if (starts.empty() && exits.empty()) return false;
  // Each note on its own: a bad one goes aside and the others are written.
  std::vector<std::pair<int64_t, int64_t>> settled_starts, settled_exits;
  Transaction t(c);
  for (const auto& [pid, start] : starts) {
    auto& probe = c.prepare("SELECT max(start) FROM processes WHERE pid=?1");
    probe.bind(1, pid);
    const bool newer = probe.step() && !probe.is_null(0) && probe.int64(0) >= start;
    probe.reset();
    ProcessInfo p;
    std::string why;
    switch (read_start_note(db_file, pid, start, p, why)) {
      case Note::absent: continue;
      case Note::bad: set_aside(pending_start_file(db_file, pid, start), why); continue;
      case Note::good: break;
    }
    // A row of its own, or of a later process with its pid: the note has no more to say.
    if (!newer) insert_process(c, p);
    settled_starts.emplace_back(pid, start);
  }
  for (const auto& [pid, start] : exits) {
    uint32_t code = 0;
    std::string why;
    const Note found = read_exit_note(db_file, pid, start, &code, why);
    if (found == Note::absent) continue;
    if (found == Note::bad) set_aside(pending_exit_file(db_file, pid, start), why);
    else if (record_exit(c, pid, start, code)) log_change(c, "process.exit", std::to_string(pid), std::to_string(code));
    // Gone, whatever its note held.
    mark_ended(c, pid, start);
    if (found == Note::good) settled_exits.emplace_back(pid, start);
  }
  t.commit();
  for (const auto& [pid, start] : settled_starts) ::unlink(pending_start_file(db_file, pid, start).c_str());
  for (const auto& [pid, start] : settled_exits) clear_pending_exit(db_file, pid, start);
  return true;
}

uint32_t exit_code_of_wait_status(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return 1;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;  // access violation
    case SIGILL: return 0xC000001D;
    case SIGFPE: return 0xC0000094;
    case SIGABRT: return 3;  // abort()
    case SIGINT:
    case SIGTERM:
    case SIGHUP: return kEndedBySignal;
    default: return 1;
  }
}

int record_unseen_ends(Connection& c, const std::string& db_file) {
  struct Row {
    int64_t pid, start, parent_pid, parent_start;
  };
  std::vector<Row> rows;
  auto& open = c.prepare("SELECT pid, start, parent_pid, parent_start FROM processes WHERE exit_code IS NULL");
  while (open.step()) rows.push_back({open.int64(0), open.int64(1), open.int64(2), open.int64(3)});
  open.reset();
  std::vector<std::pair<const Row*, uint32_t>> ends;
  for (const Row& r : rows) {
    ProcStat st;
    // Running, or there but unreadable: its row stays as it is.
    if (may_be_there(r.pid, r.start, false, &st)) continue;
    const bool same = st.start == r.start;
    // Its parent, while it runs as a process of the machine, reaps it and records what
    // the wait status tells; a code noted beside the database is settle_notes' to write.
    if (process_running(r.parent_pid, r.parent_start)) {
      auto& parent = c.prepare("SELECT 1 FROM processes WHERE pid=?1 AND start=?2 AND ended=0");
      parent.bind(1, r.parent_pid).bind(2, r.parent_start);
      const bool of_the_machine = parent.step();
      parent.reset();
      if (of_the_machine) continue;
    }
    if (pending_exit(db_file, r.pid, r.start)) continue;
    // A zombie nobody reaps still shows its wait status; gone, it took it along.
    ends.emplace_back(&r, same && st.wait_status ? exit_code_of_wait_status(*st.wait_status) : kEndedBySignal);
  }
  if (ends.empty()) return 0;
  Transaction t(c);
  int recorded = 0;
  for (const auto& [r, code] : ends)
    if (record_exit(c, r->pid, r->start, code)) {
      log_change(c, "process.exit", std::to_string(r->pid), std::to_string(code));
      ++recorded;
    }
  t.commit();
  return recorded;
}

std::wstring join_command_line(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    if (i) out += L' ';
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      out += a;
      continue;
    }
    out += L'"';
    size_t backslashes = 0;
    for (wchar_t ch : a) {
      if (ch == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped; others stay.
      if (ch == L'"') out.append(backslashes * 2 + 1, L'\\');
      else out.append(backslashes, L'\\');
      backslashes = 0;
      out += ch;
    }
    out.append(backslashes * 2, L'\\');  // before the closing quote
    out += L'"';
  }
  return out;
}

}  // namespace kq::machine
