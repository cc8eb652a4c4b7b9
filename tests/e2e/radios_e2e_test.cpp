// The real KilnquestSvc program and the machine's radios, display and power plans: the
// custom profile switching Bluetooth and Wi-Fi off and profile 0 bringing back what the
// user wants, the idle count, outside changes, the status poll while the user interface
// shows its dashboard, the toasters it asks the user interface for, and a power plan
// chosen outside the product. The user interface is kqctl in session 1; the machine is
// driven with kqmachine and its clock.
#include <gtest/gtest.h>
#include <kq_clock.h>
#include <windows.h>

#include <memory>
#include <string>

#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"
#include "service_log.h"
#include "ui_client.h"
#include "wlan_interfaces.h"

namespace {

namespace machine = kq::machine;
using kq::testing::eventually;
using kq_service_testing::quoted;

constexpr wchar_t kService[] = L"KilnquestSvc";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr char kHeadphones[] = "00:1a:7d:da:71:13";
constexpr char kBrightness[] = "7516b95f-f776-4464-8c53-06167f40cc99 aded5e82-b909-4619-9949-f5d71dac0bcb";
constexpr char kPowerSaver[] = "a1841308-3541-4fab-bc81-f71556f20b4a";
constexpr char kOwnScheme[] = "bb2365f7-4447-4a1b-909d-a30b207b151a";
// The user interface's dashboard event in session 1 ("ZentuKilnquest" is the product's
// unique name among the maker's products).
constexpr wchar_t kDashboardEvent[] = L"Session\\1\\14E12305-F766-45F3-815D-A245169897F3-ZentuKilnquest";

class RadiosE2eTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The internet answers pings: the service's connectivity check at start then ends at
    // once, rather than a stop waiting for its unanswered pings.
    Machine("icmp answer 8.8.8.8");
  }

  void TearDown() override {
    ui.reset();
    if (dashboard) CloseHandle(dashboard);
    auto service = machine::query_service(kService);
    if (service && service->state != machine::kServiceStopped) run_tool("kqmachine service stop KilnquestSvc");
    MachineTest::TearDown();
  }

  void Machine(const std::string& command) {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine " + command, &output), 0) << command << "\n" << output;
  }

  void Set(const std::string& path, const std::string& value) { Machine("settings set " + path + " " + value); }

  // A user setting of the product ("" when there is none).
  std::string Setting(const std::string& path) {
    std::string output;
    if (run_tool("kqmachine settings get " + path, &output) != 0) return "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  std::string Performance(const std::string& name) { return Setting("zecfg://usercfg/Performance/" + name); }

  // Starts the service and waits until this run has finished (RUNNING comes before it: the
  // requests are registered by the run) and the power notifications it registered last
  // have delivered the present power source and charge. The log keeps earlier runs' lines.
  void StartService() {
    Set("zecfg://usercfg/General/DebugLogging", "1");  // the idle ticks are debug lines
    const size_t runs = Count("Service run function finished");
    const size_t notifications = Count("Power event notification, source change");
    Machine("service start KilnquestSvc --wait");
    ASSERT_EQ(machine::wait_for_service_state(kService, 1u << machine::kServiceRunning, 30000).state,
              static_cast<DWORD>(machine::kServiceRunning));
    ASSERT_TRUE(Logged("Service run function finished", runs + 1));
    ASSERT_TRUE(Logged("Power event notification, source change", notifications + 2));
  }

  // The user interface's request, answered by the service: its JSON reply.
  Json::Value Call(const std::string& request, const std::string& params) {
    last_call_ = {};
    run_tool("kqctl --session 1 call " + request + " " + quoted(params), &last_call_);
    return kq_service_testing::last_json_line(last_call_);
  }

  // Asks for the profile and waits until it is applied and stored.
  void SwitchTo(int profile) {
    ASSERT_EQ(Call("app.Performance.SetProfile", std::to_string(profile))["result"], true) << profile << "\n"
                                                                                           << last_call_;
    ASSERT_TRUE(eventually([&] { return Performance("BatteryCurrentProfile") == std::to_string(profile); }))
        << profile;
  }

  // kqctl listening as the user interface of session 1 (answering requests with `answer`).
  void Listen(const std::string& pattern, const std::string& answer = "") {
    ui = kq_service_testing::listen(1, pattern, answer);
    ASSERT_TRUE(eventually([&] { return kq_service_testing::ui_endpoint_listening(root(), 1); }));
  }
  Json::Value NextUiLine(int timeout_ms = 30000) { return kq_service_testing::next_json_line(*ui, timeout_ms); }

  size_t Count(const std::string& text) const {
    return kq_service_testing::occurrences(kq_service_testing::file_text(host(kLog)), text);
  }
  bool Logged(const std::string& text, size_t times = 1) const {
    return eventually([&] { return Count(text) >= times; });
  }
  // One idle tick of the radio optimisations: the clock moves 30 s and the tick is logged.
  void Tick(const std::string& line) {
    const size_t before = Count(line);
    ASSERT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));
    kq_clock_advance(30000);
    ASSERT_TRUE(Logged(line, before + 1)) << line;
  }

  static bool BluetoothOn() {
    auto radios = machine::radios::list(machine::db(), machine::radios::kBluetooth);
    return !radios.empty() && radios.front().working();
  }
  static int WlanInterfaces() { return kq_service_testing::wlan_interfaces(); }

  std::unique_ptr<kq::testing::HostProcess> ui;
  HANDLE dashboard = nullptr;
  std::string last_call_;  // what kqctl printed for the last call
};

TEST_F(RadiosE2eTest, BluetoothGoesOffUnderCustomComesBackUnderZeroAndAfterIdleWaitsForNoDevice) {
  Set("zecfg://usercfg/Custom/TurnOffBluetooth", "2");  // off at once
  Set("zecfg://usercfg/Custom/TurnOffWifi", "0");
  StartService();
  SwitchTo(2);
  EXPECT_TRUE(eventually([] { return !BluetoothOn(); }));
  EXPECT_TRUE(eventually([&] { return Performance("BluetoothEnable") == "0"; })) << "the module heard it";
  SwitchTo(0);
  EXPECT_TRUE(eventually([] { return BluetoothOn(); })) << "the user's state";

  // Off after two idle ticks without a connected device.
  Set("zecfg://usercfg/Custom/TurnOffBluetooth", "1");
  Set("zecfg://usercfg/Custom/BluetoothIdle", "60");
  SwitchTo(2);
  EXPECT_TRUE(BluetoothOn());
  Tick("Idle bluetooth tick: 1 ticks left");
  Machine(std::string("bt connect ") + kHeadphones);
  Tick("Idle bluetooth tick: connected, 2 ticks left");
  Machine(std::string("bt disconnect ") + kHeadphones);
  Tick("Idle bluetooth tick: 1 ticks left");
  EXPECT_TRUE(BluetoothOn()) << "a connected device restarted the count";
  Tick("Idle bluetooth tick: 0 ticks left");
  EXPECT_TRUE(eventually([] { return !BluetoothOn(); }));
  SwitchTo(0);
  EXPECT_TRUE(eventually([] { return BluetoothOn(); }));
}

TEST_F(RadiosE2eTest, WifiAdaptersGoUnderCustomAndComeBackOnlyWhenTheUserHadWifiOn) {
  Set("zecfg://usercfg/Custom/TurnOffBluetooth", "0");
  Set("zecfg://usercfg/Custom/TurnOffWifi", "2");
  StartService();
  SwitchTo(2);
  EXPECT_EQ(WlanInterfaces(), 0) << "the Wi-Fi adapter is disabled";
  EXPECT_TRUE(eventually([&] { return Performance("WifiEnable") == "0"; }));
  SwitchTo(0);
  EXPECT_EQ(WlanInterfaces(), 1);
  EXPECT_TRUE(eventually([&] { return Performance("WifiEnable") == "1"; }));

  // The reports of the service's own switches were no wish of the user's.
  EXPECT_EQ(Count("Detected external change in wifi state"), 0u);
  EXPECT_EQ(Performance("UserWifiState"), "") << "no wish of the user's";

  // The user's changes right after are: Wi-Fi off, on, then off.
  for (const char* state : {"0", "1", "0"}) {
    const std::string wish = std::string("Detected external change in wifi state, ") + state;
    const size_t before = Count(wish);
    Machine(std::string("adapter ") + (*state == '1' ? "enable" : "disable") + " wifi");
    EXPECT_TRUE(Logged(wish, before + 1)) << state;
  }
  EXPECT_EQ(Performance("UserWifiState"), "0");
  SwitchTo(2);
  SwitchTo(0);
  EXPECT_EQ(WlanInterfaces(), 0) << "the user had Wi-Fi off";
}

// Bluetooth off, left off by the custom profile, switched on by the user at once: the
// user's choice, kept through profile 0 and the stop. The report of the service's own
// switch is still no choice of the user's: switched off by the custom profile, Bluetooth
// comes back under profile 0.
TEST_F(RadiosE2eTest, TheUsersRadioChangeRightAfterASwitchIsKeptAndTheSwitchsOwnReportIsNoChoice) {
  Set("zecfg://usercfg/Custom/TurnOffBluetooth", "2");  // off at once
  Set("zecfg://usercfg/Custom/TurnOffWifi", "0");
  Machine("radio bt off");
  StartService();
  SwitchTo(2);
  Machine("radio bt on");
  EXPECT_TRUE(Logged("Detected external change in bluetooth state, 1"));
  SwitchTo(0);
  EXPECT_TRUE(BluetoothOn());
  Machine("service stop KilnquestSvc");
  EXPECT_TRUE(BluetoothOn()) << "the user's choice";

  const size_t wishes = Count("Detected external change in bluetooth state");
  StartService();
  SwitchTo(2);
  EXPECT_FALSE(BluetoothOn());
  EXPECT_TRUE(eventually([&] { return Performance("BluetoothEnable") == "0"; })) << "the service heard its switch";
  SwitchTo(0);
  EXPECT_TRUE(BluetoothOn());
  EXPECT_TRUE(eventually([&] { return Performance("BluetoothEnable") == "1"; }));
  Machine("service stop KilnquestSvc");
  EXPECT_TRUE(BluetoothOn());
  EXPECT_EQ(Count("Detected external change in bluetooth state"), wishes) << "no choice of the user's";
  EXPECT_EQ(Performance("UserBluetoothState"), "1");
}

TEST_F(RadiosE2eTest, AfterAShutdownUnderCustomTheNextStartAndStopBringBackTheUsersRadios) {
  Set("zecfg://usercfg/Custom/TurnOffBluetooth", "2");
  Set("zecfg://usercfg/Custom/TurnOffWifi", "2");
  StartService();
  SwitchTo(2);
  ASSERT_TRUE(eventually([] { return !BluetoothOn(); }));
  ASSERT_EQ(WlanInterfaces(), 0);
  // The shutdown keeps the profile in force; the next start applies it again.
  Machine("shutdown");
  StartService();
  Machine("service stop KilnquestSvc");
  EXPECT_EQ(Performance("BatteryCurrentProfile"), "0");
  EXPECT_TRUE(BluetoothOn());
  EXPECT_EQ(WlanInterfaces(), 1);
}

// The radios are back as the user had them after profile 0: nothing of that run's wish
// outlives it. Switched off by the user while the service is stopped, they stay off
// through the next run's profiles and its stop.
TEST_F(RadiosE2eTest, RadiosSwitchedOffWhileTheServiceIsStoppedStayOffThroughTheNextRun) {
  Set("zecfg://usercfg/Custom/TurnOffBluetooth", "2");
  Set("zecfg://usercfg/Custom/TurnOffWifi", "2");
  StartService();
  SwitchTo(2);
  ASSERT_TRUE(eventually([] { return !BluetoothOn(); }));
  SwitchTo(0);
  ASSERT_TRUE(eventually([] { return BluetoothOn(); }));
  ASSERT_EQ(WlanInterfaces(), 1);
  Machine("service stop KilnquestSvc");

  Machine("radio bt off");
  Machine("adapter disable wifi");
  StartService();
  SwitchTo(1);
  SwitchTo(0);
  EXPECT_FALSE(BluetoothOn());
  EXPECT_EQ(WlanInterfaces(), 0);
  SwitchTo(2);
  SwitchTo(0);
  Machine("service stop KilnquestSvc");
  EXPECT_FALSE(BluetoothOn());
  EXPECT_EQ(WlanInterfaces(), 0);
}

TEST_F(RadiosE2eTest, ThePollShowsABrightnessChangeOnlyWhileTheUserInterfaceShowsTheDashboard) {
  StartService();
  Listen("app.Performance.*");
  Machine(std::string("power set ") + kBrightness + " ac=70 dc=70");
  ASSERT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // the poll asleep in its wait
  kq_clock_advance(5000);
  ASSERT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));
  kq_clock_advance(5000);
  Sleep(500);
  EXPECT_NE(Call("app.Performance.GetDashboardStatus", "null")["result"]["brightness"], 70);

  dashboard = CreateEventW(nullptr, TRUE, FALSE, kDashboardEvent);
  ASSERT_NE(dashboard, nullptr);
  ASSERT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));
  kq_clock_advance(5000);
  Json::Value event;
  do event = NextUiLine();
  while (event.isObject() && event["data"]["brightness"] != 70);
  EXPECT_EQ(event["event"], "app.Performance.DashboardStatus");
  EXPECT_EQ(event["data"]["brightness"], 70);
}

TEST_F(RadiosE2eTest, AnAutomaticSwitchToBatteryAsksTheUserInterfaceForTheToaster) {
  Set("zecfg://usercfg/Performance/BatteryAutoDCMode", "1");
  Set("zecfg://usercfg/Performance/BatteryAutoDCProfile", "1");
  Set("zecfg://usercfg/Performance/BatteryAutoACMode", "1");
  Set("zecfg://usercfg/Performance/BatteryAutoACProfile", "0");
  StartService();
  Listen("app.windowManager.ShowToaster", "{}");
  Machine("power ac off");
  Json::Value request = NextUiLine();
  EXPECT_EQ(request["request"], "app.windowManager.ShowToaster");
  EXPECT_EQ(request["params"]["forceShow"], false);
  const std::string url = request["params"]["url"].asString();
  EXPECT_EQ(url.rfind("?toaster=kilnquest-on-toaster&TIMEREMAINING=", 0), 0u) << url;
  EXPECT_TRUE(eventually([&] { return Performance("BatteryCurrentProfile") == "1"; }));

  // Switched off by the user: no profile-on toaster. Automatic switching off on battery
  // under profile 0: the invitation, the next request the user interface sees.
  Machine("power ac on");
  EXPECT_TRUE(eventually([&] { return Performance("BatteryCurrentProfile") == "0"; }));
  Set("zecfg://usercfg/ActionCenter/KQ_Kilnquest_is_now_ON", "0");
  Machine("power ac off");
  EXPECT_TRUE(eventually([&] { return Performance("BatteryCurrentProfile") == "1"; }));
  Machine("power ac on");
  EXPECT_TRUE(eventually([&] { return Performance("BatteryCurrentProfile") == "0"; }));
  const size_t reloads = Count("Performance module is reloading settings");
  Set("zecfg://usercfg/Performance/BatteryAutoDCMode", "0");
  ASSERT_TRUE(Logged("Performance module is reloading settings", reloads + 1));
  Machine("power ac off");
  request = NextUiLine();
  EXPECT_EQ(request["params"]["url"], "?toaster=turn-on-kilnquest-toaster");
}

TEST_F(RadiosE2eTest, APlanChosenOutsideTheProductUnderProfileOneIsRecordedAndEndsIt) {
  StartService();
  SwitchTo(1);
  Machine(std::string("power scheme ") + kPowerSaver);
  EXPECT_TRUE(eventually([&] { return Performance("UserDefaultScheme") == "\"{a1841308-3541-4fab-bc81-f71556f20b4a}\""; }))
      << Performance("UserDefaultScheme");
  EXPECT_TRUE(eventually([&] { return Performance("BatteryCurrentProfile") == "0"; }));
  std::string output;
  run_tool("kqmachine power", &output);
  EXPECT_NE(output.find(kPowerSaver), std::string::npos) << "the user's plan stays in force\n" << output;

  // The product's own plan is no choice of the user's.
  Machine(std::string("power scheme ") + kOwnScheme);
  Sleep(500);
  EXPECT_EQ(Performance("UserDefaultScheme"), "\"{a1841308-3541-4fab-bc81-f71556f20b4a}\"");
  EXPECT_EQ(Performance("BatteryCurrentProfile"), "0");
}

}  // namespace
