/*
 * Hosts the services of one process, each a row of a static table that pairs a ServiceDefinition
 * with its handles and status. dispatch hands the table to the service control manager;
 * serviceMain finds the row by name and runs main, which loads callbacks, registers the control
 * handler, calls init and run, waits on the stop event and ends with finish. ctrlHandlerEx serves
 * controls under the row's lock, and handleStop waits for the init event before it calls stop or
 * shutdown and sets the stop event. runAsApplication runs the same init, run and wait sequence on
 * a thread per row, where Ctrl+C stands in for the stop control. statusMutex_ guards the status
 * record and lock guards closed and the notification handles.
 */
#include "service/single_service.h"

#include <windows.h>

#include <cwchar>
#include <exception>
#include <string>
#include <utility>

#include "exceptions/exceptions.h"
#include "exceptions/structured_exceptions.h"
#include "lifetime/main_at_exit.h"
#include "log/log.h"
#include "tyk/basics.h"
#include "utils/critical_section_lock.h"
#include "utils/process_runner.h"
#include "utils/service_start.h"

namespace {

constinit const tyk::log::area_tag g_tag("Service");

// 180000 ms is three minutes, given with START_PENDING and again on pre-shutdown.
constexpr DWORD kWaitHintMs = 180000;
// A negative FILETIME due time is relative, in 100 ns units: 30 * 60 * 10,000,000 = 18,000,000,000
// units, which is 1800 seconds.
constexpr int64_t kInitTimeout = -30LL * 60 * 10000000;     // 30 minutes, relative
// 2 * 60 * 10,000,000 = 1,200,000,000 units, which is 120 seconds.
constexpr int64_t kShutdownTimeout = -2LL * 60 * 10000000;  // 2 minutes, relative
// The window lets the thread pool fire the timer up to 5 seconds late.
constexpr DWORD kWatchdogWindowMs = 5000;
constexpr DWORD kExclusiveMutex = 0x2007B;
constexpr DWORD kExclusiveMutexAlt = 0x2007C;
constexpr DWORD kTerminateOnInitFailureCode = 575;
// Controls 254 and 255 lie outside the 128 to 253 range that reaches custom. 255 stops like
// SERVICE_CONTROL_STOP, but the handler does not check StopNotAccepted for it.
constexpr DWORD kStopCustomControl = 255;
constexpr DWORD kSelfDumpControl = 254;
// A result of 261 or more from GetModuleFileNameW means the path was cut short, and own_path then
// returns empty.
constexpr unsigned kModulePathChars = 261;

// The order matches the slots of powerNotifications, which main fills by index.
const GUID* const kPowerSettings[4] = {&GUID_ACDC_POWER_SOURCE, &GUID_BATTERY_PERCENTAGE_REMAINING,
                                       &GUID_CONSOLE_DISPLAY_STATE, &GUID_POWERSCHEME_PERSONALITY};

template <class... A>
void log(int level, const wchar_t* format, A... arguments) {
  // A message is written only when the configured level is at or below its own, so level 2 traces
  // drop out before level 7 errors do.
  if (tyk::log::get_log_level() <= level) tyk::log::write_format(level, &g_tag, format, arguments...);
}

HANDLE make_event(const char* failure) {
  // Manual reset, so once set the event stays signalled for every waiter: main, handleStop and
  // consoleCtrlHandler.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) throw tyk::exceptions::error(GetLastError(), failure);
  return event;
}

HANDLE duplicate(HANDLE handle, const char* failure) {
  // A null handle stays null, as when a row is copied before its service thread exists.
  if (!handle) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    throw tyk::exceptions::error(GetLastError(), failure);
  return copy;
}

void close(HANDLE& handle) {
  if (handle) CloseHandle(handle);
  // Nulling the handle makes a second close, such as the destructor's, do nothing.
  handle = nullptr;
}

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The own executable's path; empty when it cannot be told.
std::wstring own_path() {
  wchar_t path[kModulePathChars];
  DWORD n = GetModuleFileNameW(nullptr, path, kModulePathChars);
  // For a truncated or failed call the path is unknown, so callers get an empty string.
  if (n == 0 || n >= kModulePathChars) return {};
  return std::wstring(path, n);
}

// The folder of the own executable, with its trailing backslash.
std::wstring own_folder() {
  std::wstring path = own_path();
  // Without a backslash, npos + 1 wraps to 0 and the result is empty. "C:\svc\host.exe" gives
  // "C:\svc\".
  return path.substr(0, path.rfind(L'\\') + 1);
}

HANDLE create_shared_mutex(DWORD identifier) {
  HMODULE basics = LoadLibraryW(L"tykbasics.dll");
  if (!basics) return nullptr;
  // A missing library or export yields null, and dispatch then throws with GetLastError.
  auto create = reinterpret_cast<decltype(&::secCreateSharedMutex)>(GetProcAddress(basics, "secCreateSharedMutex"));
  // The mutex keeps the library loaded for the rest of the process.
  return create ? create(nullptr, FALSE, identifier, TRUE) : nullptr;
}

// The callback becomes the library's export of that name, or empty without one.
template <class Function, class Callback>
void bind_export(HMODULE module, const char* name, Callback& callback) {
  void* address = reinterpret_cast<void*>(GetProcAddress(module, name));
  // A missing export empties the callback, so a module replaces all eight callbacks, including any
  // given in the definition.
  callback = address ? Callback(reinterpret_cast<Function>(address)) : Callback();
}

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  // The context is the row pointer that main registers, so the table must not be resized while the
  // manager can still call in.
  return static_cast<SingleService*>(context)->ctrlHandlerEx(control, event_type, event_data);
}

VOID CALLBACK watchdog_callback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
  // The state is read when the timer fires: 1 is init, 2 is pre-shutdown, and 0, set before a
  // disarm, makes a late callback do nothing.
  switch (static_cast<SingleService*>(context)->watchdogState.load()) {
    case 1:
      tyk::exceptions::raise_self_dump(0, "SVC init timeout");
      break;
    case 2:
      tyk::exceptions::raise_self_dump(0, "SVC shutdown timeout");
      break;
    default:
      break;
  }
}

}  // namespace

// --- the row -----------------------------------------------------------------------------

SingleService::SingleService(ServiceDefinition definition)
    : ServiceDefinition(std::move(definition)), initTimeout(kInitTimeout), shutdownTimeout(kShutdownTimeout) {
  // The critical section exists before the events, so the failure path can delete it.
  InitializeCriticalSection(&lock);
  try {
    initEvent = make_event("failed to create init event");
    stopEvent = make_event("failed to create stop event");
  } catch (...) {
    // stopEvent was never assigned when its creation fails, so only initEvent is closed.
    close(initEvent);
    DeleteCriticalSection(&lock);
    throw;
  }
}

// The copy shares the service thread and stop event through duplicated handles, so setting either
// copy's stop event wakes waiters of both, but it gets an init event of its own. The timer,
// module, notifications and status handle keep their defaults.
SingleService::SingleService(const SingleService& other)
    : ServiceDefinition(other), initTimeout(other.initTimeout), shutdownTimeout(other.shutdownTimeout) {
  InitializeCriticalSection(&lock);
  try {
    serviceThread = duplicate(other.serviceThread, "failed to duplicate service main thread handle");
    initEvent = make_event("failed to create init event");
    stopEvent = duplicate(other.stopEvent, "failed to duplicate stop event");
  } catch (...) {
    close(serviceThread);
    close(initEvent);
    DeleteCriticalSection(&lock);
    throw;
  }
}

// Handles are taken and nulled in the source, so its destructor closes nothing. A critical section
// cannot be moved, so a fresh one is initialized. Being noexcept lets the vector move rows rather
// than copy them when it grows.
SingleService::SingleService(SingleService&& other) noexcept
    : ServiceDefinition(std::move(other)),
      serviceThread(std::exchange(other.serviceThread, nullptr)),
      initEvent(std::exchange(other.initEvent, nullptr)),
      stopEvent(std::exchange(other.stopEvent, nullptr)),
      deviceNotification(std::exchange(other.deviceNotification, nullptr)),
      initTimeout(other.initTimeout),
      shutdownTimeout(other.shutdownTimeout),
      watchdogState(other.watchdogState.load()),
      watchdogTimer(std::exchange(other.watchdogTimer, nullptr)),
      module(std::exchange(other.module, nullptr)),
      status(other.status),
      statusHandle(std::exchange(other.statusHandle, nullptr)),
      closed(other.closed),
      initExitCode_(other.initExitCode_),
      initSpecificCode_(other.initSpecificCode_) {
  for (int i = 0; i < 4; ++i) powerNotifications[i] = std::exchange(other.powerNotifications[i], nullptr);
  InitializeCriticalSection(&lock);
}

SingleService::~SingleService() {
  // With the state at 0, the timer stopped and callbacks waited for, no callback can run on a
  // destroyed row.
  if (watchdogTimer) {
    watchdogState = 0;
    SetThreadpoolTimer(watchdogTimer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(watchdogTimer, TRUE);
    CloseThreadpoolTimer(watchdogTimer);
  }
  DeleteCriticalSection(&lock);
  // finish or consoleMain nulls module under KeepModuleLoaded, which keeps the library loaded
  // here.
  if (module) FreeLibrary(module);
  close(stopEvent);
  close(initEvent);
  close(serviceThread);
}

std::vector<SingleService>& SingleService::table() {
  // The vector is never deleted, so no row's destructor runs at process exit.
  static std::vector<SingleService>* rows = new std::vector<SingleService>;
  return *rows;
}

uint32_t SingleService::currentFlags() const {
  // flags is read by main and the handler threads while handleStop clears bits, hence the atomic
  // access.
  return std::atomic_ref<const uint32_t>(flags).load();
}

// Clearing TerminateOnInitFailure from 0x41 leaves 0x40.
void SingleService::clearFlag(uint32_t flag) { std::atomic_ref<uint32_t>(flags).fetch_and(~flag); }

void SingleService::report(DWORD state) {
  std::lock_guard hold(statusMutex_);
  status.dwCurrentState = state;
  // The mutex keeps main, the handler and finish from reporting a half-updated status.
  SetServiceStatus(statusHandle, &status);
}

DWORD SingleService::reportedState() {
  std::lock_guard hold(statusMutex_);
  return status.dwCurrentState;
}

void SingleService::armWatchdog(uint32_t state, int64_t due) {
  // The state is stored before the timer is set, so the callback can never see an old state.
  watchdogState = state;
  ULARGE_INTEGER value;
  // The cast keeps the two's-complement bits of the negative relative time that FILETIME carries.
  // The period of 0 makes the timer fire once.
  value.QuadPart = static_cast<ULONGLONG>(due);
  FILETIME when{value.LowPart, value.HighPart};
  SetThreadpoolTimer(watchdogTimer, &when, 0, kWatchdogWindowMs);
}

void SingleService::disarmWatchdog() {
  watchdogState = 0;
  SetThreadpoolTimer(watchdogTimer, nullptr, 0, 0);
  // TRUE cancels queued callbacks and waits for a running one, so none fires after this returns.
  WaitForThreadpoolTimerCallbacks(watchdogTimer, TRUE);
}

void SingleService::unregisterNotifications() {
  if (deviceNotification) UnregisterDeviceNotification(deviceNotification);
  deviceNotification = nullptr;
  // Each handle is nulled after unregistering, so a later call skips it. Slots that were never
  // registered stay null.
  for (HPOWERNOTIFY& notification : powerNotifications) {
    if (notification) UnregisterPowerSettingNotification(notification);
    notification = nullptr;
  }
}

bool SingleService::callInit() {
  // Without init the result is true. A false return records ERROR_SERVICE_SPECIFIC_ERROR with
  // kServiceInitFailedCode. A std::exception records ERROR_EXCEPTION_IN_SERVICE and leaves the
  // specific code as it was.
  bool result = true;
  if (init) {
    try {
      result = init();
      if (!result) {
        initExitCode_ = ERROR_SERVICE_SPECIFIC_ERROR;
        initSpecificCode_ = kServiceInitFailedCode;
      }
    } catch (const std::exception& e) {
      log(7, L"SingleService::main: service init function exception: %hs", e.what());
      result = false;
      initExitCode_ = ERROR_EXCEPTION_IN_SERVICE;
    }
  }
  return result;
}

void SingleService::callRun() {
  // run returns to main, which then waits on the stop event, so run must not block for the
  // service's life.
  if (!run) return;
  try {
    run();
  } catch (const std::exception& e) {
    // The service goes on; its stop takes down what run started.
    log(7, L"SingleService::main: service run function exception: %hs", e.what());
  }
}

void SingleService::loadCallbacks() {
  if (moduleName.empty()) return;
  // The library is looked for beside the executable, not on the search path.
  std::wstring path = own_folder() + moduleName;
  // LOAD_WITH_ALTERED_SEARCH_PATH lets the library's dependencies be found in its own folder.
  module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) throw tyk::exceptions::error(GetLastError(), L"failed to load service module %ls", moduleName.c_str());
  bind_export<ServiceInitFunction>(module, "ServiceInit", init);
  bind_export<ServiceRunFunction>(module, "ServiceRun", run);
  bind_export<ServiceStopFunction>(module, "ServiceStop", stop);
  bind_export<ServiceStopFunction>(module, "ServiceShutdown", shutdown);
  bind_export<ServiceCustomFunction>(module, "ServiceCustom", custom);
  bind_export<ServiceEventFunction>(module, "ServiceDeviceEvent", deviceEvent);
  bind_export<ServiceEventFunction>(module, "ServiceSessionChangeEvent", sessionChange);
  bind_export<ServiceEventFunction>(module, "ServicePowerEvent", powerEvent);
}

// --- under the service control manager -----------------------------------------------------

void SingleService::main() {
  // A handle copied from another row is closed before this thread's own handle replaces it.
  close(serviceThread);
  // SYNCHRONIZE access is enough for dispatch to wait on the thread.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &serviceThread, SYNCHRONIZE,
                       FALSE, 0))
    throw tyk::exceptions::error(GetLastError(), "failed to duplicate service main thread handle");
  // Callbacks load before the checks below, so exported event handlers decide which controls are
  // accepted.
  loadCallbacks();
  statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, this);
  if (!statusHandle)
    throw tyk::exceptions::error(GetLastError(), L"RegisterServiceCtrlHandlerEx for %ls failed", name.c_str());
  if (deviceEvent) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = deviceInterfaceClass;
    // Device arrivals of deviceInterfaceClass then reach the handler as
    // SERVICE_CONTROL_DEVICEEVENT.
    deviceNotification = RegisterDeviceNotificationW(statusHandle, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (!deviceNotification) throw tyk::exceptions::error(GetLastError(), "RegisterDeviceNotification failed");
  }
  // These flags are read once. TerminateOnInitFailure is read again later, because a stop may
  // clear it meanwhile.
  const uint32_t options = currentFlags();
  {
    std::lock_guard hold(statusMutex_);
    // Several rows can share the process, hence SERVICE_WIN32_SHARE_PROCESS.
    status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    status.dwControlsAccepted = SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
    // With StopNotAccepted and a session callback, the accepted controls are SHUTDOWN, PRESHUTDOWN
    // and SESSIONCHANGE.
    if (!(options & StopNotAccepted)) status.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
    if (sessionChange) status.dwControlsAccepted |= SERVICE_ACCEPT_SESSIONCHANGE;
    if (powerEvent) status.dwControlsAccepted |= SERVICE_ACCEPT_POWEREVENT;
    status.dwWaitHint = kWaitHintMs;
  }
  report(options & RunningBeforeInit ? SERVICE_RUNNING : SERVICE_START_PENDING);
  if (options & Watchdog) {
    watchdogTimer = CreateThreadpoolTimer(watchdog_callback, this, nullptr);
    if (!watchdogTimer) throw tyk::exceptions::error(GetLastError(), "failed to create watchdog timer");
  }

  bool result = true;
  if (init) {
    log(2, L"SingleService::main: Calling service init function");
    // If init outlasts 30 minutes, the callback raises a self-dump while init still runs.
    if (watchdogTimer) armWatchdog(1, initTimeout);
    result = callInit();
    if (watchdogTimer) disarmWatchdog();
    log(2, L"SingleService::main: Service init function finished with result %d", result ? 1 : 0);
    // A stop that arrived during init has cleared the flag, so the failure then ends the service
    // normally.
    if (!result && (currentFlags() & TerminateOnInitFailure))
      TerminateProcess(GetCurrentProcess(), kTerminateOnInitFailureCode);
  }
  // The event is set even after a failed init, releasing stop handlers and Ctrl+C handlers that
  // wait on it.
  SetEvent(initEvent);

  // A failed init skips run and the wait, and finish reports STOPPED at once with init's codes.
  if (result) {
    // A stop that came during init has reported STOP_PENDING already, and RUNNING must not replace
    // it.
    if (reportedState() != SERVICE_STOP_PENDING) report(SERVICE_RUNNING);
    if (run) {
      log(2, L"SingleService::main: Calling service run function");
      callRun();
      log(2, L"SingleService::main: Service run function finished");
    }
    if (currentFlags() & PowerSettingNotifications) {
      // The lock keeps handleStop from unregistering between the signal check and the
      // registration. Failed registrations leave null slots.
      tyk::critical_section_lock hold(&lock);
      // A stop that came meanwhile has taken the notifications down already.
      if (!signalled(stopEvent))
        for (int i = 0; i < 4; ++i)
          powerNotifications[i] = RegisterPowerSettingNotification(statusHandle, kPowerSettings[i],
                                                                   DEVICE_NOTIFY_SERVICE_HANDLE);
    }
    // handleStop sets the event, or the handler's catch does when a stop throws.
    WaitForSingleObject(stopEvent, INFINITE);
    log(2, L"SingleService::main: Service stop event has been set");
  }
  // init sets these codes only on failure.
  finish(initExitCode_, initSpecificCode_);
}

void SingleService::finish(DWORD win32ExitCode, DWORD specificExitCode) {
  // Forgetting the module means the destructor never frees it.
  if (currentFlags() & KeepModuleLoaded) module = nullptr;
  {
    tyk::critical_section_lock hold(&lock);
    // Once closed is set, the handler ignores controls. One already running holds the lock, so it
    // finishes first.
    closed = true;
  }
  // At-exit actions run before STOPPED is reported, since the manager may end the process after
  // that report.
  tyk::main::impl::run_at_exit_actions();
  std::lock_guard hold(statusMutex_);
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = specificExitCode;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWaitHint = 0;
  SetServiceStatus(statusHandle, &status);
}

DWORD SingleService::ctrlHandlerEx(DWORD control, DWORD eventType, LPVOID eventData) {
  // The lock is held through stop and event callbacks, so controls run one at a time and main's
  // power registration waits for them.
  tyk::critical_section_lock hold(&lock);
  if (closed) return NO_ERROR;
  if (control != SERVICE_CONTROL_INTERROGATE) log(2, L"SingleService::ctrlHandlerEx: Service control: %u", control);
  try {
    switch (control) {
      case SERVICE_CONTROL_STOP:
        // Refused even though SERVICE_ACCEPT_STOP was not advertised.
        if (currentFlags() & StopNotAccepted) return ERROR_CALL_NOT_IMPLEMENTED;
        handleStop(false);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard status_hold(statusMutex_);
        SetServiceStatus(statusHandle, &status);
        return NO_ERROR;
      }
      // Shutdown is only acknowledged. The service is taken down through pre-shutdown instead.
      case SERVICE_CONTROL_SHUTDOWN:
      case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
        return NO_ERROR;
      case SERVICE_CONTROL_DEVICEEVENT:
        if (deviceEvent) deviceEvent(eventType, eventData);
        return NO_ERROR;
      case SERVICE_CONTROL_POWEREVENT:
        if (powerEvent) powerEvent(eventType, eventData);
        return NO_ERROR;
      case SERVICE_CONTROL_SESSIONCHANGE:
        if (sessionChange) sessionChange(eventType, eventData);
        return NO_ERROR;
      case SERVICE_CONTROL_PRESHUTDOWN:
        handleStop(true);
        return NO_ERROR;
      case kStopCustomControl:
        handleStop(false);
        return NO_ERROR;
      case kSelfDumpControl:
        tyk::exceptions::raise_self_dump(1, "Self dump SVC control");
        return NO_ERROR;
      default:
        // 128 to 253 go to custom. With no custom callback they are refused.
        if (control >= 128 && control <= 253) {
          if (!custom) return ERROR_CALL_NOT_IMPLEMENTED;
          custom(control);
          return NO_ERROR;
        }
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  } catch (const std::exception& e) {
    log(7, L"SingleService::ctrlHandlerEx exception: %hs", e.what());
    // A stop that failed still ends the service, as one that returned false does.
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PRESHUTDOWN || control == kStopCustomControl)
      SetEvent(stopEvent);
    return NO_ERROR;
  }
}

void SingleService::handleStop(bool preshutdown) {
  log(2, L"SingleService::handleStop(%d)", preshutdown ? 1 : 0);
  if (preshutdown) {
    // The three-minute hint is given again for the pre-shutdown.
    std::lock_guard hold(statusMutex_);
    status.dwWaitHint = kWaitHintMs;
  }
  const uint32_t options = currentFlags();
  // Under StopNotAccepted, a stop through control 255 runs without reporting STOP_PENDING, while
  // pre-shutdown still reports it.
  if (preshutdown || !(options & StopNotAccepted)) report(SERVICE_STOP_PENDING);
  if (!(options & StopWithoutInitWait)) {
    // stop never runs before init has returned. The handler keeps the lock meanwhile, so other
    // controls wait too.
    WaitForSingleObject(initEvent, INFINITE);
    log(2, L"SingleService::handleStop - initialization finished.");
  }
  if (!preshutdown) {
    // Once a stop has been asked for, a failing init no longer terminates the process.
    clearFlag(TerminateOnInitFailure);
    if (stop) {
      log(2, L"SingleService::handleStop - calling of stop function.");
      bool result = stop();
      log(2, L"SingleService::handleStop - stop function finished.");
      // A false result sets the stop event without unregistering notifications. An exception from
      // stop reaches the handler's catch instead.
      if (!result) {
        SetEvent(stopEvent);
        return;
      }
    }
  } else if (shutdown) {
    log(2, L"SingleService::handleStop - calling of shutdown function.");
    // Left armed: only the row's end disarms it.
    if (watchdogTimer) armWatchdog(2, shutdownTimeout);
    bool result = shutdown();
    log(2, L"SingleService::handleStop - shutdown function finished.");
    if (!result) {
      SetEvent(stopEvent);
      return;
    }
  }
  // Unregistering first leaves main's registration, which runs under the same lock, to see the
  // signalled event and skip.
  unregisterNotifications();
  SetEvent(stopEvent);
}

void SingleService::dispatch() {
  auto& rows = table();
  std::vector<SERVICE_TABLE_ENTRYW> entries;
  DWORD mutex_id = 0;
  for (SingleService& row : rows) {
    entries.push_back({row.name.data(), serviceMain});
    // The last row with either flag picks the mutex, and within a row ExclusiveInstance wins. Row
    // A with ExclusiveInstance followed by row B with ExclusiveInstanceAlt gives 0x2007C.
    if (row.flags & ExclusiveInstance) mutex_id = kExclusiveMutex;
    else if (row.flags & ExclusiveInstanceAlt) mutex_id = kExclusiveMutexAlt;
  }
  // The dispatcher needs a null entry to end the table.
  entries.push_back({nullptr, nullptr});

  HANDLE mutex = nullptr;
  if (mutex_id) {
    mutex = create_shared_mutex(mutex_id);
    if (!mutex)
      throw tyk::exceptions::error(GetLastError(), "Unable to create exclusive execution mutex for service 0x%08X",
                                   mutex_id);
    DWORD waited = WaitForSingleObject(mutex, 0);
    // An abandoned mutex, whose last owner died without releasing it, counts as acquired.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      log(7, L"some instance is running already, exiting");
      CloseHandle(mutex);
      return;
    }
  }
  // Runs on every path after this point, so the mutex is released however dispatch ends.
  auto release = [&mutex] {
    if (!mutex) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    mutex = nullptr;
  };

  // The call returns only after every service has stopped. Waiting on the service threads then
  // lets each main and finish return before ExitProcess(0), so dispatch never returns here.
  if (StartServiceCtrlDispatcherW(entries.data())) {
    std::vector<HANDLE> threads;
    for (SingleService& row : rows)
      if (row.serviceThread) threads.push_back(row.serviceThread);
    if (!threads.empty()) WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (SingleService& row : rows) close(row.serviceThread);
    release();
    ExitProcess(0);
  }
  const DWORD error = GetLastError();
  release();
  // The process was not started by the manager. It starts a copy of itself with /failsvcstart,
  // without waiting for it, and that copy asks the manager to start each service.
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    log(7, L"failed to connect to service controller");
    std::wstring path = own_path();
    if (path.empty()) return;
    tyk::systools::process_info info;
    tyk::systools::process_runner runner(&info, L"\"" + path + L"\" /runasapp /failsvcstart");
    runner.wait_ms = 0;
    runner.run();
    close(info.thread_handle);
    close(info.process_handle);
    return;
  }
  // During system shutdown the dispatcher is not started, and dispatch returns quietly.
  if (error == ERROR_SHUTDOWN_IN_PROGRESS) {
    log(4, L"shutdown in progress");
    return;
  }
  throw tyk::exceptions::error(error, "StartServiceCtrlDispatcher failed");
}

// The dispatcher calls this on a thread of its own for each started service, with the service name
// in argv[0].
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  auto& rows = SingleService::table();
  SingleService* row = nullptr;
  try {
    if (rows.empty()) throw tyk::exceptions::fatal("no service name in serviceMain");
    // Without a name the first row runs.
    if (argc >= 1 && argv && argv[0]) {
      for (SingleService& candidate : rows)
        if (candidate.name == argv[0]) {
          row = &candidate;
          break;
        }
      if (!row) {
        // An unknown name with several rows throws. With no row found, the catch below ends the
        // process.
        if (rows.size() > 1) throw tyk::exceptions::fatal(tyk::exceptions::no_code, "service %s not created",
                                                          tyk::exceptions::format_utf8(L"%ls", argv[0]).c_str());
        // With one row, an unknown name is only logged, and this thread returns without reporting
        // any status.
        log(7, L"service %ls not created, expected service name is %ls", argv[0], rows[0].name.c_str());
        return;
      }
    } else {
      row = &rows[0];
    }
    row->main();
  } catch (const std::exception& e) {
    log(7, L"serviceMain exception: %hs", e.what());
    // statusHandle tells whether the manager can be told. The init event is set so that a stop
    // waiting for init is released.
    if (row && row->statusHandle) {
      SetEvent(row->initEvent);
      row->finish(ERROR_EXCEPTION_IN_SERVICE, 0);
    } else {
      // Nothing can tell the manager: the process ends, and the manager sees it gone.
      ExitProcess(ERROR_EXCEPTION_IN_SERVICE);
    }
  }
}

// --- console mode --------------------------------------------------------------------------

DWORD WINAPI SingleService::consoleMain(LPVOID context) {
  // Runs the service's sequence without the manager: no status reports, watchdog or notifications.
  // A loading failure leaves result false, so run is skipped.
  auto* row = static_cast<SingleService*>(context);
  bool result = false;
  try {
    row->loadCallbacks();
    result = row->callInit();
  } catch (const std::exception& e) {
    log(7, L"SingleService console thread exception: %hs", e.what());
    row->initExitCode_ = ERROR_EXCEPTION_IN_SERVICE;
  }
  SetEvent(row->initEvent);
  if (result) {
    row->callRun();
    WaitForSingleObject(row->stopEvent, INFINITE);
  }
  // The thread returns without finish, so at-exit actions are not run here.
  if (row->currentFlags() & KeepModuleLoaded) row->module = nullptr;
  return 0;
}

BOOL WINAPI SingleService::consoleCtrlHandler(DWORD type) {
  // Other console events return FALSE and go on to the next handler.
  if (type != CTRL_C_EVENT) return FALSE;
  for (SingleService& row : table()) {
    // Ctrl+C while init runs waits for it, as a stop from the manager does.
    if (!(row.currentFlags() & StopWithoutInitWait)) WaitForSingleObject(row.initEvent, INFINITE);
    {
      // Each Ctrl+C comes on a thread of its own: a second one does not stop the service
      // again, and waits here until the first one's stop has returned, since the stop
      // event ends the process.
      tyk::critical_section_lock hold(&row.lock);
      if (row.stop && !row.stopRequested_) {
        row.stopRequested_ = true;
        try {
          row.stop();
        } catch (const std::exception& e) {
          log(7, L"SingleService console stop exception: %hs", e.what());
        }
      }
    }
    // The stop event is set even for a row without a stop callback, so every row's consoleMain
    // ends.
    SetEvent(row.stopEvent);
  }
  return TRUE;
}

DWORD SingleService::runAsApplication(bool& consoleAllocated, bool& ctrlHandlerInstalled) {
  // The two flags tell the caller what to undo afterwards, even when this throws midway.
  consoleAllocated = false;
  ctrlHandlerInstalled = false;
  auto& rows = table();
  if (std::wcsstr(GetCommandLineW(), L"/failsvcstart")) {
    // The relaunched copy waits 5 seconds, then asks the manager to start every row. Failures are
    // logged by their error code.
    Sleep(5000);
    for (SingleService& row : rows) {
      log(4, L"failsvc start of %ls", row.name.c_str());
      try {
        tyk::systools::start_service(row.name);
        log(4, L"LaunchService(%ls) succeeded", row.name.c_str());
      } catch (const tyk::exceptions::error& e) {
        log(5, L"LaunchService(%ls) failed: %u", row.name.c_str(), e.code());
      }
    }
    return 0;
  }
  // ERROR_ACCESS_DENIED means the process already has a console. Any other failure allocates a new
  // one.
  if (!AttachConsole(GetCurrentProcessId()) && GetLastError() != ERROR_ACCESS_DENIED)
    consoleAllocated = AllocConsole() != FALSE;
  if (!SetConsoleCtrlHandler(consoleCtrlHandler, TRUE))
    throw tyk::exceptions::error(GetLastError(), "SetConsoleCtrlHandler failed");
  ctrlHandlerInstalled = true;

  std::vector<HANDLE> threads;
  for (SingleService& row : rows) {
    // Each thread gets its row's address, so the table must not be resized until they end.
    HANDLE thread = CreateThread(nullptr, 0, consoleMain, &row, 0, nullptr);
    if (!thread) {
      DWORD error = GetLastError();
      for (HANDLE started : threads) CloseHandle(started);
      throw tyk::exceptions::error(error, L"failed to start application thread for %ls", row.name.c_str());
    }
    threads.push_back(thread);
  }
  if (!threads.empty()) WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  // The first row whose init failed gives the exit code. If a second row's init threw,
  // ERROR_EXCEPTION_IN_SERVICE is returned.
  for (SingleService& row : rows)
    if (row.initExitCode_) return row.initExitCode_;
  return 0;
}
