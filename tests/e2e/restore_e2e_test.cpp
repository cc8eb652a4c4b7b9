// What the real KilnquestSvc program changes on the machine comes back: after the service
// is killed (SIGKILL) at any step of a switch to profile 1 or 2 and started and stopped
// again by the service control manager, after a kill under profile 1 followed by the
// program's "/uninstall", and requests the service refuses change nothing. The machine as
// far as the product touches it (power schemes but the product's own, services, tasks,
// radios and adapters, the user's visual effects and programs, the product's records) is
// compared with what it was before the service's first start.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/radios.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/machine/tasks.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "service_log.h"
#include "ui_client.h"

namespace {

namespace machine = kq::machine;
using kq::testing::eventually;
using kq_service_testing::quoted;
using State = std::map<std::string, std::string>;

constexpr wchar_t kService[] = L"KilnquestSvc";
constexpr wchar_t kProgram[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestSvc.exe";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr char kOneDrive[] = "C:\\Users\\kqUser\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe";
constexpr wchar_t kUserSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr wchar_t kSystemEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr wchar_t kPausePoint[] = L"KilnquestTestPausePass";
constexpr auto kPatience = std::chrono::seconds(30);
// The optimisations of a pass, in the order of the descriptor table.
constexpr int kSteps = 37;

// Every value below a key of the machine's registry, as "path\name" = type:bytes (hex),
// leaving out the subtrees whose last component is in `skip`.
void AddTree(State& state, const std::wstring& path, const std::vector<std::wstring>& skip = {}) {
  auto& c = machine::db();
  auto key = machine::hive::open_path(c, path);
  if (!key) return;
  for (const auto& value : machine::hive::values(c, key->id)) {
    std::string bytes;
    for (unsigned char b : value.data) {
      static const char kHex[] = "0123456789abcdef";
      bytes += kHex[b >> 4];
      bytes += kHex[b & 15];
    }
    state["reg " + kq::text::to_utf8(path + L"\\" + value.name)] = std::to_string(value.type) + ":" + bytes;
  }
  for (const auto& name : machine::hive::subkeys(c, key->id)) {
    bool skipped = std::any_of(skip.begin(), skip.end(),
                               [&](const std::wstring& s) { return _wcsicmp(s.c_str(), name.c_str()) == 0; });
    if (!skipped) AddTree(state, path + L"\\" + name, skip);
  }
}

void AddTasks(State& state, const std::wstring& folder) {
  for (const auto& task : machine::list_tasks(folder, true))
    state["task " + kq::text::to_utf8(task.path)] = std::string(task.enabled ? "enabled" : "disabled") + " " +
                                                         std::to_string(task.instances);
  for (const auto& name : machine::list_task_folders(folder))
    AddTasks(state, (folder == L"\\" ? L"" : folder) + L"\\" + name);
}

// The machine as far as the product changes it.
State Snapshot() {
  State state;
  const std::wstring schemes = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
  // The product's own scheme may stay, by design.
  AddTree(state, schemes, {L"bb2365f7-4447-4a1b-909d-a30b207b151a"});
  AddTree(state, L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BTHSERV");
  AddTree(state, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest\\Optimizations");
  const std::wstring user = std::wstring(L"HKEY_USERS\\") + kUserSid;
  for (const wchar_t* key : {L"\\Control Panel\\Desktop",
                             L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced",
                             L"\\Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager"})
    AddTree(state, user + key);
  for (const auto& service : machine::list_services())
    if (service.name != kService)
      state["service " + kq::text::to_utf8(service.name)] =
        std::to_string(service.state) + " " + std::to_string(service.start_type);
  AddTasks(state, L"\\");
  for (const auto& radio : machine::radios::list(machine::db()))
    state["radio " + radio.kind + " " + kq::text::to_utf8(radio.device)] =
        std::string(radio.sw_on ? "on" : "off") + (radio.hw_on ? "" : " hardware off") +
        (radio.device_running ? "" : " not running") + " " +
        kq::text::to_utf8(machine::radios::wlan_connection(machine::db(), radio.id));
  for (const auto& device : machine::list_devices(machine::db()))
    state["device " + kq::text::to_utf8(device.instance_id)] =
        std::string(device.present ? "present" : "absent") + (device.disabled ? " disabled" : "");
  // The user's running programs, by their arguments (how many of each).
  for (const auto& p : machine::list_processes()) {
    if (p.ended || p.user_sid != kUserSid) continue;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(p.command_line.c_str(), &argc);
    std::string arguments;
    for (int i = 0; i < argc; ++i) arguments += (i ? " | " : "") + kq::text::to_utf8(argv[i]);
    LocalFree(argv);
    state["process " + arguments] += "+";
  }
  return state;
}

// What differs between two snapshots, one line each; empty when they are equal.
std::string Differences(const State& before, const State& after) {
  std::string out;
  for (const auto& [key, value] : before) {
    auto it = after.find(key);
    if (it == after.end())
      out += "  gone: " + key + " = " + value + "\n";
    else if (it->second != value)
      out += "  changed: " + key + " = " + value + " -> " + it->second + "\n";
  }
  for (const auto& [key, value] : after)
    if (!before.count(key)) out += "  new: " + key + " = " + value + "\n";
  return out;
}

class RestoreE2eTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // On battery, so that the saving profiles disable the scheduled tasks too; no
    // automatic switching, so that the requests alone make the passes. The custom profile
    // switches both radios off at once.
    if (HasBattery()) Machine("power ac off");
    for (const char* setting : {"Performance/BatteryAutoDCMode 0", "Performance/BatteryAutoACMode 0",
                                "Custom/TurnOffBluetooth 2", "Custom/TurnOffWifi 2"})
      Machine(std::string("settings set zecfg://usercfg/") + setting);
    // The user's background program, which the saving profiles close.
    Machine(std::string("app start ") + quoted(kOneDrive) + " --session 1");
    initial = Snapshot();
  }

  void TearDown() override {
    auto service = machine::query_service(kService);
    if (service && service->state != machine::kServiceStopped && service->pid)
      kill(static_cast<pid_t>(service->pid), SIGKILL);
    NoPause();
    kq::testing::end_running_services();
    // The user's programs, the one of the set-up and those started again.
    for (const auto& p : machine::list_processes())
      if (!p.ended && p.user_sid == kUserSid)
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid))) {
          TerminateProcess(h, 0);
          WaitForSingleObject(h, 5000);
          CloseHandle(h);
        }
    MachineTest::TearDown();
  }

  virtual bool HasBattery() const { return true; }

  void Machine(const std::string& command) {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine " + command, &output), 0) << command << "\n" << output;
  }

  // Lines of the service's log, the file before the last rotation included.
  size_t Count(const std::string& text) const {
    return kq_service_testing::occurrences(
        kq_service_testing::file_text(host(std::wstring(kLog) + L".1")) + kq_service_testing::file_text(host(kLog)),
        text);
  }
  bool Logged(const std::string& text) const {
    return eventually([&] { return Count(text) > 0; }, kPatience);
  }
  // The end of the service's log, for a failure's message.
  std::string LogTail() const {
    const std::string text = kq_service_testing::file_text(host(kLog));
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  }

  // Starts the service through the service control manager and waits until its run has
  // finished (the requests are registered then).
  void StartService() {
    Machine("service start KilnquestSvc --wait");
    Json::Value reply;
    ASSERT_TRUE(eventually(
        [&] { return Call("app.utils.IsServiceInitialized", "null", &reply) == 0 && reply["result"] == true; },
        kPatience))
        << LogTail();
  }
  void StopService() { Machine("service stop KilnquestSvc"); }

  // kqctl's exit code for a request, as the user interface of session 1 sends it.
  int Call(const std::string& request, const std::string& params, Json::Value* reply = nullptr) {
    std::string output;
    int code = run_tool("kqctl --session 1 call " + request + " " + quoted(params), &output);
    if (reply) *reply = kq_service_testing::last_json_line(output);
    return code;
  }

  // The service is held at `step` of its next pass to `profile`.
  static void PauseAt(int profile, const std::string& step) {
    const std::wstring point = std::to_wstring(profile) + L":" + kq::text::from_utf8(step);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSystemEnvironment, kPausePoint, REG_SZ, point.c_str(),
                              static_cast<DWORD>((point.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static void NoPause() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSystemEnvironment, kPausePoint); }

  void Kill() {
    auto service = machine::query_service(kService);
    ASSERT_TRUE(service && service->pid);
    ASSERT_EQ(kill(static_cast<pid_t>(service->pid), SIGKILL), 0);
    ASSERT_EQ(machine::wait_for_service_state(kService, 1u << machine::kServiceStopped, 30000).state,
              static_cast<uint32_t>(machine::kServiceStopped));
  }

  // The machine comes back to what it was before the first start (a program the service
  // asked to close may take a moment to end).
  void ExpectInitialState(const std::string& context) {
    std::string differences;
    EXPECT_TRUE(eventually([&] { return (differences = Differences(initial, Snapshot())).empty(); }, kPatience))
        << context << "\n" << differences;
  }

  // The service killed at `step` of a pass from 0 to `profile`, started and stopped again.
  void KillAtAndRestart(int profile, const std::string& step) {
    SCOPED_TRACE(std::to_string(profile) + ":" + step);
    PauseAt(profile, step);
    StartService();
    Json::Value reply;
    ASSERT_EQ(Call("app.Performance.SetProfile", std::to_string(profile), &reply), 0);
    ASSERT_TRUE(Logged("Pass paused at " + std::to_string(profile) + ":" + step)) << LogTail();
    Kill();
    NoPause();
    StartService();
    StopService();
    ExpectInitialState("after a kill at " + std::to_string(profile) + ":" + step);
  }

  // Every step of a pass to `profile` from `first` to `last` (kSteps is the step between
  // Windows Update's stop and its start type).
  void KillTable(int profile, int first, int last) {
    for (int step = first; step <= last; ++step) {
      if (HasFailure()) return;
      KillAtAndRestart(profile, step == kSteps ? "stopped wuauserv" : "after " + std::to_string(step));
    }
  }

  State initial;
};

// The table in four parts, so that they can run side by side.
TEST_F(RestoreE2eTest, AKillDuringASwitchToOneIsUndoneFirstHalf) { KillTable(1, 0, kSteps / 2); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToOneIsUndoneSecondHalf) { KillTable(1, kSteps / 2 + 1, kSteps); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToTwoIsUndoneFirstHalf) { KillTable(2, 0, kSteps / 2); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToTwoIsUndoneSecondHalf) { KillTable(2, kSteps / 2 + 1, kSteps); }

TEST_F(RestoreE2eTest, TheUninstallCommandAfterAKillUnderProfileOneRestoresEverything) {
  StartService();
  Json::Value reply;
  ASSERT_EQ(Call("app.Performance.SetProfile", "1", &reply), 0);
  ASSERT_TRUE(Logged("Profile change completed: 1"));
  ASSERT_NE(Differences(initial, Snapshot()), "") << "profile 1 changed the machine";
  Kill();

  // The program itself, started as the installer starts it.
  std::wstring line = std::wstring(L"\"") + kProgram + L"\" /uninstall";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
  ExpectInitialState("after the uninstall command");
}

TEST_F(RestoreE2eTest, RefusedRequestsFailAndChangeNothing) {
  StartService();
  struct Row {
    const char* request;
    const char* params;
  };
  const Row refused[] = {
      {"app.Performance.SetProfile", "\"1\""},
      {"app.Performance.SetProfile", "3"},
      {"app.Performance.SetProfile", "-1"},
      {"app.Performance.SetProfile", "{\"profile\": 1}"},
      {"app.Performance.SetProfile", "0"},  // the profile already targeted
      {"app.Performance.SetBrightness", "101"},
      {"app.Performance.SetBrightness", "-1"},
      {"app.Performance.SetBrightness", "\"50\""},
      {"app.Performance.SetDeviceEnable", "{}"},
      {"app.Performance.SetDeviceEnable", "[]"},
      {"app.PerfMeter.GetPerformanceStatus", "null"},
      {"app.PerfMeter.StartPerformanceMonitor", "null"},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(std::string(row.request) + " " + row.params);
    EXPECT_EQ(Call(row.request, row.params), 3) << "nobody processed the request";
  }
  EXPECT_EQ(Differences(initial, Snapshot()), "");

  const Row accepted[] = {
      {"app.Performance.SetDeviceEnable", "{\"wifi\": \"on\"}"},
      {"app.Performance.SetBrightness", "100"},
      {"app.Performance.GetDashboardStatus", "null"},
      {"app.PerfMeter.GetBatteryInfo", "null"},
      {"app.PerfMeter.GetBatteryStatus", "null"},
      {"app.PerfMeter.StopPerformanceMonitor", "null"},
      {"app.Performance.SetProfile", "1"},
  };
  for (const Row& row : accepted) {
    SCOPED_TRACE(std::string(row.request) + " " + row.params);
    Json::Value reply;
    EXPECT_EQ(Call(row.request, row.params, &reply), 0);
    EXPECT_TRUE(reply["error"].isNull());
  }
  // The same profile again, once it is the target.
  EXPECT_EQ(Call("app.Performance.SetProfile", "1"), 3);
  StopService();
}

class NoBatteryRestoreE2eTest : public RestoreE2eTest {
 protected:
  Json::Value image_overrides() const override { return kq::testing::json(R"({"power": {"batteries": []}})"); }
  bool HasBattery() const override { return false; }
};

TEST_F(NoBatteryRestoreE2eTest, TheBatteryRequestsFailWithoutABattery) {
  StartService();
  for (const char* request : {"app.PerfMeter.GetBatteryInfo", "app.PerfMeter.GetBatteryStatus"})
    EXPECT_EQ(Call(request, "null"), 3) << request;
  EXPECT_EQ(Differences(initial, Snapshot()), "");
  StopService();
}

}  // namespace
