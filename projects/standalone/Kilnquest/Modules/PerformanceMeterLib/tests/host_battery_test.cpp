// A machine whose image takes battery and AC readings from the host: the meter reports
// the host's battery (a folder laid out as /sys/class/power_supply, and the real one
// where the host has a battery).
#include <filesystem>
#include <fstream>

#include "kq/machine/power.h"
#include "perf_meter_fixture.h"

namespace perf_meter_test {
namespace {

namespace fs = std::filesystem;

using HostBatteryTest = PerfMeterTest;

void write_attribute(const fs::path& folder, const char* name, const std::string& value) {
  fs::create_directories(folder);
  std::ofstream(folder / name) << value << "\n";
}

TEST_F(HostBatteryTest, ReportsTheBatteryOfAPowerSupplyFolder) {
  fs::path supply = fs::path(root()) / "host_power_supply";
  fs::path bat = supply / "BAT0", ac = supply / "AC";
  write_attribute(ac, "type", "Mains");
  write_attribute(ac, "online", "0");
  write_attribute(bat, "type", "Battery");
  write_attribute(bat, "status", "Discharging");
  write_attribute(bat, "model_name", "HOSTCELL");
  write_attribute(bat, "energy_full_design", "60000000");  // µWh
  write_attribute(bat, "energy_full", "50000000");
  write_attribute(bat, "energy_now", "20000000");
  write_attribute(bat, "power_now", "10000000");  // µW
  write_attribute(bat, "voltage_now", "11400000");
  kqmachine("power source host " + supply.string());
  start_meter();
  EXPECT_EQ(one_line(dashboard()),
            R"({"capacity":40,"remainingTime":7200,"state":{"critical":false,"error":"none","mode":"discharging","pluggedIn":false}})");
  Json::Value reply;
  ASSERT_EQ(kqctl_call("app.PerfMeter.GetBatteryStatus", &reply), 0) << one_line(reply);
  EXPECT_EQ(reply["result"][0]["name"], "HOSTCELL");
  EXPECT_EQ(reply["result"][0]["percent"], 40);
  EXPECT_EQ(reply["result"][0]["rate"], -10000);
  EXPECT_EQ(reply["result"][0]["designedCap"], 60000);

  // The host's charge moves: the next refresh shows it.
  write_attribute(bat, "energy_now", "10000000");
  EXPECT_EQ(dashboard()["capacity"], 20);
  ASSERT_EQ(kqctl_call("app.PerfMeter.GetBatteryStatus", &reply), 0);
  EXPECT_EQ(reply["result"][0]["percent"], 20);
}

TEST_F(HostBatteryTest, ReportsTheHostsOwnBattery) {
  const fs::path host_supply = "/sys/class/power_supply";
  bool has_battery = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(host_supply, ec))
    if (entry.path().filename().string().rfind("BAT", 0) == 0) has_battery = true;
  if (!has_battery) GTEST_SKIP() << "the host has no battery (no " << host_supply.string() << "/BAT*)";

  kqmachine("power source host");
  start_meter();
  Json::Value status = dashboard();
  ASSERT_EQ(status["state"]["error"], "none") << one_line(status);
  Json::Value reply;
  ASSERT_EQ(kqctl_call("app.PerfMeter.GetBatteryStatus", &reply), 0) << one_line(reply);
  // The host's charge, read the way the machine reads it (it may move meanwhile).
  kq::machine::power::Readings host = kq::machine::power::read_host(host_supply.string());
  ASSERT_FALSE(host.batteries.empty());
  const auto& b = host.batteries.front();
  ASSERT_GT(b.full_capacity, 0u);
  int percent = static_cast<int>(uint64_t{b.remaining_capacity} * 100 / b.full_capacity);
  EXPECT_NEAR(reply["result"][0]["percent"].asInt(), percent, 1) << one_line(reply);
  EXPECT_EQ(reply["result"][0]["fullCap"].asUInt(), b.full_capacity);
  EXPECT_EQ(status["state"]["pluggedIn"].asBool(), host.ac_online);
}

}  // namespace
}  // namespace perf_meter_test
