// Process objects, the thread that sees processes end (pidfds in one epoll set) and the
// thread that records their ends in the machine.
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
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
DWORD code_from_status(int status) { return static_cast<DWORD>(machine::exit_code_of_wait_status(status)); }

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
        if (p) Process::seen_ended(p);
      }
    }
  }

  std::mutex mu_;
  int epfd_ = -1;
  uint64_t next_key_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Process>> watched_;
  std::unordered_map<uint64_t, std::shared_ptr<Process>> kept_;
};

// What the end of a process leaves to write into the machine, done on a thread of its own:
// the watcher enters no database, so one end that waits for it (SQLite's process-wide
// mutexes held by a thread that faulted inside SQLite, a writer of another process) holds
// no other end back. Nothing is begun while a thread of this process handles a fault.
class Recorder {
 public:
  static Recorder& get() {
    static Recorder* r = [] {
      auto* made = new Recorder;  // runs until the process ends
      pthread_atfork(nullptr, nullptr, [] { get().forked(); });
      return made;
    }();
    return *r;
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A fault handled meanwhile ends with the process, or lets go of what it held.
      while (machine::faults_under_way()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      job();
    }
  }

  // A forked copy has no thread of the parent's, and its locks may be held by one: it
  // starts afresh, the parent's jobs left to the parent.
  void forked() {
    new (&mu_) std::mutex;
    new (&ready_) std::condition_variable;
    new (&jobs_) std::deque<std::function<void()>>;
    started_ = false;
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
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

Process::Seen Process::reap() {
  Seen seen;
  // Before the reap: the exit note of a zombie waits for its parent (settle_notes leaves it).
  if (late_) seen.noted = machine::pending_exit(db_file_, pid_, start_);
  if (child_) {
    pid_t r;
    do r = waitpid(static_cast<pid_t>(pid_), &seen.status, 0);
    while (r < 0 && errno == EINTR);
    seen.have_status = r == pid_;
  }
  return seen;
}

void Process::seen_ended(const std::shared_ptr<Process>& p) {
  const Seen seen = p->reap();
  if (p->late_) {
    // Its end is told now, from its note or its wait status; the rest waits.
    auto callbacks = p->end_late(seen);
    if (!callbacks.empty())
      Recorder::get().post([callbacks = std::move(callbacks), code = p->exit_code()] {
        for (auto& cb : callbacks) cb(code);
      });
    if (!p->db_file_.empty()) Recorder::get().post([db_file = p->db_file_] { settle_later(db_file); });
    return;
  }
  Recorder::get().post([p, seen] { p->record_end(seen); });
}

void Process::finish() {
  const Seen seen = reap();
  if (!late_) return record_end(seen);
  for (auto& cb : end_late(seen)) cb(exit_code());
  if (!db_file_.empty()) Recorder::get().post([db_file = db_file_] { settle_later(db_file); });
}

std::vector<Process::ExitCallback> Process::end_late(const Seen& seen) {
  // Started from a fault handler, whose thread may hold the database, or SQLite's own
  // mutexes, until the process is gone: the end is told without SQLite, from the code the
  // child noted as it ended, else its wait status, and noted for settle_notes to record.
  const DWORD code = seen.noted ? *seen.noted : seen.have_status ? code_from_status(seen.status) : 1;
  if (!seen.noted) machine::note_pending_exit(db_file_, pid_, start_, code);
  return mark_ended(code);
}

void Process::settle_later(const std::string& db_file) {
  // Written now if that takes no wait, else by whoever opens the machine next.
  try {
    machine::NoWait no_wait;
    if (machine::Connection* c = machine_connection(db_file)) machine::settle_notes(*c, db_file);
  } catch (const std::exception&) {
  }
}

void Process::record_end(const Seen& seen) {
  DWORD code = seen.have_status ? code_from_status(seen.status) : 1;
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
      } else if (row && seen.have_status) {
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
  for (auto& cb : mark_ended(code)) cb(code);
}

std::vector<Process::ExitCallback> Process::mark_ended(DWORD code) {
  std::vector<ExitCallback> callbacks;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::lock_guard lock(wait_lock());
  if (ended_) return callbacks;
  ended_ = true;
  code_ = code;
  exit_time_ = static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
  callbacks.swap(callbacks_);
  wake_waiters(*this);
  return callbacks;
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
