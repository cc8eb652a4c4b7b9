// What the real KilnquestSvc program changes on the machine comes back: after the service
// is killed (SIGKILL) at any step of a switch to profile 1 or 2, or while its
// visual-effects helper runs, and started and stopped again by the service control
// manager; after a kill under a saving profile followed by the program's "/uninstall";
// and requests the service refuses change nothing. The machine as far as the product
// touches it (power schemes but the product's own, services, tasks, radios and adapters,
// the user's visual effects and programs, the product's records and its registration
// among the maker's products) is compared with what it was before the service's first
// start, on the default machine and on one whose user chose settings of their own.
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
#include "kq/testing/settled.h"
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
constexpr char kUpdateTask[] = "\\Microsoft\\Windows\\WindowsUpdate\\Scheduled Start";
// The video subgroup and its brightness setting, and the hard disk's turn-off time.
constexpr char kBrightness[] = "7516b95f-f776-4464-8c53-06167f40cc99 aded5e82-b909-4619-9949-f5d71dac0bcb";
constexpr char kDiskTimeout[] = "0012ee47-9041-4b5d-9b77-535fba8b1442 6738e2c4-e8a5-4a42-b16a-e040e769756e";
// The effects of the visual-effects optimisation's mask, which its helper handles in turn.
constexpr int kEffects = 15;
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
  // The maker's other products find this one by its value here, while it runs.
  AddTree(state, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Zentu Software\\Products");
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
    // The internet answers pings: the service's connectivity check at start then ends at
    // once, rather than each stop waiting for its unanswered pings.
    Machine("icmp answer 8.8.8.8");
    for (const char* setting : {"Performance/BatteryAutoDCMode 0", "Performance/BatteryAutoACMode 0",
                                "Custom/TurnOffBluetooth 2", "Custom/TurnOffWifi 2"})
      Machine(std::string("settings set zecfg://usercfg/") + setting);
    // The user's background program, which the saving profiles close.
    Machine(std::string("app start ") + quoted(kOneDrive) + " --session 1");
    UsersOwnSettings();
    initial = Snapshot();
  }

  // What the user of the machine chose before the service's first start.
  virtual void UsersOwnSettings() {}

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

  // The running visual-effects helpers of the service (its program started again).
  static std::vector<machine::ProcessInfo> Helpers() {
    std::vector<machine::ProcessInfo> helpers;
    for (const auto& p : machine::list_processes())
      if (p.command_line.find(L"/visualEffects") != std::wstring::npos) helpers.push_back(p);
    return helpers;
  }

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
  static void PauseAt(int profile, const std::string& step) { PauseAt(std::to_string(profile) + ":" + step); }
  // The point as the service and its helper name it.
  static void PauseAt(const std::string& name) {
    const std::wstring point = kq::text::from_utf8(name);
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
  void ExpectInitialState(const std::string& context) { ExpectState(initial, context); }
  // The machine while the service runs under profile 0: as before its first start but for
  // the product's registration among the maker's products.
  State WhileRunning() const {
    State state = initial;
    state["reg HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Zentu Software\\Products\\ZentuKilnquest"] = "1:0000";
    return state;
  }
  void ExpectState(const State& expected, const std::string& context) {
    std::string differences;
    EXPECT_TRUE(eventually([&] { return (differences = Differences(expected, Snapshot())).empty(); }, kPatience))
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
  // The service killed at `step` of a pass from 2 back to 0, started (which puts back what
  // the cut pass left and applies the stored profile 2 again) and stopped.
  void KillOnTheWayBackAndRestart(const std::string& step) {
    SCOPED_TRACE("0:" + step);
    // The service reads the point when it starts.
    PauseAt(0, step);
    StartService();
    const size_t completions = Count("Profile change completed: 2");
    Json::Value reply;
    ASSERT_EQ(Call("app.Performance.SetProfile", "2", &reply), 0);
    ASSERT_TRUE(eventually([&] { return Count("Profile change completed: 2") > completions; }, kPatience));
    ASSERT_TRUE(eventually([] { return !WifiAdapterRuns(); }, kPatience)) << "the custom profile's Wi-Fi off";
    ASSERT_EQ(Call("app.Performance.SetProfile", "0", &reply), 0);
    ASSERT_TRUE(Logged("Pass paused at 0:" + step)) << LogTail();
    Kill();
    NoPause();
    StartService();
    ASSERT_TRUE(eventually([&] { return Count("Profile change completed: 2") > completions + 1; }, kPatience))
        << LogTail();
    // What the radios reported of that pass reaches the service before its stop.
    ASSERT_TRUE(eventually([] { return !WifiAdapterRuns(); }, kPatience));
    ASSERT_TRUE(kq::testing::service_settled(kService));
    StopService();
    EXPECT_TRUE(eventually([] { return WifiAdapterRuns(); }, kPatience)) << "the user's Wi-Fi is back";
    ExpectInitialState("after a kill at 0:" + step);
  }
  static bool WifiAdapterRuns() {
    const auto wifi = machine::radios::list(machine::db(), machine::radios::kWifi);
    return !wifi.empty() && wifi.front().sw_on && wifi.front().device_running;
  }

  // The `quarter`-th (0 to 3) of the steps 0 to kSteps.
  void KillQuarter(int profile, int quarter) {
    KillTable(profile, quarter * (kSteps + 1) / 4, (quarter + 1) * (kSteps + 1) / 4 - 1);
  }

  // The service killed during a pass to `profile` while its helper, switching the user's
  // effects off, has handled `handled` of them; the helper dies with it or goes on to its
  // end; then the service is started and stopped again.
  void KillInsideTheHelper(int profile, int handled, bool helperDies) {
    const std::string point = "effects off:after " + std::to_string(handled);
    SCOPED_TRACE(std::to_string(profile) + ", " + point + (helperDies ? ", the helper killed" : ", the helper goes on"));
    PauseAt(point);
    StartService();
    Json::Value reply;
    ASSERT_EQ(Call("app.Performance.SetProfile", std::to_string(profile), &reply), 0);
    ASSERT_TRUE(Logged("Pass paused at " + point)) << LogTail();
    Kill();
    if (helperDies)
      for (const auto& helper : Helpers()) kill(static_cast<pid_t>(helper.pid), SIGKILL);
    NoPause();
    ASSERT_TRUE(eventually([] { return Helpers().empty(); }, kPatience)) << "the helper ends";
    StartService();
    StopService();
    ExpectInitialState("after a kill inside the helper at " + point);
  }

  // The program's "/uninstall" after a kill under `profile`, run as the installer runs it
  // (LocalSystem, through the machine's console): the machine is as before the first
  // start but for the uninstall's own writes (Bluetooth on, the wireless adapters
  // enabled, the effects of the account that runs it on).
  void UninstallAfterAKill(int profile) {
    SCOPED_TRACE("profile " + std::to_string(profile));
    // The uninstall's own writes, on the machine as it was.
    auto bluetooth = machine::radios::list(machine::db(), machine::radios::kBluetooth);
    ASSERT_FALSE(bluetooth.empty());
    Machine("radio bt on");
    const State expected = Snapshot();
    if (!bluetooth.front().sw_on) Machine("radio bt off");
    ASSERT_EQ(Differences(initial, Snapshot()), "");

    StartService();
    ASSERT_EQ(Differences(WhileRunning(), Snapshot()), "");
    Json::Value reply;
    ASSERT_EQ(Call("app.Performance.SetProfile", std::to_string(profile), &reply), 0);
    ASSERT_TRUE(Logged("Profile change completed: " + std::to_string(profile)));
    Kill();
    // Its output goes nowhere: the programs it starts again would hold a pipe open.
    EXPECT_EQ(run_tool("kqmachine run " + quoted(kq::text::to_utf8(kProgram)) + " /uninstall >/dev/null"), 0);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Products", L"ZentuKilnquest",
                           RRF_RT_ANY | RRF_SUBKEY_WOW6432KEY, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND)
        << "the product's registration is gone";
    ExpectState(expected, "after the uninstall command");
  }

  State initial;
};

// The table in eight parts, so that they can run side by side and each, some ten kills and
// twice as many starts, ends well within the test time-out on a loaded machine.
TEST_F(RestoreE2eTest, AKillDuringASwitchToOneIsUndoneFirstQuarter) { KillQuarter(1, 0); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToOneIsUndoneSecondQuarter) { KillQuarter(1, 1); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToOneIsUndoneThirdQuarter) { KillQuarter(1, 2); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToOneIsUndoneFourthQuarter) { KillQuarter(1, 3); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToTwoIsUndoneFirstQuarter) { KillQuarter(2, 0); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToTwoIsUndoneSecondQuarter) { KillQuarter(2, 1); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToTwoIsUndoneThirdQuarter) { KillQuarter(2, 2); }
TEST_F(RestoreE2eTest, AKillDuringASwitchToTwoIsUndoneFourthQuarter) { KillQuarter(2, 3); }

TEST_F(RestoreE2eTest, TheUninstallCommandAfterAKillUnderProfileOneRestoresEverything) { UninstallAfterAKill(1); }

// Killed on the way back from the custom profile: before any step, just before and just
// after the Wi-Fi step (index 32), and after the last; the user's Wi-Fi, on before, is on
// after the next run's stop every time.
TEST_F(RestoreE2eTest, AKillDuringASwitchFromTwoBackToZeroLeavesTheUsersWifiOn) {
  for (int step : {0, 31, 32, kSteps - 1}) {
    if (HasFailure()) return;
    KillOnTheWayBackAndRestart("after " + std::to_string(step));
  }
}

// A program the user started again after the kill runs once after the restore.
TEST_F(RestoreE2eTest, AProgramTheUserStartedAgainAfterAKillIsNotStartedASecondTime) {
  StartService();
  Json::Value reply;
  ASSERT_EQ(Call("app.Performance.SetProfile", "1", &reply), 0);
  ASSERT_TRUE(Logged("Profile change completed: 1"));
  Kill();
  ASSERT_TRUE(eventually([&] { return !Snapshot().count("process " + std::string(kOneDrive)); }, kPatience));
  Machine(std::string("app start ") + quoted(kOneDrive) + " --session 1");
  StartService();
  StopService();
  ExpectInitialState("after a restore with the program running");
}

// The user runs the program twice; the saving profile closes both; the user starts it
// once again while the profile holds (in the same run, or in the next one after a kill
// under the profile): profile 0 starts only the copy that is missing.
TEST_F(RestoreE2eTest, AProgramTheUserStartsAgainUnderASavingProfileRunsAsOftenAsBeforeAfterProfileZero) {
  Machine(std::string("app start ") + quoted(kOneDrive) + " --session 1");
  initial = Snapshot();
  const std::string program = "process " + std::string(kOneDrive);
  ASSERT_EQ(initial[program], "++");
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "with a kill under the profile" : "in one run");
    const size_t completions = Count("Profile change completed: 1");
    StartService();
    Json::Value reply;
    ASSERT_EQ(Call("app.Performance.SetProfile", "1", &reply), 0);
    ASSERT_TRUE(eventually([&] { return Count("Profile change completed: 1") > completions; }, kPatience));
    ASSERT_TRUE(eventually([&] { return !Snapshot().count(program); }, kPatience)) << "both closed";
    if (kill) {
      Kill();
      // The next start applies the stored profile again; the user starts the program after it.
      StartService();
      ASSERT_TRUE(eventually([&] { return Count("Profile change completed: 1") > completions + 1; }, kPatience))
          << LogTail();
    }
    Machine(std::string("app start ") + quoted(kOneDrive) + " --session 1");
    ASSERT_EQ(Call("app.Performance.SetProfile", "0", &reply), 0);
    StopService();
    ExpectInitialState(kill ? "after a kill and profile 0" : "after profile 0");
    if (HasFailure()) return;
  }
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
  EXPECT_EQ(Differences(WhileRunning(), Snapshot()), "");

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
  EXPECT_EQ(Differences(WhileRunning(), Snapshot()), "");
  StopService();
}

}  // namespace

namespace {

// A user with settings of their own: three visual effects of the optimisation's mask off,
// two values of the active scheme changed, Windows Update's scheduled start disabled,
// Bluetooth off.
class OwnSettingsRestoreE2eTest : public RestoreE2eTest {
 protected:
  void UsersOwnSettings() override {
    const std::wstring user = kUserSid;
    const DWORD off = 0;
    for (const wchar_t* value : {L"TaskbarAnimations", L"ListviewShadow"})
      ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (user + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced").c_str(),
                                value, REG_DWORD, &off, sizeof off),
                ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (user + L"\\Control Panel\\Desktop").c_str(), L"DragFullWindows", REG_SZ, L"0",
                              2 * sizeof(wchar_t)),
              ERROR_SUCCESS);
    Machine(std::string("power set ") + kBrightness + " ac=60 dc=35");
    Machine(std::string("power set ") + kDiskTimeout + " ac=0 dc=300");
    Machine(std::string("task disable ") + quoted(kUpdateTask));
    Machine("radio bt off");
  }
};

// The table in eight parts, so that they can run side by side and each, some ten kills and
// twice as many starts, ends well within the test time-out on a loaded machine.
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToOneIsUndoneFirstQuarter) { KillQuarter(1, 0); }
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToOneIsUndoneSecondQuarter) { KillQuarter(1, 1); }
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToOneIsUndoneThirdQuarter) { KillQuarter(1, 2); }
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToOneIsUndoneFourthQuarter) { KillQuarter(1, 3); }
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToTwoIsUndoneFirstQuarter) { KillQuarter(2, 0); }
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToTwoIsUndoneSecondQuarter) { KillQuarter(2, 1); }
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToTwoIsUndoneThirdQuarter) { KillQuarter(2, 2); }
TEST_F(OwnSettingsRestoreE2eTest, AKillDuringASwitchToTwoIsUndoneFourthQuarter) { KillQuarter(2, 3); }

// Kills while the helper switches the user's effects off: before its first effect, in the
// middle and after its last, with the helper dying too or going on to its end.
TEST_F(OwnSettingsRestoreE2eTest, AKillWhileTheVisualEffectsHelperRunsIsUndone) {
  struct Moment {
    int profile, handled;
    bool helperDies;
  } moments[] = {{1, 0, true},  {2, 0, false},        {1, kEffects / 2, true},
                 {2, kEffects / 2, false}, {1, kEffects, false}, {2, kEffects - 1, true}};
  for (const auto& m : moments) {
    if (HasFailure()) return;
    KillInsideTheHelper(m.profile, m.handled, m.helperDies);
  }
}

// The service killed while its helper, held, switches the user's effects off; the next
// start restores them and only then is the helper let go: it switches nothing any more.
TEST_F(OwnSettingsRestoreE2eTest, AHelperLeftRunningByAKilledRunCannotUndoTheNextStartsRestore) {
  const std::string point = "effects off:after 3";
  PauseAt(point);
  StartService();
  Json::Value reply;
  ASSERT_EQ(Call("app.Performance.SetProfile", "1", &reply), 0);
  ASSERT_TRUE(Logged("Pass paused at " + point)) << LogTail();
  Kill();
  ASSERT_FALSE(Helpers().empty()) << "the helper is held";
  StartService();
  NoPause();
  ASSERT_TRUE(eventually([] { return Helpers().empty(); }, kPatience)) << "the helper ends";
  StopService();
  ExpectInitialState("after the held helper was let go");
}

TEST_F(OwnSettingsRestoreE2eTest, TheUninstallCommandAfterAKillUnderProfileOneRestoresTheUsersSettings) {
  UninstallAfterAKill(1);
}
TEST_F(OwnSettingsRestoreE2eTest, TheUninstallCommandAfterAKillUnderProfileTwoRestoresTheUsersSettings) {
  UninstallAfterAKill(2);
}

}  // namespace
