// The performance meter in the service's process: the requests of the user interface
// (kqctl), the dashboard's battery status, the list following the machine's batteries,
// the 5-second refresh and its stop, and a start that cannot register its requests.
#include <kq_clock.h>

#include "kq/machine/power.h"
#include "kq/testing/settled.h"
#include "log/log.h"
#include "perf_meter_fixture.h"
#include "standalone/plugin_manager.h"

namespace perf_meter_test {
namespace {

using PerformanceMeterTest = PerfMeterTest;

Json::Value flags(bool online, bool charging, bool discharging, bool critical) {
  Json::Value state;
  state["BATTERY_POWER_ON_LINE"] = online;
  state["BATTERY_CHARGING"] = charging;
  state["BATTERY_DISCHARGING"] = discharging;
  state["BATTERY_CRITICAL"] = critical;
  state["BATTERY_STATE_UNDEF"] = false;
  return state;
}

void store_averages(tyk::standalone::SettingsSvc& settings, uint64_t seconds, uint64_t design) {
  settings.SetQword(L"zecfg://usercfg/Performance/avgBatteryTime", seconds);
  settings.SetQword(L"zecfg://usercfg/Performance/avgBatteryTimeDesign", design);
}

// One battery (full 50000 mWh, design 60000) discharging at 10000 mW.
TEST_F(PerformanceMeterTest, BatteryRequestsAndDashboardOfADischargingBattery) {
  kqmachine("power ac off");
  kqmachine("battery set charge=33333 rate=-10000");
  start_meter();
  Json::Value status = dashboard();
  EXPECT_EQ(one_line(status),
            R"({"capacity":67,"remainingTime":11999,"state":{"critical":false,"error":"none","mode":"discharging","pluggedIn":false}})");

  Json::Value reply;
  ASSERT_EQ(kqctl_call("app.PerfMeter.GetBatteryStatus", &reply), 0) << one_line(reply);
  ASSERT_EQ(reply["result"].size(), 1u) << one_line(reply);
  Json::Value battery = reply["result"][0];
  EXPECT_EQ(battery["name"], "KQB-4C60");
  EXPECT_EQ(battery["id"], kBatteryId);
  EXPECT_EQ(battery["state"], flags(false, false, true, false));
  EXPECT_EQ(battery["percent"], 66);  // 33333 of 50000, truncated
  EXPECT_EQ(battery["remainingTime"], 11999);
  EXPECT_EQ(battery["extraTimeGained"], 2399);  // no history: a fifth of the remaining time
  EXPECT_EQ(battery["rate"], -10000);
  EXPECT_EQ(battery["fullCap"], 50000);
  EXPECT_EQ(battery["designedCap"], 60000);
  EXPECT_EQ(battery["currentCap"], 33333);
  EXPECT_EQ(battery["voltage"], -1);  // not reported: 0xFFFFFFFF
  EXPECT_EQ(battery["isCapRelative"], false);
  EXPECT_EQ(battery.size(), 12u);
  EXPECT_TRUE(reply["error"].isNull());

  ASSERT_EQ(kqctl_call("app.PerfMeter.GetBatteryInfo", &reply), 0);
  EXPECT_EQ(one_line(reply["result"]), std::string(R"([{"designedCap":60000,"fullCap":50000,"id":")") +
                                           R"(\\\\?\\acpi#pnp0c0a#1#{72631e54-78a4-11d0-bcf7-00aa00b7b32a})" +
                                           R"(","isCapRelative":false,"name":"KQB-4C60"}])");

  Json::Value statistics = meter->GetBatteryStatistics();
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_EQ(statistics[0]["battery_id"], kBatteryId);
  EXPECT_EQ(statistics[0]["rate"], -10000);
  EXPECT_EQ(statistics[0]["designed_capacity"], 60000);
  EXPECT_EQ(statistics[0]["full_charged_capacity"], 50000);
  EXPECT_EQ(statistics[0]["capacity"], 33333);
  EXPECT_EQ(statistics[0]["state"], 2);
  EXPECT_EQ(meter->GetRemainingTime(), 11999u);

  kqmachine("battery set charge=2250");
  EXPECT_EQ(dashboard()["capacity"], 5);  // 4.5 %: halves away from zero
}

// Rounded for the dashboard, truncated in the request; the historical average scaled by
// the truncated percentage; the time gained over the history.
TEST_F(PerformanceMeterTest, PercentagesAndTheHistoricalAverage) {
  store_averages(*settings, 20000, 24000);
  kqmachine("battery set full=200 design=200 charge=99 rate=0");
  start_meter();
  EXPECT_EQ(one_line(dashboard()),
            R"({"averageTime":9800,"capacity":50,"state":{"critical":false,"error":"none","mode":"idle","pluggedIn":true}})");
  Json::Value reply;
  ASSERT_EQ(kqctl_call("app.PerfMeter.GetBatteryStatus", &reply), 0);
  EXPECT_EQ(reply["result"][0]["percent"], 49);
  EXPECT_FALSE(reply["result"][0].isMember("remainingTime"));
  EXPECT_FALSE(reply["result"][0].isMember("extraTimeGained"));
}

TEST_F(PerformanceMeterTest, TimeGainedOverTheHistory) {
  struct Case {
    const char* what;
    uint64_t average;
    int32_t rate;
    uint32_t charge;
    Json::Value remaining, gained;
  };
  const Case cases[] = {
      {"12000 s left where the history promises 10000", 20000, -7500, 25000, 12000, 2000},
      {"9000 s left where the history promises 10000", 20000, -10000, 25000, 9000, Json::Value()},
      {"no history", 0, -10000, 10000, 3600, 720},
  };
  kqmachine("power ac off");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_averages(*settings, c.average, c.average ? c.average + 4000 : 0);
    kqmachine("battery set charge=" + std::to_string(c.charge) + " rate=" + std::to_string(c.rate));
    start_meter();
    dashboard();  // a refresh
    Json::Value reply;
    kqctl_call("app.PerfMeter.GetBatteryStatus", &reply);
    EXPECT_EQ(reply["result"][0]["remainingTime"], c.remaining) << one_line(reply);
    EXPECT_EQ(reply["result"][0].get("extraTimeGained", Json::Value()), c.gained) << one_line(reply);
    Json::Value status = dashboard();
    EXPECT_EQ(status.get("averageTime", Json::Value()),
              c.average ? Json::Value(static_cast<int>(c.average * (c.charge * 100 / 50000) / 100)) : Json::Value());
    release_meter();
  }
}

// The last battery taken out: its record goes on the next refresh. The batteries are not
// looked for again until the meter is made anew (the next start of the service).
TEST_F(PerformanceMeterTest, RemovedBatteryLeavesTheListAndTheRequestsFail) {
  start_meter();
  ASSERT_EQ(dashboard()["state"]["error"], "none");
  kqmachine("battery set present=no");
  EXPECT_EQ(one_line(dashboard()), R"({"state":{"error":"noBattery"}})");
  expect_no_battery_answers("taken out");
  EXPECT_EQ(meter->GetBatteryStatistics(), Json::Value(Json::arrayValue));
  EXPECT_EQ(meter->GetRemainingTime(), 0u);

  kqmachine("battery set present=yes");
  EXPECT_EQ(one_line(dashboard()), R"({"state":{"error":"noBattery"}})");
  release_meter();
  start_meter();
  EXPECT_EQ(dashboard()["state"]["error"], "none");
  Json::Value reply;
  EXPECT_EQ(kqctl_call("app.PerfMeter.GetBatteryInfo", &reply), 0);
  EXPECT_EQ(reply["result"].size(), 1u);
}

class NoBatteryTest : public PerfMeterTest {
 protected:
  Json::Value machine_image() const override { return kq::testing::json(R"({"power": {"batteries": []}})"); }
};

TEST_F(NoBatteryTest, NoBatteryAndNoVirtualOne) {
  std::shared_ptr<tyk::log::ILogger> logger;
  tyk::log::detail::get_logger(logger);
  ASSERT_TRUE(logger);
  logger->set_level(0);  // the enumeration's debug line too
  start_meter();
  EXPECT_EQ(one_line(dashboard()), R"({"state":{"error":"noBattery"}})");
  expect_no_battery_answers("no battery");
  // The batteries were looked for once, when the meter was made: neither the refresh nor
  // the dashboard looks again.
  take_over_ticks();
  tick(3);
  dashboard();
  EXPECT_EQ(count_logged("Loading device info for batteries"), 1u);
  // With the virtual battery switched on but no performance module, nothing is simulated.
  settings->SetDword(L"zecfg://usercfg/Performance/enableVirtualBattery", 1);
  release_meter();
  start_meter();
  take_over_ticks();
  tick(3);
  expect_no_battery_answers("virtual battery without the performance module");
}

TEST_F(PerformanceMeterTest, WithoutTheScheduleTimerNothingIsRead) {
  tyk::standalone::GetPluginManager()->Register(std::make_shared<Vacant>(L"ScheduleTimer"));
  start_meter();
  EXPECT_EQ(one_line(dashboard()), R"({"state":{"error":"noBattery"}})");
  expect_no_battery_answers("no schedule timer");
}

// A start whose requests cannot all be registered leaves nothing behind: no plug-in, no
// request of its own, no refresh using a meter that is gone.
TEST_F(PerformanceMeterTest, AStartThatCannotRegisterItsRequestsUndoesItself) {
  rpc->RegisterHandler("app.PerfMeter.GetBatteryStatus",
                       [](const std::string&, const Json::Value&, Json::Value& result, Json::Value&) {
                         result = "someone else's";
                         return true;
                       });
  EXPECT_FALSE(PerfMeter::StartPerformanceMeterModule());
  EXPECT_FALSE(tyk::standalone::GetPlugin<PerfMeter::PerformanceMeterModule>(tyk::standalone::GetPluginManager()));
  EXPECT_FALSE(PerfMeter::g_performanceMeterModule);
  Json::Value reply;
  EXPECT_EQ(kqctl_call("app.PerfMeter.GetBatteryInfo", &reply), 3);
  EXPECT_EQ(kqctl_call("app.PerfMeter.GetBatteryStatus", &reply), 0);
  EXPECT_EQ(reply["result"], "someone else's");
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(5000);
  Sleep(300);
  rpc->UnregisterHandler("app.PerfMeter.GetBatteryStatus");
}

}  // namespace
}  // namespace perf_meter_test
