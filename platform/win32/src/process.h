// Processes of the machine as kernel objects of this process, and their exit watch.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "kq/machine/db.h"
#include "sync.h"

namespace kq::win32 {

// One object per process (pid + start time) in this process, shared by every handle to
// it. Signaled once the process has ended: a watcher thread holds a pidfd of each
// process with an object in an epoll set, so an exit is seen when it happens. Children
// started here are kept until they are reaped, whether handles remain or not.
class Process : public Waitable {
 public:
  using ExitCallback = std::function<void(DWORD code)>;

  // The object for a process of the machine whose database file is db_file; one that is
  // gone already comes back ended.
  static std::shared_ptr<Process> open(int64_t pid, int64_t start, const std::string& db_file);
  // A child this process has just started (it is reaped here). late: started from a
  // fault handler, its row noted beside the database (note_pending_start): its end is
  // told without waiting for the database, and recorded when it can be.
  static std::shared_ptr<Process> adopt_child(pid_t pid, int pidfd, int64_t start, const std::string& db_file,
                                              bool late = false);
  // This process.
  static std::shared_ptr<Process> self();

  ~Process() override;

  int64_t pid() const { return pid_; }
  int64_t start() const { return start_; }
  int pidfd() const { return pidfd_; }
  const std::string& db_file() const { return db_file_; }
  bool is_self() const;

  bool signaled(uint32_t) const override { return ended_; }
  bool ended() const;
  // The exit code once ended, STILL_ACTIVE before.
  DWORD exit_code() const;
  // When this process learnt of the end (FILETIME ticks), 0 before.
  int64_t exit_time() const;
  // Calls cb once with the exit code when the process has ended: at once (on this thread)
  // if it has, else on the thread that records ends (never the watcher).
  void on_exit(ExitCallback cb);
  // Records code as the exit code unless the process recorded one, then kills it.
  // False with the last error set when it has ended already.
  bool terminate(DWORD code);
  // Signals the Linux process (ctrl events, suspend of a released child).
  bool signal(int sig);

  // Watcher thread: the process has ended. Its end reaches the waiters without the
  // database for a child started from a fault handler, else once the end is recorded; what
  // is written into the machine is written on another thread.
  static void seen_ended(const std::shared_ptr<Process>& p);
  // The same on the calling thread (the process was gone before it could be watched).
  void finish();

 private:
  Process(int64_t pid, int64_t start, std::string db_file, bool child, bool late = false)
      : pid_(pid), start_(start), db_file_(std::move(db_file)), child_(child), late_(late) {}
  // What the reap saw: the wait status (a child), the code the process noted as it ended
  // (one started from a fault handler, read before the reap).
  struct Seen {
    bool have_status = false;
    int status = 0;
    std::optional<uint32_t> noted;
  };
  Seen reap();
  // The end of a child started from a fault handler, told without the database; the
  // callbacks to run.
  std::vector<ExitCallback> end_late(const Seen& seen);
  // The end recorded in the machine, then told.
  void record_end(const Seen& seen);
  // Writes the notes beside the database if that takes no wait.
  static void settle_later(const std::string& db_file);
  // Wakes the waiters; the callbacks to run, empty when it had ended already.
  std::vector<ExitCallback> mark_ended(DWORD code);

  const int64_t pid_;
  const int64_t start_;
  const std::string db_file_;
  const bool child_;
  const bool late_;
  int pidfd_ = -1;
  uint64_t watch_key_ = 0;
  // Under wait_lock().
  bool ended_ = false;
  DWORD code_ = STILL_ACTIVE;
  int64_t exit_time_ = 0;
  std::vector<ExitCallback> callbacks_;
};

// The process behind a process handle, the pseudo handle -1 included; null with
// ERROR_INVALID_HANDLE when it is none, ERROR_ACCESS_DENIED when the handle lacks any of
// the rights in `need`.
std::shared_ptr<Process> process_from_handle(HANDLE h, DWORD need = 0);

// This thread's connection to the machine whose database file is db_file, for work done
// after the fact (a process seen ending, a job's members): tests switch machines and
// remove them, and asking for the current machine would bring a removed one back. Null
// when that machine is gone.
kq::machine::Connection* machine_connection(const std::string& db_file);

// pidfds (the C library's wrappers are not usable from C++ here).
int pidfd_open_process(pid_t pid);
int pidfd_signal(int pidfd, int sig);

// Identity of a process of the machine as a token would carry it.
struct ProcessIdentity {
  std::wstring user_sid;
  DWORD session = 0;
  bool elevated = true;
};

// What the service control manager gives a process it starts, beyond CreateProcessW's.
struct LaunchExtras {
  std::vector<std::string> environment;  // "NAME=value" added to the Linux environment
  int stderr_fd = -1;                    // the child's stderr; stdin and stdout are nothing
  bool outside_job = false;              // not in the starter's job
  // A session and process group of its own: a service shares no terminal with its
  // starter, so the terminal's Ctrl+C or hang-up never reaches it.
  bool own_session = false;
};
// CreateProcessW as `who` with the extras: no application name, no inheritance, the
// machine's environment block for that account; false with the last error set.
BOOL create_process_as(const ProcessIdentity& who, LPWSTR cmdline, DWORD flags, LPCWSTR cwd,
                       const LaunchExtras& extras, LPPROCESS_INFORMATION pi);
// The identity of the process behind a handle (the pseudo handle included).
bool process_identity(const Process& p, ProcessIdentity* out);

// Ends this process with the code: records it, kills jobs that die with it, flushes the
// C runtime streams when asked, then _exit.
[[noreturn]] void exit_process(DWORD code, bool flush);

// Hooks run on the way out of the process (before the code is recorded), for objects
// that end with it (kill-on-close jobs).
void add_exit_hook(std::function<void()> hook);

// CommandLineToArgvW's split; an empty command line gives no arguments here.
std::vector<std::wstring> split_command_line(std::wstring_view line);

// Access mask with GENERIC_* mapped for processes.
DWORD process_access(DWORD desired);

// "C:\x\y" as the NT device path "\Device\HarddiskVolume3\x\y" (drive C: is volume 3).
std::wstring nt_device_path(const std::wstring& dos_path);

}  // namespace kq::win32
