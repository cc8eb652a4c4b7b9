// The mode manager on a machine: a profile switch brings the scheme and every power
// setting to the profile's values and stores the profile; targets that come during a
// pass; the stored profile as the starting target; destruction during a pass.
#include <thread>

#include "guid_text.h"
#include "power_fixture.h"
#include "standalone/plugin_manager.h"

namespace {

using namespace power_test;

// The "max" value of a record: the default configuration's, else the record's own.
struct Expected {
  DWORD ac, dc;
};

class ModeManagerTest : public PowerTest {
 protected:
  Expected MaxValues(const OptimizationDescriptor& record) {
    return {SettingDword(record.defaultAcKey.c_str(), record.acValue),
            SettingDword(record.defaultDcKey.c_str(), record.dcValue)};
  }
  static bool IsPowerSetting(const OptimizationDescriptor& record) {
    return record.type == OptimizationTypePowerPlanSetting || record.type == OptimizationTypeHardDiskLink;
  }
};

TEST_F(ModeManagerTest, TheListHoldsTheBuiltTypesInRecordOrder) {
  auto& mm = Start();
  std::lock_guard lock(mm.listMutex);
  std::vector<int32_t> types;
  for (auto& o : mm.optimizations) types.push_back(o->GetType());
  std::vector<int32_t> expected;
  for (const auto& record : OptimizationDescriptors)
    expected.push_back(record.type);
  EXPECT_EQ(types, expected);
  ASSERT_EQ(mm.optimizations.size(), 37u);
  EXPECT_EQ(mm.optimizations[0]->GetName(), L"POWER_PLAN_");
  EXPECT_EQ(mm.optimizations[1]->GetName(), L"POWER_PLAN_SETTING{6738E2C4-E8A5-4A42-B16A-E040E769756E}");
  // The processor record names no setting.
  EXPECT_EQ(mm.optimizations[9]->GetName(), L"POWER_PLAN_SETTING{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(mm.optimizations[9]->GetGroup(), 0u);
  EXPECT_EQ(mm.optimizations[0]->GetGroup(), 1u);
}

TEST_F(ModeManagerTest, TheFactoryBuildsTypesOneToElevenAndNothingElse) {
  Start();  // the factory's classes need the plug-ins the manager checks for
  OptimizationDescriptor record = OptimizationDescriptors[1];
  for (int32_t type : {0, 12, -1}) {
    record.type = type;
    std::unique_ptr<IPerformanceOptimization> built(batt::ModeManager::CreateOptimization(record));
    EXPECT_EQ(built, nullptr) << type;
  }
  for (int32_t type : {1, 2, 3, 4, 9, 10, 11}) {
    record = OptimizationDescriptors[type == 1 ? 0 : type == 3 ? 9 : type == 4 ? 2 : 1];
    record.type = type;
    std::unique_ptr<IPerformanceOptimization> built(batt::ModeManager::CreateOptimization(record));
    ASSERT_NE(built, nullptr) << type;
    EXPECT_EQ(built->GetType(), type);
  }
}

TEST_F(ModeManagerTest, ProfileOneMovesTheMachineToTheOwnSchemeWithTheMaxValues) {
  CreateScheme(Guid(kFirstLegacy));
  CreateScheme(Guid(kSecondLegacy));
  Start();
  SwitchTo(1);

  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_EQ(FriendlyName(kOwnScheme), L"Zentu Eco");
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
  EXPECT_FALSE(SchemeExists(Guid(kFirstLegacy)));
  EXPECT_FALSE(SchemeExists(Guid(kSecondLegacy)));
  EXPECT_TRUE(SchemeExists(kBalanced));
  EXPECT_EQ(SettingDword(kCurrentProfile), 1u);

  for (const auto& record : OptimizationDescriptors) {
    if (!IsPowerSetting(record)) continue;
    Expected max = MaxValues(record);
    EXPECT_EQ(AcValue(kOwnScheme, record.subgroupGuid, record.settingGuid), max.ac) << record.userDcKey.c_str();
    EXPECT_EQ(DcValue(kOwnScheme, record.subgroupGuid, record.settingGuid), max.dc) << record.userDcKey.c_str();
  }
  // The default configuration wins over the record's own values.
  const GUID display = GUID_VIDEO_SUBGROUP, dim = Guid(L"{17aaa29b-8b43-4b94-aafe-35f64daaf1ee}");
  EXPECT_EQ(AcValue(kOwnScheme, display, dim), 40u);
  EXPECT_EQ(DcValue(kOwnScheme, display, dim), 20u);
  EXPECT_EQ(DcValue(kOwnScheme, GUID_DISK_SUBGROUP, Guid(L"{6738e2c4-e8a5-4a42-b16a-e040e769756e}")), 900u);
}

TEST_F(ModeManagerTest, ProfileTwoFollowsTheUsersValuesAndTheirChanges) {
  const GUID disk = GUID_DISK_SUBGROUP, disk_idle = Guid(L"{6738e2c4-e8a5-4a42-b16a-e040e769756e}");
  const GUID display = GUID_VIDEO_SUBGROUP, brightness = GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS;
  const GUID video_idle = Guid(L"{3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e}");
  settings->SetDword(L"zecfg://usercfg/Custom/DiskIdle", 240);
  settings->SetDword(L"zecfg://usercfg/Custom/CustomVideoBrightness", 25);
  Start();
  SwitchTo(2);
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_EQ(SettingDword(kCurrentProfile), 2u);
  // The custom AC value is the custom DC value: no record has an AC key of its own.
  EXPECT_EQ(AcValue(kOwnScheme, disk, disk_idle), 240u);
  EXPECT_EQ(DcValue(kOwnScheme, disk, disk_idle), 240u);
  EXPECT_EQ(AcValue(kOwnScheme, display, brightness), 25u);
  EXPECT_EQ(DcValue(kOwnScheme, display, brightness), 25u);
  // Without a user value the "max" DC value stands in, for AC too.
  EXPECT_EQ(AcValue(kOwnScheme, display, video_idle), 180u);
  EXPECT_EQ(DcValue(kOwnScheme, display, video_idle), 180u);

  // A change under the custom profile is written into the scheme at once.
  SetAndDrain(L"zecfg://usercfg/Custom/DiskIdle", 60);
  EXPECT_EQ(AcValue(kOwnScheme, disk, disk_idle), 60u);
  EXPECT_EQ(DcValue(kOwnScheme, disk, disk_idle), 60u);
  SetAndDrain(L"zecfg://usercfg/Custom/VideoIdle", 120);
  EXPECT_EQ(AcValue(kOwnScheme, display, video_idle), 120u);

  // Under profile 1 a change is only kept, and written when profile 2 comes back.
  SwitchTo(1);
  SetAndDrain(L"zecfg://usercfg/Custom/DiskIdle", 420);
  EXPECT_EQ(DcValue(kOwnScheme, disk, disk_idle), 900u);
  SwitchTo(2);
  EXPECT_EQ(DcValue(kOwnScheme, disk, disk_idle), 420u);
}

TEST_F(ModeManagerTest, ProfileZeroReturnsTheMachineToTheUsersScheme) {
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kPowerSaver), static_cast<DWORD>(ERROR_SUCCESS));
  Start();
  SwitchTo(2);
  SwitchTo(1);  // a move between saving profiles keeps the scheme the user had
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{A1841308-3541-4FAB-BC81-F71556F20B4A}");
  SwitchTo(0);
  EXPECT_EQ(ActiveScheme(), kPowerSaver);
  EXPECT_EQ(SettingDword(kCurrentProfile), 0u);
  EXPECT_TRUE(LoggedLine("PowerPlanOptimization::Revert - PowerSetActiveScheme successfull: {BB2365F7"));
}

TEST_F(ModeManagerTest, TheStoredProfileIsTheStartingTargetOnly) {
  settings->SetDword(kCurrentProfile, 2);
  auto& mm = Start();
  {
    std::lock_guard lock(mm.profileMutex);
    EXPECT_EQ(mm.activeProfile, 0);
    EXPECT_EQ(mm.targetProfile, 2);
  }
  EXPECT_FALSE(mm.SetTargetProfile(2));
  EXPECT_EQ(ActiveScheme(), kBalanced);
  // Waking the thread, as the performance module does when it resumes, applies it.
  SetEvent(mm.switchEvent);
  ASSERT_TRUE(sink->WaitFor(1));
  EXPECT_EQ(sink->Completed(), std::vector<int32_t>{2});
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
}

// A run that ends under a saving profile (a shutdown keeps it) leaves the machine there:
// asking the next run's manager for 0 before it has applied anything still restores it.
TEST_F(ModeManagerTest, ZeroAskedForBeforeTheStoredProfileIsAppliedRestoresTheMachine) {
  Start();
  SwitchTo(1);
  Stop();
  ASSERT_EQ(ActiveScheme(), kOwnScheme);
  Start();
  SwitchTo(0);
  EXPECT_EQ(ActiveScheme(), kBalanced);
  EXPECT_EQ(SettingDword(kCurrentProfile), 0u);
  // Once the machine is at 0, a wake with 0 as the target applies nothing.
  SetEvent(manager->switchEvent);
  ASSERT_TRUE(kq::testing::eventually([&] { return LoggedLine("profile already active: 0"); }));
}

TEST_F(ModeManagerTest, AStoredValueThatIsNoProfileIsTreatedAsNotSet) {
  for (uint32_t stored : {3u, 0xFFFFFFFFu}) {
    settings->SetDword(kCurrentProfile, stored);
    auto& mm = Start();
    {
      std::lock_guard lock(mm.profileMutex);
      EXPECT_EQ(mm.targetProfile, 0) << stored;
    }
    EXPECT_FALSE(mm.SetTargetProfile(0));
    for (int32_t bad : {3, -1}) EXPECT_FALSE(mm.SetTargetProfile(bad)) << bad;
    Stop();
  }
  EXPECT_EQ(sink->Completed().size(), 0u);
}

TEST_F(ModeManagerTest, TargetsSetDuringAPassLeadToOneFurtherPassForTheLast) {
  auto& mm = Start();
  sink->Hold();
  ASSERT_TRUE(mm.SetTargetProfile(1));
  ASSERT_TRUE(sink->WaitUntilHeld());  // the pass of 1 is storing its profile
  EXPECT_TRUE(mm.SetTargetProfile(2));
  EXPECT_TRUE(mm.SetTargetProfile(0));
  EXPECT_FALSE(mm.SetTargetProfile(0));  // compared with the target, not the active profile
  sink->Release();
  ASSERT_TRUE(sink->WaitFor(2));
  // A later pass shows that nothing ran between.
  ASSERT_TRUE(mm.SetTargetProfile(1));
  ASSERT_TRUE(sink->WaitFor(3));
  EXPECT_EQ(sink->Completed(), (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(CountLogged("apply profile: 2"), 0u);
  EXPECT_EQ(CountLogged("apply profile: 0"), 1u);
}

TEST_F(ModeManagerTest, ATargetSetBackBeforeTheThreadLooksAppliesNothing) {
  auto& mm = Start();
  sink->Hold();
  ASSERT_TRUE(mm.SetTargetProfile(1));
  ASSERT_TRUE(sink->WaitUntilHeld());
  EXPECT_TRUE(mm.SetTargetProfile(2));
  EXPECT_TRUE(mm.SetTargetProfile(1));
  sink->Release();
  ASSERT_TRUE(kq::testing::eventually([&] { return LoggedLine("profile already active: 1"); }));
  EXPECT_EQ(sink->Completed(), std::vector<int32_t>{1});
  EXPECT_EQ(CountLogged("Saving current profile"), 1u);
}

TEST_F(ModeManagerTest, DestructionDuringAPassWaitsForItAndServesAPendingTarget) {
  auto& mm = Start();
  sink->Hold();
  ASSERT_TRUE(mm.SetTargetProfile(1));
  ASSERT_TRUE(sink->WaitUntilHeld());
  ASSERT_TRUE(mm.SetTargetProfile(2));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    Stop();
    destroyed = true;
  });
  Sleep(200);
  EXPECT_FALSE(destroyed);  // held inside the pass
  sink->Release();
  destroyer.join();
  // The pending target was served, and stored, before the thread ended.
  EXPECT_EQ(sink->Completed(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(SettingDword(kCurrentProfile), 2u);
}

TEST_F(ModeManagerTest, APassWhoseOptimisationsFailStillStoresAndReportsTheProfile) {
  // Without the own scheme's switch every optimisation but the processor's fails.
  auto& mm = Start();
  SwitchTo(1);
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kBalanced), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(PowerDeleteScheme(nullptr, &kOwnScheme), static_cast<DWORD>(ERROR_SUCCESS));
  SwitchTo(2);
  EXPECT_GT(CountLogged("optimization failed to enable: POWER_PLAN_"), 1u);
  EXPECT_EQ(SettingDword(kCurrentProfile), 2u);
  std::lock_guard lock(mm.profileMutex);
  EXPECT_EQ(mm.activeProfile, 2);
}

TEST_F(ModeManagerTest, WithoutThePathsPlugInNothingIsBuilt) {
  class NotPaths : public tyk::standalone::ILibrary {
   public:
    std::wstring GetName() override { return L"Paths"; }
  };
  tyk::standalone::GetPluginManager()->Register(std::make_shared<NotPaths>());
  auto& mm = Start();
  EXPECT_TRUE(LoggedLine("batt::ModeManager::ModeManager exception: Could not get IPaths interface"));
  EXPECT_TRUE(mm.SetTargetProfile(1));
  std::lock_guard lock(mm.listMutex);
  EXPECT_TRUE(mm.optimizations.empty());
}

TEST_F(ModeManagerTest, SessionsAndDeviceChangesReachTheList) {
  auto& mm = Start();
  mm.SessionChanged(1);
  EXPECT_EQ(CountLogged("session changed notification: POWER_PLAN_"), 29u);
  // A change of a type no optimisation has reaches nobody; one of Bluetooth reaches the
  // Bluetooth optimisation, which takes it for the user's wish.
  mm.NotifyOptimizationChange(OptimizationTypeKbl, 0);
  EXPECT_EQ(CountLogged("Detected external change"), 0u);
  mm.NotifyOptimizationChange(OptimizationTypeBluetooth, 0);
  EXPECT_EQ(CountLogged("Detected external change"), 1u);
  EXPECT_TRUE(LoggedLine("Detected external change in bluetooth state, 0"));
  EXPECT_EQ(SettingDword(L"zecfg://usercfg/Performance/UserBluetoothState"), 0u);
}

}  // namespace
