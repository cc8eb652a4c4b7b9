// A service for the manager's tests. It reports START_PENDING and RUNNING, registers for
// network-adapter interfaces and four power settings, records every control it gets as
// a value of HKLM\SOFTWARE\KqTestSvc\Controls ("<code> <event type> [<data>]", values in
// the order received), and stops on STOP, PRESHUTDOWN or SHUTDOWN.
//   program arguments:  --no-dispatcher  end at once; --hang  never connect
//   start arguments:    hold  stay in START_PENDING until user control 200
//                       fail-init  stop with service-specific error 42 instead of running
#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// GUID_DEVINTERFACE_NET
constexpr GUID kNetInterfaces = {0xcac88484, 0x7515, 0x4c03, {0x82, 0xe6, 0x71, 0xa8, 0x7a, 0xba, 0xc3, 0x61}};
// The set the manager's tests expect: stop (0x1), shutdown (0x4), power event (0x40), session
// change (0x80) and preshutdown (0x100), 0x1C5 in all.
constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN |
                            SERVICE_ACCEPT_SESSIONCHANGE | SERVICE_ACCEPT_POWEREVENT;
// A user control in the 128 to 255 range the handler accepts; it ends the wait that the hold start
// argument causes.
constexpr DWORD kRelease = 200;

// The handle every status report goes through, set once by service_main and used by the handler
// thread as well.
SERVICE_STATUS_HANDLE g_status = nullptr;
// Both events are manual-reset, so once set they stay set for every later wait. The handler sets
// them; service_main waits on them.
HANDLE g_stop = nullptr;
HANDLE g_release = nullptr;
std::mutex g_record_mu;
// Numbers the recorded values; it is changed only under g_record_mu.
int g_records = 0;

// Formats a GUID in lower case without braces; its 36 characters plus the terminator fit in the
// 40-slot buffer.
std::wstring guid_text(const GUID& g) {
  wchar_t buf[40];
  std::swprintf(buf, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Both the handler and service_main record, so the mutex keeps each line's numbering and write
// together. If the key cannot be opened, the line is dropped and the counter is not advanced.
void record(const std::wstring& line) {
  std::lock_guard lock(g_record_mu);
  HKEY k;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqTestSvc\\Controls", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return;
  wchar_t name[16];
  // Names are four zero-padded digits, 0001, 0002 and so on, in the order lines arrive.
  std::swprintf(name, 16, L"%04d", ++g_records);
  // The size includes the terminator.
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                 static_cast<DWORD>((line.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(k);
}

void report(DWORD state, DWORD accepted, DWORD checkpoint, DWORD wait_hint, DWORD exit = NO_ERROR,
            DWORD specific = 0) {
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, state, accepted, exit, specific, checkpoint, wait_hint};
  // A failed report is itself recorded, since the service has nowhere else to show it.
  if (!SetServiceStatus(g_status, &st)) record(L"SetServiceStatus failed " + std::to_wstring(GetLastError()));
}

DWORD WINAPI handler(DWORD code, DWORD type, LPVOID data, LPVOID) {
  // Each control is recorded as "<code> <type>" before anything is done with it, so a stop line is
  // written before STOP_PENDING is reported.
  std::wstring line = std::to_wstring(code) + L" " + std::to_wstring(type);
  if (code == SERVICE_CONTROL_POWEREVENT && type == PBT_POWERSETTINGCHANGE) {
    auto* s = static_cast<const POWERBROADCAST_SETTING*>(data);
    line += L" " + guid_text(s->PowerSetting) + L" ";
    // Setting data is printed according to its length: a 4-byte value as a number, a 16-byte one
    // as a GUID, and any other length not at all.
    if (s->DataLength == sizeof(DWORD)) {
      DWORD v;
      std::memcpy(&v, s->Data, sizeof v);
      line += std::to_wstring(v);
    } else if (s->DataLength == sizeof(GUID)) {
      GUID g;
      std::memcpy(&g, s->Data, sizeof g);
      line += guid_text(g);
    }
  } else if (code == SERVICE_CONTROL_SESSIONCHANGE) {
    line += L" " + std::to_wstring(static_cast<const WTSSESSION_NOTIFICATION*>(data)->dwSessionId);
  } else if (code == SERVICE_CONTROL_DEVICEEVENT) {
    auto* d = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    line += L" {" + guid_text(d->dbcc_classguid) + L"} " + d->dbcc_name;
  }
  record(line);
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
      // Stop-like controls report STOP_PENDING with checkpoint 1 and a 3 s hint. service_main then
      // sees g_stop and reports STOPPED.
      report(SERVICE_STOP_PENDING, 0, 1, 3000);
      SetEvent(g_stop);
      return NO_ERROR;
    case kRelease:
      SetEvent(g_release);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_DEVICEEVENT:
    case SERVICE_CONTROL_POWEREVENT:
    case SERVICE_CONTROL_SESSIONCHANGE:
      return NO_ERROR;
    default:
      // Other user controls succeed without doing anything. Any remaining code, such as pause (2),
      // gets ERROR_CALL_NOT_IMPLEMENTED (120).
      return code >= 128 && code <= 255 ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  std::wstring args = L"main";
  bool hold = false, fail_init = false;
  for (DWORD i = 0; i < argc; ++i) {
    args += L" " + std::wstring(argv[i]);
    hold = hold || std::wstring(argv[i]) == L"hold";
    fail_init = fail_init || std::wstring(argv[i]) == L"fail-init";
  }
  // Both events exist before the handler is registered, so a control that arrives at once still
  // finds them.
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // argv[0] is the service's name, so it is the first word after main in the recorded line.
  g_status = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  record(args);
  // START_PENDING already accepts stop, so a held start can still be stopped.
  report(SERVICE_START_PENDING, kAccepted, 1, 5000);
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kNetInterfaces;
  HDEVNOTIFY devices = RegisterDeviceNotificationW(g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  // With hold, service_main waits here for the release control; controls still reach the handler
  // meanwhile.
  if (hold) WaitForSingleObject(g_release, INFINITE);
  if (fail_init) {
    report(SERVICE_STOPPED, 0, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 42);
    return;
  }
  HPOWERNOTIFY power[4] = {};
  // A stop that arrived during the hold skips RUNNING and goes straight to the clean-up.
  if (WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0) {
    report(SERVICE_RUNNING, kAccepted, 0, 0);
    const GUID* settings[4] = {&GUID_ACDC_POWER_SOURCE, &GUID_BATTERY_PERCENTAGE_REMAINING, &GUID_CONSOLE_DISPLAY_STATE,
                               &GUID_POWERSCHEME_PERSONALITY};
    // Each registration is expected to bring an immediate notification with the present value, and
    // the manager's tests wait for those.
    for (int i = 0; i < 4; ++i) power[i] = RegisterPowerSettingNotification(g_status, settings[i], DEVICE_NOTIFY_SERVICE_HANDLE);
    WaitForSingleObject(g_stop, INFINITE);
  }
  // power starts zeroed, so slots whose registration failed, or never ran, are skipped.
  for (HPOWERNOTIFY p : power)
    if (p) UnregisterPowerSettingNotification(p);
  if (devices) UnregisterDeviceNotification(devices);
  report(SERVICE_STOPPED, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // --no-dispatcher ends without connecting; --hang blocks forever without connecting.
    if (std::strcmp(argv[i], "--no-dispatcher") == 0) return 0;
    if (std::strcmp(argv[i], "--hang") == 0) {
      Sleep(INFINITE);
      return 0;
    }
  }
  // Only KqTestSvc is in the table, so the dispatcher does not find any other service name started
  // with this program.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"KqTestSvc"), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD error = GetLastError();
    std::printf("StartServiceCtrlDispatcherW failed with %lu\n", static_cast<unsigned long>(error));
    // The error becomes the exit code, so a run started outside the manager exits with
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
    return static_cast<int>(error);
  }
  return 0;
}
