// The performance module's device side on a machine: the status poll while the user
// interface shows its dashboard, the radio states it records, the toasters it asks the
// user interface for, and the registry watchers (a power plan chosen outside the
// product, and the Bluetooth service's state where the radio manager is missing).
#include <fcntl.h>
#include <kq_clock.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "event_routing/unique_product_id.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/radios.h"
#include "kq/testing/settled.h"
#include "performance_meter_module.h"
#include "performance_module_fixture.h"
#include "toasters.h"
#include "utils/string_conv.h"

namespace {

using namespace performance_test;

constexpr wchar_t kBluetoothEnable[] = L"zecfg://usercfg/Performance/BluetoothEnable";
constexpr wchar_t kProfileOnToaster[] = L"zecfg://usercfg/ActionCenter/KQ_Kilnquest_is_now_ON";
constexpr char kShowToaster[] = "app.windowManager.ShowToaster";

class PerformanceDevicesTest : public PerformanceModuleTest {
 protected:
  void TearDown() override {
    if (dashboardEvent) CloseHandle(dashboardEvent);
    PerformanceModuleTest::TearDown();
  }

  // The event the user interface keeps while it shows the dashboard, in session 1.
  void OpenDashboard() {
    const std::wstring name = L"Session\\1\\14E12305-F766-45F3-815D-A245169897F3-" +
                              to_wide(tyk::cross_product::GetUniqueProductId().c_str());
    dashboardEvent = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(dashboardEvent, nullptr);
  }

  static void SetBrightness(DWORD value) {
    const GUID scheme = ActiveScheme();
    ASSERT_EQ(PowerWriteACValueIndex(nullptr, &scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS,
                                     value),
              0u);
  }

  // The next line the listening user interface printed, as JSON (null at the end).
  Json::Value NextUiLine(int timeout_ms = 20000) { return kq_service_testing::next_json_line(*ui, timeout_ms); }

  // kqctl answers the toaster requests of session 1's user interface.
  void ListenForToasters() { Listen(kShowToaster, "{}"); }

  static Json::Value Toaster(const std::string& url) {
    Json::Value request;
    request["request"] = kShowToaster;
    request["params"]["url"] = url;
    request["params"]["forceShow"] = false;
    return request;
  }

  void PowerSource(bool battery) {
    auto record = PowerSetting(GUID_ACDC_POWER_SOURCE, battery ? 1 : 0, 1);
    batt::GetPerformanceModule()->PowerEvent(PBT_POWERSETTINGCHANGE,
                                             reinterpret_cast<POWERBROADCAST_SETTING*>(record.data()));
  }

  HANDLE dashboardEvent = nullptr;
};

TEST_F(PerformanceDevicesTest, ThePollPublishesABrightnessChangeOnlyWhileTheDashboardIsShown) {
  StartModule();
  Listen("app.Performance.*");
  const Json::Value before = Call("app.Performance.GetDashboardStatus", Json::Value())["brightness"];
  ASSERT_NE(before, 70);
  SetBrightness(70);
  ASSERT_TRUE(kq::testing::settled());  // the poll asleep in its wait
  kq_clock_advance(5000);
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(5000);
  Sleep(500);
  EXPECT_EQ(Call("app.Performance.GetDashboardStatus", Json::Value())["brightness"], before)
      << "the poll looked at nothing";

  OpenDashboard();
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(5000);
  Json::Value status = NextUiEvent();
  EXPECT_EQ(status["brightness"], 70) << tyk::json::to_compact_string(status);
  // Unchanged: nothing more. A later change: published again.
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(5000);
  SetBrightness(55);
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(5000);
  EXPECT_EQ(NextUiEvent()["brightness"], 55);
}

TEST(RemainingTime, MovesWhenItDriftsMoreThanAMinuteChargingOrThreeMinutesOtherwise) {
  struct Case {
    bool charging;
    int32_t shown, reported;
    bool moved;
  } cases[] = {
      {true, 3600, 3661, true},   {true, 3600, 3660, false},  {true, 3600, 3539, true},   {true, 3600, 3540, false},
      {false, 3600, 3781, true},  {false, 3600, 3780, false}, {false, 3600, 3419, true},  {false, 0, 181, true},
      {false, 0, 180, false},     {false, INT32_MIN, INT32_MAX, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(batt::RemainingTimeDrifted(c.charging, c.shown, c.reported), c.moved)
        << c.charging << " " << c.shown << " " << c.reported;
}

TEST_F(PerformanceDevicesTest, RadioStatesReachTheDashboardAndTheBluetoothOptimisation) {
  auto& module = StartModule();
  Listen("app.Performance.*");
  EXPECT_EQ(SettingDword(kBluetoothEnable), 1u);
  EXPECT_EQ(SettingDword(kWifiEnable), 1u);
  struct Case {
    DEVICE_RADIO_STATE state;
    int32_t shown;
  } cases[] = {{DRS_HW_RADIO_OFF, -1}, {DRS_RADIO_ON, 1}, {DRS_SW_RADIO_OFF, 0}, {DRS_SW_HW_RADIO_OFF, -1}};
  for (const auto& c : cases) {
    batt::PerformanceModule::SetBluetoothEnable(L"", c.state, &module);
    EXPECT_EQ(NextUiEvent()["bluetooth"]["currentValue"], c.shown) << c.state;
    EXPECT_EQ(SettingDword(kBluetoothEnable), static_cast<uint32_t>(c.shown));
  }
  // The optimisation took the last one as the user's wish.
  EXPECT_TRUE(LoggedLine("Detected external change in bluetooth state, -1"));
  EXPECT_EQ(SettingDword(L"zecfg://usercfg/Performance/UserBluetoothState"), 0u);
}

TEST_F(PerformanceDevicesTest, TheUserInterfaceSwitchesTheRadiosWifiFirst) {
  StartModule();
  auto bluetoothOn = [] {
    auto radios = kq::machine::radios::list(kq::machine::db(), kq::machine::radios::kBluetooth);
    return !radios.empty() && radios.front().working();
  };
  auto wifiRuns = [] {
    auto radios = kq::machine::radios::list(kq::machine::db(), kq::machine::radios::kWifi);
    return !radios.empty() && radios.front().device_running;
  };
  EXPECT_EQ(Call("app.Performance.SetDeviceEnable", json(R"({"wifi": 0, "bluetooth": 0})")), true);
  EXPECT_FALSE(wifiRuns());
  EXPECT_FALSE(bluetoothOn());
  EXPECT_EQ(SettingDword(kWifiEnable), 0u) << "the record written back";
  // The radio manager told the module; the adapter's removal reaches it only as a device
  // event of the service, which this process has not.
  EXPECT_TRUE(kq::testing::eventually(
      [&] { return Call("app.Performance.GetDashboardStatus", Json::Value())["bluetooth"]["currentValue"] == 0; }));
  EXPECT_EQ(Call("app.Performance.SetDeviceEnable", json(R"({"wifi": 7, "bluetooth": 2})")), true);
  EXPECT_TRUE(wifiRuns());
  EXPECT_TRUE(bluetoothOn());
  EXPECT_EQ(SettingDword(kWifiEnable), 1u);
}

TEST(Toasters, TheProfileOnUrlCarriesWholeRemainingMinutes) {
  EXPECT_EQ(batt::ProfileOnToasterUrl(59), "?toaster=kilnquest-on-toaster");
  EXPECT_EQ(batt::ProfileOnToasterUrl(3600), "?toaster=kilnquest-on-toaster&TIMEREMAINING=60");
  EXPECT_EQ(batt::ProfileOnToasterUrl(3659), "?toaster=kilnquest-on-toaster&TIMEREMAINING=60");
  EXPECT_EQ(batt::ProfileOnToasterUrl(-120), "?toaster=kilnquest-on-toaster");
}

TEST_F(PerformanceDevicesTest, AnAutomaticSwitchToASavingProfileShowsTheProfileOnToaster) {
  kq::machine::power::set_ac_online(false);
  ASSERT_TRUE(PerfMeter::StartPerformanceMeterModule());
  SetAndDrain(kAutoDCMode, 1);
  SetAndDrain(kAutoDCProfile, 1);
  SetAndDrain(kAutoACMode, 1);
  SetAndDrain(kAutoACProfile, 0);
  ListenForToasters();
  StartModule();  // on battery: the DC profile, automatically
  WaitUntilApplied(1);
  Json::Value request = NextUiLine();
  const std::string url = request["params"]["url"].asString();
  const std::string prefix = "?toaster=kilnquest-on-toaster&TIMEREMAINING=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_GT(std::stoi(url.substr(prefix.size())), 0);
  EXPECT_EQ(request["params"]["forceShow"], false);

  // Back to mains: profile 0 shows nothing. The toaster switched off: nothing either.
  PowerSource(false);
  WaitUntilApplied(0);
  SetAndDrain(kProfileOnToaster, 0);
  PowerSource(true);
  WaitUntilApplied(1);
  // Automatic switching off, under profile 0: the next request is the invitation.
  PowerSource(false);
  WaitUntilApplied(0);
  SetAndDrain(kAutoDCMode, 0);
  PowerSource(true);
  EXPECT_EQ(NextUiLine(), Toaster("?toaster=turn-on-kilnquest-toaster"));
  StopModule();
  PerfMeter::g_performanceMeterModule->StopUpdateTimer();
  PerfMeter::g_performanceMeterModule.reset();
}

TEST_F(PerformanceDevicesTest, ASlowUserInterfaceHoldsUpNoProfileSwitch) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  rpc->RegisterHandler(kShowToaster, [&, released](const std::string&, const Json::Value&, Json::Value& result,
                                                   Json::Value&) {
    ++asked;
    released.wait();
    result = Json::Value(Json::objectValue);
    return true;
  });
  SetAndDrain(kAutoDCMode, 1);
  SetAndDrain(kAutoDCProfile, 1);
  SetAndDrain(kAutoACMode, 1);
  SetAndDrain(kAutoACProfile, 2);
  StartModule();
  WaitUntilApplied(2);
  ASSERT_TRUE(kq::testing::eventually([&] { return asked == 1; }));
  // The user interface has not answered: switches go on all the same.
  PowerSource(true);
  WaitUntilApplied(1);
  PowerSource(false);
  WaitUntilApplied(2);
  EXPECT_TRUE(kq::testing::eventually([&] { return asked == 3; }));
  release.set_value();
  StopModule();
  rpc->UnregisterHandler(kShowToaster);
}

TEST_F(PerformanceDevicesTest, APlanChosenOutsideTheProductIsRecordedAndEndsTheProfile) {
  StartModule();
  EXPECT_EQ(Call("app.Performance.SetProfile", json("1")), true);
  WaitUntilApplied(1);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
  // The product's own plan is no choice of the user's.
  const GUID own = kOwnScheme;
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &own), 0u);
  Sleep(500);
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
  // Another plan is: the watcher records the registry's text (in lower case) and the
  // module returns to profile 0, leaving the user's plan in force.
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kPowerSaver), 0u);
  EXPECT_TRUE(kq::testing::eventually(
      [&] { return SettingString(kUserDefaultScheme) == L"{a1841308-3541-4fab-bc81-f71556f20b4a}"; }));
  WaitUntilApplied(0);
  EXPECT_EQ(ActiveScheme(), kPowerSaver) << "the user's plan stays";
  EXPECT_EQ(CountLogged("Profile change completed: 0"), 1u);
}

TEST_F(PerformanceDevicesTest, APlanChosenWhileARequestIsPendingIsRecordedAndEndsTheRequest) {
  StartModule();
  auto manager = batt::GetModeManager();
  ASSERT_TRUE(kq::testing::eventually([&] {
    PowerSetActiveScheme(nullptr, &kBalanced);
    Sleep(50);
    return SettingString(kUserDefaultScheme) == L"{381b4222-f694-41f0-9685-ff5bb260df2e}";
  }));
  {
    // The pass cannot run while the test holds the list: the request stays pending.
    std::unique_lock list(manager->listMutex);
    EXPECT_EQ(Call("app.Performance.SetProfile", json("1")), true);
    ASSERT_EQ(PowerSetActiveScheme(nullptr, &kPowerSaver), 0u);
    EXPECT_TRUE(kq::testing::eventually(
        [&] { return SettingString(kUserDefaultScheme) == L"{a1841308-3541-4fab-bc81-f71556f20b4a}"; }));
  }
  // Whether the pass to 1 ran before the one to 0 or was never taken up, the module ends
  // at 0 with the user's plan in force.
  EXPECT_TRUE(kq::testing::eventually(
      [&] { return Call("app.Performance.GetDashboardStatus", Json::Value())["profile"] == Profile(0); }));
  EXPECT_TRUE(kq::testing::eventually([&] { return ActiveScheme() == kPowerSaver; })) << "the user's plan stays";
}

// The stop waits a bounded time for the watchers: one that is still busy then keeps the
// module (and the handles it waits on) until it ends.
TEST_F(PerformanceDevicesTest, AWatcherStillBusyAfterTheStopKeepsTheModuleUntilItEnds) {
  auto& mm = Start();
  auto module = std::make_shared<batt::PerformanceModule>(&mm);
  module->Run();
  ASSERT_TRUE(kq::testing::eventually([&] {
    PowerSetActiveScheme(nullptr, &kBalanced);
    Sleep(50);
    return SettingString(kUserDefaultScheme) == L"{381b4222-f694-41f0-9685-ff5bb260df2e}";
  }));
  Drain();
  // Writers of the settings take turns through a lock on the store's file: while this
  // test holds it, the watcher's write of the next plan it sees waits.
  const int writers = open(host(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\settings.json.lock").c_str(),
                           O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writers, 0);
  ASSERT_EQ(flock(writers, LOCK_EX), 0);
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kPowerSaver), 0u);
  ASSERT_TRUE(kq::testing::eventually([&] { return LoggedLine("ActivePowerSchemeChanged {a1841308"); }));
  module->SetShutdown(true);  // the stop switches nothing
  std::thread stopper([&] { module->Stop(); });
  // The stop's wait for the watcher ends after 10 s of the machine's clock.
  const bool waitEnded = kq::testing::eventually([&] {
    EXPECT_TRUE(kq::testing::settled());  // the stop asleep in its wait for the watcher
    kq_clock_advance(10000);
    return LoggedLine("A watcher thread did not end in a reasonable time");
  });
  stopper.join();
  std::weak_ptr<batt::PerformanceModule> alive = module;
  module.reset();
  EXPECT_TRUE(waitEnded);
  EXPECT_FALSE(alive.expired()) << "the busy watcher holds the module";
  EXPECT_FALSE(LoggedLine("batt::PerformanceModule::~PerformanceModule"));

  flock(writers, LOCK_UN);
  close(writers);
  EXPECT_TRUE(kq::testing::eventually([&] { return alive.expired(); }));
  EXPECT_TRUE(LoggedLine("batt::PerformanceModule::~PerformanceModule"));
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{a1841308-3541-4fab-bc81-f71556f20b4a}");
}

class NoRadioManagerModuleTest : public PerformanceDevicesTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = PerformanceDevicesTest::image_overrides();
    image["radios"]["radio_manager"] = false;
    return image;
  }
};

TEST_F(NoRadioManagerModuleTest, TheBluetoothServicesStateIsFollowedInstead) {
  StartModule();
  Listen("app.Performance.*");
  EXPECT_EQ(SettingDword(kBluetoothEnable), 1u);
  std::string output;
  ASSERT_EQ(run_tool("kqmachine radio bt off", &output), 0) << output;
  EXPECT_EQ(NextUiEvent()["bluetooth"]["currentValue"], 0);
  EXPECT_EQ(SettingDword(kBluetoothEnable), 0u);
  // "State" 2 is no "on".
  DWORD state = 2;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kq::machine::radios::kBthservStateKey, L"State", REG_DWORD, &state,
                            sizeof state),
            ERROR_SUCCESS);
  ASSERT_EQ(run_tool("kqmachine radio bt on", &output), 0) << output;
  EXPECT_EQ(NextUiEvent()["bluetooth"]["currentValue"], 1);
}

}  // namespace
