/*
 * Starts and stops a service through the service control manager for the service benchmarks.
 * Callers get a handle from open_service and pass it with the same name to start_service and
 * stop_service. Each start or stop waits at most kPatience milliseconds for the state the manager
 * reports, and a stop also waits that long for the service's process to end.
 */
#include "service_round_trip.h"

#include "kq/machine/service_control.h"

namespace kq_bench {

namespace {
constexpr int64_t kPatience = 30000;  // ms: never reached in a run that counts
}

SC_HANDLE open_service(const wchar_t* name) {
  // The manager handle is needed only to open the service, so it is closed at once; the returned
  // service handle stays open for the caller.
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE h = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
  CloseServiceHandle(scm);
  return h;
}

bool start_service(const wchar_t* name, SC_HANDLE service) {
  // The && stops at a failed StartServiceW, so nothing is awaited then; 1u << SERVICE_RUNNING is
  // the set of accepted states, holding only RUNNING.
  return StartServiceW(service, 0, nullptr) &&
         kq::machine::wait_for_service_state(name, 1u << SERVICE_RUNNING, kPatience).state == SERVICE_RUNNING;
}

bool stop_service(const wchar_t* name, SC_HANDLE service) {
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need);
  // The process is opened before the stop control, so its exit can still be awaited after the
  // manager already reports STOPPED.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId);
  SERVICE_STATUS after{};
  bool ok = process && ControlService(service, SERVICE_CONTROL_STOP, &after) &&
            kq::machine::wait_for_service_state(name, 1u << SERVICE_STOPPED, kPatience).state == SERVICE_STOPPED &&
            WaitForSingleObject(process, kPatience) == WAIT_OBJECT_0;
  if (process) CloseHandle(process);
  return ok;
}

}  // namespace kq_bench
