// The manager's start of a real service's program (kq/machine/service_control.h): its
// ImagePath runs as LocalSystem in session 0 with the run's channel in its environment,
// and the start waits until its dispatcher has connected.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/service_control.h"
#include "kq/machine/text.h"
#include "process.h"
#include "security.h"

namespace machine = kq::machine;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// The command line of the service's ImagePath, as the manager reads it at each start.
std::wstring command_line_of(const machine::ServiceRecord& s) {
  // A missing key ends the start with ERROR_FILE_NOT_FOUND before anything is launched.
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + s.name;
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    throw machine::service_error(ERROR_FILE_NOT_FOUND, "the registry key of " + text::to_utf8(s.name) + " is missing");
  DWORD type = 0, size = 0;
  std::wstring raw;
  // With no buffer, this query reports only the value's type and its size in bytes. A value of any
  // other type leaves raw empty, and the start then fails with ERROR_PATH_NOT_FOUND.
  LSTATUS r = RegQueryValueExW(k, L"ImagePath", nullptr, &type, nullptr, &size);
  if (r == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    raw.resize(size / sizeof(WCHAR) + 1);
    r = RegQueryValueExW(k, L"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(raw.data()), &size);
    // A failed second read empties the text, which also ends in the no-ImagePath error.
    raw.resize(r == ERROR_SUCCESS ? size / sizeof(WCHAR) : 0);
    // Stored strings usually count their own NUL: 20 bytes give 10 characters, and cutting at the
    // first NUL leaves 9.
    if (auto z = raw.find(L'\0'); z != std::wstring::npos) raw.resize(z);
  }
  RegCloseKey(k);
  if (raw.empty())
    throw machine::service_error(ERROR_PATH_NOT_FOUND, text::to_utf8(s.name) + " has no ImagePath");
  if (type != REG_EXPAND_SZ) return raw;
  // With no buffer, the call returns the size needed including the NUL. The second call fills
  // exactly n characters, and the resize drops that NUL; a result of 0 gives an empty line.
  DWORD n = ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0);
  std::wstring out(n, L'\0');
  ExpandEnvironmentStringsW(raw.c_str(), out.data(), n);
  out.resize(n ? n - 1 : 0);
  return out;
}

// A service has no console: what it writes to stderr goes to <root>/run/services/<name>.log.
int open_output(const std::wstring& name) {
  std::error_code ec;
  // A failure to create the directory is ignored; open then returns -1, which the close after
  // creation skips.
  std::filesystem::path dir = std::filesystem::path(machine::root()) / "run" / "services";
  std::filesystem::create_directories(dir, ec);
  // O_APPEND keeps the output of earlier runs after this one's.
  return ::open((dir / (text::to_utf8(name) + ".log")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// The caller is held until the dispatcher connects on this run's channel, the service stops, the
// process ends or the pipe timeout passes. Every outcome but a connection throws a service_error.
void launch(const machine::ServiceRecord& s, const machine::ServiceRun& run) {
  std::string who = text::to_utf8(s.name);
  std::wstring line = command_line_of(s);
  LaunchExtras extras;
  extras.environment.push_back("KQ_SERVICE_CHANNEL=" + run.channel);
  extras.stderr_fd = open_output(s.name);
  extras.outside_job = true;
  extras.own_session = true;
  PROCESS_INFORMATION pi{};
  BOOL ok = create_process_as(ProcessIdentity{kLocalSystemSid, 0, true}, line.data(), CREATE_SUSPENDED | CREATE_NO_WINDOW,
                              L"C:\\Windows\\System32", extras, &pi);
  // Read right after creation, before close can overwrite the thread's last error.
  DWORD error = GetLastError();
  if (extras.stderr_fd >= 0) ::close(extras.stderr_fd);
  if (!ok) throw machine::service_error(error, "cannot start the program of " + who);
  auto process = process_from_handle(pi.hProcess);
  // If the handle yields no process object, pid and start are recorded as 0.
  int64_t pid = process ? process->pid() : 0, start = process ? process->start() : 0;
  machine::set_service_process(s.name, run.channel, pid, start);
  // Resuming only after set_service_process means the program cannot run before its run records
  // which process it is.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  // Closes the process handle on every path out, including the throws below.
  struct Close {
    HANDLE h;
    ~Close() { CloseHandle(h); }
  } close_process{pi.hProcess};

  bool connected = false;
  std::optional<machine::ServiceRecord> record;
  auto end = machine::wait_for_machine(
      [&](const machine::Change& ch) {
        return (ch.kind == "service.connect" || ch.kind == "service.state") &&
               text::iequals(text::from_utf8(ch.path), s.name);
      },
      [&] {
        auto now = machine::find_service_run(s.name);
        // A connection counts only on this run's channel, so a run started later cannot end this
        // wait as connected.
        connected = now && now->channel == run.channel && now->connected;
        record = machine::query_service(s.name);  // a dead process ends the run here
        return connected || !record || record->state == machine::kServiceStopped;
      },
      machine::service_pipe_timeout_ms(), pid, start);
  if (connected) return;
  if (record && record->state == machine::kServiceStopped)
    throw machine::service_error(record->exit_code ? record->exit_code : ERROR_PROCESS_ABORTED,
                                 "the program of " + who + " ended before it connected");
  // The record never reached stopped, so this run is ended here.
  if (end == machine::WaitEnd::process_ended) {
    machine::end_service_run(machine::db(), s.name, run.channel, ERROR_PROCESS_ABORTED);
    throw machine::service_error(ERROR_PROCESS_ABORTED, "the program of " + who + " ended before it connected");
  }
  // Reached only on timeout: the program is killed and its run ended with the timeout code.
  TerminateProcess(pi.hProcess, ERROR_SERVICE_REQUEST_TIMEOUT);
  machine::end_service_run(machine::db(), s.name, run.channel, ERROR_SERVICE_REQUEST_TIMEOUT);
  throw machine::service_error(ERROR_SERVICE_REQUEST_TIMEOUT, "the program of " + who + " did not connect in time");
}

// Any exception other than service_error is logged and becomes ERROR_GEN_FAILURE, so the
// launcher's callers see only service_error.
void launch_guarded(const machine::ServiceRecord& s, const machine::ServiceRun& run) {
  try {
    launch(s, run);
  } catch (const machine::service_error&) {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "StartServiceW exception: %s\n", e.what());
    throw machine::service_error(ERROR_GEN_FAILURE, e.what());
  }
}

// Every process that loads the stand-in can act as the manager.
__attribute__((constructor)) void register_launcher() { machine::set_service_launcher(&launch_guarded); }

}  // namespace
