// Power management: schemes in the registry (PowrProf), the power status, and the
// machine events that kqmachine raises.
#include <windows.h>

#include <kq_clock.h>
#include <powrprof.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "kq/machine/batteries.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/host_power_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/power_supply_tree.h"
#include "power_changes.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;

// {5c0ffee1-0000-4000-8000-00000000e1e1}
constexpr GUID kCopy = {0x5c0ffee1, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe1, 0xe1}};
constexpr GUID kUnknown = {0x12345678, 0x1234, 0x4321, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
const GUID& kBalanced = GUID_TYPICAL_POWER_SAVINGS;
const GUID& kHigh = GUID_MIN_POWER_SAVINGS;
const GUID& kSaver = GUID_MAX_POWER_SAVINGS;

// The PROCESSOR_POWER_INFORMATION record, declared by its callers as on Windows.
struct ProcessorPowerInformation {
  ULONG Number, MaxMhz, CurrentMhz, MhzLimit, MaxIdleState, CurrentIdleState;
};

std::vector<GUID> enumerate(const GUID* scheme, const GUID* subgroup, POWER_DATA_ACCESSOR what) {
  std::vector<GUID> out;
  for (ULONG i = 0;; ++i) {
    GUID g;
    DWORD size = sizeof g;
    DWORD r = PowerEnumerate(nullptr, scheme, subgroup, what, i, reinterpret_cast<UCHAR*>(&g), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(r, static_cast<DWORD>(ERROR_SUCCESS));
    if (r != ERROR_SUCCESS) break;
    out.push_back(g);
  }
  return out;
}

std::wstring name_of(const GUID* scheme, const GUID* subgroup = nullptr, const GUID* setting = nullptr) {
  DWORD size = 0;
  if (PowerReadFriendlyName(nullptr, scheme, subgroup, setting, nullptr, &size) != ERROR_SUCCESS) return L"<error>";
  std::vector<WCHAR> buf(size / sizeof(WCHAR));
  EXPECT_EQ(PowerReadFriendlyName(nullptr, scheme, subgroup, setting, reinterpret_cast<UCHAR*>(buf.data()), &size),
            static_cast<DWORD>(ERROR_SUCCESS));
  return buf.data();
}

// AC and DC values, or the error of the read.
struct Values {
  DWORD ac = 0, dc = 0, error = 0;
  bool operator==(const Values&) const = default;
};
Values values(const GUID& scheme, const GUID* subgroup, const GUID& setting) {
  Values v;
  DWORD r1 = PowerReadACValueIndex(nullptr, &scheme, subgroup, &setting, &v.ac);
  DWORD r2 = PowerReadDCValueIndex(nullptr, &scheme, subgroup, &setting, &v.dc);
  if (r1 || r2) return Values{0, 0, r1 ? r1 : r2};
  return v;
}
Values brightness(const GUID& scheme) {
  return values(scheme, &GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS);
}

GUID active() {
  GUID* g = nullptr;
  EXPECT_EQ(PowerGetActiveScheme(nullptr, &g), static_cast<DWORD>(ERROR_SUCCESS));
  GUID out = g ? *g : GUID{};
  LocalFree(g);
  return out;
}

SYSTEM_POWER_STATUS status() {
  SYSTEM_POWER_STATUS s{};
  EXPECT_TRUE(GetSystemPowerStatus(&s));
  return s;
}

SYSTEM_BATTERY_STATE battery_state() {
  SYSTEM_BATTERY_STATE s{};
  EXPECT_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &s, sizeof s), STATUS_SUCCESS);
  return s;
}

using PowerTest = MachineTest;

TEST_F(PowerTest, SchemesNamesAndWindowsDefaults) {
  EXPECT_EQ(enumerate(nullptr, nullptr, ACCESS_SCHEME), (std::vector<GUID>{kBalanced, kHigh, kSaver}));
  EXPECT_EQ(active(), kBalanced);
  EXPECT_EQ(name_of(&kBalanced), L"Balanced");
  EXPECT_EQ(name_of(&kHigh), L"High performance");
  EXPECT_EQ(name_of(&kSaver), L"Power saver");
  EXPECT_EQ(name_of(&kBalanced, &GUID_VIDEO_SUBGROUP), L"Display");
  EXPECT_EQ(name_of(&ALL_POWERSCHEMES_GUID, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS),
            L"Display brightness");

  // Sizes are bytes of WCHARs with the terminator; a short buffer gets the size.
  DWORD size = 0;
  EXPECT_EQ(PowerReadFriendlyName(nullptr, &kSaver, nullptr, nullptr, nullptr, &size), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(size, 12 * sizeof(WCHAR));
  WCHAR small[4];
  size = sizeof small;
  EXPECT_EQ(PowerReadFriendlyName(nullptr, &kSaver, nullptr, nullptr, reinterpret_cast<UCHAR*>(small), &size),
            static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 12 * sizeof(WCHAR));
  EXPECT_EQ(PowerReadFriendlyName(nullptr, &kUnknown, nullptr, nullptr, nullptr, &size),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Enumeration sizes and limits.
  size = 0;
  EXPECT_EQ(PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_SCHEME, 0, nullptr, &size), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(size, sizeof(GUID));
  GUID g;
  size = 8;
  EXPECT_EQ(PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_SCHEME, 0, reinterpret_cast<UCHAR*>(&g), &size),
            static_cast<DWORD>(ERROR_MORE_DATA));
  size = sizeof g;
  EXPECT_EQ(PowerEnumerate(nullptr, &kUnknown, nullptr, ACCESS_SUBGROUP, 0, reinterpret_cast<UCHAR*>(&g), &size),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_FRIENDLY_NAME, 0, reinterpret_cast<UCHAR*>(&g), &size),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  auto subgroups = enumerate(&kBalanced, nullptr, ACCESS_SUBGROUP);
  EXPECT_EQ(subgroups.size(), 12u);
  EXPECT_NE(std::find(subgroups.begin(), subgroups.end(), NO_SUBGROUP_GUID), subgroups.end());
  EXPECT_EQ(enumerate(&kBalanced, &GUID_PROCESSOR_SETTINGS_SUBGROUP, ACCESS_INDIVIDUAL_SETTING).size(), 7u);
  EXPECT_EQ(enumerate(&kBalanced, nullptr, ACCESS_INDIVIDUAL_SETTING),
            (std::vector<GUID>{GUID_POWERSCHEME_PERSONALITY}));

  // Each scheme answers Windows's defaults for it.
  struct Case {
    const GUID& scheme;
    const GUID* subgroup;
    const GUID& setting;
    Values expected;
  } cases[] = {
      {kBalanced, &GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, {100, 75}},
      {kSaver, &GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, {60, 40}},
      {kHigh, &GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT, {0, 3600}},
      {kSaver, &GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MAXIMUM, {100, 70}},
      {kBalanced, nullptr, GUID_POWERSCHEME_PERSONALITY, {2, 2}},
      {kHigh, &NO_SUBGROUP_GUID, GUID_POWERSCHEME_PERSONALITY, {0, 0}},
      {kBalanced, &GUID_VIDEO_SUBGROUP, GUID_STANDBY_TIMEOUT, {0, 0, ERROR_FILE_NOT_FOUND}},  // wrong subgroup
      {kUnknown, &GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, {0, 0, ERROR_FILE_NOT_FOUND}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(c.scheme, c.subgroup, c.setting), c.expected);

  // The legacy enumeration sees the same schemes and values.
  struct Seen {
    std::vector<std::wstring> names;
    std::vector<ULONG> video_dc;
  } seen;
  EXPECT_TRUE(EnumPwrSchemes(
      [](UINT, DWORD name_size, LPWSTR name, DWORD, LPWSTR, PPOWER_POLICY policy, LPARAM ctx) -> BOOLEAN {
        auto* s = reinterpret_cast<Seen*>(ctx);
        EXPECT_EQ(name_size, (std::wcslen(name) + 1) * sizeof(WCHAR));
        s->names.push_back(name);
        s->video_dc.push_back(policy->user.VideoTimeoutDc);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen)));
  EXPECT_EQ(seen.names, (std::vector<std::wstring>{L"Balanced", L"High performance", L"Power saver"}));
  EXPECT_EQ(seen.video_dc, (std::vector<ULONG>{300, 600, 180}));
}

TEST_F(PowerTest, WrittenValuesOverrideTheDefaultsOfTheirSchemeOnly) {
  EXPECT_EQ(PowerWriteDCValueIndex(nullptr, &kBalanced, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, 30),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(brightness(kBalanced), (Values{100, 30}));
  EXPECT_EQ(brightness(kSaver), (Values{60, 40}));

  // Kept where Windows keeps it.
  DWORD v = 0, size = sizeof v;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE,
                         L"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes\\381b4222-f694-41f0-9685-"
                         L"ff5bb260df2e\\7516b95f-f776-4464-8c53-06167f40cc99\\aded5e82-b909-4619-9949-f5d71dac0bcb",
                         L"DCSettingIndex", RRF_RT_REG_DWORD, nullptr, &v, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 30u);

  // Values outside a setting's range or options, and unknown schemes or settings, are
  // refused and change nothing.
  struct Bad {
    const GUID& scheme;
    const GUID& subgroup;
    const GUID& setting;
    DWORD value;
    DWORD error;
  } bad[] = {
      {kBalanced, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, 101, ERROR_INVALID_PARAMETER},
      {kBalanced, GUID_DISK_SUBGROUP, kUnknown, 1, ERROR_FILE_NOT_FOUND},
      {kUnknown, GUID_VIDEO_SUBGROUP, GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, 50, ERROR_FILE_NOT_FOUND},
      {kBalanced, GUID_PCIEXPRESS_SETTINGS_SUBGROUP, GUID_PCIEXPRESS_ASPM_POLICY, 3, ERROR_INVALID_PARAMETER},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(PowerWriteACValueIndex(nullptr, &b.scheme, &b.subgroup, &b.setting, b.value), b.error);
    EXPECT_EQ(GetLastError(), b.error);
  }
  EXPECT_EQ(brightness(kBalanced), (Values{100, 30}));
  EXPECT_EQ(values(kBalanced, &GUID_PCIEXPRESS_SETTINGS_SUBGROUP, GUID_PCIEXPRESS_ASPM_POLICY), (Values{1, 2}));
  EXPECT_EQ(PowerWriteACValueIndex(nullptr, &kBalanced, &GUID_PCIEXPRESS_SETTINGS_SUBGROUP, &GUID_PCIEXPRESS_ASPM_POLICY, 2),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(values(kBalanced, &GUID_PCIEXPRESS_SETTINGS_SUBGROUP, GUID_PCIEXPRESS_ASPM_POLICY), (Values{2, 2}));
}

TEST_F(PowerTest, DuplicateRenameActivateAndDelete) {
  // An override in the source travels with the copy; the rest follows the source's
  // defaults through its personality.
  ASSERT_EQ(PowerWriteACValueIndex(nullptr, &kSaver, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 1234), 0u);
  GUID copy = kCopy;
  GUID* dest = &copy;
  ASSERT_EQ(PowerDuplicateScheme(nullptr, &kSaver, &dest), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(dest, &copy);
  EXPECT_EQ(enumerate(nullptr, nullptr, ACCESS_SCHEME).size(), 4u);
  EXPECT_EQ(name_of(&kCopy), L"Power saver");
  EXPECT_EQ(values(kCopy, &GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT), (Values{1234, 600}));
  EXPECT_EQ(brightness(kCopy), (Values{60, 40}));
  EXPECT_EQ(values(kCopy, nullptr, GUID_POWERSCHEME_PERSONALITY), (Values{1, 1}));
  EXPECT_EQ(PowerDuplicateScheme(nullptr, &kSaver, &dest), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(PowerDuplicateScheme(nullptr, &kUnknown, &dest), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A copy without a given GUID gets a new one, allocated for the caller.
  GUID* fresh = nullptr;
  ASSERT_EQ(PowerDuplicateScheme(nullptr, &kHigh, &fresh), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(*fresh, kHigh);
  EXPECT_EQ(values(*fresh, nullptr, GUID_POWERSCHEME_PERSONALITY), (Values{0, 0}));
  EXPECT_EQ(PowerDeleteScheme(nullptr, fresh), static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(fresh);

  // Names are written in bytes of WCHARs.
  std::wstring name = L"Eco copy";
  EXPECT_EQ(PowerWriteFriendlyName(nullptr, &kCopy, nullptr, nullptr, reinterpret_cast<UCHAR*>(name.data()),
                                   static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR))),
            static_cast<DWORD>(ERROR_SUCCESS));
  WCHAR empty = 0;
  EXPECT_EQ(PowerWriteDescription(nullptr, &kCopy, nullptr, nullptr, reinterpret_cast<UCHAR*>(&empty), sizeof empty),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(name_of(&kCopy), L"Eco copy");
  DWORD size = 0;
  EXPECT_EQ(PowerReadDescription(nullptr, &kCopy, nullptr, nullptr, nullptr, &size), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(size, sizeof(WCHAR));
  EXPECT_EQ(name_of(&kSaver), L"Power saver");

  // Activation: the registry's ActivePowerScheme, one personality event per change.
  EXPECT_EQ(PowerSetActiveScheme(nullptr, &kUnknown), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(PowerSetActiveScheme(nullptr, &kCopy), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(PowerSetActiveScheme(nullptr, &kCopy), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(active(), kCopy);
  WCHAR text[64];
  size = sizeof text;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes",
                         L"ActivePowerScheme", RRF_RT_REG_SZ, nullptr, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"5c0ffee1-0000-4000-8000-00000000e1e1");
  EXPECT_EQ(PowerSetActiveScheme(nullptr, &kHigh), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(power_changes(), (std::vector<std::string>{"power.scheme a1841308-3541-4fab-bc81-f71556f20b4a",
                                                       "power.scheme 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"}));

  // The active scheme cannot be deleted; others can, once.
  EXPECT_EQ(PowerDeleteScheme(nullptr, &kHigh), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(PowerDeleteScheme(nullptr, &kCopy), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(PowerDeleteScheme(nullptr, &kCopy), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(brightness(kCopy).error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(enumerate(nullptr, nullptr, ACCESS_SCHEME), (std::vector<GUID>{kBalanced, kHigh, kSaver}));
}

TEST_F(PowerTest, PowerStatusFollowsTheMachine) {
  struct Expect {
    const char* command;
    BYTE ac, flag, percent, saver;
    DWORD life;
  } steps[] = {
      {nullptr, 1, BATTERY_FLAG_HIGH | BATTERY_FLAG_CHARGING, 80, 0, BATTERY_LIFE_UNKNOWN},
      {"kqmachine power ac off", 0, BATTERY_FLAG_HIGH, 80, 0, 16000},  // 40000 mWh at 9000 mW
      {"kqmachine battery set charge=10%", 0, BATTERY_FLAG_LOW, 10, 1, 2000},
      {"kqmachine battery set charge=1000 rate=-12000", 0, BATTERY_FLAG_LOW | BATTERY_FLAG_CRITICAL, 2, 1, 300},
      {"kqmachine power ac on", 1, BATTERY_FLAG_LOW | BATTERY_FLAG_CRITICAL | BATTERY_FLAG_CHARGING, 2, 0,
       BATTERY_LIFE_UNKNOWN},
      {"kqmachine battery set present=no", 1, BATTERY_FLAG_NO_BATTERY, BATTERY_PERCENTAGE_UNKNOWN, 0,
       BATTERY_LIFE_UNKNOWN},
  };
  for (const auto& s : steps) {
    if (s.command) {
      ASSERT_EQ(run_tool(s.command), 0) << s.command;
    }
    SYSTEM_POWER_STATUS st = status();
    SCOPED_TRACE(s.command ? s.command : "image");
    EXPECT_EQ(st.ACLineStatus, s.ac);
    EXPECT_EQ(st.BatteryFlag, s.flag);
    EXPECT_EQ(st.BatteryLifePercent, s.percent);
    EXPECT_EQ(st.SystemStatusFlag, s.saver);
    EXPECT_EQ(st.BatteryLifeTime, s.life);
  }
  EXPECT_FALSE(GetSystemPowerStatus(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(PowerTest, BatteryStateCapabilitiesAndProcessors) {
  SYSTEM_BATTERY_STATE b = battery_state();
  EXPECT_TRUE(b.AcOnLine && b.BatteryPresent && b.Charging && !b.Discharging);
  EXPECT_EQ(b.MaxCapacity, 50000u);
  EXPECT_EQ(b.RemainingCapacity, 40000u);
  EXPECT_EQ(b.Rate, 20000u);
  EXPECT_EQ(b.EstimatedTime, 0xFFFFFFFFu);
  EXPECT_EQ(b.DefaultAlert1, 2500u);

  ASSERT_EQ(run_tool("kqmachine power ac off"), 0);
  b = battery_state();
  EXPECT_TRUE(!b.AcOnLine && !b.Charging && b.Discharging);
  EXPECT_EQ(static_cast<int32_t>(b.Rate), -9000);
  EXPECT_EQ(b.EstimatedTime, 16000u);

  SYSTEM_BATTERY_STATE small{};
  EXPECT_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &small, sizeof small - 1), STATUS_BUFFER_TOO_SMALL);
  SYSTEM_POWER_CAPABILITIES caps{};
  EXPECT_EQ(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &caps, sizeof caps), STATUS_SUCCESS);
  EXPECT_TRUE(caps.SystemBatteriesPresent && caps.LidPresent && caps.SystemS3);
  EXPECT_EQ(caps.BatteryScale[0].Capacity, 50000u);

  // The limit follows the active scheme's maximum processor state on the present source.
  auto processors = [] {
    std::vector<ProcessorPowerInformation> p(4);
    EXPECT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, p.data(),
                                     static_cast<ULONG>(p.size() * sizeof p[0])),
              STATUS_SUCCESS);
    return p;
  };
  EXPECT_EQ(processors()[3].Number, 3u);
  EXPECT_EQ(processors()[0].MaxMhz, 1600u);
  EXPECT_EQ(processors()[0].MhzLimit, 1600u);
  ASSERT_EQ(PowerSetActiveScheme(nullptr, &kSaver), 0u);
  EXPECT_EQ(processors()[0].MhzLimit, 1120u);  // 70 % on battery
  ProcessorPowerInformation one[3];
  EXPECT_EQ(CallNtPowerInformation(ProcessorInformation, nullptr, 0, one, sizeof one), STATUS_BUFFER_TOO_SMALL);

  // A simulated sleep is the last sleep and wake.
  ULONGLONG slept = 1, woke = 1;
  EXPECT_EQ(CallNtPowerInformation(LastSleepTime, nullptr, 0, &slept, sizeof slept), STATUS_SUCCESS);
  EXPECT_EQ(slept, 0u);
  kq_clock_suspend(2000);
  EXPECT_EQ(CallNtPowerInformation(LastSleepTime, nullptr, 0, &slept, sizeof slept), STATUS_SUCCESS);
  EXPECT_EQ(CallNtPowerInformation(LastWakeTime, nullptr, 0, &woke, sizeof woke), STATUS_SUCCESS);
  EXPECT_GT(slept, 0u);
  EXPECT_EQ(woke - slept, 2000u * 10000u);
  EXPECT_EQ(CallNtPowerInformation(SystemPowerPolicyAc, nullptr, 0, &caps, sizeof caps),
            static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER));
}

// Every machine event reaches a process that follows the change feed, with the data of
// the power-setting notification it stands for.
TEST_F(PowerTest, KqmachineEventsReachAChangeFeedSubscriber) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<machine::Change> seen;
  uint64_t sub = machine::ChangeFeed::subscribe([&](const machine::Change& ch) {
    if (ch.kind.rfind("power.", 0) != 0) return;
    std::lock_guard lock(mu);
    seen.push_back(ch);
    cv.notify_all();
  });
  const char* commands[] = {
      "kqmachine power ac off",
      "kqmachine power ac off",  // no change, no event
      "kqmachine battery set charge=55%",
      "kqmachine battery set rate=-15000",  // still discharging: nothing Windows announces
      "kqmachine battery set present=no",
      "kqmachine power display dim",
      "kqmachine power scheme a1841308-3541-4fab-bc81-f71556f20b4a",
      "kqmachine power ac on",
  };
  for (const char* c : commands) ASSERT_EQ(run_tool(c), 0) << c;
  std::vector<std::string> expected = {
      "power.source 5d3e9a59-e9d5-4b00-a6bd-ff34ff516548 1",
      "power.battery a7ad8041-b45a-4cae-87a3-eecbb468a9e1 55",
      "power.status  ",
      "power.display 6fe69556-704a-47a0-8f24-c28d936fda47 2",
      "power.scheme 245d8541-3943-4422-b025-13a784f679b7 a1841308-3541-4fab-bc81-f71556f20b4a",
      "power.source 5d3e9a59-e9d5-4b00-a6bd-ff34ff516548 0",
  };
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= expected.size(); }));
  std::vector<std::string> got;
  for (const auto& ch : seen) got.push_back(ch.kind + " " + ch.path + " " + ch.detail);
  lock.unlock();
  machine::ChangeFeed::unsubscribe(sub);
  EXPECT_EQ(got, expected);

  // Changes that do not fit the battery are refused and raise nothing; only pulling the
  // adapter in between raises its event.
  std::string out;
  EXPECT_EQ(run_tool("kqmachine battery set charge=60000", &out), 1);
  EXPECT_NE(out.find("exceeds the full-charge capacity"), std::string::npos) << out;
  EXPECT_EQ(run_tool("kqmachine battery set present=yes charge=101%", &out), 2);
  EXPECT_EQ(run_tool("kqmachine battery set --battery 2 charge=5%", &out), 1);
  EXPECT_EQ(run_tool("kqmachine power ac off", &out), 0);
  EXPECT_EQ(run_tool("kqmachine battery set present=yes rate=100", &out), 1);
  EXPECT_EQ(run_tool("kqmachine power scheme 12345678-1234-4321-1122-334455667788", &out), 1);
  EXPECT_EQ(power_changes().size(), expected.size() + 1);

  EXPECT_EQ(run_tool("kqmachine power", &out), 0);
  EXPECT_NE(out.find("active a1841308-3541-4fab-bc81-f71556f20b4a Power saver"), std::string::npos) << out;
  EXPECT_NE(out.find("Display brightness: AC 60 DC 40"), std::string::npos) << out;
  EXPECT_NE(out.find("display dimmed, brightness 30%"), std::string::npos) << out;
}

// The host's power_supply folder, read at each query.
class HostPowerTest : public MachineTest {
 protected:
  PowerSupplyTree tree() const { return PowerSupplyTree(root() + "/sysfs"); }
  void write(const std::string& rel, const std::string& text) { tree().set(rel, text); }
};

TEST_F(HostPowerTest, ReadingsComeFromPowerSupplyFiles) {
  write("AC/type", "Mains");
  write("AC/online", "0");
  // An energy-reporting battery, a charge-reporting one and a mouse's.
  write("BAT0/type", "Battery");
  write("BAT0/status", "Discharging");
  write("BAT0/energy_now", "30000000");
  write("BAT0/energy_full", "45000000");
  write("BAT0/energy_full_design", "57000000");
  write("BAT0/power_now", "7500000");
  write("BAT0/voltage_now", "11800000");
  write("BAT1/type", "Battery");
  write("BAT1/status", "Discharging");
  write("BAT1/charge_now", "1000000");        // 1000 mAh
  write("BAT1/charge_full", "2000000");
  write("BAT1/voltage_min_design", "15000000");  // at 15 V: 15000 mWh of 30000
  write("BAT1/current_now", "500000");        // 0.5 A at 12 V: 6000 mW
  write("BAT1/voltage_now", "12000000");
  write("hid-mouse/type", "Battery");
  write("hid-mouse/scope", "Device");
  write("hid-mouse/capacity", "5");
  machine::power::set_source("host", root() + "/sysfs");

  SYSTEM_POWER_STATUS s = status();
  EXPECT_EQ(s.ACLineStatus, 0);
  EXPECT_EQ(s.BatteryLifePercent, 60);  // 45000 of 75000 mWh
  EXPECT_EQ(s.BatteryLifeTime, 45000u * 3600 / 13500);
  SYSTEM_BATTERY_STATE b = battery_state();
  EXPECT_EQ(b.MaxCapacity, 75000u);
  EXPECT_EQ(static_cast<int32_t>(b.Rate), -13500);

  // Read at query time; the simulated battery cannot be changed meanwhile.
  write("AC/online", "1");
  write("BAT0/status", "Charging");
  write("BAT1/status", "Full");
  s = status();
  EXPECT_EQ(s.ACLineStatus, 1);
  EXPECT_EQ(s.BatteryFlag, BATTERY_FLAG_CHARGING);
  EXPECT_EQ(s.BatteryLifeTime, BATTERY_LIFE_UNKNOWN);
  EXPECT_EQ(run_tool("kqmachine battery set charge=50%"), 1);
  EXPECT_EQ(run_tool("kqmachine power ac off"), 1);

  // Back to the simulated battery: the switch is announced like the change it makes,
  // from what the events last told (on battery; nobody watched the plug go in).
  ASSERT_EQ(run_tool("kqmachine power source simulated"), 0);
  EXPECT_EQ(status().BatteryLifePercent, 80);
  EXPECT_EQ(power_changes(), (std::vector<std::string>{"power.source 1", "power.battery 60", "power.source 0",
                                                       "power.battery 80"}));
}

std::vector<std::string> device_changes() {
  std::vector<std::string> out;
  auto& s = machine::db().prepare("SELECT kind, path FROM changes WHERE kind LIKE 'device.%' ORDER BY seq");
  while (s.step()) out.push_back(s.text(0) + " " + s.text(1));
  s.reset();
  return out;
}

size_t history_samples() {
  auto& c = machine::db();
  machine::Transaction t(c, false);
  return machine::batteries::history(c).size();
}

using machine::power::HostPowerWatch;

TEST_F(HostPowerTest, WhileWatchedTheHostsChangesRaiseTheEventsOfASimulatedChange) {
  PowerSupplyTree host = tree();
  host.mains(true);
  host.battery(70, "Charging");
  machine::power::set_source("host", host.folder());
  std::vector<std::string> expected = power_changes();
  // Unwatched, a change is only read by the next query.
  host.mains(false);
  EXPECT_EQ(status().ACLineStatus, 0);
  EXPECT_EQ(power_changes(), expected);
  {
    // Two holders, one watcher; it starts by telling what changed meanwhile.
    HostPowerWatch watch, second;
    expected.push_back("power.source 1");
    ASSERT_TRUE(eventually([&] { return power_changes() == expected; })) << ::testing::PrintToString(power_changes());
    EXPECT_EQ(HostPowerWatch::status().means, HostPowerWatch::Means::file_events);
    EXPECT_EQ(HostPowerWatch::status().folder, host.folder());

    host.set("BAT0/status", "Discharging");
    expected.push_back("power.status ");
    ASSERT_TRUE(eventually([&] { return power_changes() == expected; })) << ::testing::PrintToString(power_changes());

    size_t samples = history_samples();
    host.set("BAT0/energy_now", "25000000");
    expected.push_back("power.battery 50");
    ASSERT_TRUE(eventually([&] { return power_changes() == expected; })) << ::testing::PrintToString(power_changes());
    EXPECT_EQ(history_samples(), samples + 1);

    // The battery taken out: its slot empties; no charge to tell.
    host.remove("BAT0");
    expected.push_back("power.status ");
    ASSERT_TRUE(eventually([&] { return power_changes() == expected; })) << ::testing::PrintToString(power_changes());
    EXPECT_EQ(device_changes().back(), "device.removal ACPI\\PNP0C0A\\1");

    // Back in: its slot fills, with a new tag.
    host.battery(40, "Discharging");
    expected.insert(expected.end(), {"power.status ", "power.battery 40"});
    ASSERT_TRUE(eventually([&] { return power_changes() == expected; })) << ::testing::PrintToString(power_changes());
    EXPECT_EQ(device_changes().back(), "device.arrival ACPI\\PNP0C0A\\1");

    // It follows the machine's source: nothing to watch on the simulated one.
    ASSERT_EQ(run_tool("kqmachine power source simulated"), 0);
    EXPECT_TRUE(eventually([] { return HostPowerWatch::status().means == HostPowerWatch::Means::none; }));
    ASSERT_EQ(run_tool("kqmachine power source host " + host.folder()), 0);
    EXPECT_TRUE(eventually([] { return HostPowerWatch::status().means == HostPowerWatch::Means::file_events; }));
  }
  // The last holder gone, the watcher is.
  EXPECT_EQ(HostPowerWatch::status().means, HostPowerWatch::Means::none);
}

// The host's own folder is watched through the kernel's device events; its first reading
// is the host's. A host without any power supply has nothing to compare: two empty
// readings would agree whatever the watcher read.
TEST_F(HostPowerTest, TheHostsOwnSupplyIsWatchedThroughKernelEvents) {
  const std::string sysfs = "/sys/class/power_supply";
  std::error_code ec;
  if (!fs::is_directory(sysfs, ec) || fs::is_empty(sysfs, ec))
    GTEST_SKIP() << "the host has no power supply (" << sysfs << " is missing or empty)";
  machine::power::set_source("host", sysfs);
  HostPowerWatch watch;
  ASSERT_TRUE(eventually([] {
    auto s = HostPowerWatch::status();
    return s.means == HostPowerWatch::Means::kernel_events && s.reading;
  }));
  machine::power::Readings seen = *HostPowerWatch::status().reading;
  machine::power::Readings now = machine::power::read_host(sysfs);
  EXPECT_EQ(seen.ac_online, now.ac_online);
  ASSERT_EQ(seen.batteries.size(), now.batteries.size());
  for (size_t i = 0; i < now.batteries.size(); ++i) {
    EXPECT_EQ(seen.batteries[i].present, now.batteries[i].present);
    EXPECT_EQ(seen.batteries[i].full_capacity, now.batteries[i].full_capacity);
  }
  if (now.percent()) {
    ASSERT_TRUE(seen.percent());
    EXPECT_NEAR(*seen.percent(), *now.percent(), 1);
  }
  EXPECT_EQ(status().ACLineStatus, now.ac_online ? 1 : 0);
}

}  // namespace
}  // namespace kq::testing
