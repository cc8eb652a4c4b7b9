// Job objects of the machine and I/O completion ports.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "process.h"

namespace machine = kq::machine;

namespace kq::win32 {

namespace {

// One queued completion. For job notifications, bytes holds the JOB_OBJECT_MSG_* code, key holds
// the key given at association, and overlapped holds the process id rather than a pointer.
struct Packet {
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED overlapped;
};

// A handle-backed FIFO of packets. It reports signaled while packets wait or once its handle has
// closed, so a woken waiter either takes a packet or sees closed().
class CompletionPort : public Waitable {
 public:
  bool signaled(uint32_t) const override { return !queue_.empty() || closed_; }

  // Once the port is closed, packets are dropped. Waiters are woken under wait_lock() so they
  // cannot miss the push.
  void post(const Packet& p) {
    std::lock_guard lock(wait_lock());
    if (closed_) return;
    queue_.push_back(p);
    wake_waiters(*this);
  }

  // Pending packets are discarded on close. Woken waiters then find the queue empty and closed()
  // true.
  void on_handle_closed() override {
    std::lock_guard lock(wait_lock());
    closed_ = true;
    queue_.clear();
    wake_waiters(*this);
  }

  // Under wait_lock().
  bool take(Packet* p) {
    // Packets come out in the order they were posted. The caller must hold wait_lock(), because
    // post() and on_handle_closed() change queue_ under it.
    if (queue_.empty()) return false;
    *p = queue_.front();
    queue_.pop_front();
    return true;
  }
  bool closed() const { return closed_; }

 private:
  std::deque<Packet> queue_;
  bool closed_ = false;
};

// Exit codes Windows reports as an abnormal end of a job's process.
bool abnormal(DWORD code) {
  switch (code) {
    case 0xC0000005:  // access violation
    case 0xC000001D:  // illegal instruction
    case 0xC0000094:  // integer divide by zero
    case 0xC00000FD:  // stack overflow
    case 0xC0000409:  // stack buffer overrun
    case 0xC0000025:  // noncontinuable exception
    case 0x80000003:  // breakpoint
      return true;
    default: return false;
  }
}

using Key = std::pair<int64_t, int64_t>;  // pid, start

// Tracks the processes that the machine database lists under job id_. It learns about new members
// from the change feed and from resync(), posts job messages to an associated port, and carries
// out kill-on-close through the destructor, an exit hook and a keeper process.
class Job : public Object, public std::enable_shared_from_this<Job> {
 public:
  Job(int64_t id, std::string db_file) : id_(id), db_file_(std::move(db_file)) {}

  // terminate() runs while the database still lists the members. The keeper's pipe is closed last,
  // so the keeper sees EOF after this process has already done the killing.
  ~Job() override {
    if (feed_) machine::ChangeFeed::unsubscribe(feed_);
    if (limits_.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) terminate(0);
    if (keeper_fd_ >= 0) ::close(keeper_fd_);  // the keeper finds the job empty and goes
  }

  // Must be called once the Job is owned by a shared_ptr, because weak_from_this() is empty before
  // that. CreateJobObjectW calls it right after make_shared.
  void start_watching() {
    std::weak_ptr<Job> weak = weak_from_this();
    std::string id = std::to_string(id_);
    feed_ = machine::ChangeFeed::subscribe([weak, id](const machine::Change& c) {
      // For example, with id_ 7, a "process.start" change whose detail is "7" triggers a resync.
      // The same kind of change with detail "8" is ignored.
      bool joined = c.kind == "process.start" && c.detail == id;
      // Rows this process did not get to read may have named new members.
      if (!joined && c.kind != machine::ChangeFeed::kChangesLost) return;
      // The subscription can outlive the job. A failed lock then makes the event a no-op.
      if (auto job = weak.lock()) job->resync();
    });
  }

  int64_t id() const { return id_; }

  // Takes in the processes the machine lists in the job that are not known here yet.
  void resync() {
    // The mutex is recursive because Process::on_exit may call member_ended synchronously, which
    // locks mu_ again and calls resync() again.
    std::lock_guard lock(mu_);
    std::vector<Key> rows;
    try {
      machine::Connection* c = machine_connection(db_file_);
      if (!c) return;  // the machine is gone
      // Ordering by rowid makes NEW_PROCESS messages follow the order in which processes joined.
      auto& s = c->prepare("SELECT pid, start FROM processes WHERE job=?1 ORDER BY rowid");
      s.bind(1, id_);
      while (s.step()) rows.emplace_back(s.int64(0), s.int64(1));
      // Resets the prepared statement so it can run again on the next resync.
      s.reset();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "job %lld: %s\n", static_cast<long long>(id_), e.what());
      return;
    }
    std::weak_ptr<Job> weak = weak_from_this();
    for (const Key& k : rows) {
      // seen_ keeps every key, even after members_ drops it, so each (pid, start) is counted and
      // announced only once. A reused pid with a new start is a new key.
      if (!seen_.insert(k).second) continue;
      ++total_;
      // Posted before on_exit is set up, so NEW_PROCESS always precedes that member's exit
      // message, even when the exit callback fires at once.
      post(JOB_OBJECT_MSG_NEW_PROCESS, k.first);
      auto p = Process::open(k.first, k.second, db_file_);
      // members_ keeps the Process alive so its exit callback can run.
      members_[k] = p;
      // May call back at once (it ended already); the lock is recursive.
      p->on_exit([weak, k](DWORD code) {
        if (auto job = weak.lock()) job->member_ended(k, code);
      });
    }
  }

  // When erase finds nothing, repeated or unknown exits are ignored, so each member yields at most
  // one exit message.
  void member_ended(const Key& k, DWORD code) {
    std::lock_guard lock(mu_);
    if (!members_.erase(k)) return;
    post(abnormal(code) ? JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS : JOB_OBJECT_MSG_EXIT_PROCESS, k.first);
    // Processes it started before it ended are in the machine by now.
    resync();
    // ACTIVE_PROCESS_ZERO is posted only after resync(). For example, if a parent exits having
    // started a child, resync adds the child, members_ is not empty, and no zero message is sent.
    if (members_.empty()) post(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO, 0);
  }

  // Replaces any earlier port. SetInformationJobObject refuses a second association through
  // has_port().
  void associate(std::shared_ptr<CompletionPort> port, ULONG_PTR key) {
    std::lock_guard lock(mu_);
    port_ = std::move(port);
    key_ = key;
  }
  bool has_port() {
    std::lock_guard lock(mu_);
    return port_ != nullptr;
  }

  // limits_ is updated under mu_. The database write happens outside the lock, and its exceptions
  // reach the caller, which SetInformationJobObject catches.
  void set_limits(const JOBOBJECT_EXTENDED_LIMIT_INFORMATION& l) {
    {
      std::lock_guard lock(mu_);
      limits_ = l;
    }
    machine::db()
        .prepare("UPDATE jobs SET limit_flags=?2 WHERE id=?1")
        .bind(1, id_)
        .bind(2, static_cast<int64_t>(l.BasicLimitInformation.LimitFlags))
        .exec();
    // exit_hooked_ makes the keeper and the exit hook start at most once per job. Clearing
    // kill-on-close later does not remove them, but both check the flag again before killing.
    if ((l.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) && !exit_hooked_) {
      exit_hooked_ = true;
      start_keeper();
      std::weak_ptr<Job> weak = weak_from_this();
      // The hook holds only a weak reference and reads the limits at exit time, so a job that has
      // since been freed or has dropped kill-on-close is left alone.
      add_exit_hook([weak] {
        auto job = weak.lock();
        if (job && (job->limits().BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE))
          job->terminate(0);
      });
    }
  }

  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  // Resyncs before reading the counters, so processes that joined since the last feed event are
  // counted. Calling it unlocked is fine because resync takes mu_ itself.
  void accounting(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION* a) {
    resync();
    std::lock_guard lock(mu_);
    *a = JOBOBJECT_BASIC_ACCOUNTING_INFORMATION{};
    a->TotalProcesses = total_;
    a->ActiveProcesses = static_cast<DWORD>(members_.size());
    a->TotalTerminatedProcesses = terminated_;
  }

  // The running processes of the job, as the machine lists them.
  std::vector<Key> running() {
    // Queries the database fresh instead of members_. Database errors propagate, and terminate()
    // and QueryInformationJobObject catch them.
    std::vector<Key> out;
    machine::Connection* c = machine_connection(db_file_);
    if (!c) return out;
    auto& s = c->prepare("SELECT pid, start FROM processes WHERE job=?1 AND ended=0 ORDER BY rowid");
    s.bind(1, id_);
    while (s.step()) out.emplace_back(s.int64(0), s.int64(1));
    s.reset();
    // Drops rows whose process is not running by the machine's own check, even though the row is
    // not yet marked ended.
    std::erase_if(out, [](const Key& k) { return !machine::process_running(k.first, k.second); });
    return out;
  }

  void terminate(DWORD code) {
    // Works on a snapshot taken without mu_. Processes that join after running() returns are not
    // terminated by this call.
    std::vector<Key> victims;
    try {
      victims = running();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "TerminateJobObject exception: %s\n", e.what());
      return;
    }
    for (const Key& k : victims) {
      // Skips the calling process so that terminating its own job does not kill the caller.
      if (k.first == getpid()) continue;
      auto p = Process::open(k.first, k.second, db_file_);
      if (p->terminate(code)) {
        std::lock_guard lock(mu_);
        // Only terminations that report success are counted toward TotalTerminatedProcesses.
        ++terminated_;
      }
    }
  }

 private:
  // Windows closes every handle of a process that dies, so the job's last handle goes
  // with its creator however the creator ends. A keeper process stands in for that: it
  // waits for the end of a pipe that only this process holds open and then ends the
  // job's processes if the job (as the machine lists it then) is still kill-on-close.
  void start_keeper() {
    int fds[2];
    // O_CLOEXEC keeps other children of this process from inheriting the write end. If they did,
    // the keeper would not see EOF until they also closed it.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "job %lld: no keeper: %s\n", static_cast<long long>(id_), std::strerror(errno));
      return;
    }
    std::string program = machine::bin_dir() + "/kqjobkeeper", id = std::to_string(id_);
    char* argv[] = {program.data(), const_cast<char*>(db_file_.c_str()), id.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end becomes the keeper's stdin and stdout goes to /dev/null. closefrom(3) closes
    // everything else, including the write end.
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
      std::fprintf(stderr, "job %lld: no keeper (%s): %s\n", static_cast<long long>(id_), program.c_str(),
                   std::strerror(rc));
      ::close(fds[1]);
      return;
    }
    // The keeper leaves its first process at once and lives on in a second one.
    int status;
    // Reaps the first keeper process, retrying when interrupted, so it does not linger as a
    // zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Set only after a successful spawn. The destructor closing this fd is what the keeper waits
    // for.
    keeper_fd_ = fds[1];
  }

  void post(DWORD message, int64_t pid) {
    // Called with mu_ held. With no port, nothing is posted. For example, pid 4242 travels as the
    // overlapped value 4242.
    if (port_) port_->post(Packet{message, key_, reinterpret_cast<LPOVERLAPPED>(static_cast<uintptr_t>(pid))});
  }

  const int64_t id_;
  const std::string db_file_;
  uint64_t feed_ = 0;
  std::recursive_mutex mu_;
  std::shared_ptr<CompletionPort> port_;
  ULONG_PTR key_ = 0;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits_{};
  bool exit_hooked_ = false;
  int keeper_fd_ = -1;  // write end of the keeper's input
  std::set<Key> seen_;
  std::map<Key, std::shared_ptr<Process>> members_;
  DWORD total_ = 0;
  DWORD terminated_ = 0;
};

// Fails with ERROR_INVALID_HANDLE for a non-job handle and with ERROR_ACCESS_DENIED when any
// needed right is missing. For example, a handle with only JOB_OBJECT_QUERY fails in
// TerminateJobObject.
std::shared_ptr<Job> job_from_handle(HANDLE h, DWORD need) {
  auto job = handle_get_as<Job>(h);
  if (!job) return fail(ERROR_INVALID_HANDLE, std::shared_ptr<Job>());
  if (need & ~handle_access(h)) return fail(ERROR_ACCESS_DENIED, std::shared_ptr<Job>());
  return job;
}


}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

HANDLE WINAPI CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR, DWORD) {
  // Only standalone ports are supported: no file may be attached and no existing port reused. The
  // key and the thread count are ignored.
  if (file != INVALID_HANDLE_VALUE || existing) return fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  SetLastError(ERROR_SUCCESS);
  return handle_insert(std::make_shared<CompletionPort>(), GENERIC_ALL);
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE h, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped, DWORD ms) {
  // Cleared first, so every failure path leaves *overlapped null.
  if (!bytes || !key || !overlapped) return fail(ERROR_INVALID_PARAMETER);
  *overlapped = nullptr;
  auto port = handle_get_as<CompletionPort>(h);
  if (!port) return fail(ERROR_INVALID_HANDLE);
  // With INFINITE, the deadline is never read and left stays INFINITE. For example, with ms=50 and
  // 30 ms lost to another thread taking the packet, the next wait gets 20.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
  Waitable* w = port.get();
  for (;;) {
    DWORD left = INFINITE;
    if (ms != INFINITE) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = rest.count() > 0 ? static_cast<DWORD>(rest.count()) : 0;
    }
    // A timeout is reported through fail with WAIT_TIMEOUT as the error.
    if (wait_for(&w, 1, false, left) == WAIT_TIMEOUT) return fail(WAIT_TIMEOUT);
    // take() requires wait_lock(), and holding it here orders take() after any concurrent post or
    // close.
    std::lock_guard lock(wait_lock());
    Packet p;
    if (port->take(&p)) {
      *bytes = p.bytes;
      *key = p.key;
      *overlapped = p.overlapped;
      return TRUE;
    }
    // Checked after take(), and closing clears the queue, so a closed port never yields a packet.
    if (port->closed()) return fail(ERROR_ABANDONED_WAIT_0);
    // Another thread took the packet; wait for the next one.
  }
}

BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE h, LPOVERLAPPED_ENTRY entries, ULONG count, PULONG removed, DWORD ms,
                                        BOOL) {
  // Only the first packet is waited for. The rest are drained without blocking, up to count. The
  // alertable flag is ignored.
  if (!entries || !count || !removed) return fail(ERROR_INVALID_PARAMETER);
  *removed = 0;
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED ov;
  if (!GetQueuedCompletionStatus(h, &bytes, &key, &ov, ms)) return FALSE;
  entries[0] = OVERLAPPED_ENTRY{key, ov, 0, bytes};
  *removed = 1;
  // The port is looked up again. If the handle closed in between, the result stays at one entry.
  auto port = handle_get_as<CompletionPort>(h);
  std::lock_guard lock(wait_lock());
  Packet p;
  while (*removed < count && port && port->take(&p)) entries[(*removed)++] = OVERLAPPED_ENTRY{p.key, p.overlapped, 0, p.bytes};
  return TRUE;
}

// The bytes, key and overlapped values are queued unchanged for a later GetQueuedCompletionStatus.
BOOL WINAPI PostQueuedCompletionStatus(HANDLE h, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  auto port = handle_get_as<CompletionPort>(h);
  if (!port) return fail(ERROR_INVALID_HANDLE);
  port->post(Packet{bytes, key, overlapped});
  return TRUE;
}

HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES sa, LPCWSTR) {
  try {
    auto& c = kq::machine::db();
    const auto& me = kq::machine::self_process();
    // The job row records the creating process by (pid, start), and the row's rowid becomes the
    // job id. The name argument is ignored.
    c.prepare("INSERT INTO jobs(owner_pid, owner_start) VALUES(?1, ?2)").bind(1, me.pid).bind(2, me.start).exec();
    auto job = std::make_shared<Job>(c.last_insert_rowid(), kq::machine::db_path());
    job->start_watching();
    SetLastError(ERROR_SUCCESS);
    // The handle is inheritable only when security attributes are given with bInheritHandle set.
    return handle_insert(job, JOB_OBJECT_ALL_ACCESS, sa && sa->bInheritHandle);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CreateJobObjectW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, static_cast<HANDLE>(nullptr));
  }
}

BOOL WINAPI AssignProcessToJobObject(HANDLE hjob, HANDLE hprocess) {
  auto job = job_from_handle(hjob, JOB_OBJECT_ASSIGN_PROCESS);
  if (!job) return FALSE;
  // The target process handle needs both PROCESS_SET_QUOTA and PROCESS_TERMINATE, and ended
  // processes are refused.
  auto p = process_from_handle(hprocess, PROCESS_SET_QUOTA | PROCESS_TERMINATE);
  if (!p) return FALSE;
  if (p->ended()) return fail(ERROR_ACCESS_DENIED);
  try {
    auto& c = kq::machine::db();
    kq::machine::Transaction t(c);
    // The update succeeds only for a live process that has no job or already has this one, so
    // assigning a process again to the same job returns TRUE. It runs in a transaction so the
    // update and its change log commit together.
    int n = c.prepare("UPDATE processes SET job=?3 WHERE pid=?1 AND start=?2 AND ended=0 AND (job IS NULL OR job=?3)")
                .bind(1, p->pid())
                .bind(2, p->start())
                .bind(3, job->id())
                .exec();
    // Already in another job (one job per process here), or gone.
    if (n == 0) return fail(ERROR_ACCESS_DENIED);
    // The watcher reacts only to "process.start" changes, so the resync below is how this job
    // picks up the new member right away.
    kq::machine::log_change(c, "process.job", std::to_string(p->pid()), std::to_string(job->id()));
    t.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "AssignProcessToJobObject exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
  job->resync();
  return TRUE;
}

BOOL WINAPI TerminateJobObject(HANDLE hjob, UINT code) {
  auto job = job_from_handle(hjob, JOB_OBJECT_TERMINATE);
  if (!job) return FALSE;
  job->terminate(code);
  return TRUE;
}

BOOL WINAPI SetInformationJobObject(HANDLE hjob, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD size) {
  auto job = job_from_handle(hjob, JOB_OBJECT_SET_ATTRIBUTES);
  if (!job) return FALSE;
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  try {
    switch (cls) {
      case JobObjectAssociateCompletionPortInformation: {
        if (size < sizeof(JOBOBJECT_ASSOCIATE_COMPLETION_PORT)) return fail(ERROR_BAD_LENGTH);
        auto* a = static_cast<JOBOBJECT_ASSOCIATE_COMPLETION_PORT*>(info);
        auto port = handle_get_as<CompletionPort>(a->CompletionPort);
        if (!port) return fail(ERROR_INVALID_HANDLE);
        // A job takes at most one completion port, and a second association is refused.
        if (job->has_port()) return fail(ERROR_INVALID_PARAMETER);
        job->associate(port, reinterpret_cast<ULONG_PTR>(a->CompletionKey));
        return TRUE;
      }
      case JobObjectBasicLimitInformation: {
        if (size < sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) return fail(ERROR_BAD_LENGTH);
        // The basic limits are merged into the current extended limits, so fields outside
        // BasicLimitInformation keep their values.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION l = job->limits();
        l.BasicLimitInformation = *static_cast<JOBOBJECT_BASIC_LIMIT_INFORMATION*>(info);
        job->set_limits(l);
        return TRUE;
      }
      case JobObjectExtendedLimitInformation:
        if (size < sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) return fail(ERROR_BAD_LENGTH);
        job->set_limits(*static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info));
        return TRUE;
      default: return fail(ERROR_NOT_SUPPORTED);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SetInformationJobObject exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI QueryInformationJobObject(HANDLE hjob, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD size, LPDWORD ret) {
  auto job = job_from_handle(hjob, JOB_OBJECT_QUERY);
  if (!job) return FALSE;
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  // Copies n bytes only when the buffer holds them. ret is optional.
  auto answer = [&](const void* data, DWORD n) {
    if (size < n) return fail(ERROR_BAD_LENGTH);
    std::memcpy(info, data, n);
    if (ret) *ret = n;
    return TRUE;
  };
  try {
    switch (cls) {
      case JobObjectBasicAccountingInformation: {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION a;
        job->accounting(&a);
        return answer(&a, sizeof a);
      }
      case JobObjectBasicLimitInformation: {
        auto l = job->limits();
        return answer(&l.BasicLimitInformation, sizeof l.BasicLimitInformation);
      }
      case JobObjectExtendedLimitInformation: {
        auto l = job->limits();
        return answer(&l, sizeof l);
      }
      case JobObjectBasicProcessIdList: {
        auto pids = job->running();
        // The fixed header size before the id array. For example, with room for 2 ids and 3
        // running, NumberOfAssignedProcesses is 3 and 2 ids are copied. *ret then covers the
        // header plus those 2, and the call fails with ERROR_MORE_DATA after filling the buffer.
        DWORD head = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
        if (size < head) return fail(ERROR_BAD_LENGTH);
        auto* list = static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(info);
        DWORD room = (size - head) / sizeof(ULONG_PTR);
        list->NumberOfAssignedProcesses = static_cast<DWORD>(pids.size());
        list->NumberOfProcessIdsInList = static_cast<DWORD>(std::min<size_t>(room, pids.size()));
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) list->ProcessIdList[i] = static_cast<ULONG_PTR>(pids[i].first);
        if (ret) *ret = head + list->NumberOfProcessIdsInList * sizeof(ULONG_PTR);
        if (list->NumberOfProcessIdsInList < pids.size()) return fail(ERROR_MORE_DATA);
        return TRUE;
      }
      default: return fail(ERROR_NOT_SUPPORTED);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QueryInformationJobObject exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI IsProcessInJob(HANDLE hprocess, HANDLE hjob, PBOOL result) {
  if (!result) return fail(ERROR_INVALID_PARAMETER);
  auto p = process_from_handle(hprocess, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) return FALSE;
  std::shared_ptr<Job> job;
  // A null job handle asks whether the process is in any job at all.
  if (hjob && !(job = job_from_handle(hjob, JOB_OBJECT_QUERY))) return FALSE;
  try {
    auto row = kq::machine::find_process(kq::machine::db(), p->pid(), p->start());
    *result = row && row->job && (!job || row->job == job->id()) ? TRUE : FALSE;
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "IsProcessInJob exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

}  // extern "C"
