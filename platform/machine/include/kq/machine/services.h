// The service control manager's database. Windows keeps each service's configuration in
// the registry (HKLM\SYSTEM\CurrentControlSet\Services\<name>: Type, Start, ErrorControl,
// ImagePath, DisplayName, ObjectName, DependOnService, ...) and loads it into memory at
// boot; run states exist only in memory. Here the registry keys are written from the
// image and by ChangeServiceConfigW, and the table `services` is the manager's memory:
// its copy of the configuration and each service's state. Deleting a service's registry
// key does not remove the service, as on Windows until the next boot; a start then fails
// because the manager reads the key when it starts a service.
//
// Simulated services (no program of ours behind them) move from START_PENDING to RUNNING
// and from STOP_PENDING to STOPPED after the time the image gives ("start_ms",
// "stop_ms"). The process that made the change commits the end of the pending state when
// it is due; a reader that finds a pending state past its time completes it itself (the
// changing process may have ended). Services with "simulated": false are real: their
// program runs and reports its states (service_control.h). Every state change logs "service.state" (path = the
// service name, detail = the new state number); configuration changes "service.config".
//
// Image: "services": [{"name", "display_name", "type", "start", "error_control",
// "image_path", "object_name", "group", "depend_on": [...], "description",
// "state": "running"|"stopped", "accepts_stop", "start_ms", "stop_ms", "simulated"}]; a real
// service starts stopped.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine {

// Service states, with the values of the Windows API.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

struct ServiceRecord {
  std::wstring name;
  uint32_t type = 0x10;        // SERVICE_WIN32_OWN_PROCESS
  uint32_t start_type = 3;     // SERVICE_DEMAND_START
  uint32_t error_control = 1;  // SERVICE_ERROR_NORMAL
  std::wstring image_path;
  std::wstring display_name;
  std::wstring object_name;
  std::wstring load_order_group;
  std::vector<std::wstring> dependencies;  // services; a group is "+name"
  bool simulated = true;
  bool accepts_stop = true;
  int64_t start_ms = 0;
  int64_t stop_ms = 0;
  uint32_t state = kServiceStopped;
  int64_t due = 0;  // monotonic milliseconds at which a pending state ends
  uint32_t exit_code = 1077;  // ERROR_SERVICE_NEVER_STARTED until it ran
  uint32_t pid = 0;
  // A real service (simulated false): what its process reported last (SetServiceStatus),
  // kq/machine/service_control.h.
  uint32_t reported_type = 0;  // 0 before the first report
  uint32_t controls_accepted = 0;
  uint32_t specific_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint = 0;
};

// A refused operation; code is the Win32 error Windows gives for it.
class service_error : public std::runtime_error {
 public:
  service_error(uint32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// Monotonic milliseconds, the clock of "due".
int64_t service_clock_ms();

// The record with its pending state completed when due; nullopt for no such service.
std::optional<ServiceRecord> query_service(std::wstring_view name);
std::vector<ServiceRecord> list_services();
// Services whose dependencies name this one (directly).
std::vector<ServiceRecord> dependent_services(std::wstring_view name);

// StartService: the service and the stopped services it depends on become START_PENDING.
// Errors: ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DISABLED, ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DEPENDENCY_FAIL, ERROR_CIRCULAR_DEPENDENCY, ERROR_FILE_NOT_FOUND (no key).
// A real service's program is started (service_control.h) and the call returns once
// its dispatcher has connected, with the arguments handed to its ServiceMain; a program
// that cannot start or connect fails the call with its code.
ServiceRecord start_service(std::wstring_view name, const std::vector<std::wstring>& args = {});
// The stop control: a running service becomes STOP_PENDING. Errors:
// ERROR_SERVICE_NOT_ACTIVE, ERROR_INVALID_SERVICE_CONTROL (does not accept stop),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (pending), ERROR_DEPENDENT_SERVICES_RUNNING. A real
// service gets SERVICE_CONTROL_STOP (when its last report accepts it) and the call
// returns after its handler has answered; an answer other than 0 is the error.
ServiceRecord stop_service(std::wstring_view name);

// Fields left empty (nullopt) keep their value. Writes the registry and the table.
struct ServiceConfigChange {
  std::optional<uint32_t> type, start_type, error_control;
  std::optional<std::wstring> image_path, load_order_group, object_name, display_name;
  std::optional<std::vector<std::wstring>> dependencies;
};
void change_service_config(std::wstring_view name, const ServiceConfigChange& change);

void populate_services(Connection& c, const Json::Value& image);

}  // namespace kq::machine
