// powershell.exe of the machine running a Bluetooth script over the Windows Runtime radio
// API: where it may switch the radio, what it needs first, and how it fails.
#include <windows.h>
#include <wtsapi32.h>

#include <string>

#include "kq/machine/radios.h"
#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"

namespace {

// A script in the shape a product writes for this: a validated parameter, the
// Bluetooth support service started, an Await helper over AsTask, the radio types
// loaded, access requested, the Bluetooth radios set.
const char kScript[] = R"PS([CmdletBinding()] Param (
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
Await ([Windows.Devices.Radios.Radio]::RequestAccessAsync()) ([Windows.Devices.Radios.RadioAccessStatus]) | Out-Null
$radios = Await ([Windows.Devices.Radios.Radio]::GetRadiosAsync()) ([System.Collections.Generic.IReadOnlyList[Windows.Devices.Radios.Radio]])
$bluetooth = $radios | ? { $_.Kind -eq 'Bluetooth' }
[Windows.Devices.Radios.RadioState,Windows.System.Devices,ContentType=WindowsRuntime] | Out-Null
Await ($bluetooth.SetStateAsync($BluetoothStatus)) ([Windows.Devices.Radios.RadioAccessStatus]) | Out-Null
)PS";

// Every test runs the script from this one path, and SetUp rewrites it with the full script before
// each test, so a test that overwrites it with a cut-down variant affects only itself.
const wchar_t kScriptPath[] = L"C:\\Windows\\TEMP\\bthMgr.ps1";

// Exit code plus captured stdout and stderr of one run; code keeps 0xFFFFFFFF when the process
// could not be started, because run returns the default Result early.
struct Result {
  DWORD code = 0xFFFFFFFF;
  std::string out, err;
};

// Each test writes the script, launches powershell through run, and checks the radio state
// afterwards through the machine's radio list.
class PowerShell : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    write(kScriptPath, kScript);
  }

  static void write(const wchar_t* path, const std::string& text) {
    // The return value is ignored, so an already existing folder is fine.
    CreateDirectoryW(L"C:\\Windows\\TEMP", nullptr);
    // CREATE_ALWAYS truncates, so a shorter script variant leaves no tail of the previous, longer
    // one.
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // ASSERT_NE inside this void helper ends only write, not the calling test.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    CloseHandle(h);
  }

  // Returns an empty string when the file cannot be opened; otherwise appends 4096-byte chunks
  // until ReadFile reports zero bytes.
  static std::string read(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string s;
    char buf[4096];
    DWORD got = 0;
    while (h != INVALID_HANDLE_VALUE && ReadFile(h, buf, sizeof buf, &got, nullptr) && got) s.append(buf, got);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return s;
  }

  // Runs a command line in the user's session with the user's full token (as the product
  // launches its script), or in this process's session 0.
  static Result run(const std::wstring& command_line, bool user_session = true) {
    // Inheritable handles, together with bInheritHandles TRUE below, let the child write straight
    // into ps.out and ps.err.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(L"C:\\Windows\\TEMP\\ps.out", GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(L"C:\\Windows\\TEMP\\ps.err", GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = command_line;
    BOOL ok;
    if (user_session) {
      HANDLE token = nullptr, full = nullptr;
      // Session 1's user token is taken as the user's session.
      EXPECT_TRUE(WTSQueryUserToken(1, &token));
      TOKEN_LINKED_TOKEN linked{};
      DWORD size = 0;
      // When the token has a linked token, that one is used instead; when the query fails, full
      // stays null and the token from WTSQueryUserToken is used as is.
      if (GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size)) full = linked.LinkedToken;
      ok = CreateProcessAsUserW(full ? full : token, nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &si, &pi);
      if (full) CloseHandle(full);
      CloseHandle(token);
    } else {
      ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    }
    // The parent closes its copies right after creation, because the child holds its own inherited
    // ones.
    CloseHandle(out);
    CloseHandle(err);
    Result r;
    EXPECT_TRUE(ok) << GetLastError();
    if (!ok) return r;
    // After 30 seconds the wait fails the expectation; GetExitCodeProcess then reports
    // STILL_ACTIVE for a process that is still running.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    GetExitCodeProcess(pi.hProcess, &r.code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The output files are read only after the wait, so they hold everything the process wrote
    // before exiting.
    r.out = read(L"C:\\Windows\\TEMP\\ps.out");
    r.err = read(L"C:\\Windows\\TEMP\\ps.err");
    return r;
  }

  static bool bluetooth_on() {
    auto r = kq::machine::radios::list(kq::machine::db(), kq::machine::radios::kBluetooth);
    // True only when at least one Bluetooth radio is listed and the first one is working; no radio
    // counts as off.
    return !r.empty() && r.front().working();
  }

  // The product's command line: an en dash before ExecutionPolicy.
  static std::wstring product_line(const wchar_t* state) {
    // The state is passed positionally, so it binds to the script's single parameter,
    // $BluetoothStatus.
    return std::wstring(L"powershell \u2013ExecutionPolicy Bypass ") + kScriptPath + L" " + state;
  }
};

// Off then On through the product line, then Off again through 32-bit powershell with -File and a
// named parameter, checking the radio after each step.
TEST_F(PowerShell, TheScriptSwitchesTheRadioInTheUsersSession) {
  Result r = run(product_line(L"Off"));
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(bluetooth_on());
  r = run(product_line(L"On"));
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_TRUE(bluetooth_on());
  // The 32-bit twin and -File do the same.
  r = run(std::wstring(L"C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -ExecutionPolicy "
                       L"Bypass -File ") +
          kScriptPath + L" -BluetoothStatus Off");
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_FALSE(bluetooth_on());
}

TEST_F(PowerShell, SessionZeroIsDeniedTheRadio) {
  // Passing false uses plain CreateProcessW, so the child inherits this process's session 0 and
  // token.
  Result r = run(product_line(L"Off"), false);
  EXPECT_EQ(r.code, 0u) << r.err;  // the script discards the access status
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(bluetooth_on());
}

TEST_F(PowerShell, TheStoppedSupportServiceIsStartedFirst) {
  // Stops the service first, so the script's first line must start it again before the radio calls
  // can succeed.
  ASSERT_EQ(run_tool("kqmachine service stop BthServ"), 0);
  Result r = run(product_line(L"Off"));
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_FALSE(bluetooth_on());
  std::string status;
  run_tool("kqmachine service status BthServ", &status);
  EXPECT_NE(status.find("RUNNING"), std::string::npos) << status;
}

// Each case must exit with its code, name its cause in stderr, and leave the radio on.
TEST_F(PowerShell, FailuresAreReportedAndChangeNothing) {
  struct Case {
    const char* what;
    std::wstring line;
    DWORD code;
    const char* message;
  } cases[] = {
      {"the default policy forbids scripts", std::wstring(L"powershell ") + kScriptPath + L" Off", 1,
       "running scripts is disabled"},
      {"-File under the default policy", std::wstring(L"powershell -File ") + kScriptPath + L" Off", 1,
       "running scripts is disabled"},
      {"a state outside the set", std::wstring(L"powershell -ExecutionPolicy Bypass -File ") + kScriptPath + L" Maybe",
       1, "does not belong to the set \"Off,On\""},
      {"no state", std::wstring(L"powershell -ExecutionPolicy Bypass -File ") + kScriptPath, 1,
       "missing mandatory parameters: BluetoothStatus"},
      {"a missing file", L"powershell -ExecutionPolicy Bypass -File C:\\Windows\\TEMP\\none.ps1 Off", 0xFFFD0000,
       "does not exist"},
  };
  for (const auto& c : cases) {
    Result r = run(c.line);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(bluetooth_on()) << c.what;
  }
}

TEST_F(PowerShell, AScriptMissingAStepFailsAtThatStep) {
  std::string without_interop = kScript;
  // Erases from "Add-Type" up to, but not including, the next newline: with "Add-Type" at 200 and
  // the newline at 250, 50 characters go and the line becomes empty.
  without_interop.erase(without_interop.find("Add-Type"), without_interop.find('\n', without_interop.find("Add-Type")) -
                                                              without_interop.find("Add-Type"));
  write(kScriptPath, without_interop);
  Result r = run(product_line(L"Off"));
  // Without the interop assembly, the AsTask lookup line cannot resolve the extensions type.
  EXPECT_NE(r.err.find("Unable to find type [System.WindowsRuntimeSystemExtensions]"), std::string::npos) << r.err;
  EXPECT_TRUE(bluetooth_on());

  std::string without_types = kScript;
  // The trailing comma matches only the Radio type-loading line, not the RadioAccessStatus or
  // RadioState lines.
  auto at = without_types.find("[Windows.Devices.Radios.Radio,");
  without_types.erase(at, without_types.find('\n', at) - at);
  write(kScriptPath, without_types);
  r = run(product_line(L"Off"));
  // The later [Windows.Devices.Radios.Radio]::RequestAccessAsync call then fails because the type
  // was never loaded.
  EXPECT_NE(r.err.find("Unable to find type [Windows.Devices.Radios.Radio]"), std::string::npos) << r.err;
  EXPECT_TRUE(bluetooth_on());
}

}  // namespace
