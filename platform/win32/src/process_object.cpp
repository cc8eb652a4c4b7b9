// Process objects and the thread that sees processes end (pidfds in one epoll set).
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>
#include <unordered_map>

#include "kq/machine/delete_on_close.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "process.h"

namespace kq::win32 {

namespace {

// How Windows would report a process that died of a Linux signal without recording a code.
DWORD code_from_status(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return 1;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;  // access violation
    case SIGILL: return 0xC000001D;
    case SIGFPE: return 0xC0000094;
    case SIGABRT: return 3;  // abort()
    case SIGINT:
    case SIGTERM:
    case SIGHUP: return STATUS_CONTROL_C_EXIT;
    default: return 1;
  }
}

}  // namespace

machine::Connection* machine_connection(const std::string& db_file) {
  thread_local std::map<std::string, std::unique_ptr<machine::Connection>> open;
  for (auto it = open.begin(); it != open.end();) {
    struct stat st;
    if (::stat(it->first.c_str(), &st) != 0) it = open.erase(it);
    else ++it;
  }
  struct stat st;
  if (db_file.empty() || ::stat(db_file.c_str(), &st) != 0) return nullptr;
  auto& c = open[db_file];
  if (!c) c = std::make_unique<machine::Connection>(db_file);
  return c.get();
}

namespace {

class Watcher {
 public:
  static Watcher& get() {
    static Watcher* w = new Watcher;  // runs until the process ends
    return *w;
  }

  uint64_t add(int fd, const std::shared_ptr<Process>& p, bool keep) {
    std::lock_guard lock(mu_);
    start_locked();
    uint64_t key = ++next_key_;
    watched_[key] = p;
    if (keep) kept_[key] = p;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      watched_.erase(key);
      kept_.erase(key);
      return 0;
    }
    return key;
  }

  void remove(uint64_t key, int fd) {
    std::lock_guard lock(mu_);
    if (watched_.erase(key)) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  void start_locked() {
    if (epfd_ >= 0) return;
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    epoll_event events[32];
    for (;;) {
      int n = epoll_wait(epfd_, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "kq: process watch failed: errno %d\n", errno);
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Process> p, kept;
        {
          std::lock_guard lock(mu_);
          uint64_t key = events[i].data.u64;
          auto it = watched_.find(key);
          if (it == watched_.end()) continue;
          p = it->second.lock();
          watched_.erase(it);
          if (auto k = kept_.find(key); k != kept_.end()) {
            kept = std::move(k->second);
            kept_.erase(k);
          }
          // The pidfd stays open until the object goes; it must not fire again.
          if (p) epoll_ctl(epfd_, EPOLL_CTL_DEL, p->pidfd(), nullptr);
        }
        if (p) p->finish();
      }
    }
  }

  std::mutex mu_;
  int epfd_ = -1;
  uint64_t next_key_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Process>> watched_;
  std::unordered_map<uint64_t, std::shared_ptr<Process>> kept_;
};

struct Registry {
  std::mutex mu;
  std::map<std::pair<int64_t, int64_t>, std::weak_ptr<Process>> objects;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

int pidfd_open_process(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::shared_ptr<Process> Process::open(int64_t pid, int64_t start, const std::string& db_file) {
  auto& reg = registry();
  std::shared_ptr<Process> p;
  {
    std::lock_guard lock(reg.mu);
    auto& slot = reg.objects[{pid, start}];
    if ((p = slot.lock())) return p;
    p = std::shared_ptr<Process>(new Process(pid, start, db_file, false));
    slot = p;
  }
  if (pid == getpid()) return p;  // this process never ends while it runs
  p->pidfd_ = pidfd_open_process(static_cast<pid_t>(pid));
  // The pid may name a newer process by now; the one asked for is gone then.
  if (p->pidfd_ >= 0 && machine::process_start_time(pid) == start) p->watch_key_ = Watcher::get().add(p->pidfd_, p, false);
  if (!p->watch_key_) p->finish();
  return p;
}

std::shared_ptr<Process> Process::adopt_child(pid_t pid, int pidfd, int64_t start, const std::string& db_file,
                                              bool late) {
  auto p = std::shared_ptr<Process>(new Process(pid, start, db_file, true, late));
  p->pidfd_ = pidfd;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.objects[{pid, start}] = p;
  }
  p->watch_key_ = Watcher::get().add(pidfd, p, true);
  if (!p->watch_key_) p->finish();
  return p;
}

std::shared_ptr<Process> Process::self() {
  const auto& me = machine::self_process();
  return open(me.pid, me.start, {});
}

Process::~Process() {
  if (watch_key_) Watcher::get().remove(watch_key_, pidfd_);
  if (pidfd_ >= 0) ::close(pidfd_);
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.objects.find({pid_, start_});
  if (it != reg.objects.end() && it->second.expired()) reg.objects.erase(it);
}

bool Process::is_self() const { return pid_ == getpid(); }

bool Process::ended() const {
  std::lock_guard lock(wait_lock());
  return ended_;
}

DWORD Process::exit_code() const {
  std::lock_guard lock(wait_lock());
  return code_;
}

int64_t Process::exit_time() const {
  std::lock_guard lock(wait_lock());
  return exit_time_;
}

void Process::on_exit(ExitCallback cb) {
  DWORD code;
  {
    std::lock_guard lock(wait_lock());
    if (!ended_) {
      callbacks_.push_back(std::move(cb));
      return;
    }
    code = code_;
  }
  cb(code);
}

void Process::finish() {
  bool have_status = false;
  int status = 0;
  if (child_) {
    pid_t r;
    do r = waitpid(static_cast<pid_t>(pid_), &status, 0);
    while (r < 0 && errno == EINTR);
    have_status = r == pid_;
  }
  DWORD code = have_status ? code_from_status(status) : 1;
  if (late_) {
    // Started from a fault handler, whose thread may hold the database until it is gone:
    // the end is told at once, with the code the machine has of it (read without
    // waiting), and recorded now if that takes no wait, else later (settle_notes).
    machine::NoWait no_wait;
    code = recorded_code(code);
    mark_ended(code);
    try {
      if (!machine::pending_exit(db_file_, pid_, start_)) machine::note_pending_exit(db_file_, pid_, start_, code);
      if (machine::Connection* c = machine_connection(db_file_)) machine::settle_notes(*c, db_file_);
    } catch (const std::exception&) {
    }
    return;
  }
  try {
    if (machine::Connection* c = machine_connection(db_file_)) {
      machine::Transaction t(*c);
      auto row = machine::find_process(*c, pid_, start_);
      // A code the process could not record as it died (it held the database then).
      const auto pending = machine::pending_exit(db_file_, pid_, start_);
      if (row && row->exit_code) {
        code = *row->exit_code;
      } else if (row && pending) {
        code = *pending;
        machine::record_exit(*c, pid_, start_, code);
      } else if (row && have_status) {
        // The process died without recording its code; its parent records what it saw.
        machine::record_exit(*c, pid_, start_, code);
      }
      machine::mark_ended(*c, pid_, start_);
      // Its handles are closed: its delete-on-close files go.
      machine::remove_delete_on_close(*c, pid_, start_);
      t.commit();
      if (pending) machine::clear_pending_exit(db_file_, pid_, start_);
    }
  } catch (const std::exception& e) {
    complain("kq: exit of process %lld: %s\n", static_cast<long long>(pid_), e.what());
  }
  mark_ended(code);
}

DWORD Process::recorded_code(DWORD seen) {
  try {
    if (machine::Connection* c = machine_connection(db_file_)) {
      const auto row = machine::find_process(*c, pid_, start_);
      if (row && row->exit_code) return *row->exit_code;
    }
  } catch (const std::exception&) {
  }
  if (const auto pending = machine::pending_exit(db_file_, pid_, start_)) return *pending;
  return seen;
}

void Process::mark_ended(DWORD code) {
  std::vector<ExitCallback> callbacks;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  {
    std::lock_guard lock(wait_lock());
    if (ended_) return;
    ended_ = true;
    code_ = code;
    exit_time_ = static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
    callbacks.swap(callbacks_);
    wake_waiters(*this);
  }
  for (auto& cb : callbacks) cb(code);
}

bool Process::terminate(DWORD code) {
  if (is_self()) exit_process(code, false);
  if (ended()) return fail(ERROR_ACCESS_DENIED) != FALSE;
  if (late_) {
    // Its row may not be written yet, and the database may be held: the code is noted for
    // its end to find (unless it noted its own).
    if (!machine::pending_exit(db_file_, pid_, start_)) machine::note_pending_exit(db_file_, pid_, start_, code);
  } else {
    try {
      if (machine::Connection* c = machine_connection(db_file_)) {
        machine::Transaction t(*c);
        machine::record_exit(*c, pid_, start_, code);
        t.commit();
      }
    } catch (const std::exception& e) {
      complain("kq: TerminateProcess exception: %s\n", e.what());
    }
  }
  if (pidfd_ < 0 || pidfd_signal(pidfd_, SIGKILL) != 0) {
    if (errno == ESRCH) return true;  // it ended meanwhile
    return fail(error_from_errno(errno)) != FALSE;
  }
  return true;
}

bool Process::signal(int sig) {
  if (is_self()) return ::kill(getpid(), sig) == 0;
  if (pidfd_ < 0) return fail(ERROR_ACCESS_DENIED) != FALSE;
  if (pidfd_signal(pidfd_, sig) != 0) return fail(error_from_errno(errno)) != FALSE;
  return true;
}

}  // namespace kq::win32
