// Processes of the machine as Windows sees them. A row per process, keyed by the Linux
// pid and the process's start time (a reused pid is another process); written by the
// process that starts it (CreateProcessW) or, for a process that nothing of the machine
// started, by the process itself when it first opens the machine database.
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

// Start time of a Linux process that has not exited (a zombie has, unless even_ended: a
// process whose main thread has ended but another thread not has not); -1 when there is
// none, or where /proc does not show the pid.
int64_t process_start_time(int64_t pid, bool even_ended = false);
// Whether that process still runs. Gone is the kernel's word: a pid that /proc does not
// show (hidden, or no descriptor to read it) but that the kernel still has counts as
// running, since it cannot be told from a later process given the pid.
bool process_running(int64_t pid, int64_t start);

// This process. Its session, user, elevation and bitness are its row's, written by the
// process that created it before it ran; a process that no process of the machine
// started is the console session's user, not elevated, unless its executable exports a
// non-zero `kq_process_console` (the machine's own consoles: kqmachine, kqctl, the test
// programs), which makes it LocalSystem in session 0, elevated. Its Linux environment
// has no say. The image path and command line are in self_image_path() /
// self_command_line().
const ProcessInfo& self_process();
// "C:\...\x.exe": KQ_IMAGE_PATH, else the image's program linked to this executable,
// else its place inside drive_c, else C:\Windows\System32\<name>.exe.
const std::wstring& self_image_path();
// KQ_CMDLINE, else the Linux arguments quoted the Windows way behind the image path.
const std::wstring& self_command_line();

// "C:\...\x.exe" of an executable of the host: the image's program linked to it, else
// its place inside drive_c, else C:\Windows\System32\<name>.exe.
std::wstring image_path_of(const std::string& host_executable);
// Whether a file is an executable of the machine (ELF), and whether it declares itself
// 32-bit (exports a non-zero kq_process_wow64).
bool inspect_executable(const std::string& host, bool* wow64);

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
// Records how a process of the machine in `db_file` ended unless a code was recorded
// before, on a connection of its own; true when it was. busy_ms >= 0: how long to wait for
// another writer (db_error once it is spent), else the connection's usual wait.
bool record_exit_in(const std::string& db_file, int64_t pid, int64_t start, uint32_t code, int busy_ms = -1);

// An exit code that could not be recorded while its process ran (the process held the
// database as it died): a file beside the database, "<db_file>-exits/<pid>-<start>"
// holding the code in decimal, taken up by whoever sees the process gone.
std::string pending_exits_dir(const std::string& db_file);
// A notes folder (pending_exits_dir, pending_starts_dir) as notes need it: made 0700, the
// machine owner's (who owns the database's folder), or found so. One found otherwise is
// refused (false), and standard error says why, once per process and folder. Each note in
// it is read as untrusted input: a regular file of 64 KiB at most, its fields of their
// types; a bad one is renamed "<name>.bad" (or "<name>.bad.<n>" where that is taken:
// nothing is replaced) by settle_notes, which says so in one line.
bool own_notes_folder(const std::string& dir);
// Writes it (atomically); false when it could not.
bool note_pending_exit(const std::string& db_file, int64_t pid, int64_t start, uint32_t code);
std::optional<uint32_t> pending_exit(const std::string& db_file, int64_t pid, int64_t start);
void clear_pending_exit(const std::string& db_file, int64_t pid, int64_t start);

// The row of a process started from a fault handler: its creator may hold the database
// for good (it faulted inside it) and writes none, but notes it beside the database,
// "<db_file>-starts/<pid>-<start>" (the row as JSON), before the process runs. The
// process takes its identity from the note, waits for the database only briefly
// (records_late), and writes the row when it can; whoever sees it end, and
// settle_notes, do it otherwise.
std::string pending_starts_dir(const std::string& db_file);
bool note_pending_start(const std::string& db_file, const ProcessInfo& p);
// This process was started so, or is a forked copy of a process (which enters the
// database no more): what it cannot write into the database at once (its row, the share
// records of its files, its end) it does without or leaves noted for later.
bool records_late();
// Writes what the notes beside the database hold (rows of processes started from a fault
// handler, exit codes of processes gone) in one transaction, and removes them; false when
// there was nothing to write.
bool settle_notes(Connection& c, const std::string& db_file);

// The code of a process that ended with nobody of the machine to see how (no exit of its
// own recorded, so a signal from outside ended it, and its wait status is gone): what
// Windows gives a console program that its console's Ctrl+C or close ends.
inline constexpr uint32_t kEndedBySignal = 0xC000013A;
// The Windows exit code of a Linux wait status: the exit status, or the code Windows
// would show for the signal (0xC0000005 for SIGSEGV and SIGBUS, 3 for abort,
// kEndedBySignal for SIGINT, SIGTERM and SIGHUP, 1 for the others).
uint32_t exit_code_of_wait_status(int status);
// Records the end of every process of the machine that is gone (by the kernel's word:
// one it still has but /proc does not show is left alone) without one (nobody of
// the machine waited for it: its parent was none, or had gone first): the code its wait
// status gives while it is a zombie nobody reaps, else kEndedBySignal. A process whose
// parent of the machine still runs is left to that parent, one with a code noted beside
// the database to settle_notes. Returns how many it recorded.
int record_unseen_ends(Connection& c, const std::string& db_file);

// Windows command line of an argument vector (each argument quoted as
// CommandLineToArgvW reads it back).
std::wstring join_command_line(const std::vector<std::wstring>& args);

}  // namespace kq::machine
