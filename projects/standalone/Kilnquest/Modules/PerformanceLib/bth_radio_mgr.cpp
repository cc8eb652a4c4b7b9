/*
 * Switches the Bluetooth radio on or off and reads its state. The registered radio support library
 * is tried first, through its BluetoothEnableRadio export. If that fails, a PowerShell script is
 * written to the data folder and launched in the active user's session, and the state is polled
 * until it differs from its value before the switch. The state comes from the library's
 * IsBluetoothRadioEnabled or, when no library is registered, from a registry State value.
 */
#include "bth_radio_mgr.h"

#include <windows.h>
#include <shlwapi.h>

#include <vector>

#include "log/line_prefix.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "user_session.h"
#include "utils/secure_folder.h"

namespace BthRadioMgr {

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr wchar_t kRadioSupportKey[] = L"SYSTEM\\CurrentControlSet\\Services\\BTHPORT\\Parameters\\Radio Support\\";
constexpr wchar_t kControlPanelTasksKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\BTHSERV\\Parameters\\BluetoothControlPanelTasks\\";
constexpr wchar_t kScriptFolder[] = L"scripts";
constexpr wchar_t kScriptName[] = L"bthMgr.ps1";
constexpr wchar_t kPowerShell[] = L"WindowsPowerShell\\v1.0\\powershell.exe";

// The script gets up to 3 seconds to finish; then the state is polled 10 times at 100 ms, about
// one more second.
constexpr DWORD kScriptPatienceMs = 3000;
constexpr int kStatePolls = 10;
constexpr DWORD kStatePollMs = 100;

// Switches the Bluetooth radios through the Windows Runtime radio API, starting the
// Bluetooth support service first when it is stopped.
constexpr char kScript[] = R"PS([CmdletBinding()] Param (
    [Parameter(Mandatory=$true)][ValidateSet('Off', 'On')][string]$BluetoothStatus
)
If ((Get-Service bthserv).Status -eq 'Stopped') { Start-Service bthserv }
Add-Type -AssemblyName System.Runtime.WindowsRuntime
$asTaskGeneric = ([System.WindowsRuntimeSystemExtensions].GetMethods() | ? { $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' })[0]
Function Await($WinRtTask, $ResultType) {
    $asTask = $asTaskGeneric.MakeGenericMethod($ResultType)
    $netTask = $asTask.Invoke($null, @($WinRtTask))
    $netTask.Wait(-1) | Out-Null
    $netTask.Result
}
[Windows.Devices.Radios.Radio,Windows.System.Devices,ContentType=WindowsRuntime] | Out-Null
[Windows.Devices.Radios.RadioAccessStatus,Windows.System.Devices,ContentType=WindowsRuntime] | Out-Null
[Windows.Devices.Radios.RadioState,Windows.System.Devices,ContentType=WindowsRuntime] | Out-Null
Await ([Windows.Devices.Radios.Radio]::RequestAccessAsync()) ([Windows.Devices.Radios.RadioAccessStatus]) | Out-Null
$radios = Await ([Windows.Devices.Radios.Radio]::GetRadiosAsync()) ([System.Collections.Generic.IReadOnlyList[Windows.Devices.Radios.Radio]])
$bluetooth = $radios | ? { $_.Kind -eq 'Bluetooth' }
Await ($bluetooth.SetStateAsync($BluetoothStatus)) ([Windows.Devices.Radios.RadioAccessStatus]) | Out-Null
)PS";

// GetSystemDirectoryW returns the length without the terminator when the path fits and the needed
// size otherwise, so only 0 < length < MAX_PATH is accepted.
std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

// The library, loaded from its full path; null when there is none.
HMODULE LoadSupportLibrary() {
  std::wstring path;
  if (!GetBluetoothSupportDllPath(path)) return nullptr;
  return LoadLibraryW(path.c_str());
}

std::wstring DataFolder() {
  auto paths = tyk::standalone::GetPlugin<tyk::standalone::IPaths>(tyk::standalone::GetPluginManager());
  return paths ? paths->GetDataFolder() : std::wstring();
}

// The script in its folder, written by this process alone while it writes.
bool WriteScript(const std::wstring& path) {
  // The folder is everything before the last backslash, and the file is written only if
  // service_owned_folder accepts that folder.
  std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
  if (!tyk::systools::service_owned_folder(folder)) return false;
  // Share mode 0 keeps other handles out while writing, and CREATE_ALWAYS truncates any earlier
  // script.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, kScript, sizeof kScript - 1, &written, nullptr) && written == sizeof kScript - 1;
  // The error is saved before CloseHandle and DeleteFileW can change it, then restored so the
  // caller's log shows why the write failed.
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.c_str());
    SetLastError(error);
  }
  return ok;
}

}  // namespace

bool GetBluetoothSupportDllPath(std::wstring& path) {
  // Clearing first leaves path empty on every false return.
  path.clear();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRadioSupportKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  LSTATUS status = RegQueryValueExW(key, L"SupportDLL", nullptr, &type, nullptr, &size);
  // The buffer holds one more zeroed character than the data, so the string stays terminated even
  // when the stored value has no null of its own.
  std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
  if (status == ERROR_SUCCESS && size > 0)
    status = RegQueryValueExW(key, L"SupportDLL", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || size == 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  std::wstring registered(value.data());
  if (type == REG_EXPAND_SZ) {
    wchar_t expanded[MAX_PATH] = {};
    DWORD length = ExpandEnvironmentStringsW(registered.c_str(), expanded, MAX_PATH);
    // ExpandEnvironmentStringsW returns the needed size including the terminator, so a value above
    // MAX_PATH means the expansion did not fit.
    if (length == 0 || length > MAX_PATH) return false;
    registered = expanded;
  }
  if (registered.empty()) return false;
  // Only a library where it was registered is loaded: never one the search order finds
  // first (the program's own folder, the current folder or the path).
  if (registered.find_first_of(L"\\/:") == std::wstring::npos) {
    // A bare file name such as radio.dll becomes the system folder plus \radio.dll; a name with
    // separators must be an absolute path.
    std::wstring system = SystemFolder();
    if (system.empty()) return false;
    registered = system + L"\\" + registered;
  } else if (PathIsRelativeW(registered.c_str())) {
    return false;
  }
  TYK_LOG(2, &g_tag, L"Found bluetooth third part library: %s", registered.c_str());
  path = registered;
  return true;
}

bool SetBluetoothPowerOn(bool on) {
  HMODULE library = LoadSupportLibrary();
  // When no library is registered or it cannot be loaded, the result is false, and
  // EnableBluetoothRadio then falls back to the script.
  if (!library) return false;
  using EnableRadio = DWORD(WINAPI*)(BOOL);
  auto enable = reinterpret_cast<EnableRadio>(GetProcAddress(library, "BluetoothEnableRadio"));
  if (!enable) {
    TYK_LOG(5, &g_tag, L"Not found BluetoothEnableRadio procedure");
    FreeLibrary(library);
    return false;
  }
  TYK_LOG(0, &g_tag, L"Found BluetoothEnableRadio procedure");
  DWORD result = enable(on ? TRUE : FALSE);
  FreeLibrary(library);
  // The export reports success as 0; any other value is logged as the failure code.
  if (result == 0) {
    TYK_LOG(7, &g_tag, L"BluetoothEnableRadio success");
    return true;
  }
  TYK_LOG(7, &g_tag, L"BluetoothEnableRadio returned: %d", static_cast<int>(result));
  return false;
}

bool GetBluetoothPowerState(bool* on) {
  std::wstring path;
  // The registry is read only when no library path is registered; a registered library that fails
  // to load gives false with no fallback.
  if (!GetBluetoothSupportDllPath(path)) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kControlPanelTasksKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD state = 0, size = sizeof state;
    LSTATUS status = RegQueryValueExW(key, L"State", nullptr, nullptr, reinterpret_cast<BYTE*>(&state), &size);
    RegCloseKey(key);
    // A missing value or a zero size leaves *on untouched; the state counts as on only for the
    // value 1.
    if (status != ERROR_SUCCESS || size == 0) return false;
    *on = state == 1;
    return true;
  }
  HMODULE library = LoadLibraryW(path.c_str());
  if (!library) return false;
  using IsRadioEnabled = DWORD(WINAPI*)(BOOL*);
  auto query = reinterpret_cast<IsRadioEnabled>(GetProcAddress(library, "IsBluetoothRadioEnabled"));
  bool answered = false;
  if (query) {
    BOOL enabled = FALSE;
    // The export answers through its out-parameter only when it returns 0; otherwise *on stays as
    // it was and false is returned.
    if (query(&enabled) == 0) {
      *on = enabled != FALSE;
      answered = true;
    }
  }
  FreeLibrary(library);
  return answered;
}

std::wstring ScriptPath() {
  std::wstring data = DataFolder();
  if (data.empty()) return std::wstring();
  // A separator is added only when the data folder lacks one, giving <data>\scripts\bthMgr.ps1.
  if (data.back() != L'\\') data += L'\\';
  return data + kScriptFolder + L"\\" + kScriptName;
}

bool EnableBluetoothRadio(bool on) {
  if (SetBluetoothPowerOn(on)) return true;
  TYK_LOG(2, &g_tag, L"Executing power shell script to manage bluetooth");
  // before starts as the opposite of the request, so if the starting state cannot be read, any
  // later reading of the requested state counts as a change.
  bool before = !on;
  if (!GetBluetoothPowerState(&before))
    TYK_LOG(7, &g_tag, L"GetBluetoothPowerState error: %d", static_cast<int>(GetLastError()));

  const std::wstring script = ScriptPath();
  const std::wstring system = SystemFolder();
  if (script.empty() || system.empty() || !WriteScript(script)) {
    TYK_LOG(7, &g_tag, L"error copying the script: %d", static_cast<int>(GetLastError()));
    return false;
  }
  // The full path of PowerShell and of the script (quoted: the data folder has blanks),
  // run with the user's own token in the user's session.
  HANDLE process = LaunchInActiveUserSession(system + L"\\" + kPowerShell,
                                             std::wstring(L"\u2013ExecutionPolicy Bypass -File \"") + script +
                                                 L"\" " + (on ? L"On" : L"Off"));
  // A null handle skips the wait, but the state is still polled.
  if (process) WaitForSingleObject(process, kScriptPatienceMs);

  bool now = before;
  // The loop ends at the first changed reading or the first failed read. A radio already in the
  // requested state never changes, so the call returns false after all the polls.
  for (int poll = 0; poll < kStatePolls; ++poll) {
    Sleep(kStatePollMs);
    if (!GetBluetoothPowerState(&now)) {
      TYK_LOG(7, &g_tag, L"GetBluetoothPowerState error: %d", static_cast<int>(GetLastError()));
      break;
    }
    if (now != before) break;
  }
  DeleteFileW(script.c_str());
  if (process) CloseHandle(process);
  return now != before;
}

}  // namespace BthRadioMgr
