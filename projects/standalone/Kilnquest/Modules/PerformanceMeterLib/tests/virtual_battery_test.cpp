// The virtual battery of a machine without one: the user's setting says on AC,
// discharging or charging, and each refresh hands the performance module the power
// broadcast Windows would send, while the user interface sees the simulated battery.
#include <cstring>

#include "perf_meter_fixture.h"

namespace perf_meter_test {
namespace {

constexpr DWORD kPowerSettingChange = 0x8013;

class VirtualBatteryTest : public PerfMeterTest {
 protected:
  void SetUp() override {
    PerfMeterTest::SetUp();
    kqmachine("battery set present=no");
    settings->SetDword(L"zecfg://usercfg/Performance/enableVirtualBattery", 1);
    register_performance_module();
  }

  void set_status(int status) {
    kqmachine("settings set zecfg://usercfg/Performance/virtualBatteryStatus " + std::to_string(status));
  }

  // What the broadcasts since `from` said: "source <n>" or "percent <n>".
  static std::vector<std::string> said(size_t from) {
    std::vector<std::string> lines;
    auto all = broadcasts();
    for (size_t i = from; i < all.size(); ++i) {
      const Broadcast& b = all[i];
      std::string line = b.type == kPowerSettingChange ? "" : "type " + std::to_string(b.type) + " ";
      if (std::memcmp(&b.setting, &GUID_ACDC_POWER_SOURCE, sizeof(GUID)) == 0 && b.length == 1)
        line += "source " + std::to_string(b.value);
      else if (std::memcmp(&b.setting, &GUID_BATTERY_PERCENTAGE_REMAINING, sizeof(GUID)) == 0 && b.length == 4)
        line += "percent " + std::to_string(b.value);
      else
        line += "unexpected length " + std::to_string(b.length);
      lines.push_back(line);
    }
    return lines;
  }

  Json::Value listed() {
    Json::Value reply;
    EXPECT_EQ(kqctl_call("app.PerfMeter.GetBatteryStatus", &reply), 0) << one_line(reply);
    return reply["result"];
  }
};

using lines = std::vector<std::string>;

TEST_F(VirtualBatteryTest, SimulatesDischargeAndChargeAndFeedsThePerformanceModule) {
  start_meter();
  // The first refresh, 100 ms after the start: on AC, full.
  ASSERT_TRUE(wait_for_broadcasts(1));
  take_over_ticks();
  ASSERT_EQ(said(0), lines{"percent 100"});
  Json::Value battery = listed()[0];
  EXPECT_EQ(battery["name"], "Zentu virtual battery");
  EXPECT_EQ(battery["id"], "Zentu virtual battery device");
  EXPECT_EQ(battery["percent"], 100);
  EXPECT_EQ(battery["state"]["BATTERY_POWER_ON_LINE"], true);

  // Switched to battery: the next tick reports the source, then the charge falls.
  set_status(1);
  tick();
  EXPECT_EQ(said(1), lines{"source 1"});
  EXPECT_EQ(listed()[0]["state"]["BATTERY_POWER_ON_LINE"], true);  // that tick leaves the record
  tick(2);
  EXPECT_EQ(said(2), (lines{"percent 99", "percent 98"}));
  battery = listed()[0];
  EXPECT_EQ(one_line(battery),
            R"({"currentCap":98,"designedCap":100,"extraTimeGained":98,"fullCap":100,"id":"Zentu virtual battery device",)"
            R"("isCapRelative":true,"name":"Zentu virtual battery","percent":98,"rate":-1,"remainingTime":490,)"
            R"("state":{"BATTERY_CHARGING":false,"BATTERY_CRITICAL":false,"BATTERY_DISCHARGING":true,)"
            R"("BATTERY_POWER_ON_LINE":false,"BATTERY_STATE_UNDEF":false},"voltage":100})");
  EXPECT_EQ(one_line(dashboard()),
            R"({"capacity":98,"remainingTime":490,"state":{"critical":false,"error":"none","mode":"discharging","pluggedIn":false}})");

  // Charging: the source goes back to AC, the charge rises from where it was and wraps.
  set_status(2);
  tick(4);
  EXPECT_EQ(said(4), (lines{"source 0", "percent 99", "percent 100", "percent 1"}));
  EXPECT_EQ(listed()[0]["remainingTime"], 495);

  // An unknown status counts as AC for the source; the record stays as it was.
  set_status(3);
  tick(2);
  EXPECT_EQ(said(8), (lines{"source 0", "percent 1"}));
  EXPECT_EQ(listed()[0]["state"]["BATTERY_CHARGING"], true);

  // A real battery put in is not looked for while the meter runs: the simulation goes on.
  // The next start of the meter lists the real battery, and nothing is simulated.
  kqmachine("battery set present=yes");
  tick();
  EXPECT_EQ(said(10), lines{"percent 1"});
  EXPECT_EQ(listed()[0]["name"], "Zentu virtual battery");
  release_meter();
  start_meter();
  take_over_ticks();
  const size_t before = broadcasts().size();
  tick();
  battery = listed();
  ASSERT_EQ(battery.size(), 1u);
  EXPECT_EQ(battery[0]["name"], "KQB-4C60");
  EXPECT_EQ(broadcasts().size(), before);
}

TEST_F(VirtualBatteryTest, DischargeWrapsFromEmptyToFull) {
  set_status(1);
  start_meter();
  ASSERT_TRUE(wait_for_broadcasts(1));
  take_over_ticks();
  ASSERT_EQ(said(0), lines{"source 1"});
  tick(100);
  auto reports = said(1);
  ASSERT_EQ(reports.size(), 100u);
  EXPECT_EQ(reports.front(), "percent 99");
  EXPECT_EQ(reports.back(), "percent 0");
  tick();
  EXPECT_EQ(said(101), lines{"percent 99"});
}

}  // namespace
}  // namespace perf_meter_test
