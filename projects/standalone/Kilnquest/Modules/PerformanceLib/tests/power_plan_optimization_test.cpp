// The power-plan optimisation: the own scheme, created once from the best source; the
// move to it and back to the user's scheme; the uninstall command's clean-up.
#include "power_fixture.h"
#include "power_plan_optimization.h"

namespace {

using namespace power_test;

// A scheme GUID distinct from the fixture's scheme GUIDs, used as a scheme the user made and later
// deletes.
constexpr GUID kMine = {0x5c0ffee1, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe1, 0xe1}};

// Each test builds the optimisation from descriptor 0 and then checks the machine's active scheme
// and scheme store directly through powrprof.
class PowerPlanTest : public PowerTest {
 protected:
  // Construction creates the own scheme when it is absent and reads the stored user scheme, so
  // each test calls Make at the point where that state must be captured.
  std::unique_ptr<PowerPlanOptimization> Make() {
    return std::make_unique<PowerPlanOptimization>(OptimizationDescriptors[0]);
  }
  // An ASSERT inside a helper returns only from the helper, so the calling test goes on after a
  // failed activation.
  static void Activate(const GUID& scheme) {
    ASSERT_EQ(PowerSetActiveScheme(nullptr, &scheme), static_cast<DWORD>(ERROR_SUCCESS));
  }
  static void Delete(const GUID& scheme) {
    ASSERT_EQ(PowerDeleteScheme(nullptr, &scheme), static_cast<DWORD>(ERROR_SUCCESS));
  }
  // Reads the DC display-brightness index; DcValue gives 0xFFFFFFFF when it cannot be read, so a
  // missing scheme shows as that value rather than 0.
  static DWORD DcBrightness(const GUID& scheme) {
    return DcValue(scheme, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS);
  }
};

// Each case removes one more preferred source, so the sources are tried in order: Power saver,
// then Balanced, then High performance, which stays active.
TEST_F(PowerPlanTest, TheOwnSchemeIsCopiedFromTheBestSchemeThereIs) {
  // Windows's DC brightness tells the copies apart: Power saver 40, Balanced 75, High 100.
  struct Case {
    const char* name;
    std::vector<GUID> removed;
    DWORD brightness;
  } cases[] = {
      {"Power saver first", {}, 40},
      {"then Balanced", {kPowerSaver}, 75},
      {"then the first scheme", {kPowerSaver, kBalanced}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // High performance is made active first, so deleting Power saver, Balanced or the own scheme
    // never targets the active scheme, which Windows refuses to delete.
    Activate(kHighPerformance);
    // Removing the own scheme makes construction create it afresh for this case; an existing one
    // would be kept unchanged.
    if (SchemeExists(kOwnScheme)) Delete(kOwnScheme);
    // A scheme removed by an earlier case is already gone, so existence is checked first to keep
    // Delete's assertion from failing.
    for (const GUID& scheme : c.removed)
      if (SchemeExists(scheme)) Delete(scheme);
    auto plan = Make();
    ASSERT_TRUE(SchemeExists(kOwnScheme));
    EXPECT_EQ(FriendlyName(kOwnScheme), L"Zentu Eco");
    EXPECT_EQ(DcBrightness(kOwnScheme), c.brightness);
    EXPECT_EQ(ActiveScheme(), kHighPerformance);  // created, not switched to
  }
  // The description is read from the last case's copy; the buffer starts as "?", so an empty
  // result shows the creation wrote an empty description.
  wchar_t description[16] = L"?";
  // PowerReadDescription takes the buffer size in bytes, here 32, and updates it on return.
  DWORD size = sizeof description;
  ASSERT_EQ(PowerReadDescription(nullptr, &kOwnScheme, nullptr, nullptr, reinterpret_cast<UCHAR*>(description), &size),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(std::wstring(description), L"");
}

TEST_F(PowerPlanTest, AnExistingOwnSchemeIsKeptAsItIs) {
  CreateScheme(kOwnScheme);
  const wchar_t name[] = L"Renamed";
  ASSERT_EQ(PowerWriteFriendlyName(nullptr, &kOwnScheme, nullptr, nullptr,
                                   reinterpret_cast<UCHAR*>(const_cast<wchar_t*>(name)), sizeof name),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto plan = Make();
  EXPECT_EQ(FriendlyName(kOwnScheme), L"Renamed");
}

// Both legacy schemes exist before construction, so Apply(1) can be seen deleting them when it
// moves to the own scheme.
TEST_F(PowerPlanTest, SavingProfilesUseTheOwnSchemeAndProfileZeroReturns) {
  CreateScheme(Guid(kFirstLegacy));
  CreateScheme(Guid(kSecondLegacy));
  auto plan = Make();
  EXPECT_TRUE(plan->Apply(1));
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
  EXPECT_FALSE(SchemeExists(Guid(kFirstLegacy)));
  EXPECT_FALSE(SchemeExists(Guid(kSecondLegacy)));
  EXPECT_EQ(plan->currentProfile, 1);

  // Already on the own scheme: nothing switches, the profile is recorded.
  EXPECT_FALSE(plan->Apply(2));
  // The false result only means nothing switched: currentProfile still moves to 2, and the skip is
  // logged with the own scheme's GUID.
  EXPECT_EQ(plan->currentProfile, 2);
  EXPECT_TRUE(LoggedLine("PowerPlanOptimization::Revert - skipped, power schemes are the same: {BB2365F7"));

  // Profile 0 activates the stored user scheme.
  EXPECT_TRUE(plan->Apply(0));
  EXPECT_EQ(ActiveScheme(), kBalanced);
  EXPECT_EQ(plan->currentProfile, 0);
  // Again at profile 0: already there.
  EXPECT_TRUE(plan->Apply(0));
  // Unlike the saving-profile skip, a repeated profile 0 returns true; its log carries the stored
  // user scheme's GUID.
  EXPECT_TRUE(LoggedLine("PowerPlanOptimization::Already reverted - skipped, power schemes are the same: {381B4222"));
}

TEST_F(PowerPlanTest, ASchemeTheUserChoseMeanwhileStays) {
  auto plan = Make();
  ASSERT_TRUE(plan->Apply(1));
  Activate(kHighPerformance);
  // The revert finds a scheme other than the own one active, leaves it in force and still returns
  // true.
  EXPECT_TRUE(plan->Apply(0));
  EXPECT_EQ(ActiveScheme(), kHighPerformance);
  EXPECT_TRUE(LoggedLine("PowerPlanOptimization::Already reverted to another scheme"));
  // Leaving profile 0 again takes the scheme now in force as the user's.
  ASSERT_TRUE(plan->Apply(2));
  // The stored string is now High performance's GUID, replacing the Balanced stored by Apply(1).
  EXPECT_EQ(SettingString(kUserDefaultScheme), L"{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}");
}

TEST_F(PowerPlanTest, TheStoredUserSchemeIsReadAtConstruction) {
  // Not a GUID: the scheme active at construction stands in.
  settings->SetString(kUserDefaultScheme, L"not a scheme");
  // Power saver is active when Make runs, so it becomes the fallback; activating the own scheme
  // afterwards puts the machine on it without any Apply.
  Activate(kPowerSaver);
  auto plan = Make();
  Activate(kOwnScheme);
  EXPECT_TRUE(plan->Revert());
  EXPECT_EQ(ActiveScheme(), kPowerSaver);
  EXPECT_TRUE(LoggedLine("No user default scheme, using active scheme"));

  // A stored GUID is the user's scheme even after a restart on the own scheme.
  settings->SetString(kUserDefaultScheme, L"{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}");
  // A new object reads the stored GUID at construction; with the own scheme active this is like a
  // restart in the middle of a saving profile.
  plan = Make();
  Activate(kOwnScheme);
  EXPECT_TRUE(plan->Apply(0));
  EXPECT_EQ(ActiveScheme(), kHighPerformance);
}

TEST_F(PowerPlanTest, WithoutAStoredUserSchemeRevertFails) {
  auto plan = Make();
  Activate(kOwnScheme);
  // With no stored value, Revert fails, Apply(0) returns false, the own scheme stays active, and
  // both failures are logged.
  EXPECT_FALSE(plan->Revert());
  EXPECT_FALSE(plan->Apply(0));
  EXPECT_EQ(ActiveScheme(), kOwnScheme);
  EXPECT_TRUE(LoggedLine("PowerPlanOptimization::Revert failed, not valid power scheme"));
  EXPECT_TRUE(LoggedLine("PowerPlanOptimization::apply failed, error reverting to default"));
}

TEST_F(PowerPlanTest, AUserSchemeDeletedMeanwhileFallsBackToBalanced) {
  CreateScheme(kMine);
  Activate(kMine);
  auto plan = Make();
  // kMine was active at construction, so it is the user's scheme; deleting it after the move makes
  // the revert's activation fail.
  ASSERT_TRUE(plan->Apply(1));
  Delete(kMine);
  // The failed activation falls back to Balanced, and Apply(0) still returns true.
  EXPECT_TRUE(plan->Apply(0));
  EXPECT_EQ(ActiveScheme(), kBalanced);
  EXPECT_TRUE(LoggedLine("PowerPlanOptimization::Revert - PowerSetActiveScheme failed: {BB2365F7"));
}

// The static clean-up removes the own scheme and both legacy schemes, and moves off the own scheme
// when it is active.
TEST_F(PowerPlanTest, RestoringTheDefaultSchemeDeletesTheProductSchemes) {
  struct Case {
    const char* name;
    GUID active;
    bool balanced_gone;
    GUID after;
  } cases[] = {
      {"a user scheme stays", kPowerSaver, false, kPowerSaver},
      {"the own scheme gives way to Balanced", kOwnScheme, false, kBalanced},
      {"without Balanced another scheme", kOwnScheme, true, kPowerSaver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Activate(kHighPerformance);
    // Each case recreates any product scheme that an earlier case's clean-up deleted.
    if (!SchemeExists(kOwnScheme)) CreateScheme(kOwnScheme);
    if (!SchemeExists(Guid(kFirstLegacy))) CreateScheme(Guid(kFirstLegacy));
    if (!SchemeExists(Guid(kSecondLegacy))) CreateScheme(Guid(kSecondLegacy));
    // Once deleted, Balanced stays gone; only the last case deletes it.
    if (c.balanced_gone) Delete(kBalanced);
    Activate(c.active);
    PowerPlanOptimization::RestoreDefaultPowerScheme();
    // The walk over the other schemes leaves the last one that could be made active.
    EXPECT_EQ(ActiveScheme(), c.after);
    // The three product schemes are gone in every case, whichever scheme was active.
    for (const GUID& scheme : {kOwnScheme, Guid(kFirstLegacy), Guid(kSecondLegacy)}) EXPECT_FALSE(SchemeExists(scheme));
  }
}

}  // namespace
