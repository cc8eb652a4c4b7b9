// Processes of the machine as Windows sees them. A row per process, keyed by the Linux
// pid and the process's start time (a reused pid is another process); written by the
// process that starts it (CreateProcessW) or by the process itself when it first opens
// the machine database (the tools, a test binary, the service started by hand).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine {

struct ProcessInfo {
  int64_t pid = 0;
  int64_t start = 0;  // start time of the Linux process, clock ticks after boot
  int64_t parent_pid = 0;
  int64_t parent_start = 0;
  std::wstring image;         // Windows path of the executable
  std::wstring command_line;  // exactly as the process was started with
  uint32_t session = 0;
  std::wstring user_sid;
  bool elevated = true;
  bool wow64 = false;
  int64_t job = 0;      // job object id, 0 when in no job
  int64_t created = 0;  // FILETIME ticks
  std::optional<uint32_t> exit_code;
  bool ended = false;
};

// Start time of a Linux process that has not exited (a zombie has, unless even_ended);
// -1 when there is none.
int64_t process_start_time(int64_t pid, bool even_ended = false);
bool process_running(int64_t pid, int64_t start);

// This process: identity from its Linux environment (KQ_USER_SID, KQ_SESSION, KQ_WOW64,
// KQ_ELEVATED, KQ_IMAGE_PATH, KQ_CMDLINE, set by whoever started it as a machine
// process); a process started from outside the machine is LocalSystem in session 0. The
// image path and command line are in self_image_path() / self_command_line().
const ProcessInfo& self_process();
// "C:\...\x.exe": KQ_IMAGE_PATH, else the image's program linked to this executable,
// else its place inside drive_c, else C:\Windows\System32\<name>.exe.
const std::wstring& self_image_path();
// KQ_CMDLINE, else the Linux arguments quoted the Windows way behind the image path.
const std::wstring& self_command_line();

// Adds this process to the current machine unless its row exists. Called when the
// process first opens the machine database; safe to call again.
void register_self();

// The process with that pid that is running now (peer credentials, OpenProcess,
// ProcessIdToSessionId); nullopt when it is not a process of the machine.
std::optional<ProcessInfo> find_process(int64_t pid);
// The row of one process, running or ended.
std::optional<ProcessInfo> find_process(Connection& c, int64_t pid, int64_t start);
// Every running process of the machine, by pid.
std::vector<ProcessInfo> list_processes();

// Writes a new row (the caller's transaction) and logs "process.start" (path = pid,
// detail = job id or empty). A row of an earlier process with the same pid goes.
void insert_process(Connection& c, const ProcessInfo& p);
// Records how a process ended unless a code was recorded before; true when it was.
bool record_exit(Connection& c, int64_t pid, int64_t start, uint32_t code);
// Marks a process ended without a code (an observer saw it die).
void mark_ended(Connection& c, int64_t pid, int64_t start);

// Where this process's own exit code goes (the machine database file it belongs to).
void set_exit_target(const std::string& db_file);
// Records this process's exit code in its machine, once; false when it was recorded
// already or the process belongs to no machine. Runs on the exit path, so it opens its
// own connection.
bool record_own_exit(uint32_t code);

// Windows command line of an argument vector (each argument quoted as
// CommandLineToArgvW reads it back).
std::wstring join_command_line(const std::vector<std::wstring>& args);

}  // namespace kq::machine
