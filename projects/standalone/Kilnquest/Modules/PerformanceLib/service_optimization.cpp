/*
 * Stops a Windows service and lowers its start type while a saving profile is in force, and puts
 * both back on profile 0, at construction, or from the uninstall pass. The constructor splits the
 * target into the service name and flags, then settles any record an earlier run left, or loads it
 * into the members when it cannot. Apply reads the service's state and start type as small codes,
 * writes a record marked as under way, stops the service, sets the start type, and then rewrites
 * the record without that mark. Revert and RestoreRecordedState both go through RevertService,
 * which compares the live codes with the remembered ones; each record sits under the
 * service-records kind, keyed by the service name.
 */
#include "service_optimization.h"

#include <winsvc.h>

#include <algorithm>
#include <cwchar>
#include <map>

#include "log/line_prefix.h"
#include "optimization_records.h"
#include "pass_checkpoint.h"
#include "text_helpers.h"

namespace {

const tyk::log::area_tag g_tag("performance");

// Returned when the service cannot be opened or queried; it matches no state or start type, so
// StateCode and StartCode turn it into 0.
constexpr DWORD kUnknown = 0xFFFFFFFF;
// The allowance when the service reports no wait hint.
constexpr DWORD kDefaultWaitMs = 2000;
constexpr DWORD kPollMs = 20;
// A flag in the target that makes Apply disable the service rather than set it to manual start.
constexpr wchar_t kDisableFlag[] = L"DisableService";
// The record field that marks a change still under way.
constexpr wchar_t kApplying[] = L"applying";

// State codes: 1 running, 2 stopped, 0 anything else. Start codes: 1 automatic, 3 manual,
// 4 disabled, 0 anything else.
int32_t StateCode(DWORD state) { return state == SERVICE_RUNNING ? 1 : state == SERVICE_STOPPED ? 2 : 0; }
// Boot and system start types fall to 0, so Apply and RevertService never touch such services.
int32_t StartCode(DWORD start) {
  switch (start) {
    case SERVICE_AUTO_START: return 1;
    case SERVICE_DEMAND_START: return 3;
    case SERVICE_DISABLED: return 4;
    default: return 0;
  }
}
// Codes other than 1 and 4, 0 among them, give manual start.
DWORD StartTypeOf(int32_t code) {
  return code == 1 ? SERVICE_AUTO_START : code == 4 ? SERVICE_DISABLED : SERVICE_DEMAND_START;
}

// A manager and one of its services, opened with the given rights, closed with the scope.
struct ServiceHandles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  // The service is opened only once the manager has been opened; truth tests only the service
  // handle.
  ServiceHandles(const std::wstring& name, DWORD managerRights, DWORD serviceRights) {
    manager = OpenSCManagerW(nullptr, nullptr, managerRights);
    if (manager) service = OpenServiceW(manager, name.c_str(), serviceRights);
  }
  ~ServiceHandles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
  explicit operator bool() const { return service != nullptr; }
};

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed) != FALSE;
}

// Any state other than running or stopped, a pending one for example, later becomes code 0.
DWORD QueryServiceState(const std::wstring& name) {
  ServiceHandles h(name, GENERIC_READ, SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS status{};
  return h && QueryStatus(h.service, status) ? status.dwCurrentState : kUnknown;
}

DWORD QueryServiceStartType(const std::wstring& name) {
  ServiceHandles h(name, SC_MANAGER_ALL_ACCESS, SERVICE_QUERY_CONFIG);
  if (!h) return kUnknown;
  DWORD needed = 0;
  // The first call has no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER, giving the
  // size; a success or any other error gives kUnknown.
  if (QueryServiceConfigW(h.service, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return kUnknown;
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(h.service, config, needed, &needed)) return kUnknown;
  return config->dwStartType;
}

bool ChangeServiceStartType(const std::wstring& name, DWORD startType) {
  ServiceHandles h(name, SC_MANAGER_ALL_ACCESS, SERVICE_CHANGE_CONFIG);
  return h && ChangeServiceConfigW(h.service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Waits while the service makes progress (its check point grows) or stays within its
// wait hint; true once it is in the wanted state.
bool WaitForServiceState(SC_HANDLE service, DWORD wanted) {
  SERVICE_STATUS_PROCESS status{};
  if (!QueryStatus(service, status)) return false;
  ULONGLONG since = GetTickCount64();
  DWORD checkPoint = status.dwCheckPoint;
  DWORD allowed = status.dwWaitHint ? status.dwWaitHint : kDefaultWaitMs;
  if (status.dwCurrentState == wanted) return true;
  for (;;) {
    Sleep(kPollMs);
    if (!QueryStatus(service, status)) return false;
    ULONGLONG now = GetTickCount64();
    // A growing check point restarts the clock with a fresh allowance; for example, with a 3000 ms
    // hint and no progress, the wait ends after just over 3000 ms and returns whether the service
    // reached the wanted state by then.
    if (status.dwCheckPoint > checkPoint) {
      since = now;
      checkPoint = status.dwCheckPoint;
      allowed = status.dwWaitHint ? status.dwWaitHint : kDefaultWaitMs;
    } else {
      if (now - since > allowed) return status.dwCurrentState == wanted;
      // A new nonzero hint with no progress restarts the window, using that hint.
      if (status.dwWaitHint != 0 && status.dwWaitHint != allowed) {
        since = now;
        allowed = status.dwWaitHint;
      }
    }
    if (status.dwCurrentState == wanted) return true;
  }
}

// True when the stop control was accepted, whatever the wait gave.
bool StopServiceAndWait(const std::wstring& name) {
  ServiceHandles h(name, SC_MANAGER_ALL_ACCESS, SERVICE_STOP | SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  // Fails without waiting when the manager, the service or the stop control cannot be had.
  if (!h || !ControlService(h.service, SERVICE_CONTROL_STOP, &status)) return false;
  WaitForServiceState(h.service, SERVICE_STOPPED);
  return true;
}

// True when the start call succeeded, whatever the wait gave.
bool StartServiceAndWait(const std::wstring& name) {
  ServiceHandles h(name, SC_MANAGER_ALL_ACCESS, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!h || !StartServiceW(h.service, 0, nullptr)) return false;
  WaitForServiceState(h.service, SERVICE_RUNNING);
  return true;
}

std::wstring Joined(const std::vector<std::wstring>& parts, const wchar_t* separator) {
  std::wstring out;
  // The separator goes before every part but the first: {"a","b"} gives "a,b", and no parts give
  // an empty string.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : L"") + parts[i];
  return out;
}

// The state text of the remembered values; `applying` marks a record written before the
// change whose end is not on record yet.
std::wstring StateText(const std::wstring& name, const std::vector<std::wstring>& flags, int32_t oldState,
                       int32_t newState, int32_t oldStartType, int32_t newStartType, bool applying = false) {
  // std::map keeps its keys sorted, so the record's fields always come out in the same order.
  std::map<std::wstring, std::wstring> state = {
      {L"flags", Joined(flags, L",")},
      {L"newStartType", std::to_wstring(newStartType)},
      {L"newState", std::to_wstring(newState)},
      {L"oldStartType", std::to_wstring(oldStartType)},
      {L"oldState", std::to_wstring(oldState)},
      {L"serviceName", name},
  };
  // The field appears only while a change is under way; CodeOf reads its absence as 0, which means
  // not under way.
  if (applying) state[kApplying] = L"1";
  return batt::records::FieldsText(state);
}

int32_t CodeOf(const std::map<std::wstring, std::wstring>& state, const wchar_t* key) {
  auto it = state.find(key);
  // A missing key gives 0, and so does text that wcstol cannot read as a number.
  return it == state.end() ? 0 : static_cast<int32_t>(std::wcstol(it->second.c_str(), nullptr, 10));
}

bool Remembered(const std::wstring& name, int32_t oldState, int32_t newState, int32_t oldStartType,
                int32_t newStartType) {
  // Every code must be known and something must have changed: old and new state both 2 with both
  // start types 3, for example, gives false.
  return !name.empty() && oldState && newState && oldStartType && newStartType &&
         (oldState != newState || oldStartType != newStartType);
}

}  // namespace

ServiceOptimization::ServiceOptimization(const OptimizationDescriptor& descriptor)
    : PerformanceOptimization(descriptor, nullptr) {
  // A target of "Name:DisableService" gives the name "Name" and the flags {"DisableService"}.
  std::vector<std::wstring> parts = SplitFields(descriptor.target, L':');
  if (!parts.empty()) serviceName = parts[0];
  if (parts.size() > 1) flags = SplitFields(parts[1], L',');
  // A record an earlier run left that could not be settled stays in force, so that
  // profile 0 tries again.
  std::wstring record;
  // The record is read only when restoring it failed; DeserializeState then also takes the service
  // name from the record.
  if (!RestoreRecordedState(serviceName) && batt::records::Read(batt::records::kServices, serviceName, record))
    DeserializeState(record);
}

bool ServiceOptimization::Apply(int32_t profile) {
  if (profile == 0) {
    if (!Revert()) return false;
    currentProfile = 0;
    return true;
  }
  // 0 in either code means the value could not be read or has no code.
  const int32_t state = StateCode(QueryServiceState(serviceName));
  const int32_t start = StartCode(QueryServiceStartType(serviceName));
  // Already stopped and disabled counts as success, and nothing is recorded.
  if (start == 4 && state == 2) return true;
  // Disabled stays disabled, and anything else becomes manual; the flag forces disabled. An
  // automatic, running service thus ends stopped and manual, or stopped and disabled under the
  // flag.
  int32_t startToSet = start == 4 ? 4 : 3;
  if (std::find(flags.begin(), flags.end(), kDisableFlag) != flags.end()) startToSet = 4;
  if (state == 0 || start == 0) return false;
  // Already stopped at the start type it would get: false, and nothing is recorded.
  if (state == 2 && start == startToSet) return false;

  // What profile 0 must restore is on record before the service changes, marked as a
  // change under way until both of its steps are done: a start after a crash in between
  // puts back state and start type alike.
  const int32_t firstState = oldState ? oldState : state;
  // Values found by an earlier pass, or loaded from a record, win over the live ones. A second
  // pass that sees stopped and manual still records the running and automatic state the first pass
  // found.
  const int32_t firstStartType = oldStartType ? oldStartType : start;
  // A failed write returns before the service is touched.
  if (!batt::records::Write(batt::records::kServices, serviceName,
                            StateText(serviceName, flags, firstState, 2, firstStartType, startToSet, true))) {
    TYK_LOG(7, &g_tag, L"Cannot record the state of service %s, error: %u", serviceName.c_str(),
            static_cast<unsigned>(GetLastError()));
    return false;
  }
  // A service that is not stopped must accept the stop control; the wait's outcome is ignored.
  bool result = state == 2 ? true : StopServiceAndWait(serviceName);
  batt::PassCheckpoint(profile, L"stopped " + serviceName);
  bool startTypeSet = start == startToSet;
  // Since the earlier check returned on a stopped service already at its target, this runs exactly
  // when the start type differs; result then becomes whether the start type was changed, not
  // whether the stop was accepted.
  if (state == 2 || start != startToSet)
    result = startTypeSet = ChangeServiceStartType(serviceName, StartTypeOf(startToSet));
  oldStartType = firstStartType;
  oldState = firstState;
  newState = 2;
  // A start type that could not be changed is no change of somebody else's later.
  newStartType = startTypeSet ? startToSet : start;
  // The change is complete, so the rewritten record drops the under-way field.
  applying = false;
  // A failed rewrite is only logged; the stored record then still reads as under way, so a later
  // restore skips the check for somebody else's later change of the start type.
  if (!batt::records::Write(batt::records::kServices, serviceName,
                            StateText(serviceName, flags, oldState, newState, oldStartType, newStartType)))
    TYK_LOG(7, &g_tag, L"Cannot record the state of service %s, error: %u", serviceName.c_str(),
            static_cast<unsigned>(GetLastError()));
  return result;
}

bool ServiceOptimization::Revert() {
  // Uses the members, which the constructor may have loaded from a record left unsettled.
  Outcome outcome = RevertService(serviceName, {oldState, newState, oldStartType, newStartType, applying});
  // Restored or settled, the record goes; a failure keeps it, so a later start or profile 0 tries
  // again.
  if (outcome != Outcome::failed) batt::records::Remove(batt::records::kServices, serviceName);
  // Settled, nothing to restore included, gives false, so Apply(0) then fails and leaves
  // currentProfile alone.
  return outcome == Outcome::restored;
}

ServiceOptimization::Outcome ServiceOptimization::RevertService(const std::wstring& name, const Codes& codes) {
  if (!Remembered(name, codes.oldState, codes.newState, codes.oldStartType, codes.newStartType))
    return Outcome::settled;
  const int32_t state = StateCode(QueryServiceState(name));
  const int32_t start = StartCode(QueryServiceStartType(name));
  // A state or start type that cannot be read fails, and the record stays.
  if (state == 0 || start == 0) return Outcome::failed;
  // Back as it was already; or, once the change was complete, somebody else has changed
  // the start type since.
  if (state == codes.oldState && start == codes.oldStartType) return Outcome::settled;
  if (!codes.applying && start != codes.newStartType) return Outcome::settled;
  bool startTypeChanged = false;
  // The start type goes back first, and only when it differs; a failure here does not stop the
  // state from being restored.
  if (start != codes.oldStartType) startTypeChanged = ChangeServiceStartType(name, StartTypeOf(codes.oldStartType));
  // With the state already as it was this counts as restored, even when the start type could not
  // be changed.
  if (state == codes.oldState) return Outcome::restored;
  // oldState is 1 or 2 here: 1 starts the service, 2 stops it.
  bool done = codes.oldState == 1 ? StartServiceAndWait(name) : StopServiceAndWait(name);
  // Either step succeeding is enough: a start type put back for a service that then fails to start
  // still counts as restored.
  return startTypeChanged || done ? Outcome::restored : Outcome::failed;
}

bool ServiceOptimization::RestoreRecordedState(const std::wstring& serviceName) {
  std::wstring record;
  // No record means nothing is left to restore.
  if (!batt::records::Read(batt::records::kServices, serviceName, record)) return true;
  TYK_LOG(2, &g_tag, L"Restoring service %s changed by an earlier run", serviceName.c_str());
  // Takes the codes from the record, not from any object; a failure keeps the record.
  if (RevertService(serviceName, CodesOf(batt::records::ParseFields(record))) == Outcome::failed) return false;
  batt::records::Remove(batt::records::kServices, serviceName);
  return true;
}

bool ServiceOptimization::SerializeState(std::wstring& text) {
  if (!Remembered(serviceName, oldState, newState, oldStartType, newStartType)) return false;
  // The under-way mark is carried over, so a record loaded from a cut-short change keeps it.
  text = StateText(serviceName, flags, oldState, newState, oldStartType, newStartType, applying);
  return true;
}

bool ServiceOptimization::DeserializeState(const std::wstring& text) {
  auto state = batt::records::ParseFields(text);
  auto name = state.find(L"serviceName");
  // A record with no name leaves the name empty, and Remembered then gives false.
  serviceName = name == state.end() ? std::wstring() : name->second;
  const Codes codes = CodesOf(state);
  oldState = codes.oldState;
  newState = codes.newState;
  oldStartType = codes.oldStartType;
  newStartType = codes.newStartType;
  applying = codes.applying;
  auto flagText = state.find(L"flags");
  flags = flagText == state.end() ? std::vector<std::wstring>() : SplitFields(flagText->second, L',');
  return Remembered(serviceName, oldState, newState, oldStartType, newStartType);
}

ServiceOptimization::Codes ServiceOptimization::CodesOf(const std::map<std::wstring, std::wstring>& state) {
  return {CodeOf(state, L"oldState"), CodeOf(state, L"newState"), CodeOf(state, L"oldStartType"),
          CodeOf(state, L"newStartType"), CodeOf(state, kApplying) != 0};
}
