// The service control manager's API over the machine's services (kq/machine/services.h).
#include <winsvc.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"
#include "security.h"
#include "threads.h"

namespace machine = kq::machine;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// A status notification waiting for its state.
struct PendingNotify {
  // The states that may fire the notice, as SERVICE_NOTIFY bits in the same order as the state
  // numbers.
  DWORD mask;
  // The caller's structure, which is filled in and passed to its callback on delivery.
  PSERVICE_NOTIFYW buffer;
  // The requesting thread, to which the callback is queued as an APC.
  uint32_t tid;
  const Thread* thread;
};

// What a manager or service handle stands for.
class ScObject : public Object {
 public:
  // A manager handle has an empty name. A service handle keeps the name as the records spell it,
  // not as the caller typed it.
  ScObject(bool manager, std::wstring name) : manager(manager), name(std::move(name)) {}
  const bool manager;
  const std::wstring name;
  // Status notifications: from the first one on, the handle follows the service's state
  // changes, so that a notification asked for again reports a state at once only when
  // the state changed since the last one reported. All under mu.
  std::mutex mu;
  // Id of the change-feed subscription, 0 while there is none.
  uint64_t subscription = 0;
  // Set once a notification has been delivered on this handle.
  bool reported = false;
  // Set by each state change and cleared by each delivery.
  bool changed = false;
  // At most one request waits; a new request replaces the waiting one.
  std::optional<PendingNotify> pending;
};

// LocalSystem or membership in Administrators counts as admin; a caller with no effective token
// does not.
bool caller_is_admin() {
  auto t = effective_token();
  return t && (t->is_system() || t->is_member(kAdministratorsSid));
}

// Generic bits become the manager rights they stand for and are then cleared. GENERIC_READ alone
// yields STANDARD_RIGHTS_READ, SC_MANAGER_ENUMERATE_SERVICE and SC_MANAGER_QUERY_LOCK_STATUS.
DWORD map_manager_access(DWORD a) {
  if (a & GENERIC_READ) a |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) a |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) a |= STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Same expansion for service rights; GENERIC_EXECUTE brings start, stop, pause-continue and
// user-defined control.
DWORD map_service_access(DWORD a) {
  if (a & GENERIC_READ)
    a |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
         SERVICE_ENUMERATE_DEPENDENTS;
  if (a & GENERIC_WRITE) a |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
  if (a & GENERIC_EXECUTE)
    a |= STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Rights everybody has; administrators and LocalSystem have all.
constexpr DWORD kManagerEveryone = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                                   READ_CONTROL;
constexpr DWORD kServiceEveryone = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                   SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Grants the access asked for, or fails with ERROR_ACCESS_DENIED.
bool grant(DWORD* access, DWORD all, DWORD everyone) {
  DWORD allowed = caller_is_admin() ? all : everyone;
  // MAXIMUM_ALLOWED becomes every right the caller may have, so on its own it never fails. Any
  // other bit is checked as asked: a non-administrator asking for SERVICE_START is refused.
  if (*access & MAXIMUM_ALLOWED) *access = (*access & ~MAXIMUM_ALLOWED) | allowed;
  if (*access & ~allowed) return fail(ERROR_ACCESS_DENIED) != FALSE;
  return true;
}

std::shared_ptr<ScObject> service_of(SC_HANDLE h, DWORD need) {
  auto o = handle_get_as<ScObject>(reinterpret_cast<HANDLE>(h));
  // A manager handle is rejected as invalid here even though it is an ScObject.
  if (!o || o->manager) return fail(ERROR_INVALID_HANDLE, nullptr);
  // Checked against the rights granted when the handle was opened.
  if ((handle_access(reinterpret_cast<HANDLE>(h)) & need) != need) return fail(ERROR_ACCESS_DENIED, nullptr);
  return o;
}

void fill_status(const machine::ServiceRecord& r, LPSERVICE_STATUS st) {
  // Real services show what their process reported; simulated ones are computed from the record.
  if (!r.simulated) {
    // What the service's process reported last.
    bool stopped = r.state == machine::kServiceStopped;
    // A type reported by the process wins; 0 means none was reported.
    st->dwServiceType = r.reported_type ? r.reported_type : r.type;
    st->dwCurrentState = r.state;
    // A stopped service accepts no controls, whatever it last reported.
    st->dwControlsAccepted = stopped ? 0 : r.controls_accepted;
    st->dwWin32ExitCode = r.exit_code;
    st->dwServiceSpecificExitCode = r.specific_exit_code;
    st->dwCheckPoint = r.checkpoint;
    st->dwWaitHint = r.wait_hint;
    return;
  }
  bool pending = r.state == machine::kServiceStartPending || r.state == machine::kServiceStopPending;
  st->dwServiceType = r.type;
  st->dwCurrentState = r.state;
  // A simulated service accepts only stop, and only while running.
  st->dwControlsAccepted = r.state == machine::kServiceRunning && r.accepts_stop ? SERVICE_ACCEPT_STOP : 0;
  st->dwWin32ExitCode = r.exit_code;
  st->dwServiceSpecificExitCode = 0;
  // A pending simulated service shows checkpoint 1 and a hint of the time left until due. Due 5000
  // at clock 3800 gives 1200, and past due gives 0.
  st->dwCheckPoint = pending ? 1 : 0;
  int64_t left = pending ? r.due - machine::service_clock_ms() : 0;
  st->dwWaitHint = left > 0 ? static_cast<DWORD>(left) : 0;
}

// States 1 through 10 map to bits 0 through 9, so SERVICE_RUNNING (4) needs bit 3; any other state
// is never wanted.
bool wanted(DWORD mask, DWORD state) { return state >= 1 && state <= 10 && (mask & (1u << (state - 1))); }

// Queues the notification's call to its thread, with the service's status in `state`.
void queue_notice(const std::wstring& name, const PendingNotify& p, DWORD state) {
  // Starts zeroed, so a missing record or a failed query still yields a status that carries the
  // state.
  SERVICE_STATUS_PROCESS status{};
  try {
    if (auto r = machine::query_service(name)) {
      fill_status(*r, reinterpret_cast<LPSERVICE_STATUS>(&status));
      // A stopped service reports process id 0.
      status.dwProcessId = state == machine::kServiceStopped ? 0 : r->pid;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "NotifyServiceStatusChangeW exception: %s\n", e.what());
  }
  // The state that triggered the notice overrides the record's, which may have moved on since.
  status.dwCurrentState = state;
  // The callback runs on the requesting thread with the buffer pointer and a captured status, so
  // the caller's structure must stay valid until it runs.
  queue_apc(p.tid, p.thread, [buffer = p.buffer, status, state] {
    buffer->dwNotificationStatus = ERROR_SUCCESS;
    buffer->ServiceStatus = status;
    buffer->dwNotificationTriggered = 1u << (state - 1);
    buffer->pfnNotifyCallback(buffer);
  });
}

// Runs a call of the manager: its refusals become the Win32 error they carry.
template <class F>
BOOL guarded(const char* function, F&& f) {
  try {
    // Any exception other than service_error is logged under the function's name and becomes
    // ERROR_GEN_FAILURE.
    return f();
  } catch (const machine::service_error& e) {
    return fail(e.code());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

std::vector<std::wstring> multi_string(LPCWSTR s) {
  // Reads a double-NUL list: A, NUL, BC, NUL, NUL gives A and BC, and a null or empty list gives
  // none.
  std::vector<std::wstring> out;
  while (s && *s) {
    out.emplace_back(s);
    s += out.back().size() + 1;
  }
  return out;
}

bool local_machine(LPCWSTR name) {
  // A null or empty name means this machine. Leading backslashes are stripped, so a UNC-style name
  // and a bare name both compare case-insensitively with the computer_name setting.
  if (!name || !*name) return true;
  std::wstring n = name;
  while (!n.empty() && n[0] == L'\\') n.erase(0, 1);
  return text::iequals(n, text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP")));
}

}  // namespace

extern "C" {

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database, DWORD access) {
  try {
    // Any other machine is reported as an unavailable RPC server.
    if (!local_machine(machine_name)) return fail(RPC_S_SERVER_UNAVAILABLE, static_cast<SC_HANDLE>(nullptr));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "OpenSCManagerW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, static_cast<SC_HANDLE>(nullptr));
  }
  // A null database means the active one. The failed database exists only as a name, and any other
  // name is invalid.
  if (database && !text::iequals(database, SERVICES_ACTIVE_DATABASEW))
    return fail(text::iequals(database, SERVICES_FAILED_DATABASEW) ? ERROR_DATABASE_DOES_NOT_EXIST : ERROR_INVALID_NAME,
                static_cast<SC_HANDLE>(nullptr));
  // SC_MANAGER_CONNECT is always requested, so even access 0 yields a handle that can connect.
  access = map_manager_access(access) | SC_MANAGER_CONNECT;
  if (!grant(&access, SC_MANAGER_ALL_ACCESS, kManagerEveryone)) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(handle_insert(std::make_shared<ScObject>(true, L""), access));
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  auto m = handle_get_as<ScObject>(reinterpret_cast<HANDLE>(manager));
  if (!m || !m->manager) return fail(ERROR_INVALID_HANDLE, static_cast<SC_HANDLE>(nullptr));
  // A null name and an empty name fail with different errors.
  if (!name) return fail(ERROR_INVALID_ADDRESS, static_cast<SC_HANDLE>(nullptr));
  if (!*name) return fail(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
  access = map_service_access(access);
  // Access is decided before the lookup, so a refused caller gets ERROR_ACCESS_DENIED even for a
  // missing service.
  if (!grant(&access, SERVICE_ALL_ACCESS, kServiceEveryone)) return nullptr;
  try {
    auto r = machine::query_service(name);
    if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST, static_cast<SC_HANDLE>(nullptr));
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(handle_insert(std::make_shared<ScObject>(false, r->name), access));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "OpenServiceW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, static_cast<SC_HANDLE>(nullptr));
  }
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
  auto o = handle_get_as<ScObject>(reinterpret_cast<HANDLE>(h));
  if (!o) return fail(ERROR_INVALID_HANDLE);
  uint64_t subscription = 0;
  {
    std::lock_guard lock(o->mu);
    // Taking the id and dropping the waiting request under the lock leaves a later change nothing
    // to deliver. Unsubscribe then runs without the lock, which the feed callback itself takes.
    subscription = std::exchange(o->subscription, 0);
    o->pending.reset();
  }
  if (subscription) machine::ChangeFeed::unsubscribe(subscription);
  handle_close(reinterpret_cast<HANDLE>(h));
  return TRUE;
}

DWORD WINAPI NotifyServiceStatusChangeW(SC_HANDLE h, DWORD mask, PSERVICE_NOTIFYW buffer) {
  auto s = service_of(h, SERVICE_QUERY_STATUS);
  // This API returns its error instead of only setting it, so the handle check's last error is
  // passed back.
  if (!s) return GetLastError();
  if (DWORD error = api_fault("NotifyServiceStatusChangeW")) return error;
  if (!buffer || buffer->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE || !buffer->pfnNotifyCallback || !mask)
    return ERROR_INVALID_PARAMETER;
  // The calling thread is captured now, since it is the one that must receive the callback.
  const PendingNotify notice{mask, buffer, current_tid(), current_thread_object().get()};
  try {
    {
      std::lock_guard lock(s->mu);
      // One subscription per handle, made at the first request and dropped at close. It holds the
      // handle only weakly, so it cannot keep a closed handle's object alive.
      if (!s->subscription) {
        std::weak_ptr<ScObject> weak = s;
        s->subscription = machine::ChangeFeed::subscribe([weak](const machine::Change& ch) {
          if (ch.kind != "service.state") return;
          auto o = weak.lock();
          if (!o || !text::iequals(text::from_utf8(ch.path), o->name)) return;
          // The new state is the decimal number in the change's detail.
          const DWORD state = static_cast<DWORD>(std::strtoul(ch.detail.c_str(), nullptr, 10));
          std::optional<PendingNotify> due;
          {
            std::lock_guard lock(o->mu);
            o->changed = true;
            // Every change marks the handle changed. Only a waiting request whose mask includes
            // the new state is taken, and taking it clears the mark.
            if (o->pending && wanted(o->pending->mask, state)) {
              due.swap(o->pending);
              o->reported = true;
              o->changed = false;
            }
          }
          // Delivered outside the lock, since queue_notice queries the service.
          if (due) queue_notice(o->name, *due, state);
        });
      }
    }
    auto r = machine::query_service(s->name);
    if (!r) return ERROR_SERVICE_DOES_NOT_EXIST;
    bool now = false;
    {
      std::lock_guard lock(s->mu);
      // The first request fires at once if the current state is wanted; later ones fire only if a
      // change came since the last delivery. With the service running and a RUNNING mask, the
      // first call fires now and a second waits for a change.
      now = (!s->reported || s->changed) && wanted(mask, r->state);
      if (now) {
        s->reported = true;
        s->changed = false;
        s->pending.reset();
      } else {
        // Otherwise the request waits, replacing any request still waiting.
        s->pending = notice;
      }
    }
    if (now) queue_notice(s->name, notice, r->state);
    return ERROR_SUCCESS;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "NotifyServiceStatusChangeW exception: %s\n", e.what());
    return ERROR_GEN_FAILURE;
  }
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
  auto s = service_of(h, SERVICE_QUERY_STATUS);
  if (!s) return FALSE;
  if (!status) return fail(ERROR_INVALID_ADDRESS);
  return guarded("QueryServiceStatus", [&] {
    auto r = machine::query_service(s->name);
    if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    fill_status(*r, status);
    return TRUE;
  });
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE h, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  auto s = service_of(h, SERVICE_QUERY_STATUS);
  if (!s) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
  if (!needed) return fail(ERROR_INVALID_ADDRESS);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  return guarded("QueryServiceStatusEx", [&] {
    auto r = machine::query_service(s->name);
    if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    SERVICE_STATUS_PROCESS p{};
    fill_status(*r, reinterpret_cast<LPSERVICE_STATUS>(&p));
    p.dwProcessId = r->state == machine::kServiceStopped ? 0 : r->pid;
    p.dwServiceFlags = 0;
    std::memcpy(buffer, &p, sizeof p);
    return TRUE;
  });
}

BOOL WINAPI QueryServiceConfigW(SC_HANDLE h, LPQUERY_SERVICE_CONFIGW config, DWORD size, LPDWORD needed) {
  auto s = service_of(h, SERVICE_QUERY_CONFIG);
  if (!s) return FALSE;
  if (!needed) return fail(ERROR_INVALID_ADDRESS);
  return guarded("QueryServiceConfigW", [&] {
    auto r = machine::query_service(s->name);
    if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    std::wstring deps;
    // Dependencies become a double-NUL list: A and BC give A, NUL, BC, NUL, NUL, six characters.
    // With none, the extra NUL below makes an empty list of two NULs.
    for (const auto& d : r->dependencies) deps += d + L'\0';
    deps += L'\0';
    if (deps.size() == 1) deps += L'\0';
    const std::wstring* texts[] = {&r->image_path, &r->load_order_group, &deps, &r->object_name, &r->display_name};
    size_t chars = 0;
    // Plain texts count their terminator; the list already holds its own.
    for (const auto* t : texts) chars += t == &deps ? t->size() : t->size() + 1;
    // The strings follow the structure in the same block, so need is the structure's size plus
    // every character.
    DWORD need = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR));
    *needed = need;
    if (!config || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto* out = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    // Copies one text to the next free place and returns where it starts. The list is copied
    // without adding a terminator.
    auto put = [&](const std::wstring& t, bool multi) {
      WCHAR* at = out;
      std::memcpy(out, t.c_str(), (t.size() + (multi ? 0 : 1)) * sizeof(WCHAR));
      out += t.size() + (multi ? 0 : 1);
      return at;
    };
    config->dwServiceType = r->type;
    config->dwStartType = r->start_type;
    config->dwErrorControl = r->error_control;
    config->lpBinaryPathName = put(r->image_path, false);
    config->lpLoadOrderGroup = put(r->load_order_group, false);
    config->dwTagId = 0;
    config->lpDependencies = put(deps, true);
    config->lpServiceStartName = put(r->object_name, false);
    config->lpDisplayName = put(r->display_name, false);
    return TRUE;
  });
}

BOOL WINAPI ChangeServiceConfigW(SC_HANDLE h, DWORD type, DWORD start, DWORD error_control, LPCWSTR binary_path,
                                 LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR start_name, LPCWSTR,
                                 LPCWSTR display_name) {
  auto s = service_of(h, SERVICE_CHANGE_CONFIG);
  if (!s) return FALSE;
  if (tag) return fail(ERROR_INVALID_PARAMETER);  // tags belong to boot and system drivers' groups
  // Values above SERVICE_DISABLED or SERVICE_ERROR_CRITICAL are refused before the record is read.
  if ((start != SERVICE_NO_CHANGE && start > SERVICE_DISABLED) ||
      (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL))
    return fail(ERROR_INVALID_PARAMETER);
  return guarded("ChangeServiceConfigW", [&] {
    auto r = machine::query_service(s->name);
    if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // The check uses the merged values, so setting only boot or system start on a service that is
    // not a driver fails too.
    DWORD new_type = type == SERVICE_NO_CHANGE ? r->type : type;
    DWORD new_start = start == SERVICE_NO_CHANGE ? r->start_type : start;
    // Boot and system start are for drivers only.
    if ((new_start == SERVICE_BOOT_START || new_start == SERVICE_SYSTEM_START) && !(new_type & SERVICE_DRIVER))
      return fail(ERROR_INVALID_PARAMETER);
    // Only values passed are set in the change; null texts and SERVICE_NO_CHANGE keep the record's
    // values.
    machine::ServiceConfigChange ch;
    if (type != SERVICE_NO_CHANGE) ch.type = type;
    if (start != SERVICE_NO_CHANGE) ch.start_type = start;
    if (error_control != SERVICE_NO_CHANGE) ch.error_control = error_control;
    if (binary_path) ch.image_path = binary_path;
    if (group) ch.load_order_group = group;
    if (dependencies) ch.dependencies = multi_string(dependencies);
    if (start_name) ch.object_name = start_name;
    if (display_name) ch.display_name = display_name;
    machine::change_service_config(s->name, ch);
    return TRUE;
  });
}

BOOL WINAPI StartServiceW(SC_HANDLE h, DWORD argc, LPCWSTR* argv) {
  auto s = service_of(h, SERVICE_START);
  if (!s) return FALSE;
  if (argc && !argv) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::wstring> args;
  // Null entries become empty strings, keeping every argument in its position.
  for (DWORD i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : L"");
  return guarded("StartServiceW", [&] {
    machine::start_service(s->name, args);
    return TRUE;
  });
}

BOOL WINAPI ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status) {
  // The right needed follows from the control: codes 128 and up are user-defined, and every other
  // code needs SERVICE_PAUSE_CONTINUE.
  DWORD need = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
               : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
               : control >= 128                         ? SERVICE_USER_DEFINED_CONTROL
                                                        : SERVICE_PAUSE_CONTINUE;
  auto s = service_of(h, need);
  if (!s) return FALSE;
  if (!status) return fail(ERROR_INVALID_ADDRESS);
  return guarded("ControlService", [&] {
    auto real = machine::query_service(s->name);
    // A real service gets every control but stop over its pipe. Stop, and any control to a
    // simulated or missing service, is handled below.
    if (real && !real->simulated && control != SERVICE_CONTROL_STOP) {
      // Codes only the manager itself sends (shutdown, device, power and session events).
      bool sendable = (control >= SERVICE_CONTROL_PAUSE && control <= SERVICE_CONTROL_NETBINDDISABLE &&
                       control != SERVICE_CONTROL_SHUTDOWN) ||
                      (control >= 128 && control <= 255);
      if (!sendable) return fail(ERROR_INVALID_PARAMETER);
      DWORD answer = machine::send_service_control(s->name, control, machine::service_pipe_timeout_ms(), false);
      // The status is filled from the record whether or not the service accepted the control.
      if (auto now = machine::query_service(s->name)) fill_status(*now, status);
      return answer == NO_ERROR ? TRUE : fail(answer);
    }
    if (control == SERVICE_CONTROL_STOP) {
      // Stop goes through the machine for real and simulated services alike, and the record it
      // returns gives the status.
      fill_status(machine::stop_service(s->name), status);
      return TRUE;
    }
    auto r = machine::query_service(s->name);
    if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // Checked before filling, so a stopped service leaves status untouched.
    if (r->state == machine::kServiceStopped) return fail(ERROR_SERVICE_NOT_ACTIVE);
    fill_status(*r, status);
    // A running simulated service answers only interrogate; any other control fills status and
    // then fails.
    return control == SERVICE_CONTROL_INTERROGATE ? TRUE : fail(ERROR_INVALID_SERVICE_CONTROL);
  });
}

BOOL WINAPI EnumDependentServicesW(SC_HANDLE h, DWORD state, LPENUM_SERVICE_STATUSW services, DWORD size,
                                   LPDWORD needed, LPDWORD returned) {
  auto s = service_of(h, SERVICE_ENUMERATE_DEPENDENTS);
  if (!s) return FALSE;
  if (!needed || !returned) return fail(ERROR_INVALID_ADDRESS);
  // state must be SERVICE_ACTIVE, SERVICE_INACTIVE or both.
  if (state == 0 || (state & ~SERVICE_STATE_ALL)) return fail(ERROR_INVALID_PARAMETER);
  return guarded("EnumDependentServicesW", [&] {
    // Every service that depends on this one, directly or not, nearest first.
    std::vector<machine::ServiceRecord> found;
    // Names are compared upper-cased, and the service itself starts in seen, so cycles and
    // services reached by several paths are listed once.
    std::set<std::wstring> seen{text::upper(s->name)};
    std::vector<std::wstring> queue{s->name};
    // queue grows while it is walked, giving breadth-first order, which found keeps.
    for (size_t i = 0; i < queue.size(); ++i)
      for (auto& d : machine::dependent_services(queue[i]))
        if (seen.insert(text::upper(d.name)).second) {
          queue.push_back(d.name);
          found.push_back(d);
        }
    std::vector<machine::ServiceRecord> out;
    for (auto& r : found) {
      bool active = r.state != machine::kServiceStopped;
      if ((active && (state & SERVICE_ACTIVE)) || (!active && (state & SERVICE_INACTIVE))) out.push_back(r);
    }
    // Entries come first, then each name and display name with terminators. One dependent named
    // Abc and shown as Abc Svc needs one entry plus (3 + 7 + 2) * 2 = 24 bytes.
    size_t bytes = out.size() * sizeof(ENUM_SERVICE_STATUSW);
    for (auto& r : out) bytes += (r.name.size() + r.display_name.size() + 2) * sizeof(WCHAR);
    *needed = static_cast<DWORD>(bytes);
    *returned = 0;
    // On a short buffer, returned stays 0 and needed holds the full size.
    if (!services || size < bytes) return fail(ERROR_MORE_DATA);
    auto* strings = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(services) + out.size() * sizeof(ENUM_SERVICE_STATUSW));
    for (size_t i = 0; i < out.size(); ++i) {
      services[i].lpServiceName = strings;
      std::memcpy(strings, out[i].name.c_str(), (out[i].name.size() + 1) * sizeof(WCHAR));
      strings += out[i].name.size() + 1;
      services[i].lpDisplayName = strings;
      std::memcpy(strings, out[i].display_name.c_str(), (out[i].display_name.size() + 1) * sizeof(WCHAR));
      strings += out[i].display_name.size() + 1;
      fill_status(out[i], &services[i].ServiceStatus);
    }
    *returned = static_cast<DWORD>(out.size());
    *needed = 0;
    return TRUE;
  });
}

}  // extern "C"
