// The performance module in the service's process under the service control manager,
// driven as the user drives it: kqctl
// as the user interface of session 1, kqmachine unplugging and plugging the AC adapter,
// stopping the service and shutting the machine down.
#include <filesystem>

#include "kq/machine/host_power_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/power_supply_tree.h"
#include "power_fixture.h"
#include "service_log.h"
#include "ui_client.h"
#include "utils/json_helpers.h"

namespace {

using namespace power_test;
using kq::testing::json;
using kq_service_testing::quoted;

constexpr wchar_t kService[] = L"KilnquestSvc";
constexpr wchar_t kServiceLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";

class PerformanceServiceTest : public PowerTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = PowerTest::image_overrides();
    AddServiceProgram(image);
    return image;
  }

  void TearDown() override {
    ui.reset();
    auto service = kq::machine::query_service(kService);
    if (service && service->state != kq::machine::kServiceStopped) Machine("service stop KilnquestSvc");
    PowerTest::TearDown();
  }

  // Starts the service and waits until it has finished starting: RUNNING comes before
  // the service's run, which registers the requests; the user interface asks.
  void StartService() {
    Machine("service start KilnquestSvc --wait");
    ASSERT_EQ(kq::machine::wait_for_service_state(kService, 1u << kq::machine::kServiceRunning, 30000).state,
              static_cast<DWORD>(kq::machine::kServiceRunning));
    ASSERT_TRUE(kq::testing::eventually(
        [&] { return Call("app.utils.IsServiceInitialized", "null")["result"] == true; }));
  }

  // Starts the service with the user interface listening, and takes the dashboard events
  // of the start: the power notifications the service registers after its run deliver
  // the present power source and charge, and each publishes the dashboard.
  void StartServiceListening() {
    Listen();
    StartService();
    ASSERT_TRUE(kq::testing::eventually([&] { return Count("Power event notification, source change") >= 2; }));
    for (size_t n = Count("Profile status report"); n > 0; --n) ASSERT_FALSE(NextProfile().isNull());
  }

  // Profile 1 on battery, 0 on mains, switched by the service itself.
  void SwitchAutomatically() {
    Machine("settings set zecfg://usercfg/Performance/BatteryAutoDCMode 1");
    Machine("settings set zecfg://usercfg/Performance/BatteryAutoDCProfile 1");
    Machine("settings set zecfg://usercfg/Performance/BatteryAutoACMode 1");
    Machine("settings set zecfg://usercfg/Performance/BatteryAutoACProfile 0");
  }

  size_t Count(const std::string& text) const { return kq_service_testing::occurrences(ServiceLog(), text); }

  // The user interface's request, answered by the service: its JSON reply.
  Json::Value Call(const std::string& request, const std::string& params) {
    std::string output;
    run_tool("kqctl --session 1 call " + request + " " + quoted(params), &output);
    return kq_service_testing::last_json_line(output);
  }

  // kqctl's exit code for the request (3: nobody processed it).
  int CallExitCode(const std::string& request, const std::string& params) {
    std::string output;
    return run_tool("kqctl --session 1 call " + request + " " + quoted(params), &output);
  }

  // kqctl listening as the user interface of session 1, once the service reaches it.
  void Listen() {
    ui = kq_service_testing::listen(1, "app.Performance.*");
    ASSERT_TRUE(kq::testing::eventually([&] { return kq_service_testing::ui_endpoint_listening(root(), 1); }));
  }

  // The profile member of the next dashboard event the user interface received.
  Json::Value NextProfile() { return kq_service_testing::next_json_line(*ui, 30000)["data"]["profile"]; }

  static Json::Value Profile(const std::string& text) { return json(text); }

  std::string ServiceLog() const { return kq_service_testing::file_text(host(kServiceLog)); }

  // The service process's threads of that name.
  static int ServiceThreads(const std::string& name) {
    auto service = kq::machine::query_service(kService);
    if (!service || !service->pid) return -1;
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(service->pid) + "/task", ec))
      if (kq_service_testing::file_text((task.path() / "comm").string()) == name + "\n") ++count;
    return count;
  }

  // How many machine events of that kind and detail were logged.
  static int PowerChanges(const std::string& kind, const std::string& detail) {
    auto& s = kq::machine::db().prepare("SELECT count(*) FROM changes WHERE kind=?1 AND detail=?2");
    s.bind(1, kind).bind(2, detail);
    int n = s.step() ? static_cast<int>(s.int64(0)) : 0;
    s.reset();
    return n;
  }

  bool ServiceLogged(const std::string& text) {
    return kq::testing::eventually([&] { return ServiceLog().find(text) != std::string::npos; });
  }

  // The "max" value of a power-setting record: the default configuration's, else its own.
  void ExpectMaxValues() {
    for (const auto& record : OptimizationDescriptors) {
      if (record.type != OptimizationTypePowerPlanSetting && record.type != OptimizationTypeHardDiskLink) continue;
      EXPECT_EQ(AcValue(kOwnScheme, record.subgroupGuid, record.settingGuid),
                SettingDword(record.defaultAcKey.c_str(), record.acValue))
          << record.userDcKey.c_str();
      EXPECT_EQ(DcValue(kOwnScheme, record.subgroupGuid, record.settingGuid),
                SettingDword(record.defaultDcKey.c_str(), record.dcValue))
          << record.userDcKey.c_str();
    }
  }

  std::unique_ptr<kq::testing::HostProcess> ui;
};

TEST_F(PerformanceServiceTest, TheUserInterfaceSwitchesToMaxAndSeesTheTransitionThenTheProfile) {
  CreateScheme(Guid(kFirstLegacy));
  CreateScheme(Guid(kSecondLegacy));
  StartServiceListening();

  EXPECT_EQ(Call("app.Performance.SetProfile", "1"), json(R"({"error": null, "result": true})"));
  EXPECT_EQ(NextProfile(), Profile(R"({"currentValue": "transition", "transitionFrom": 0, "transitionTo": 1})"));
  EXPECT_EQ(NextProfile(), Profile(R"({"currentValue": 1})"));

  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_EQ(FriendlyName(kOwnScheme), L"Zentu Eco");
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
  EXPECT_FALSE(SchemeExists(Guid(kFirstLegacy)));
  EXPECT_FALSE(SchemeExists(Guid(kSecondLegacy)));
  EXPECT_EQ(SettingDword(kCurrentProfile), 1u);
  ExpectMaxValues();
}

TEST_F(PerformanceServiceTest, RefusedProfileRequestsFailAndSendNothing) {
  StartServiceListening();
  for (const char* params : {"3", "-1", "\"1\"", "{\"profile\": 1}", "0"})
    EXPECT_EQ(CallExitCode("app.Performance.SetProfile", params), 3) << params;
  EXPECT_EQ(Call("app.Performance.SetProfile", "2")["result"], true);
  EXPECT_EQ(CallExitCode("app.Performance.SetProfile", "2"), 3);
  // The first event is the accepted request's: the refused ones sent none.
  auto first = NextProfile();
  EXPECT_EQ(first, Profile(R"({"currentValue": "transition", "transitionFrom": 0, "transitionTo": 2})"))
      << first.toStyledString();
  auto second = NextProfile();
  EXPECT_EQ(second, Profile(R"({"currentValue": 2})")) << second.toStyledString();
}

TEST_F(PerformanceServiceTest, ProfileTwoFollowsTheUsersValuesAtOnce) {
  const GUID disk_idle = Guid(L"{6738e2c4-e8a5-4a42-b16a-e040e769756e}");
  Machine("settings set zecfg://usercfg/Custom/DiskIdle 240");
  StartService();
  EXPECT_EQ(Call("app.Performance.SetProfile", "2")["result"], true);
  ASSERT_TRUE(kq::testing::eventually([&] { return SettingDword(kCurrentProfile) == 2; }));
  EXPECT_EQ(DcValue(kOwnScheme, GUID_DISK_SUBGROUP, disk_idle), 240u);
  Machine("settings set zecfg://usercfg/Custom/DiskIdle 60");
  EXPECT_TRUE(kq::testing::eventually([&] {
    return DcValue(kOwnScheme, GUID_DISK_SUBGROUP, disk_idle) == 60 && AcValue(kOwnScheme, GUID_DISK_SUBGROUP, disk_idle) == 60;
  }));
}

TEST_F(PerformanceServiceTest, UnpluggingSwitchesToTheBatteryProfileAndPluggingBackToTheMainsProfile) {
  SwitchAutomatically();
  StartService();
  EXPECT_TRUE(ServiceLogged("The service started in AC"));

  Machine("power ac off");
  EXPECT_TRUE(ServiceLogged("Power event notification, source change: 1, power source battery: 1, auto AC mode: 1, "
                            "auto DC mode: 1"));
  EXPECT_TRUE(ServiceLogged("The system power source has changed to DC"));
  EXPECT_TRUE(kq::testing::eventually([&] { return SettingDword(kCurrentProfile) == 1; }));
  EXPECT_EQ(ActiveScheme(), kOwnScheme);

  Machine("power ac on");
  EXPECT_TRUE(ServiceLogged("The system power source has changed to AC"));
  EXPECT_TRUE(kq::testing::eventually([&] { return SettingDword(kCurrentProfile) == 0; }));
  EXPECT_EQ(ActiveScheme(), kBalanced);
}

// The machine's battery and adapter read from a power-supply folder, as on a laptop:
// pulling the plug there reaches the service as pulling it on Windows does.
TEST_F(PerformanceServiceTest, OnTheHostsOwnSupplyPullingThePlugSwitchesToTheBatteryProfileAndBack) {
  kq::testing::PowerSupplyTree supply(root() + "/host_power_supply");
  supply.mains(true);
  supply.battery(70, "Charging");
  Machine("power source host " + supply.folder());
  SwitchAutomatically();
  StartService();
  EXPECT_TRUE(ServiceLogged("The service started in AC"));
  // The service's four registrations share one watcher.
  ASSERT_TRUE(kq::testing::eventually([&] { return ServiceThreads("kq-host-power") == 1; }));

  auto profile_is = [&](int profile) {
    return kq::testing::eventually([&] {
      if (SettingDword(kCurrentProfile) != static_cast<uint32_t>(profile)) return false;
      Json::Value shown = Call("app.Performance.GetDashboardStatus", "null")["result"]["profile"]["currentValue"];
      return shown.isIntegral() && shown.asInt() == profile;
    });
  };
  supply.set("AC/online", "0");
  supply.set("BAT0/status", "Discharging");
  EXPECT_TRUE(ServiceLogged("The system power source has changed to DC"));
  EXPECT_TRUE(profile_is(1));
  EXPECT_EQ(ActiveScheme(), kOwnScheme);

  supply.set("AC/online", "1");
  supply.set("BAT0/status", "Charging");
  EXPECT_TRUE(ServiceLogged("The system power source has changed to AC"));
  EXPECT_TRUE(profile_is(0));
  EXPECT_EQ(ActiveScheme(), kBalanced);

  // 70 % to 50 %: one battery event, though this process watches as well.
  kq::machine::power::HostPowerWatch also_here;
  ASSERT_TRUE(kq::testing::eventually([] { return kq::machine::power::HostPowerWatch::status().reading.has_value(); }));
  supply.set("BAT0/energy_now", "25000000");
  ASSERT_TRUE(kq::testing::eventually([&] { return PowerChanges("power.battery", "50") == 1; }));
  supply.set("BAT0/energy_now", "20000000");
  ASSERT_TRUE(kq::testing::eventually([&] { return PowerChanges("power.battery", "40") == 1; }));
  EXPECT_EQ(PowerChanges("power.battery", "50"), 1);
}

TEST_F(PerformanceServiceTest, AStopReturnsToTheUsersSchemeWhileAShutdownKeepsTheProfileForTheNextStart) {
  StartService();
  EXPECT_EQ(Call("app.Performance.SetProfile", "2")["result"], true);
  ASSERT_TRUE(kq::testing::eventually([&] { return SettingDword(kCurrentProfile) == 2; }));
  Machine("service stop KilnquestSvc");
  // Stored and in force by the time the stop has completed.
  EXPECT_EQ(SettingDword(kCurrentProfile), 0u);
  EXPECT_EQ(ActiveScheme(), kBalanced);

  StartService();
  EXPECT_EQ(Call("app.Performance.SetProfile", "1")["result"], true);
  ASSERT_TRUE(kq::testing::eventually([&] { return SettingDword(kCurrentProfile) == 1; }));
  Machine("shutdown");
  EXPECT_EQ(SettingDword(kCurrentProfile), 1u);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);

  // The next start applies it again and shows it.
  StartService();
  EXPECT_TRUE(kq::testing::eventually([&] {
    return Call("app.Performance.GetDashboardStatus", "null")["result"]["profile"] == json(R"({"currentValue": 1})");
  }));
  EXPECT_EQ(SettingDword(kCurrentProfile), 1u);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_TRUE(ServiceLogged("Profile change completed: 1"));
}

}  // namespace
