// The battery reader against the machine's batteries: enumeration, the live state of a
// battery (with the own estimate of the time to a full charge), the power source, and
// the averages it starts from.
#include <batclass.h>

#include "battery_devices_info.h"
#include "kq/machine/power.h"
#include "perf_meter_fixture.h"

namespace perf_meter_test {
namespace {

namespace power = kq::machine::power;

using BatteryDevicesTest = PerfMeterTest;

struct Live {
  uint32_t powerState = 0, remainingTime = 0, fullCap = 0, designedCap = 0, capacity = 0, voltage = 0;
  int32_t rate = 0;
  bool isCapRelative = false;
  bool ok = false;
};

Live read_live(PerfMeter::BatteryDevicesInfo& reader, const std::wstring& path = kBatteryPath) {
  Live l;
  l.ok = reader.GetBatteryRate(l.powerState, l.rate, l.remainingTime, l.fullCap, l.designedCap, l.capacity, l.voltage,
                               l.isCapRelative, path);
  return l;
}

void set_battery(std::optional<uint32_t> full, std::optional<uint32_t> charge, std::optional<int32_t> rate) {
  power::BatteryChange change;
  change.full_capacity = full;
  change.designed_capacity = full;
  change.remaining_capacity = charge;
  change.rate = rate;
  power::change_battery(1, change);
}

TEST_F(BatteryDevicesTest, ListsTheMachinesBatteryWithItsStaticRecord) {
  PerfMeter::BatteryDevicesInfo reader;
  std::vector<std::wstring> paths;
  reader.GetBatteryDevices(paths);
  ASSERT_EQ(paths, std::vector<std::wstring>{kBatteryPath});
  PerfMeter::BatteryDevice device;
  ASSERT_TRUE(reader.GetBatteryInfo(device, paths[0]));
  EXPECT_NE(device.tag, 0u);
  EXPECT_FALSE(device.isCapRelative);
  EXPECT_EQ(device.designedCap, 60000u);
  EXPECT_EQ(device.fullCap, 50000u);
  EXPECT_EQ(device.name, L"KQB-4C60");
  EXPECT_FALSE(reader.GetBatteryInfo(device, L"\\\\?\\acpi#pnp0c0a#2#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}"));

  // Taken out: the known path no longer opens; a new enumeration forgets it.
  power::BatteryChange out;
  out.present = false;
  power::change_battery(1, out);
  EXPECT_FALSE(read_live(reader).ok);
  reader.LoadDeviceInfo();
  reader.GetBatteryDevices(paths);
  EXPECT_TRUE(paths.empty());
  Live untouched;
  untouched.powerState = 77;
  EXPECT_FALSE(reader.GetBatteryRate(untouched.powerState, untouched.rate, untouched.remainingTime, untouched.fullCap,
                                     untouched.designedCap, untouched.capacity, untouched.voltage,
                                     untouched.isCapRelative, kBatteryPath));
  EXPECT_EQ(untouched.powerState, 77u);
}

// The live state, and the time to a full charge where Windows gives none: a charging
// rate is believed only when the time to full at that rate is below 144 s per percent
// already charged; an own estimate above four hours is no estimate.
TEST_F(BatteryDevicesTest, LiveStateAndTheOwnTimeToFullCharge) {
  struct Case {
    const char* what;
    bool ac;
    uint32_t full, charge;
    int32_t rate;
    uint32_t powerState, remainingTime, voltage;
  };
  const Case cases[] = {
      {"discharging: Windows's estimate", false, 50000, 40000, -10000, BATTERY_DISCHARGING, 14400, 0xFFFFFFFF},
      {"full on AC: idle", true, 50000, 50000, 0, BATTERY_POWER_ON_LINE, 0, 0xFFFFFFFF},
      {"charging at 50 %, 9000 s to full: not below 7200 s", true, 50000, 25000, 10000,
       BATTERY_POWER_ON_LINE | BATTERY_CHARGING, 0, 15200},
      {"charging at 50 %, 4500 s to full", true, 50000, 25000, 20000, BATTERY_POWER_ON_LINE | BATTERY_CHARGING, 4500,
       15200},
      {"charging at 10 %, 8100 s to full: not below 1440 s", true, 50000, 5000, 20000,
       BATTERY_POWER_ON_LINE | BATTERY_CHARGING, 0, 15200},
      {"a capacity whose seconds to full exceed 32 bits", true, 4000000, 2000000, 2000000,
       BATTERY_POWER_ON_LINE | BATTERY_CHARGING, 3600, 15200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    power::set_ac_online(c.ac);
    set_battery(c.full, c.charge, c.rate);
    PerfMeter::BatteryDevicesInfo reader;  // fresh samples
    Live l = read_live(reader);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.powerState, c.powerState);
    EXPECT_EQ(l.rate, c.rate);
    EXPECT_EQ(l.remainingTime, c.remainingTime);
    EXPECT_EQ(l.capacity, c.charge);
    EXPECT_EQ(l.fullCap, c.full);
    EXPECT_EQ(l.designedCap, c.full);
    EXPECT_EQ(l.voltage, c.voltage);
    EXPECT_FALSE(l.isCapRelative);
  }
}

TEST_F(BatteryDevicesTest, OwnEstimateUsesTheMeanOfTheLastFiftySamples) {
  power::set_ac_online(true);
  set_battery(50000, 40000, 10000);
  PerfMeter::BatteryDevicesInfo reader;
  for (int i = 0; i < 49; ++i) ASSERT_EQ(read_live(reader).remainingTime, 3600u) << "sample " << i + 1;
  set_battery(std::nullopt, std::nullopt, 5000);
  // The newest alone would give 7200 s; the mean of 49 x 10000 and 5000 is 9900 mW.
  EXPECT_EQ(read_live(reader).remainingTime, 10000u * 3600 / 9900);
  EXPECT_EQ(read_live(reader).remainingTime, 10000u * 3600 / 9800);

  // Slow samples first, then a believable faster one: the mean gives more than four
  // hours, which is reported as unknown.
  set_battery(std::nullopt, 49000, 300);
  PerfMeter::BatteryDevicesInfo slow;
  for (int i = 0; i < 49; ++i) ASSERT_EQ(read_live(slow).remainingTime, 12000u) << "sample " << i + 1;
  set_battery(std::nullopt, 45000, 1400);
  EXPECT_EQ(read_live(slow).remainingTime, 0u);
}

TEST_F(BatteryDevicesTest, PowerSourceFromWindows) {
  EXPECT_EQ(PerfMeter::BatteryDevicesInfo::BatteryMode(), 0);
  kqmachine("power ac off");
  EXPECT_EQ(PerfMeter::BatteryDevicesInfo::BatteryMode(), 1);
  EXPECT_EQ(count_logged("GetSystemPowerStatus returned AC line"), 0u);
  // No system battery while off the adapter: still battery power, and a warning.
  kqmachine("battery set present=no");
  EXPECT_EQ(PerfMeter::BatteryDevicesInfo::BatteryMode(), 1);
  EXPECT_EQ(count_logged("GetSystemPowerStatus returned AC line: 0, Battery flag: 80"), 1u);
  kqmachine("power ac on");
  EXPECT_EQ(PerfMeter::BatteryDevicesInfo::BatteryMode(), 0);
}

// Where the averages come from at start: the stored ones, else the "pre" keys, else the
// battery report (none here: its timer is set); out of range, both are forgotten (in
// memory only).
TEST_F(BatteryDevicesTest, AveragesAtStart) {
  struct Case {
    const char* what;
    std::vector<std::pair<const wchar_t*, uint64_t>> stored;
    int64_t average;
    bool report_timer;
    bool out_of_range;
  };
  const Case cases[] = {
      {"stored", {{L"avgBatteryTime", 20000}, {L"avgBatteryTimeDesign", 24000}}, 20000, false, false},
      {"the pre keys", {{L"preAvgBatteryTime", 7000}, {L"preAvgBatteryTimeDesign", 8000}}, 7000, false, false},
      {"one of a day or more", {{L"avgBatteryTime", 90000}, {L"avgBatteryTimeDesign", 30000}}, 0, false, true},
      {"only one", {{L"avgBatteryTime", 5000}}, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const wchar_t* key : {L"avgBatteryTime", L"avgBatteryTimeDesign", L"preAvgBatteryTime",
                               L"preAvgBatteryTimeDesign"})
      settings->SetQword((std::wstring(L"zecfg://usercfg/Performance/") + key).c_str(), uint64_t{0});
    for (const auto& [key, value] : c.stored)
      settings->SetQword((std::wstring(L"zecfg://usercfg/Performance/") + key).c_str(), value);
    size_t timers = count_logged("Setting the timer for PowerCfg");
    size_t resets = count_logged("Battery device not previous stored averages");
    {
      PerfMeter::BatteryDevicesInfo reader;
      EXPECT_EQ(reader.GetAvgBatteryTime(), c.average);
    }
    EXPECT_EQ(count_logged("Setting the timer for PowerCfg") - timers, c.report_timer ? 1u : 0u);
    EXPECT_EQ(count_logged("Battery device not previous stored averages") - resets, c.out_of_range ? 1u : 0u);
    // The settings keep what they had.
    for (const auto& [key, value] : c.stored) {
      int64_t kept = -1;
      settings->GetQword((std::wstring(L"zecfg://usercfg/Performance/") + key).c_str(), &kept);
      EXPECT_EQ(kept, static_cast<int64_t>(value));
    }
  }
}

}  // namespace
}  // namespace perf_meter_test
