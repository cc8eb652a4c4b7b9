// The visual-effects optimisation: the helper (this program, started again in the user's
// session with "/visualEffects") switches the user's effects off and back on where
// Windows keeps them; the mask it reports is stored for a later restore; with nobody on
// the console the profile waits for the next logon. And the helper's own work,
// SetSystemParameters, in this process for its own account.
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "kq/machine/text.h"
#include "optimization_fixture.h"
#include "optimization_records.h"
#include "restore_recorded.h"
#include "visual_effects_optimization.h"

namespace {

using namespace optimization_test;
using kq::testing::eventually;

constexpr wchar_t kHelper[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\performance_lib_tests.exe";
constexpr wchar_t kUserVisualEffects[] = L"zecfg://usercfg/Performance/UserVisualEffects";
constexpr uint32_t kTableMask = 128959;  // every effect of it is on in the image
constexpr uint64_t kInitialPreferences = 0x000000128007'3E9Eull;
constexpr wchar_t kDesktop[] = L"\\Control Panel\\Desktop";
constexpr wchar_t kAdvanced[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
constexpr wchar_t kTheme[] = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kMachineEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
// The effects the user of OwnEffectsOff keeps off: drag full windows, list-view shadow,
// taskbar animations.
constexpr uint32_t kOwnOff = 0x1000 | 0x2000 | 0x4000;

// What a user's effects are, as Windows keeps them.
struct Effects {
  uint64_t preferences = 0;
  std::wstring dragFullWindows, minAnimate, themeActive;
  DWORD listviewShadow = 9, taskbarAnimations = 9, listviewAlphaSelect = 9;
  bool operator==(const Effects&) const = default;
};

Effects EffectsOf(const std::wstring& sid) {
  Effects e;
  DWORD size = sizeof e.preferences;
  RegGetValueW(HKEY_USERS, (sid + kDesktop).c_str(), L"UserPreferencesMask", RRF_RT_REG_BINARY, nullptr,
               &e.preferences, &size);
  auto text = [&](const std::wstring& key, const wchar_t* value) {
    wchar_t buffer[64] = {};
    DWORD bytes = sizeof buffer;
    RegGetValueW(HKEY_USERS, (sid + key).c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
    return std::wstring(buffer);
  };
  auto dword = [&](const wchar_t* value) {
    DWORD v = 9, bytes = sizeof v;
    RegGetValueW(HKEY_USERS, (sid + kAdvanced).c_str(), value, RRF_RT_REG_DWORD, nullptr, &v, &bytes);
    return v;
  };
  e.dragFullWindows = text(kDesktop, L"DragFullWindows");
  e.minAnimate = text(std::wstring(kDesktop) + L"\\WindowMetrics", L"MinAnimate");
  e.themeActive = text(kTheme, L"ThemeActive");
  e.listviewShadow = dword(L"ListviewShadow");
  e.taskbarAnimations = dword(L"TaskbarAnimations");
  e.listviewAlphaSelect = dword(L"ListviewAlphaSelect");
  return e;
}

// The effects of the table's mask all off.
Effects AllOff() {
  Effects e;
  const int bits[] = {33, 1, 13, 18, 2, 3, 9, 12, 10};  // the mask's effects in UserPreferencesMask
  e.preferences = kInitialPreferences;
  for (int bit : bits) e.preferences &= ~(1ull << bit);
  e.dragFullWindows = e.minAnimate = e.themeActive = L"0";
  e.listviewShadow = e.taskbarAnimations = e.listviewAlphaSelect = 0;
  return e;
}

class VisualEffectsTest : public OptimizationTest {
 protected:
  // This process's own account has the user's settings too, for the in-process cases.
  Json::Value image_overrides() const override {
    Json::Value image = OptimizationTest::image_overrides();
    const std::string root = "HKU\\S-1-5-18";
    image["registry"][root + "\\Control Panel\\Desktop"] = kq::testing::json(
        R"({"UserPreferencesMask": {"type": "REG_BINARY", "data": "9e3e078012000000"},
            "DragFullWindows": "1", "FontSmoothing": "2"})");
    image["registry"][root + "\\Control Panel\\Desktop\\WindowMetrics"] = kq::testing::json(R"({"MinAnimate": "1"})");
    image["registry"][root + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced"] =
        kq::testing::json(R"({"ListviewShadow": 0, "TaskbarAnimations": 1})");
    image["registry"][root + "\\Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager"] =
        kq::testing::json(R"({"ThemeActive": "1"})");
    return image;
  }

  static std::unique_ptr<IPerformanceOptimization> Effects() { return Build(Record(OptimizationTypeVisualEffects)); }

  // The user keeps three effects of the mask off.
  static void OwnEffectsOff() {
    const std::wstring user = kUserSid;
    const DWORD off = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (user + kAdvanced).c_str(), L"TaskbarAnimations", REG_DWORD, &off, sizeof off),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (user + kAdvanced).c_str(), L"ListviewShadow", REG_DWORD, &off, sizeof off),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (user + kDesktop).c_str(), L"DragFullWindows", REG_SZ, L"0",
                              2 * sizeof(wchar_t)),
              ERROR_SUCCESS);
  }

  // The next helper run holds at `point` of its work until ResumeHelper.
  static void PauseHelper(const std::wstring& point) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kMachineEnvironment, L"KilnquestTestPausePass", REG_SZ,
                              point.c_str(), static_cast<DWORD>((point.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static void ResumeHelper() {
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kMachineEnvironment, L"KilnquestTestPausePass");
  }

  // What a killed process left (without the setting it could not store) is put back by
  // `restorer`: the user's effects are `initial` again and no record is left.
  void ExpectRestoredBy(const Restorer& restorer, const struct Effects& initial) {
    SetAndDrain(kUserVisualEffects, 0);
    if (restorer.uninstall)
      RestoreRecordedOptimizations();
    else
      ASSERT_TRUE(Effects()->Apply(0));
    EXPECT_EQ(EffectsOf(kUserSid), initial);
    EXPECT_TRUE(batt::records::Names(batt::records::kVisualEffects).empty());
  }

  // The helper is this test program started again; its runs in order.
  static std::vector<MachineProcess> Helpers() {
    std::vector<MachineProcess> runs;
    for (const auto& p : ProcessesOf(kHelper))
      if (p.pid != static_cast<int64_t>(GetCurrentProcessId())) runs.push_back(p);
    return runs;
  }
  // A helper switching effects off runs.
  static bool SwitchingOff() {
    for (const auto& helper : Helpers())
      if (!helper.ended && helper.commandLine.find(L" /d ") != std::wstring::npos) return true;
    return false;
  }
};

TEST_F(VisualEffectsTest, ASavingProfileSwitchesTheUsersEffectsOffThroughTheHelperAndProfileZeroBackOn) {
  const auto initial = EffectsOf(kUserSid);
  auto effects = Effects();
  EXPECT_EQ(effects->GetName(), L"Visual Effects");
  EXPECT_EQ(effects->GetStatus().maxGain, 4);
  EXPECT_EQ(effects->GetGroup(), 3u);

  ASSERT_TRUE(effects->Apply(1));
  EXPECT_EQ(EffectsOf(kUserSid), AllOff());
  EXPECT_EQ(SettingDword(kUserVisualEffects), kTableMask);
  // A first run reads which effects are on, the second switches them off.
  auto helpers = Helpers();
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_EQ(helpers[0].commandLine, L"\"" + std::wstring(kHelper) + L"\" /visualEffects /q 128959");
  EXPECT_EQ(helpers[1].commandLine, L"\"" + std::wstring(kHelper) + L"\" /visualEffects /d 128959");
  for (const auto& helper : helpers) {
    EXPECT_EQ(helper.session, 1u);
    EXPECT_EQ(helper.user, kUserSid);
    EXPECT_FALSE(helper.elevated);
  }
  EXPECT_EQ(EffectsOf(kSystem).preferences, kInitialPreferences);  // the service's own are untouched

  ASSERT_TRUE(effects->Apply(0));
  EXPECT_EQ(EffectsOf(kUserSid), initial);
  EXPECT_EQ(SettingDword(kUserVisualEffects), 0u);
  helpers = Helpers();
  ASSERT_EQ(helpers.size(), 3u);
  EXPECT_EQ(helpers[2].commandLine, L"\"" + std::wstring(kHelper) + L"\" /visualEffects /e 128959");
}

TEST_F(VisualEffectsTest, WithNobodyOnTheConsoleTheProfileWaitsForTheNextLogon) {
  const auto initial = EffectsOf(kUserSid);
  auto effects = Effects();
  Logoff(1);
  EXPECT_TRUE(effects->Apply(1));
  EXPECT_TRUE(Helpers().empty());
  EXPECT_TRUE(LoggedLine("VisualEffectsOptimization, non active user, apply action delayed"));

  Logon(1);
  effects->SessionChanged(1);
  EXPECT_TRUE(LoggedLine("VisualEffectsOptimization detected session changed, aplying pending changes"));
  ASSERT_EQ(Helpers().size(), 2u);
  EXPECT_EQ(EffectsOf(kUserSid), AllOff());
  EXPECT_EQ(SettingDword(kUserVisualEffects), kTableMask);
  // A logon that finds nothing pending changes nothing under a saving profile.
  effects->SessionChanged(1);
  EXPECT_EQ(Helpers().size(), 2u);

  EXPECT_TRUE(effects->Apply(0));
  EXPECT_EQ(EffectsOf(kUserSid), initial);
}

TEST_F(VisualEffectsTest, ARestartRestoresWhatTheStoredMaskHoldsAndARestoredMaskIsNeverUsedAgain) {
  const auto initial = EffectsOf(kUserSid);
  ASSERT_TRUE(Effects()->Apply(1));  // the object goes as with a killed process
  ASSERT_TRUE(Effects()->Apply(0));  // a new process restores from the stored mask
  EXPECT_EQ(EffectsOf(kUserSid), initial);
  EXPECT_EQ(SettingDword(kUserVisualEffects), 0u);

  // The user turns the drop shadow off; a later round leaves it off.
  const uint64_t withoutShadow = kInitialPreferences & ~(1ull << 18);
  ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (std::wstring(kUserSid) + kDesktop).c_str(), L"UserPreferencesMask",
                            REG_BINARY, &withoutShadow, sizeof withoutShadow),
            ERROR_SUCCESS);
  auto effects = Effects();
  ASSERT_TRUE(effects->Apply(1));
  EXPECT_EQ(SettingDword(kUserVisualEffects), kTableMask & ~0x10u);
  ASSERT_TRUE(effects->Apply(0));
  EXPECT_EQ(EffectsOf(kUserSid).preferences, withoutShadow);
}

// What the helper switches off is on record under the product's key as well: without the
// stored setting (a process killed before it could store it), a later start or the
// uninstall command switches the effects on again.
TEST_F(VisualEffectsTest, TheRecordedEffectsComeBackAfterALostProcessOrByTheUninstallCommand) {
  const auto initial = EffectsOf(kUserSid);
  for (const auto& restorer : kRestorers) {
    SCOPED_TRACE(restorer.name);
    ASSERT_TRUE(Effects()->Apply(1));  // the object goes as with a killed process
    ASSERT_EQ(EffectsOf(kUserSid), AllOff());
    ExpectRestoredBy(restorer, initial);
  }
}

// A user who keeps a few effects off: before the switching helper changes anything the
// record holds which of the mask's effects are on, so that a start after a crash, or the
// uninstall command, switches on exactly those, whatever point the helper had reached.
TEST_F(VisualEffectsTest, TheRecordHoldsTheUsersOwnEffectsBeforeTheHelperSwitchesAnyOff) {
  OwnEffectsOff();
  const auto initial = EffectsOf(kUserSid);
  for (const auto& restorer : kRestorers) {
    SCOPED_TRACE(restorer.name);
    PauseHelper(L"effects off:after 0");
    auto effects = Effects();
    bool applied = false;
    std::thread pass([&] { applied = effects->Apply(1); });
    const bool switching = eventually(SwitchingOff);
    const std::wstring recorded = RecordOf(batt::records::kVisualEffects, L"Off");
    const bool unchanged = EffectsOf(kUserSid) == initial;
    ResumeHelper();
    pass.join();
    ASSERT_TRUE(switching);
    EXPECT_EQ(recorded, std::to_wstring(kTableMask & ~kOwnOff));
    EXPECT_TRUE(unchanged) << "the helper waits before its first effect";
    ASSERT_TRUE(applied);
    EXPECT_EQ(SettingDword(kUserVisualEffects), kTableMask & ~kOwnOff);

    effects.reset();  // as with a killed process: the stored setting is lost
    ExpectRestoredBy(restorer, initial);
  }
}

// A helper that a lost process left running (held here before its first effect) is ended
// before a later start or the uninstall command restores the effects: let go afterwards,
// it has nothing left to switch.
TEST_F(VisualEffectsTest, AHelperLeftRunningByALostProcessIsEndedBeforeTheRestore) {
  OwnEffectsOff();
  const auto initial = EffectsOf(kUserSid);
  for (const auto& restorer : kRestorers) {
    SCOPED_TRACE(restorer.name);
    PauseHelper(L"effects off:after 0");
    auto effects = Effects();
    // Waits on its helper, as the service killed meanwhile did.
    std::thread pass([&] { effects->Apply(1); });
    const bool held = eventually(SwitchingOff);
    if (held) ExpectRestoredBy(restorer, initial);
    ResumeHelper();
    pass.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(eventually([] { return !SwitchingOff(); }));
    EXPECT_EQ(EffectsOf(kUserSid), initial) << "nothing switched after the restore";
    EXPECT_TRUE(batt::records::Names(batt::records::kVisualEffects).empty());
  }
}

TEST_F(VisualEffectsTest, TheMaskIsTheRecordsTargetInDecimal) {
  OptimizationDescriptor record = Record(OptimizationTypeVisualEffects);
  record.target = L"abc";
  EXPECT_THROW(Build(record), std::invalid_argument);
  record.target = L"99999999999";
  EXPECT_THROW(Build(record), std::out_of_range);
  record.target = L"";
  EXPECT_NO_THROW(Build(record));
}

TEST_F(VisualEffectsTest, TheHelperReportsTheEffectsWhoseStateItChanged) {
  // This process's own account: drop shadow and menu animation.
  EXPECT_EQ(VisualEffectsOptimization::SetSystemParameters(0x14, false), 0x14u);
  EXPECT_EQ(EffectsOf(kSystem).preferences, kInitialPreferences & ~(1ull << 1) & ~(1ull << 18));
  EXPECT_EQ(VisualEffectsOptimization::SetSystemParameters(0x14, false), 0u);
  EXPECT_EQ(VisualEffectsOptimization::SetSystemParameters(0x14, true), 0x14u);
  EXPECT_EQ(EffectsOf(kSystem).preferences, kInitialPreferences);
  // A registry value that is off already, or missing, is neither written nor reported.
  EXPECT_EQ(VisualEffectsOptimization::SetSystemParameters(0x2000 | 0x8000, false), 0u);
  EXPECT_EQ(EffectsOf(kSystem).listviewAlphaSelect, 9u);
  EXPECT_EQ(VisualEffectsOptimization::SetSystemParameters(0x4000 | 0x10000 | 0x1000, false), 0x15000u);
  EXPECT_EQ(EffectsOf(kSystem).themeActive, L"0");
  // Every effect of the table on, as the uninstall command does.
  uint32_t changed = VisualEffectsOptimization::SetSystemParameters(0xFFFFFFFF, true);
  EXPECT_EQ(changed, 0x2000u | 0x4000u | 0x10000u | 0x1000u);
  EXPECT_EQ(EffectsOf(kSystem).listviewShadow, 1u);
  EXPECT_EQ(EffectsOf(kSystem).themeActive, L"1");
}

// The reading helper ("/q") reports the effects of its mask that a switch-off would
// change, and changes nothing itself.
TEST_F(VisualEffectsTest, TheReadingHelperReportsTheEffectsThatAreOnAndChangesNothing) {
  const auto initial = EffectsOf(kSystem);
  struct Case {
    uint32_t mask, on;
  } cases[] = {
      {0x2000 | 0x4000 | 0x8000, 0x4000},  // list-view shadow 0, taskbar animations 1, alpha select missing
      {0x10000, 0x10000},                  // visual styles "1"
      {0x1000, 0x1000},                    // drag full windows "1"
      {0x14, 0x14},                        // menu animation, drop shadow
      {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VisualEffectsOptimization::RunHelperCommand(L"/q", c.mask), c.on) << std::hex << c.mask;
    EXPECT_EQ(EffectsOf(kSystem), initial) << std::hex << c.mask;
  }
  // What the read finds on is what a switch-off changes; afterwards nothing reads as on.
  const uint32_t on = VisualEffectsOptimization::RunHelperCommand(L"/q", kTableMask);
  EXPECT_EQ(VisualEffectsOptimization::RunHelperCommand(L"/d", kTableMask), on);
  EXPECT_EQ(VisualEffectsOptimization::RunHelperCommand(L"/q", kTableMask), 0u);
  EXPECT_EQ(VisualEffectsOptimization::RunHelperCommand(L"/e", on), on);
  EXPECT_EQ(EffectsOf(kSystem), initial);
}

class Windows7VisualEffectsTest : public VisualEffectsTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = VisualEffectsTest::image_overrides();
    image["os"]["major"] = 6;
    image["os"]["minor"] = 1;
    image["os"]["build"] = 7601;
    return image;
  }
};

TEST_F(Windows7VisualEffectsTest, VisualStylesAreNeverSwitchedBeforeWindows8) {
  EXPECT_EQ(VisualEffectsOptimization::GetSystemParameters(0x10000), 0u) << "never read as on either";
  ASSERT_TRUE(Effects()->Apply(1));
  EXPECT_EQ(SettingDword(kUserVisualEffects), kTableMask & ~0x10000u);
  EXPECT_EQ(EffectsOf(kUserSid).themeActive, L"1");
  EXPECT_EQ(EffectsOf(kUserSid).taskbarAnimations, 0u);
}

}  // namespace
