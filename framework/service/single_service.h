// The single-service host: runs the process's service definitions under the service
// control manager, or as a console application. It knows nothing of the product; it
// calls the callbacks of each definition.
//
// Threads: the dispatcher (the caller of dispatch) delivers every control, under the
// row's lock; the manager's thread for the service runs SingleService::main (init, run,
// then the wait for the stop). A stop that arrives while init runs waits for it (unless
// StopWithoutInitWait) and may then overlap run.
//
// Failures are tyk::exceptions::error with the Win32 code (tyk::exceptions::fatal for a
// service the table does not know). What init throws counts as a failed init: the
// service reports SERVICE_STOPPED with a non-zero exit code, as it does when init
// returns false; a failure of the host itself on the manager's thread is logged and ends
// the service (or, before it could report, the process) with ERROR_EXCEPTION_IN_SERVICE.
#pragma once
#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/service_definition.h"

// The exports a callback library may have (ServiceDefinition::moduleName).
extern "C" {
using ServiceInitFunction = bool (*)();
using ServiceRunFunction = void (*)();
using ServiceStopFunction = bool (*)();
using ServiceCustomFunction = void (*)(DWORD control);
using ServiceEventFunction = void (*)(DWORD event_type, LPVOID event_data);
}

// The exit codes a service whose init failed reports with SERVICE_STOPPED: init returned
// false (ERROR_SERVICE_SPECIFIC_ERROR with this service-specific code), or threw.
inline constexpr DWORD kServiceInitFailedCode = 1;

class SingleService : public ServiceDefinition {
 public:
  // Makes the init and stop events; tyk::exceptions::error "failed to create init
  // event" / "failed to create stop event" with the last error.
  explicit SingleService(ServiceDefinition definition);
  // The copy shares the service thread and the stop event (duplicated handles) and has
  // an init event of its own.
  SingleService(const SingleService& other);
  SingleService(SingleService&& other) noexcept;
  SingleService& operator=(const SingleService&) = delete;
  SingleService& operator=(SingleService&&) = delete;
  ~SingleService();

  // The process's service table, in order; filled before dispatch or runAsApplication
  // and not changed while they run.
  static std::vector<SingleService>& table();

  // Runs the table under the service control manager. Ends the process (exit code 0)
  // once every service has stopped; returns when the program was not started by the
  // manager (after starting itself again with "/runasapp /failsvcstart"), when a
  // shutdown is in progress, and when another instance holds the exclusive mutex.
  static void dispatch();
  // Console mode (with "/failsvcstart" in the command line: asks the manager to start
  // each service five seconds from now, and returns). Returns once every service has
  // ended (Ctrl+C stops them); 0, or the exit code of the first service whose init
  // failed. The two flags say what the caller undoes afterwards.
  static DWORD runAsApplication(bool& consoleAllocated, bool& ctrlHandlerInstalled);
  // The console's control handler that runAsApplication installs: Ctrl+C stops every
  // service (once init has returned); a Ctrl+C during a stop returns once that stop has.
  // Other events are left to the system.
  static BOOL WINAPI consoleCtrlHandler(DWORD type);

  // The service thread of a row, on the manager's thread.
  void main();
  // A control of the manager, on the dispatcher thread; the Win32 answer.
  DWORD ctrlHandlerEx(DWORD control, DWORD eventType, LPVOID eventData);
  // An ordinary stop, or a pre-shutdown; inside ctrlHandlerEx, under the lock.
  void handleStop(bool preshutdown);
  // Replaces the callbacks by the exports of the row's library, when it names one.
  void loadCallbacks();

  HANDLE serviceThread = nullptr;
  HANDLE initEvent = nullptr;  // set once init has returned
  HANDLE stopEvent = nullptr;  // set when the service is to end
  HDEVNOTIFY deviceNotification = nullptr;
  HPOWERNOTIFY powerNotifications[4] = {};
  int64_t initTimeout;      // relative, 100-ns units: 30 minutes
  int64_t shutdownTimeout;  // relative, 100-ns units: 2 minutes
  std::atomic<uint32_t> watchdogState{0};  // 0 idle, 1 init running, 2 pre-shutdown running
  PTP_TIMER watchdogTimer = nullptr;
  HMODULE module = nullptr;
  SERVICE_STATUS status{};
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  CRITICAL_SECTION lock;
  bool closed = false;  // under lock

 private:
  // `status` with that state, reported to the manager.
  void report(DWORD state);
  DWORD reportedState();
  uint32_t currentFlags() const;
  void clearFlag(uint32_t flag);
  void armWatchdog(uint32_t state, int64_t due);
  void disarmWatchdog();
  void unregisterNotifications();
  // The end of the service thread: at-exit actions, then SERVICE_STOPPED.
  void finish(DWORD win32ExitCode, DWORD specificExitCode);
  // init, as both modes call it; false when it failed (its exit codes kept for the end).
  bool callInit();
  // run, as both modes call it; what it throws is logged and the service goes on.
  void callRun();
  // Console mode: the thread of a row.
  static DWORD WINAPI consoleMain(LPVOID row);
  friend void WINAPI serviceMain(DWORD argc, LPWSTR* argv);

  std::mutex statusMutex_;            // status and its reports
  bool stopRequested_ = false;        // console mode, under lock: the first Ctrl+C stops
  DWORD initExitCode_ = 0;
  DWORD initSpecificCode_ = 0;
};

// The entry of every row of the dispatcher table.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv);
