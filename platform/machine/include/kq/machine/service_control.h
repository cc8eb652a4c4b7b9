// Real services: services whose program runs as a process of the machine (image
// "simulated": false). There is no manager process: whoever calls the manager acts as
// it for that call, and the manager's memory is the machine database.
//
// A start (start_service) puts the service in START_PENDING and opens a run: a channel
// id, the start arguments and the starting process. The launcher that the Win32
// stand-in registers starts the service's ImagePath as LocalSystem in session 0 with
// the channel in its environment; its StartServiceCtrlDispatcherW connects to the run
// (connect_service) and from then on the process reports its states itself
// (report_service_status, SetServiceStatus). Controls are rows of service_controls,
// announced in the change log and read by the service process's dispatcher, which
// writes the handler's answer back.
//
// A run whose process (or, before the launch, whose starting process) is gone without
// reporting SERVICE_STOPPED is seen STOPPED with ERROR_PROCESS_ABORTED (1067) by the
// next reader.
//
// Change-log rows (kind, path, detail):
//   service.status   path = name, detail = id of the status history entry (every report,
//                    and the entries the manager itself makes)
//   service.connect  path = name, detail = pid of the service process
//   service.control  path = name, detail = control id
//   service.reply    path = name, detail = control id
// plus service.state (the state changed, detail = the new state) as for every service.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/db.h"
#include "kq/machine/services.h"

namespace kq::machine {

// SERVICE_STATUS.
struct ServiceStatus {
  uint32_t type = 0;
  uint32_t state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t specific_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
};

// One entry of a service's status history: what the service reported, or what the
// manager set (the start, a process that never connected or died).
struct ServiceStatusEntry {
  int64_t id = 0;
  std::wstring name;
  int64_t time = 0;  // FILETIME ticks
  int64_t pid = 0;   // the reporting process; 0 for the manager
  bool by_manager = false;
  ServiceStatus status;
};

// The present (or last) run of a real service.
struct ServiceRun {
  std::wstring name;
  std::string channel;
  std::vector<std::wstring> args;             // StartService's arguments
  int64_t starter_pid = 0, starter_start = 0;  // the process that started it
  int64_t pid = 0, start = 0;                  // the service process; 0 until launched
  bool connected = false;                      // its dispatcher has connected
};

// Starts the program of a real service for the run (the Win32 stand-in registers it);
// returns once the process has connected. Throws service_error with the code the start
// fails with; the run is ended by then.
using ServiceLauncher = void (*)(const ServiceRecord& service, const ServiceRun& run);
void set_service_launcher(ServiceLauncher launcher);

std::optional<ServiceRun> find_service_run(std::wstring_view name);
std::optional<ServiceRun> find_service_run_by_channel(const std::string& channel);
// The launcher has started the process of the run.
void set_service_process(std::wstring_view name, const std::string& channel, int64_t pid, int64_t start);
// This process, started for the run of channel, connects its dispatcher. Throws
// service_error(1063, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when no run waits for it.
ServiceRun connect_service(const std::string& channel);
// SetServiceStatus of the run of channel. Throws service_error(6, ERROR_INVALID_HANDLE)
// when that run is over.
void report_service_status(std::wstring_view name, const std::string& channel, const ServiceStatus& status);
// The manager ends the run of channel with SERVICE_STOPPED and the exit code, unless the
// service has reported STOPPED; c may be a connection of its own (exit paths).
void end_service_run(Connection& c, std::wstring_view name, const std::string& channel, uint32_t code);

// Oldest first; the machine keeps the last 4096 entries of all services.
std::vector<ServiceStatusEntry> service_status_history(std::wstring_view name);

// Whether a service that reports these accepted controls takes the control code (the
// manager's rule: stop, pause, shutdown, ... need their SERVICE_ACCEPT_* bit;
// interrogate, device events and user controls 128-255 need none).
bool control_accepted(uint32_t code, uint32_t controls_accepted);

struct ServiceControl {
  int64_t id = 0;
  std::wstring name;
  std::string channel;
  uint32_t code = 0;
  std::optional<uint32_t> answer;
};

// Posts a control for the running service. raw posts whatever the service accepts and
// in any state but STOPPED (kqmachine's control verb); otherwise the manager's rule
// applies. Throws service_error: 1060 no such service, 1052 not a service with a
// process or not accepted, 1062 not running, 1061 not connected yet or stopping.
int64_t post_service_control(std::wstring_view name, uint32_t code, bool raw);
// Waits for the handler's answer (a Win32 code). Throws service_error: 1053 no answer
// within timeout_ms, 1067 the process ended without answering (1062 when its service had
// stopped). A dispatcher whose service stops answers what is left with 1062.
uint32_t await_service_control(std::wstring_view name, int64_t id, int64_t timeout_ms);
uint32_t send_service_control(std::wstring_view name, uint32_t code, int64_t timeout_ms, bool raw);
std::optional<ServiceControl> read_service_control(int64_t id);
void answer_service_control(int64_t id, uint32_t answer);
// The dispatcher of channel ends (its service has stopped): controls nobody answered
// get this answer.
void answer_pending_controls(const std::string& channel, uint32_t answer);

// HKLM\SYSTEM\CurrentControlSet\Control "ServicesPipeTimeout" (ms), 30000 when absent:
// how long the manager waits for a service process to connect or to answer a control.
int64_t service_pipe_timeout_ms();

// Waits until check() holds: it runs now and after each change-log row that wake
// accepts, until timeout_ms has passed (negative: no limit) or the process (pid, start)
// has ended (pid 0: none). Runs on the calling thread; the change feed only wakes it.
enum class WaitEnd { satisfied, timed_out, process_ended };
WaitEnd wait_for_machine(const std::function<bool(const Change&)>& wake, const std::function<bool()>& check,
                         int64_t timeout_ms, int64_t pid = 0, int64_t start = 0);

// Waits until the service is in one of the states (bit 1 << state) or the timeout; the
// service's record then (settled: a dead process makes it STOPPED).
ServiceRecord wait_for_service_state(std::wstring_view name, uint32_t state_mask, int64_t timeout_ms);

}  // namespace kq::machine
