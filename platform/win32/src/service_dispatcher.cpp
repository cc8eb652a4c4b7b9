// The service's side of the service control manager: the control dispatcher, status
// reports, and the machine events a service registers for (kq/machine/service_control.h).
#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal.h"
#include "kq/checked_mutex.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/host_power_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/service_control.h"
#include "kq/machine/text.h"
#include "power_internal.h"
#include "process.h"

namespace machine = kq::machine;
namespace mpower = kq::machine::power;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// A control for the dispatcher thread: from a sender (id, answered) or a machine event.
struct Control {
  // code is the SERVICE_CONTROL_* value given to the handler; event_type and data become its
  // dwEventType and lpEventData, and deliver passes empty data as a null pointer.
  DWORD code = 0;
  DWORD event_type = 0;
  std::vector<BYTE> data;
  // Nonzero only for a control read from a sender, which dispatch answers with the handler's
  // result; machine events carry zero and get no answer.
  int64_t id = 0;
};

// One RegisterPowerSettingNotification call; its address is the HPOWERNOTIFY returned, so it lives
// behind a unique_ptr and unregister finds it by pointer.
struct PowerRegistration {
  GUID setting;
  // A host power source's changes become machine events while someone listens.
  mpower::HostPowerWatch host_watch;
};

// One RegisterDeviceNotificationW call, also handed out by address; when all_classes is set,
// on_change ignores interface_class and matches every device event.
struct DeviceRegistration {
  bool all_classes;
  GUID interface_class;
};

// The service this process runs for the manager; one per process, never freed (status
// and notification handles point into it).
class ServiceHost {
 public:
  // Set before the dispatcher connects, constant afterwards.
  std::wstring name;
  // Taken from KQ_SERVICE_CHANNEL; on_change drops controls whose channel differs, and status
  // reports and run endings name it.
  std::string channel;
  // Kept so the exit hook can open its own Connection to the same database.
  std::string db_file;
  // From the service's type; when true, the first table entry runs and register_handler skips the
  // name check.
  bool own_process = true;
  LPSERVICE_MAIN_FUNCTIONW main = nullptr;
  std::vector<std::wstring> args;  // the service name, then the start arguments
  // Pointers into args' strings, ending with a null entry; args must not change once argv is
  // built, or these pointers dangle.
  std::vector<LPWSTR> argv;

  // cv is woken by each push and by SetServiceStatus, which is what dispatch waits on.
  kq::checked_mutex mu;
  std::condition_variable_any cv;
  // Under mu.
  std::deque<Control> queue;
  // register_handler replaces all three together, so a later RegisterServiceCtrlHandlerW clears an
  // earlier Ex handler and its context.
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  LPVOID context = nullptr;
  // dwControlsAccepted from the last successful SetServiceStatus; it gates power and session
  // events but not device events.
  DWORD accepted = 0;
  std::vector<std::unique_ptr<PowerRegistration>> power;
  std::vector<std::unique_ptr<DeviceRegistration>> devices;
  // Set under mu; read without it on the exit path.
  std::atomic<bool> stopped{false};

  // The status handle is the host's own address; it stays valid because the host is never freed,
  // and host_of accepts only this value.
  SERVICE_STATUS_HANDLE handle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(this); }

  // Callers hold mu; notify_all wakes dispatch even when it is already waiting on a non-empty
  // queue.
  void push_locked(Control c) {
    mu.assert_held();
    queue.push_back(std::move(c));
    cv.notify_all();
  }

  void on_change(const machine::Change& ch);
};

// g_host stays null until StartServiceCtrlDispatcherW has finished setting up. g_dispatcher_called
// is set first thing, so any second call fails with ERROR_SERVICE_ALREADY_RUNNING, even after a
// first call that failed later.
std::atomic<ServiceHost*> g_host{nullptr};
std::atomic<bool> g_dispatcher_called{false};

// Null before the dispatcher connects or for any handle other than the status handle.
ServiceHost* host_of(HANDLE recipient) {
  ServiceHost* h = g_host.load();
  return h && recipient == reinterpret_cast<HANDLE>(h->handle()) ? h : nullptr;
}

// --- event data ------------------------------------------------------------------------

std::vector<BYTE> setting_data(const GUID& setting, const std::vector<BYTE>& value) {
  // Data is declared as a one-byte array, so the buffer is never smaller than the struct. With
  // Data at offset 20, a 4-byte DWORD gives 24 bytes, a 16-byte GUID 36, and an empty value still
  // gets 24 with DataLength 0.
  std::vector<BYTE> out(std::max(sizeof(POWERBROADCAST_SETTING), offsetof(POWERBROADCAST_SETTING, Data) + value.size()));
  auto* s = reinterpret_cast<POWERBROADCAST_SETTING*>(out.data());
  s->PowerSetting = setting;
  s->DataLength = static_cast<DWORD>(value.size());
  if (!value.empty()) std::memcpy(s->Data, value.data(), value.size());
  return out;
}

std::vector<BYTE> dword_bytes(DWORD v) {
  std::vector<BYTE> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

std::vector<BYTE> guid_bytes(const GUID& g) {
  std::vector<BYTE> b(sizeof g);
  std::memcpy(b.data(), &g, sizeof g);
  return b;
}

// The setting and value a power.* change carries: path = the setting's GUID, detail =
// a DWORD in decimal or (the personality) a GUID.
std::optional<std::pair<GUID, std::vector<BYTE>>> setting_change(const machine::Change& ch) {
  // A path that is empty or not a GUID yields nullopt, so the event goes out as a status change
  // only, if at all.
  GUID setting;
  if (ch.path.empty() || !power::parse_guid(text::from_utf8(ch.path), &setting)) return std::nullopt;
  if (ch.kind == "power.scheme") {
    GUID personality;
    if (!power::parse_guid(text::from_utf8(ch.detail), &personality)) return std::nullopt;
    return std::make_pair(setting, guid_bytes(personality));
  }
  // The whole detail must be decimal digits: "42" becomes 42 in four bytes, while "" or "42%"
  // yields nullopt through the *end and empty checks.
  char* end = nullptr;
  unsigned long v = std::strtoul(ch.detail.c_str(), &end, 10);
  if (ch.detail.empty() || *end) return std::nullopt;
  return std::make_pair(setting, dword_bytes(static_cast<DWORD>(v)));
}

// The present value of a setting the machine changes; nullopt for the others (and for
// the battery percentage without a battery).
std::optional<std::vector<BYTE>> present_value(const GUID& setting) {
  // Every reading is taken inside the one transaction t on the machine database.
  auto& c = machine::db();
  machine::Transaction t(c, false);
  // PoAc when on mains, otherwise PoDc.
  if (setting == GUID_ACDC_POWER_SOURCE) return dword_bytes(mpower::readings(c).ac_online ? PoAc : PoDc);
  if (setting == GUID_BATTERY_PERCENTAGE_REMAINING) {
    auto percent = mpower::readings(c).percent();
    if (!percent) return std::nullopt;
    return dword_bytes(*percent);
  }
  if (setting == GUID_CONSOLE_DISPLAY_STATE) return dword_bytes(static_cast<DWORD>(mpower::state(c).display));
  // Without an active scheme there is no personality to report, so nothing is sent.
  if (setting == GUID_POWERSCHEME_PERSONALITY) {
    auto scheme = power::active_scheme(c);
    if (!scheme) return std::nullopt;
    return guid_bytes(power::personality(c, *scheme));
  }
  return std::nullopt;
}

std::vector<BYTE> interface_data(const GUID& interface_class, const std::wstring& name) {
  // The name counts with its terminator. For an empty name that is 28 + 2 = 30, which dbcc_size
  // reports, while the buffer rounds up to the struct's 32 bytes; for "AB" both are 34.
  size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR);
  std::vector<BYTE> out(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
  auto* d = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(out.data());
  d->dbcc_size = static_cast<DWORD>(size);
  d->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  d->dbcc_reserved = 0;
  d->dbcc_classguid = interface_class;
  std::memcpy(d->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  return out;
}

// Zero means "not a session event" to on_change; none of the WTS codes returned here is zero.
DWORD session_code(const std::string& kind) {
  if (kind == "session.logon") return WTS_SESSION_LOGON;
  if (kind == "session.logoff") return WTS_SESSION_LOGOFF;
  if (kind == "session.lock") return WTS_SESSION_LOCK;
  if (kind == "session.unlock") return WTS_SESSION_UNLOCK;
  return 0;
}

// Feed thread: a control for this service, or a machine event it takes.
void ServiceHost::on_change(const machine::Change& ch) {
  // The path must name this service, in any case; detail is the control's row id, and a
  // non-numeric one makes stoll throw, which the feed callback prints.
  if (ch.kind == "service.control") {
    if (!text::iequals(text::from_utf8(ch.path), name)) return;
    auto k = machine::read_service_control(std::stoll(ch.detail));
    // A control for another channel belongs to another run of the service and is left alone.
    if (!k || k->channel != channel) return;
    {
      std::lock_guard lock(mu);
      // stopped is checked under mu. Once it is set, dispatch no longer drains the queue, so the
      // sender is answered ERROR_SERVICE_NOT_ACTIVE at once, outside the lock.
      if (!stopped) {
        push_locked(Control{k->code, 0, {}, k->id});
        return;
      }
    }
    machine::answer_service_control(k->id, ERROR_SERVICE_NOT_ACTIVE);
    return;
  }
  // The change is parsed before taking mu. Each registration for the setting gets its own
  // PBT_POWERSETTINGCHANGE, so two registrations for one GUID deliver it twice.
  if (ch.kind.rfind("power.", 0) == 0) {
    auto setting = setting_change(ch);
    // Windows broadcasts a status change whenever the source, the charge or the
    // batteries' state changes.
    bool status = ch.kind == "power.source" || ch.kind == "power.battery" || ch.kind == "power.status";
    std::lock_guard lock(mu);
    if (stopped || !(accepted & SERVICE_ACCEPT_POWEREVENT)) return;
    if (setting)
      for (const auto& r : power)
        if (r->setting == setting->first)
          push_locked(Control{SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE,
                              setting_data(setting->first, setting->second), 0});
    // Sent once whatever is registered, provided power events are accepted.
    if (status) push_locked(Control{SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE, {}, 0});
    return;
  }
  if (DWORD code = session_code(ch.kind)) {
    // detail is the session id in decimal; with no digits strtoul gives 0.
    WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), static_cast<DWORD>(std::strtoul(ch.detail.c_str(), nullptr, 10))};
    std::vector<BYTE> data(sizeof n);
    std::memcpy(data.data(), &n, sizeof n);
    std::lock_guard lock(mu);
    if (stopped || !(accepted & SERVICE_ACCEPT_SESSIONCHANGE)) return;
    push_locked(Control{SERVICE_CONTROL_SESSIONCHANGE, code, std::move(data), 0});
    return;
  }
  // Device events are not gated by accepted: each matching registration gets a copy of the same
  // data.
  if ((ch.kind == "device.arrival" || ch.kind == "device.removal") && !ch.detail.empty()) {
    // detail: "{interface class guid} <interface path>"
    auto space = ch.detail.find(' ');
    // Only the first space splits: the GUID before it, the whole interface path after it.
    if (space == std::string::npos) return;
    GUID interface_class;
    if (!power::parse_guid(text::from_utf8(ch.detail.substr(0, space)), &interface_class)) return;
    DWORD type = ch.kind == "device.arrival" ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    std::vector<BYTE> data = interface_data(interface_class, text::from_utf8(ch.detail.substr(space + 1)));
    std::lock_guard lock(mu);
    if (stopped) return;
    for (const auto& r : devices)
      if (r->all_classes || r->interface_class == interface_class)
        push_locked(Control{SERVICE_CONTROL_DEVICEEVENT, type, data, 0});
  }
}

DWORD WINAPI service_thread(LPVOID p) {
  auto* host = static_cast<ServiceHost*>(p);
  // argc counts the service name plus the start arguments. ServiceMain's return is not waited for
  // by the dispatcher.
  host->main(static_cast<DWORD>(host->args.size()), host->argv.data());
  return 0;
}

// The handler's answer; controls a plain handler cannot take are not implemented there.
DWORD deliver(const Control& c, LPHANDLER_FUNCTION_EX ex, LPHANDLER_FUNCTION plain, LPVOID context) {
  void* data = c.data.empty() ? nullptr : const_cast<BYTE*>(c.data.data());
  // With no handler yet, for instance before the service registers one, the control is refused
  // with ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
  if (ex) return ex(c.code, c.event_type, data, context);
  if (!plain) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // The extended codes, from SERVICE_CONTROL_DEVICEEVENT through SERVICE_CONTROL_PRESHUTDOWN, need
  // event data a plain handler has no parameter for.
  if (c.code >= SERVICE_CONTROL_DEVICEEVENT && c.code <= SERVICE_CONTROL_PRESHUTDOWN) return ERROR_CALL_NOT_IMPLEMENTED;
  // A plain handler returns nothing, so the sender always gets NO_ERROR.
  plain(c.code);
  return NO_ERROR;
}

// Failures are printed rather than thrown, so one bad answer does not end dispatch.
void answer(int64_t id, DWORD result) {
  try {
    machine::answer_service_control(id, result);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "StartServiceCtrlDispatcherW exception: %s\n", e.what());
  }
}

// Delivers controls until the service has reported SERVICE_STOPPED (what is left is
// answered from the database afterwards).
void dispatch(ServiceHost* host) {
  // The handler and context are copied under mu but called outside it, since a handler that calls
  // SetServiceStatus or a Register function would otherwise block on mu.
  for (;;) {
    Control c;
    LPHANDLER_FUNCTION_EX ex;
    LPHANDLER_FUNCTION plain;
    LPVOID context;
    {
      std::unique_lock lock(host->mu);
      host->cv.wait(lock, [&] { return host->stopped || !host->queue.empty(); });
      // Stopping wins over a non-empty queue: queued controls are not delivered after
      // SERVICE_STOPPED.
      if (host->stopped) break;
      c = std::move(host->queue.front());
      host->queue.pop_front();
      ex = host->handler_ex;
      plain = host->handler;
      context = host->context;
    }
    DWORD result = deliver(c, ex, plain, context);
    if (c.id) answer(c.id, result);
  }
}

SERVICE_STATUS_HANDLE register_handler(LPCWSTR name, LPHANDLER_FUNCTION_EX ex, LPHANDLER_FUNCTION plain,
                                       LPVOID context) {
  // At least one handler is required; the public entry points each pass exactly one.
  if (!name || (!ex && !plain)) return fail(ERROR_INVALID_PARAMETER, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
  ServiceHost* host = g_host.load();
  // An own-process service's name is not checked, as on Windows.
  if (!host || (!host->own_process && !text::iequals(name, host->name)))
    return fail(ERROR_SERVICE_NOT_IN_EXE, static_cast<SERVICE_STATUS_HANDLE>(nullptr));
  // Taken under mu so dispatch reads handler, handler_ex and context as one consistent set.
  std::lock_guard lock(host->mu);
  host->handler_ex = ex;
  host->handler = plain;
  host->context = context;
  SetLastError(ERROR_SUCCESS);
  return host->handle();
}

// Drops a registration of the service's list; ERROR_INVALID_HANDLE for one it lacks.
template <class T>
BOOL unregister(std::vector<std::unique_ptr<T>> ServiceHost::*list, void* h) {
  ServiceHost* host = g_host.load();
  if (!host || !h) return fail(ERROR_INVALID_HANDLE);
  // Declared before the lock_guard, so it is destroyed after the guard releases mu.
  std::unique_ptr<T> gone;  // freed outside the lock
  std::lock_guard lock(host->mu);
  auto& regs = host->*list;
  // Matched by address: a handle never returned by this host, or already removed, gives
  // ERROR_INVALID_HANDLE.
  auto it = std::find_if(regs.begin(), regs.end(), [&](const auto& r) { return r.get() == h; });
  if (it == regs.end()) return fail(ERROR_INVALID_HANDLE);
  gone = std::move(*it);
  regs.erase(it);
  return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  // The table must hold at least one entry before its terminating null entry.
  if (!table || !table[0].lpServiceProc) return fail(ERROR_INVALID_PARAMETER);
  const char* channel = std::getenv("KQ_SERVICE_CHANNEL");
  // Without a channel the process was not started through the manager, so connecting fails.
  if (!channel || !*channel) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (g_dispatcher_called.exchange(true)) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  // owned frees the host on every early return until it is released to g_host.
  auto owned = std::make_unique<ServiceHost>();
  ServiceHost* host = owned.get();
  uint64_t feed = 0;
  try {
    auto run = machine::find_service_run_by_channel(channel);
    auto service = run ? machine::query_service(run->name) : std::nullopt;
    if (!run || !service) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    host->name = run->name;
    host->channel = channel;
    host->db_file = machine::db_path();
    host->own_process = (service->type & SERVICE_WIN32_OWN_PROCESS) != 0;
    // An own-process service takes the first entry whatever its name; a shared one needs an entry
    // naming this service.
    for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceProc; ++e)
      if (host->own_process || (e->lpServiceName && text::iequals(e->lpServiceName, run->name))) {
        host->main = e->lpServiceProc;
        break;
      }
    if (!host->main) {
      // The run is ended with ERROR_SERVICE_NOT_IN_EXE before the call fails.
      machine::end_service_run(machine::db(), run->name, channel, ERROR_SERVICE_NOT_IN_EXE);
      return fail(ERROR_SERVICE_NOT_IN_EXE);
    }
    // Subscribed before connecting: no control posted once connected is missed.
    feed = machine::ChangeFeed::subscribe([host](const machine::Change& ch) {
      try {
        host->on_change(ch);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "service dispatcher exception: %s\n", e.what());
      }
    });
    // Returns the run's start arguments, which follow the service name in args.
    machine::ServiceRun connected = machine::connect_service(channel);
    host->args.push_back(run->name);
    host->args.insert(host->args.end(), connected.args.begin(), connected.args.end());
    // Built only once args is complete, since growing args could move the strings' buffers.
    for (auto& a : host->args) host->argv.push_back(a.data());
    host->argv.push_back(nullptr);
    // From here the status handle is valid, and the host is never freed.
    g_host.store(owned.release());
    // A process that ends without reporting SERVICE_STOPPED leaves the service stopped
    // with ERROR_PROCESS_ABORTED (a killed one is seen so by the next reader).
    add_exit_hook([host] {
      // A service that reported SERVICE_STOPPED has already ended its run.
      if (host->stopped) return;
      try {
        machine::Connection c(host->db_file);
        machine::end_service_run(c, host->name, host->channel, ERROR_PROCESS_ABORTED);
      } catch (const std::exception&) {
        // The machine is gone.
      }
    });
  } catch (const machine::service_error& e) {
    // Dropped before owned frees the host on return, since the callback points at it.
    if (feed) machine::ChangeFeed::unsubscribe(feed);
    return fail(e.code());
  } catch (const std::exception& e) {
    if (feed) machine::ChangeFeed::unsubscribe(feed);
    std::fprintf(stderr, "StartServiceCtrlDispatcherW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
  // ServiceMain runs on its own thread while this thread dispatches controls.
  HANDLE thread = CreateThread(nullptr, 0, service_thread, host, 0, nullptr);
  if (!thread) {
    DWORD error = GetLastError();
    machine::end_service_run(machine::db(), host->name, host->channel, error);
    machine::ChangeFeed::unsubscribe(feed);
    return fail(error);
  }
  // The thread is not joined: the dispatcher returns once SERVICE_STOPPED is reported, even if
  // ServiceMain is still running.
  CloseHandle(thread);
  dispatch(host);
  // Unsubscribed first, so no new control is queued while the leftovers are answered.
  machine::ChangeFeed::unsubscribe(feed);
  // Controls posted before the stop that the feed had not brought yet: the stop is
  // committed, so no more can come.
  try {
    machine::answer_pending_controls(host->channel, ERROR_SERVICE_NOT_ACTIVE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "StartServiceCtrlDispatcherW exception: %s\n", e.what());
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                           LPVOID context) {
  return register_handler(name, handler, nullptr, context);
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler) {
  return register_handler(name, nullptr, handler, nullptr);
}

// The status is written to the database first; if that fails, accepted and stopped keep their old
// values.
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS st) {
  ServiceHost* host = host_of(reinterpret_cast<HANDLE>(h));
  if (!host) return fail(ERROR_INVALID_HANDLE);
  if (!st) return fail(ERROR_INVALID_PARAMETER);
  // Accepts only the states from SERVICE_STOPPED through SERVICE_PAUSED.
  if (st->dwCurrentState < SERVICE_STOPPED || st->dwCurrentState > SERVICE_PAUSED) return fail(ERROR_INVALID_DATA);
  machine::ServiceStatus s;
  s.type = st->dwServiceType;
  s.state = st->dwCurrentState;
  s.controls_accepted = st->dwControlsAccepted;
  s.win32_exit_code = st->dwWin32ExitCode;
  s.specific_exit_code = st->dwServiceSpecificExitCode;
  s.checkpoint = st->dwCheckPoint;
  s.wait_hint = st->dwWaitHint;
  try {
    machine::report_service_status(host->name, host->channel, s);
  } catch (const machine::service_error& e) {
    return fail(e.code());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SetServiceStatus exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
  std::lock_guard lock(host->mu);
  host->accepted = st->dwControlsAccepted;
  // Once set, dispatch leaves its loop and on_change answers controls itself rather than queueing
  // them.
  if (st->dwCurrentState == SERVICE_STOPPED) host->stopped = true;
  host->cv.notify_all();
  return TRUE;
}

HPOWERNOTIFY WINAPI RegisterPowerSettingNotification(HANDLE recipient, LPCGUID setting, DWORD flags) {
  if (!setting) return fail(ERROR_INVALID_PARAMETER, static_cast<HPOWERNOTIFY>(nullptr));
  // Only service handles can receive events here; window handles are refused as unsupported.
  if (flags == DEVICE_NOTIFY_WINDOW_HANDLE) return fail(ERROR_NOT_SUPPORTED, static_cast<HPOWERNOTIFY>(nullptr));
  if (flags != DEVICE_NOTIFY_SERVICE_HANDLE) return fail(ERROR_INVALID_PARAMETER, static_cast<HPOWERNOTIFY>(nullptr));
  ServiceHost* host = host_of(recipient);
  if (!host) return fail(ERROR_INVALID_HANDLE, static_cast<HPOWERNOTIFY>(nullptr));
  // A registration made before power events are accepted is kept, but its present value is sent
  // only if they are accepted at registration time.
  auto reg = std::make_unique<PowerRegistration>();
  reg->setting = *setting;
  PowerRegistration* handle = reg.get();
  std::lock_guard lock(host->mu);
  host->power.push_back(std::move(reg));
  // The present value right away, read under the lock: a change committed meanwhile is
  // queued after it by the feed thread.
  if (!host->stopped && (host->accepted & SERVICE_ACCEPT_POWEREVENT)) {
    try {
      // A read failure is printed and the registration is still returned.
      if (auto value = present_value(*setting))
        host->push_locked(Control{SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, setting_data(*setting, *value), 0});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "RegisterPowerSettingNotification exception: %s\n", e.what());
    }
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI UnregisterPowerSettingNotification(HPOWERNOTIFY h) { return unregister(&ServiceHost::power, h); }

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  // DEVICE_NOTIFY_SERVICE_HANDLE is required, and DEVICE_NOTIFY_ALL_INTERFACE_CLASSES is the only
  // other flag allowed.
  if (!(flags & DEVICE_NOTIFY_SERVICE_HANDLE)) return fail(ERROR_NOT_SUPPORTED, static_cast<HDEVNOTIFY>(nullptr));
  if (flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES))
    return fail(ERROR_INVALID_PARAMETER, static_cast<HDEVNOTIFY>(nullptr));
  ServiceHost* host = host_of(recipient);
  if (!host) return fail(ERROR_INVALID_HANDLE, static_cast<HDEVNOTIFY>(nullptr));
  auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  // dbch_size is checked before dbch_devicetype is read.
  if (!header || header->dbch_size < sizeof(DEV_BROADCAST_HDR))
    return fail(ERROR_INVALID_DATA, static_cast<HDEVNOTIFY>(nullptr));
  if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) return fail(ERROR_NOT_SUPPORTED, static_cast<HDEVNOTIFY>(nullptr));
  // An interface filter must reach at least dbcc_name so that dbcc_classguid can be read; with all
  // classes its GUID is stored but never matched.
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
    return fail(ERROR_INVALID_DATA, static_cast<HDEVNOTIFY>(nullptr));
  auto* di = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  auto reg = std::make_unique<DeviceRegistration>(
      DeviceRegistration{(flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0, di->dbcc_classguid});
  DeviceRegistration* handle = reg.get();
  std::lock_guard lock(host->mu);
  host->devices.push_back(std::move(reg));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY h) { return unregister(&ServiceHost::devices, h); }

}  // extern "C"
