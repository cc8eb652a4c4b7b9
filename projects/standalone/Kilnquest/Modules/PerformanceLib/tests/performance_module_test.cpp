// The performance module on a machine, with kqctl as the user interface of session 1:
// profile requests and what the dashboard shows of them, requests that overtake each
// other, automatic switching on power events, the brightness and device requests, and
// the stop (ordinary and at system shutdown).
#include <thread>

#include "kq/machine/power.h"
#include "performance_meter_module.h"
#include "performance_module_fixture.h"

namespace {

using namespace performance_test;

// The status a Wi-Fi change publishes: a marker that the dashboard is published again.
bool ShowsWifi(const Json::Value& status, int32_t state) {
  return status.isObject() && status["wifi"]["currentValue"] == state;
}

TEST_F(PerformanceModuleTest, SetProfileRefusesAnythingButANewProfileAndPublishesNothingForIt) {
  auto& module = StartModule();
  Listen("app.Performance.*");

  const char* refused[] = {"3", "-1", "\"1\"", "{\"profile\": 1}", "true", "1.5", "[1]", "null", "2147483648"};
  for (const char* params : refused) EXPECT_TRUE(Refused("app.Performance.SetProfile", json(params))) << params;
  // The profile already targeted.
  EXPECT_TRUE(Refused("app.Performance.SetProfile", json("0")));
  module.SetWifiEnable(false, false, true);
  Json::Value next = NextUiEvent();
  EXPECT_TRUE(ShowsWifi(next, 0)) << "the refused requests sent nothing: " << tyk::json::to_compact_string(next);

  EXPECT_EQ(Call("app.Performance.SetProfile", json("1.0")), true);
  EXPECT_EQ(NextUiEvent()["profile"], Transition(0, 1));
  EXPECT_EQ(NextUiEvent()["profile"], Profile(1));
  EXPECT_TRUE(Refused("app.Performance.SetProfile", json("1")));
  module.SetWifiEnable(false, true, true);
  EXPECT_TRUE(ShowsWifi(NextUiEvent(), 1));
}

TEST_F(PerformanceModuleTest, ARequestedProfileIsAppliedStoredAndShownAsTransitionThenProfile) {
  StartModule();
  Listen("app.Performance.*");
  EXPECT_EQ(Call("app.Performance.SetProfile", json("2")), true);
  Json::Value transition = NextUiEvent();
  EXPECT_EQ(transition["profile"], Transition(0, 2));
  EXPECT_FALSE(transition.isMember("battery")) << "no performance meter: no battery block";
  EXPECT_EQ(NextUiEvent()["profile"], Profile(2));
  EXPECT_EQ(SettingDword(kCurrentProfile), 2u);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_TRUE(LoggedLine("Profile change completed: 2"));
  Json::Value status = Call("app.Performance.GetDashboardStatus", Json::Value());
  EXPECT_EQ(status["profile"], Profile(2));
  EXPECT_EQ(status["wifi"], json(R"({"currentValue": 1})")) << "no device events reach the module here";
  // The custom profile switched the radio off ("at once" while the custom value is unset),
  // and the radio manager told the module.
  EXPECT_TRUE(kq::testing::eventually([&] {
    return Call("app.Performance.GetDashboardStatus", Json::Value())["bluetooth"] == json(R"({"currentValue": 0})");
  }));
}

TEST_F(PerformanceModuleTest, RequestsDuringAPassStaySilentUntilTheLastOneIsInForce) {
  auto& module = StartModule();
  auto manager = batt::GetModeManager();
  Listen("app.Performance.*");
  {
    // The pass for 1 cannot run while the test holds the list.
    std::unique_lock list(manager->listMutex);
    EXPECT_EQ(Call("app.Performance.SetProfile", json("1")), true);
    EXPECT_EQ(NextUiEvent()["profile"], Transition(0, 1));
    ASSERT_TRUE(kq::testing::eventually([&] { return LoggedLine("apply profile: 1"); }));
    // Back to the profile in force while the pass for 1 is under way.
    EXPECT_EQ(Call("app.Performance.SetProfile", json("0")), true);
    module.SetWifiEnable(false, true, true);
    Json::Value status = Call("app.Performance.GetDashboardStatus", Json::Value());
    EXPECT_EQ(status["profile"]["currentValue"], 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a settle check or two
  }
  // Nothing went out while the switch was pending; the Wi-Fi change was kept, not passed on.
  Json::Value next = NextUiEvent();
  EXPECT_EQ(next["profile"], Profile(0)) << tyk::json::to_compact_string(next);
  EXPECT_TRUE(ShowsWifi(next, 1));
  EXPECT_EQ(SettingDword(kWifiEnable), 1u);
  EXPECT_TRUE(LoggedLine("Profile change completed: 1"));
  EXPECT_EQ(SettingDword(kCurrentProfile), 0u);
  EXPECT_EQ(ActiveScheme(), kBalanced);
}

// A radio change seen while a switch is pending waits for the pass, then reaches the
// radio's optimisation: that pass did not switch the radio, so the change is the user's.
TEST_F(PerformanceModuleTest, ARadioChangeDuringASwitchReachesItsOptimisationOnceThePassHasEnded) {
  auto& module = StartModule();
  auto manager = batt::GetModeManager();
  {
    // The pass for 1 cannot run while the test holds the list.
    std::unique_lock list(manager->listMutex);
    EXPECT_EQ(Call("app.Performance.SetProfile", json("1")), true);
    ASSERT_TRUE(kq::testing::eventually([&] { return LoggedLine("apply profile: 1"); }));
    module.SetWifiEnable(false, false, true);
    EXPECT_FALSE(LoggedLine("Detected external change in wifi state")) << "held while the pass is under way";
  }
  EXPECT_TRUE(kq::testing::eventually([&] { return LoggedLine("Detected external change in wifi state, 0"); }));
  EXPECT_EQ(SettingDword(L"zecfg://usercfg/Performance/UserWifiState"), 0u);
  EXPECT_EQ(SettingDword(kWifiEnable), 0u);
}

TEST_F(PerformanceModuleTest, RequestsOvertakenBeforeTheSwitchThreadLooksNeverLeaveTheDashboardSilent) {
  auto& module = StartModule();
  Listen("app.Performance.*");
  // Requests faster than a pass: the switch thread applies some and skips the others,
  // and one taken back at once may never be applied (nor reported) at all. Whatever it
  // did, the dashboard is published again once the last request is in force.
  for (int round = 0; round < 10; ++round) {
    Request("app.Performance.SetProfile", json("1"));
    Request("app.Performance.SetProfile", json(round % 2 ? "0" : "2"));
    Request("app.Performance.SetProfile", json("0"));
    // Nothing may have been applied at all: the switch thread can skip every request.
    ASSERT_TRUE(kq::testing::eventually(
        [&] { return Call("app.Performance.GetDashboardStatus", Json::Value())["profile"] == Profile(0); }));
    int32_t wifi = round % 2;
    module.SetWifiEnable(false, wifi == 1, true);
    Json::Value status;
    do status = NextUiEvent();
    while (status.isObject() && !ShowsWifi(status, wifi));
    ASSERT_TRUE(ShowsWifi(status, wifi)) << "round " << round;
    EXPECT_EQ(status["profile"], Profile(0));
  }
}

TEST_F(PerformanceModuleTest, ThePowerSourceSwitchesTheConfiguredProfilesWhenAutomaticSwitchingIsOn) {
  SetAndDrain(kAutoDCMode, 1);
  SetAndDrain(kAutoDCProfile, 1);
  SetAndDrain(kAutoACMode, 1);
  SetAndDrain(kAutoACProfile, 0);
  auto& module = StartModule();
  EXPECT_TRUE(LoggedLine("The service started in AC"));

  // A source record without its byte tells nothing.
  auto empty = PowerSetting(GUID_ACDC_POWER_SOURCE, 1, 0);
  module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(empty.data()));
  EXPECT_TRUE(LoggedLine("source change: 0, power source battery: 0"));

  auto battery = PowerSetting(GUID_ACDC_POWER_SOURCE, 1, 1);
  module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(battery.data()));
  EXPECT_TRUE(LoggedLine("Power event notification, source change: 1, power source battery: 1, auto AC mode: 1, "
                         "auto DC mode: 1"));
  EXPECT_TRUE(LoggedLine("The system power source has changed to DC"));
  WaitUntilApplied(1);

  auto mains = PowerSetting(GUID_ACDC_POWER_SOURCE, 0, 1);
  module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(mains.data()));
  EXPECT_TRUE(LoggedLine("The system power source has changed to AC"));
  WaitUntilApplied(0);

  // Switching on battery off: the source change is only shown.
  SetAndDrain(kAutoDCMode, 0);
  Listen("app.Performance.*");
  module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(battery.data()));
  EXPECT_EQ(NextUiEvent()["profile"], Profile(0));
  EXPECT_TRUE(LoggedLine("source change: 1, power source battery: 1, auto AC mode: 1, auto DC mode: 0"));
  EXPECT_EQ(CountLogged("The system power source has changed to DC"), 1u);

  // A battery percentage of the wrong length is no report at all.
  auto odd = PowerSetting(GUID_BATTERY_PERCENTAGE_REMAINING, 55, 2);
  module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(odd.data()));
  auto percent = PowerSetting(GUID_BATTERY_PERCENTAGE_REMAINING, 54);
  module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(percent.data()));
  EXPECT_FALSE(LoggedLine("The remaining battery capacity has changed: 55"));
  EXPECT_TRUE(LoggedLine("The remaining battery capacity has changed: 54"));
  EXPECT_EQ(NextUiEvent()["profile"], Profile(0)) << "the percentage's status, the first after the source's";
}

TEST_F(PerformanceModuleTest, AStoredAutomaticProfileOutsideTheRangeIsIgnored) {
  SetAndDrain(kAutoDCMode, 1);
  SetAndDrain(kAutoDCProfile, 0);
  SetAndDrain(kAutoACMode, 1);
  SetAndDrain(kAutoACProfile, 2);
  auto& module = StartModule();
  WaitUntilApplied(2);
  auto battery = PowerSetting(GUID_ACDC_POWER_SOURCE, 1, 1);
  auto mains = PowerSetting(GUID_ACDC_POWER_SOURCE, 0, 1);
  for (uint32_t stored : {7u, 3u, 0xFFFFFFFFu}) {
    SetAndDrain(kAutoACProfile, stored);
    module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(battery.data()));
    WaitUntilApplied(0);
    module.PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(mains.data()));
    WaitUntilApplied(2);  // the AC profile as it was
  }
}

TEST_F(PerformanceModuleTest, WithThePerformanceMeterTheDashboardShowsTheBatteryInMinutes) {
  kq::machine::power::set_ac_online(false);  // the battery drains at its own rate
  ASSERT_TRUE(PerfMeter::StartPerformanceMeterModule());
  StartModule();
  Json::Value battery = Call("app.Performance.GetDashboardStatus", Json::Value())["battery"];
  EXPECT_EQ(battery["state"]["mode"], "discharging") << tyk::json::to_compact_string(battery);
  for (const char* figure : {"remainingTime", "baseTime", "maxTimeGain", "customTimeGain"})
    EXPECT_TRUE(battery[figure].isInt()) << figure;
  EXPECT_GT(battery["remainingTime"].asInt(), 0);
  // With nothing saved yet the whole time measured is the base.
  EXPECT_EQ(battery["baseTime"], battery["remainingTime"]);
  // The meter's virtual battery reaches the module through its power-broadcast entry.
  auto sink = tyk::standalone::GetPlugin<batt::IPowerBroadcastSink>(tyk::standalone::GetPluginManager());
  EXPECT_EQ(sink.get(), static_cast<batt::IPowerBroadcastSink*>(batt::GetPerformanceModule().get()));

  StopModule();
  PerfMeter::g_performanceMeterModule->StopUpdateTimer();
  PerfMeter::g_performanceMeterModule.reset();
}

TEST_F(PerformanceModuleTest, SetBrightnessWritesTheActiveSchemeOnlyWithinZeroToHundred) {
  StartModule();
  const GUID scheme = ActiveScheme();
  EXPECT_EQ(Call("app.Performance.SetBrightness", json("40")), true);
  EXPECT_EQ(AcValue(scheme, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS), 40u);
  EXPECT_EQ(DcValue(scheme, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS), 40u);
  EXPECT_EQ(Call("app.Performance.GetDashboardStatus", Json::Value())["brightness"], 40);
  for (const char* params : {"300", "-1", "101", "\"50\"", "50.5", "{}"}) {
    EXPECT_TRUE(Refused("app.Performance.SetBrightness", json(params))) << params;
    EXPECT_EQ(AcValue(scheme, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS), 40u) << params;
    EXPECT_EQ(DcValue(scheme, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS), 40u) << params;
  }
  EXPECT_EQ(Call("app.Performance.GetDashboardStatus", Json::Value())["brightness"], 40);
  // The bounds themselves are accepted (101 and -1 above are the first refused).
  for (DWORD bound : {0u, 100u}) {
    EXPECT_EQ(Call("app.Performance.SetBrightness", json(std::to_string(bound))), true) << bound;
    EXPECT_EQ(AcValue(scheme, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS), bound);
    EXPECT_EQ(DcValue(scheme, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS), bound);
    EXPECT_EQ(Call("app.Performance.GetDashboardStatus", Json::Value())["brightness"].asUInt(), bound);
  }
}

TEST_F(PerformanceModuleTest, SetDeviceEnableWantsAnObjectWithMembersAndIgnoresOthers) {
  StartModule();
  for (const char* params : {"{}", "[]", "1", "\"wifi\""})
    EXPECT_TRUE(Refused("app.Performance.SetDeviceEnable", json(params))) << params;
  for (const char* params : {R"({"other": 1})", R"({"wifi": "on", "bluetooth": true})"})
    EXPECT_EQ(Call("app.Performance.SetDeviceEnable", json(params)), true) << params;
}

TEST_F(PerformanceModuleTest, AnOrdinaryStopAppliesAndStoresZeroBeforeItReturnsAndEndsEveryEntryPoint) {
  auto module = batt::GetPerformanceModule();
  StartModule();
  module = batt::GetPerformanceModule();
  EXPECT_EQ(Call("app.Performance.SetProfile", json("2")), true);
  WaitUntilApplied(2);

  StopModule();
  settings->SetDword(kWifiEnable, 7);
  EXPECT_EQ(SettingDword(kCurrentProfile), 0u);
  EXPECT_EQ(ActiveScheme(), kBalanced);
  EXPECT_EQ(batt::GetPerformanceModule(), nullptr);
  EXPECT_EQ(batt::GetModeManager(), nullptr);

  // Late calls of the service's callbacks reach nothing.
  module->SetWifiEnable(false, true, true);
  batt::PerformanceModule::SetBluetoothEnable(L"", DRS_RADIO_ON, module.get());
  module->SessionChanged(1);
  auto battery = PowerSetting(GUID_ACDC_POWER_SOURCE, 1, 1);
  module->PowerEvent(PBT_POWERSETTINGCHANGE, reinterpret_cast<POWERBROADCAST_SETTING*>(battery.data()));
  EXPECT_FALSE(module->ChangeProfile(1, false));
  EXPECT_EQ(SettingDword(kWifiEnable), 7u);
  EXPECT_EQ(SettingDword(kCurrentProfile), 0u);
}

TEST_F(PerformanceModuleTest, AtSystemShutdownTheProfileStaysAndTheNextStartResumesAndShowsIt) {
  auto& module = StartModule();
  EXPECT_EQ(Call("app.Performance.SetProfile", json("1")), true);
  WaitUntilApplied(1);
  module.SetShutdown(true);
  StopModule();
  EXPECT_EQ(SettingDword(kCurrentProfile), 1u);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);

  Listen("app.Performance.*");
  StartModule();
  EXPECT_EQ(NextUiEvent()["profile"], Transition(0, 1));
  EXPECT_EQ(NextUiEvent()["profile"], Profile(1));
  EXPECT_EQ(SettingDword(kCurrentProfile), 1u);
  EXPECT_EQ(CountLogged("apply profile: 1"), 2u);
}

}  // namespace
