// The power-setting optimisations on the own scheme: which values each profile writes,
// what is not written, failed writes, the user's processor level, the link-power options
// as the machine numbers them, and the ratings of the battery gain.
#include "power_fixture.h"
#include "power_plan_setting_optimization.h"
#include "standalone/plugin_manager.h"
#include "utils/registry.h"

namespace {

using namespace power_test;

// Indexes into OptimizationDescriptors of the records these tests use.
constexpr size_t kDiskIdle = 1, kAhci = 2, kStandby = 6, kHibernate = 7, kProcessor = 9, kVideoIdle = 17,
                 kBrightness = 18, kDimmed = 19, kAdaptive = 20;
// Registry key of the link-power setting's options; the FriendlyName of each numbered subkey names
// one option index, which lets the tests change how the machine numbers the options.
constexpr wchar_t kLinkOptions[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Power\\PowerSettings\\0012ee47-9041-4b5d-9b77-535fba8b1442\\"
    L"0b2d69d7-a2a1-449c-9680-f91c70521c60";

// The own scheme is created in SetUp as a copy of Balanced, so every test starts from Balanced's
// values while Balanced stays active.
class PowerSettingTest : public PowerTest {
 protected:
  void SetUp() override {
    PowerTest::SetUp();
    CreateScheme(kOwnScheme);
  }
  // T lets the processor and link-power subclasses be built from a descriptor in the same way.
  template <class T = PowerPlanSettingOptimization>
  std::unique_ptr<T> Make(const OptimizationDescriptor& record) {
    return std::make_unique<T>(record);
  }
  // Read the own scheme's AC or DC index for a record; 0xFFFFFFFF marks a value that cannot be
  // read.
  static DWORD Ac(const OptimizationDescriptor& r) { return AcValue(kOwnScheme, r.subgroupGuid, r.settingGuid); }
  static DWORD Dc(const OptimizationDescriptor& r) { return DcValue(kOwnScheme, r.subgroupGuid, r.settingGuid); }
  // Writes both indexes directly, bypassing the optimisation, to set what the scheme holds
  // beforehand; 0 is ERROR_SUCCESS.
  static void Write(const OptimizationDescriptor& r, DWORD ac, DWORD dc) {
    ASSERT_EQ(PowerWriteACValueIndex(nullptr, &kOwnScheme, &r.subgroupGuid, &r.settingGuid, ac), 0u);
    ASSERT_EQ(PowerWriteDCValueIndex(nullptr, &kOwnScheme, &r.subgroupGuid, &r.settingGuid, dc), 0u);
  }
  // The index is the option number as the machine numbers it; the name is what decides which level
  // that index serves.
  static void NameLinkOption(int index, const wchar_t* name) {
    std::wstring key = std::wstring(kLinkOptions) + L"\\" + std::to_wstring(index);
    ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, key.c_str(), L"FriendlyName", name, REG_SZ));
  }
};

// Profile 1 writes the record's fixed values (1200 AC, 900 DC); profile 2 writes the user's Custom
// value to both AC and DC.
TEST_F(PowerSettingTest, EachProfileWritesItsValues) {
  const auto& record = OptimizationDescriptors[kDiskIdle];
  // The Custom value is set before construction, so profile 2 has 300 to write.
  settings->SetDword(L"zecfg://usercfg/Custom/DiskIdle", 300);
  auto disk = Make(record);
  EXPECT_TRUE(disk->Apply(1));
  EXPECT_EQ(Ac(record), 1200u);
  EXPECT_EQ(Dc(record), 900u);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);  // made active again so the values take effect
  EXPECT_TRUE(disk->Apply(2));
  EXPECT_EQ(Ac(record), 300u);
  EXPECT_EQ(Dc(record), 300u);
  // Profile 0 leaves the scheme alone: the machine leaves the scheme instead.
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kBalanced), 0u);
  // Apply(0) returns true and records profile 0 without touching the DC value or activating the
  // own scheme again.
  EXPECT_TRUE(disk->Apply(0));
  EXPECT_EQ(disk->currentProfile, 0);
  EXPECT_EQ(Dc(record), 300u);
  EXPECT_EQ(ActiveScheme(), kBalanced);
}

// A config default changed after construction is still read by the next Apply(1): DC becomes
// DiskIdleDC's 500 instead of 900.
TEST_F(PowerSettingTest, TheDefaultConfigurationIsReadAgainForProfileOne) {
  const auto& record = OptimizationDescriptors[kDiskIdle];
  auto disk = Make(record);
  settings->SetDword(L"zedef://config/Performance/DiskIdleDC", 500);
  EXPECT_TRUE(disk->Apply(1));
  EXPECT_EQ(Dc(record), 500u);
  // The log names the record's setting GUID and the value taken from the config.
  EXPECT_TRUE(LoggedLine("Updating {6738E2C4-E8A5-4A42-B16A-E040E769756E} from config DC value: 500"));
}

TEST_F(PowerSettingTest, ValuesAlreadyInTheSchemeAreNotWritten) {
  const auto& record = OptimizationDescriptors[kDiskIdle];
  // The scheme already holds profile 1's values, so Apply(1) has nothing to write, yet it still
  // returns true.
  Write(record, 1200, 900);
  auto disk = Make(record);
  EXPECT_TRUE(disk->Apply(1));
  EXPECT_EQ(ActiveScheme(), kBalanced);  // nothing written, nothing activated
  EXPECT_TRUE(LoggedLine("PowerPlanSettingOptimization nothing to change"));
  // Only DC differs (100 against 900), so Apply writes it and activates the own scheme again.
  Write(record, 1200, 100);
  EXPECT_TRUE(disk->Apply(1));
  EXPECT_EQ(Dc(record), 900u);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
}

// Clearing the config keys makes the record's own values apply; AC 200 is rejected with error 87
// (ERROR_INVALID_PARAMETER), while DC 30 is still written, so Apply returns true.
TEST_F(PowerSettingTest, AFailedWriteIsLoggedAndTheOtherStillCounts) {
  OptimizationDescriptor record = OptimizationDescriptors[kBrightness];
  record.defaultAcKey.clear();
  record.defaultDcKey.clear();
  record.acValue = 200;  // outside the setting's range
  auto brightness = Make(record);
  EXPECT_TRUE(brightness->Apply(1));
  EXPECT_EQ(Dc(record), 30u);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_TRUE(LoggedLine("PowerPlanSettingOptimization error applying AC setting: 200, error: 87"));

  // With both values out of range no write succeeds, so Apply returns false and the own scheme is
  // not activated.
  record.dcValue = 300;
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kBalanced), 0u);
  brightness = Make(record);
  EXPECT_FALSE(brightness->Apply(1));
  EXPECT_EQ(brightness->currentProfile, 1);  // recorded all the same
  EXPECT_EQ(ActiveScheme(), kBalanced);
}

// With an empty setting GUID, Apply fails for profiles 0, 1 and 2 alike, and GetName is built from
// that GUID's text.
TEST_F(PowerSettingTest, ARecordWithoutASettingFailsEveryProfile) {
  OptimizationDescriptor record = OptimizationDescriptors[kDiskIdle];
  record.settingGuid = GUID{};
  auto broken = Make(record);
  for (int32_t profile : {0, 1, 2}) EXPECT_FALSE(broken->Apply(profile)) << profile;
  EXPECT_EQ(broken->GetName(), L"POWER_PLAN_SETTING{00000000-0000-0000-0000-000000000000}");
}

// The record subscribes to its Custom key, and a change reaches the scheme only while profile 2 is
// current.
TEST_F(PowerSettingTest, UserValueChangesAreWrittenOnlyUnderTheCustomProfile) {
  const auto& record = OptimizationDescriptors[kStandby];
  auto standby = Make(record);
  ASSERT_TRUE(standby->Apply(1));
  // Under profile 1 the change is not written, so DC keeps profile 1's 600.
  SetAndDrain(L"zecfg://usercfg/Custom/StandbyIdle", 1200);
  EXPECT_EQ(Dc(record), 600u);
  // Switching to profile 2 writes the current Custom value, 1200.
  ASSERT_TRUE(standby->Apply(2));
  EXPECT_EQ(Dc(record), 1200u);
  SetAndDrain(L"zecfg://usercfg/Custom/StandbyIdle", 1500);
  EXPECT_EQ(Ac(record), 1500u);
  EXPECT_EQ(Dc(record), 1500u);
  // A value of another type reads as 0.
  settings->SetString(L"zecfg://usercfg/Custom/StandbyIdle", L"soon");
  // Drain is used because the value is a string; its 0 still reaches the scheme, since profile 2
  // is current.
  Drain();
  EXPECT_EQ(Dc(record), 0u);
  // After destruction the subscription is gone: a change reaches nothing.
  standby.reset();
  SetAndDrain(L"zecfg://usercfg/Custom/StandbyIdle", 60);
  EXPECT_EQ(Dc(record), 0u);
}

// One Custom level becomes four Custom settings, and the level is rated against a maximum gain of
// 4.
TEST_F(PowerSettingTest, TheProcessorLevelBecomesFourCustomValues) {
  auto processor = Make<ProcessorPowerOptimization>(OptimizationDescriptors[kProcessor]);
  EXPECT_TRUE(processor->Apply(1));
  EXPECT_EQ(processor->currentProfile, 0);  // it writes nothing and stays at 0
  struct Row {
    uint32_t level, throttle_max, parking_min, policy, boost;
    int32_t custom_gain;
  } rows[] = {{0, 50, 5, 70, 0, 4}, {1, 75, 50, 50, 2, 2}, {2, 100, 100, 0, 4, 0}, {7, 100, 100, 0, 4, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.level);
    SetAndDrain(L"zecfg://usercfg/Custom/ProcessorPerformance", r.level);
    EXPECT_EQ(SettingDword(L"zecfg://usercfg/Custom/ProcThrottleMax"), r.throttle_max);
    EXPECT_EQ(SettingDword(L"zecfg://usercfg/Custom/CPUCoreParkingMin"), r.parking_min);
    EXPECT_EQ(SettingDword(L"zecfg://usercfg/Custom/ProcessorPerformancePolicy"), r.policy);
    EXPECT_EQ(SettingDword(L"zecfg://usercfg/Custom/ProcessorBoostMode"), r.boost);
    EXPECT_EQ(processor->GetStatus().maxGain, 4);
    EXPECT_EQ(processor->GetStatus().customGain, r.custom_gain);
  }
}

// The processor optimisation writes ProcThrottleMax into the settings, and descriptor 13, under
// profile 2, carries that value into the own scheme.
TEST_F(PowerSettingTest, ProcessorValuesReachTheirSettingsUnderTheCustomProfile) {
  const auto& throttle = OptimizationDescriptors[13];
  auto processor = Make<ProcessorPowerOptimization>(OptimizationDescriptors[kProcessor]);
  auto max_state = Make(throttle);
  ASSERT_TRUE(max_state->Apply(2));
  SetAndDrain(L"zecfg://usercfg/Custom/ProcessorPerformance", 0);
  Drain();  // the level's own writes are announced after it
  EXPECT_EQ(Ac(throttle), 50u);
  EXPECT_EQ(Dc(throttle), 50u);
}

// The DC level from the config (0 Active to 4 Lowest; higher values count as 4) is turned into an
// option index by name, and AC gets HIPM's index.
TEST_F(PowerSettingTest, LinkPowerLevelsBecomeTheMachinesOptionIndexes) {
  const auto& record = OptimizationDescriptors[kAhci];
  struct Case {
    const char* name;
    std::vector<const wchar_t*> options;  // names of option 0, 1, ...
    uint32_t config_dc;
    DWORD ac, dc;
  } cases[] = {
      {"Windows's numbering", {L"Active", L"HIPM", L"HIPM+DIPM", L"DIPM", L"Lowest"}, 4, 1, 4},
      {"a level above 4 is Lowest", {L"Active", L"HIPM", L"HIPM+DIPM", L"DIPM", L"Lowest"}, 9, 1, 4},
      // Each level maps to its own option once; an index is never taken for another level.
      {"another numbering", {L"Active", L"Lowest", L"DIPM", L"HIPM+DIPM", L"HIPM"}, 4, 4, 1},
      {"another numbering, HIPM+DIPM", {L"Active", L"Lowest", L"DIPM", L"HIPM+DIPM", L"HIPM"}, 2, 4, 3},
      {"no Lowest: HIPM+DIPM", {L"Active", L"HIPM", L"HIPM+DIPM", L"DIPM", L"Deepest"}, 4, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Option names stay in the registry between cases, so each case rewrites all five indexes.
    for (size_t i = 0; i < c.options.size(); ++i) NameLinkOption(static_cast<int>(i), c.options[i]);
    settings->SetDword(L"zedef://config/Performance/AhciDC", c.config_dc);
    // Both indexes are zeroed, so Apply always has something to write.
    Write(record, 0, 0);
    auto link = Make<PowerPlanSettingHardDiskLink>(record);
    // In "another numbering", level 4 (Lowest) is named at index 1, so DC becomes 1, and HIPM sits
    // at index 4, so AC becomes 4; without a Lowest option, level 4 falls back to HIPM+DIPM.
    EXPECT_TRUE(link->Apply(1));
    EXPECT_EQ(Ac(record), c.ac);
    EXPECT_EQ(Dc(record), c.dc);
    // Every reload starts from the levels: a second pass writes the same.
    EXPECT_TRUE(link->Apply(1));
    EXPECT_EQ(Dc(record), c.dc);
  }
}

// Each case sets the Custom DC value before construction, builds a fresh object and reads its
// rating.
TEST_F(PowerSettingTest, RatingsFollowTheCustomValue) {
  struct Case {
    size_t record;
    uint32_t custom;
    int32_t max_gain, custom_gain;
  } cases[] = {
      {kVideoIdle, 0, 4, 0},     {kVideoIdle, 180, 4, 4},  {kVideoIdle, 181, 4, 3},  {kVideoIdle, 600, 4, 3},
      {kVideoIdle, 601, 4, 2},   {kVideoIdle, 1201, 4, 1}, {kStandby, 600, 4, 4},    {kStandby, 601, 4, 3},
      {kStandby, 2700, 4, 2},    {kStandby, 2701, 4, 1},   {kDiskIdle, 900, 4, 4},   {kDiskIdle, 901, 4, 3},
      {kHibernate, 1800, 3, 3},  {kHibernate, 0, 3, 0},    {kAdaptive, 0, 4, 0},     {kAdaptive, 1, 4, 4},
      {kDimmed, 20, 1, 1},       {kBrightness, 30, 4, 4},  {kBrightness, 50, 4, 3},  {kBrightness, 51, 4, 2},
      {kBrightness, 90, 4, 1},   {kBrightness, 91, 4, 0},
  };
  // Video idle, for example, rates 4 up to 180, 3 up to 600, 2 from 601 and 1 from 1201, and 0
  // rates 0; hibernate tops out at 3 and dimmed at 1.
  for (const auto& c : cases) {
    const auto& record = OptimizationDescriptors[c.record];
    // The trace text is the record's user DC key, narrowed one character at a time, followed by
    // the value.
    SCOPED_TRACE(std::string(record.userDcKey.begin(), record.userDcKey.end()) + " " + std::to_string(c.custom));
    settings->SetDword(record.userDcKey.c_str(), c.custom);
    auto optimization = Make(record);
    OptimizationStatus status = optimization->GetStatus();
    EXPECT_EQ(status.maxGain, c.max_gain);
    EXPECT_EQ(status.customGain, c.custom_gain);
  }
}

TEST_F(PowerSettingTest, UnderASavingProfileBrightnessIsRatedAsTheDisplayShowsIt) {
  const auto& record = OptimizationDescriptors[kBrightness];
  settings->SetDword(record.userDcKey.c_str(), 20);
  auto brightness = Make(record);
  // On mains, profile 1's AC 50 rates 3 by the brightness thresholds; the Custom 20 rates 4.
  ASSERT_TRUE(brightness->Apply(1));  // 50 % on mains, 30 % on battery
  EXPECT_EQ(brightness->GetStatus().maxGain, 3);
  EXPECT_EQ(brightness->GetStatus().customGain, 4);
  // kqmachine takes the machine off mains; run_tool returns the tool's exit code.
  ASSERT_EQ(run_tool("kqmachine power ac off"), 0);
  // On battery, the scheme's DC 30 rates 4.
  EXPECT_EQ(brightness->GetStatus().maxGain, 4);
  ASSERT_TRUE(brightness->Apply(2));
  // Writing 80 to the scheme's DC index gives a custom gain of 1, the rating of 80 in the
  // brightness thresholds.
  ASSERT_EQ(PowerWriteDCValueIndex(nullptr, &kOwnScheme, &record.subgroupGuid, &record.settingGuid, 80), 0u);
  EXPECT_EQ(brightness->GetStatus().customGain, 1);  // the panel, not the setting
}

// A library registered under the settings service's name but without its interface makes
// construction throw runtime_error.
TEST_F(PowerSettingTest, WithoutTheSettingsServiceNothingIsBuilt) {
  class NotSettings : public tyk::standalone::ILibrary {
   public:
    std::wstring GetName() override { return L"SettingsSvc"; }
  };
  tyk::standalone::GetPluginManager()->Register(std::make_shared<NotSettings>());
  try {
    Make(OptimizationDescriptors[kDiskIdle]);
    // Reached only when construction did not throw.
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not get Settings interface");
  }
}

}  // namespace
