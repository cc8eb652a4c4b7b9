/*
 * Keeps one power setting of the scheme returned by OwnPowerScheme, picked by the record's
 * subgroup and setting GUIDs, at a battery (DC) and a mains (AC) value chosen by profile: the
 * maximum values for profile 1, taken from the record or from configured keys, and the user's
 * custom values for profile 2. Change notifications of the user key re-read the custom values and,
 * under profile 2, apply them at once; the methods hold valuesMutex while they use these values.
 * ProcessorPowerOptimization's Apply changes nothing; it turns one processor level into four
 * custom settings, and PowerPlanSettingHardDiskLink maps logical link power levels to the option
 * indexes listed in the registry.
 */
#include "power_plan_setting_optimization.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "display_brightness.h"
#include "guid_text.h"
#include "log/line_prefix.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "utils/registry.h"

namespace {

const tyk::log::area_tag g_tag("performance");
// A value equal to kUnset is never written, so a record can leave its AC or DC value untouched.
constexpr uint32_t kUnset = 0xFFFFFFFF;
constexpr int32_t kNoSuchProperty = 3;

constexpr wchar_t kProcessorLevel[] = L"zecfg://usercfg/Custom/ProcessorPerformance";
constexpr wchar_t kCustomBrightness[] = L"zecfg://usercfg/Custom/CustomVideoBrightness";
constexpr wchar_t kLinkPowerOptions[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Power\\PowerSettings\\0012ee47-9041-4b5d-9b77-535fba8b1442\\"
    L"0b2d69d7-a2a1-449c-9680-f91c70521c60";

constexpr GUID kDisplayBrightness = {0xaded5e82, 0xb909, 0x4619, {0x99, 0x49, 0xf5, 0xd7, 0x1d, 0xac, 0x0b, 0xcb}};
constexpr GUID kAdaptiveBrightness = {0xfbd9aa66, 0x9553, 0x4097, {0xba, 0x44, 0xed, 0x6e, 0x9d, 0x65, 0xea, 0xb8}};
constexpr GUID kDisplayIdle = {0x3c0bc021, 0xc8a8, 0x4e07, {0xa9, 0x73, 0x6b, 0x14, 0xcb, 0xcb, 0x2b, 0x7e}};
constexpr GUID kStandbyIdle = {0x29f6c1db, 0x86da, 0x48c5, {0x9f, 0xdb, 0xf2, 0xb6, 0x7b, 0x1f, 0x44, 0xda}};
constexpr GUID kDiskIdle = {0x6738e2c4, 0xe8a5, 0x4a42, {0xb1, 0x6a, 0xe0, 0x40, 0xe7, 0x69, 0x75, 0x6e}};
constexpr GUID kHibernateIdle = {0x9d7815a6, 0x7ee4, 0x497e, {0x88, 0x88, 0x51, 0x5a, 0x05, 0xf0, 0x23, 0x64}};

// Fetched afresh inside the notification handlers, throwing when the plug-in is gone; both
// handlers catch and log that.
std::shared_ptr<tyk::standalone::ISettingsSvc> settings_service() {
  auto settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(tyk::standalone::GetPluginManager());
  if (!settings) throw std::runtime_error("could not get settings interface");
  return settings;
}

// Lower brightness gains more: 30 % rates 4, 55 % rates 2, 95 % rates 0.
int32_t brightness_rating(uint32_t percent) {
  if (percent <= 30) return 4;
  if (percent <= 50) return 3;
  if (percent <= 70) return 2;
  if (percent <= 90) return 1;
  return 0;
}

// A time-out in seconds: never (0) gains nothing, the shorter the more.
int32_t timeout_rating(uint32_t seconds, uint32_t best, uint32_t good, uint32_t fair) {
  if (seconds == 0) return 0;
  // e.g. with limits 180, 600 and 1200, 120 s rates 4, 900 s rates 2 and 3600 s rates 1.
  if (seconds <= best) return 4;
  if (seconds <= good) return 3;
  if (seconds <= fair) return 2;
  return 1;
}

}  // namespace

PowerPlanSettingOptimization::PowerPlanSettingOptimization(const OptimizationDescriptor& descriptor)
    : PerformanceOptimization(descriptor, [this] { SettingNotificationHandler(); }),
      subgroupGuid(descriptor.subgroupGuid),
      settingGuid(descriptor.settingGuid),
      maxDc(descriptor.dcValue),
      maxAc(descriptor.acValue) {
  std::lock_guard lock(valuesMutex);
  // Qualified so the base version runs; a subclass's override runs later in its own constructor.
  PowerPlanSettingOptimization::ReloadMaximumSettings();
  if (powerApi.valid) {
    // currentAc and currentDc start as the scheme's stored values, so Apply can tell whether a
    // write is needed.
    powerApi.PowerReadACValueIndex(nullptr, &OwnPowerScheme(), &subgroupGuid, &settingGuid, &currentAc);
    powerApi.PowerReadDCValueIndex(nullptr, &OwnPowerScheme(), &subgroupGuid, &settingGuid, &currentDc);
  }
  // Armed before the custom values are read: a change in between is not lost.
  ArmChangeCallback();
  // Reads the custom values once; currentProfile is still 0, so nothing is applied yet.
  SettingNotificationHandler();
}

PowerPlanSettingOptimization::~PowerPlanSettingOptimization() { EndChangeSubscription(); }

std::wstring PowerPlanSettingOptimization::GetName() { return L"POWER_PLAN_SETTING" + GuidToText(settingGuid); }

void PowerPlanSettingOptimization::ReloadMaximumSettings() {
  std::lock_guard lock(valuesMutex);
  auto reload = [this](const std::wstring& key, uint32_t& value, const wchar_t* message) {
    if (key.empty()) return;
    uint32_t read = value;
    // read starts as the present value, so a nonzero result from GetDword or an unchanged value
    // keeps it and skips the log.
    if (settings->GetDword(key.c_str(), &read) != 0 || read == value) return;
    value = read;
    std::wstring name = GuidToText(settingGuid);
    if (!name.empty()) TYK_LOG(2, &g_tag, message, name.c_str(), value);
  };
  reload(descriptor.defaultDcKey, maxDc, L"Updating %s from config DC value: %d");
  reload(descriptor.defaultAcKey, maxAc, L"Updating %s from config AC value: %d");
}

void PowerPlanSettingOptimization::SettingNotificationHandler() {
  try {
    auto settings = settings_service();
    std::lock_guard lock(valuesMutex);
    auto read_custom = [&settings](const std::wstring& key, uint32_t& value) {
      if (key.empty()) return false;
      uint32_t read = 0;
      // Only absence counts as missing; any other result takes read as it stands.
      if (settings->GetDword(key.c_str(), &read) == kNoSuchProperty) return false;
      value = read;  // 0 when the property is there but cannot be read as a number
      return true;
    };
    // The fallbacks chain: with neither key present, customDc and customAc both become maxDc.
    if (!read_custom(descriptor.userDcKey, customDc)) {
      TYK_LOG(2, &g_tag, L"PowerPlanSettingOptimization DC property not found, using Max default value");
      customDc = maxDc;
    }
    if (!read_custom(descriptor.userAcKey, customAc)) {
      TYK_LOG(2, &g_tag, L"PowerPlanSettingOptimization AC property not found, using DC value");
      customAc = customDc;
    }
    TYK_LOG(0, &g_tag, L"PowerPlanSettingOptimization::SettingNotificationHandler new settings: %d, %d", customAc,
            customDc);
    // Under any other profile the new values wait until the next Apply(2).
    if (currentProfile == 2) Apply(2);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PowerPlanSettingOptimization::SettingNotificationHandler exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PowerPlanSettingOptimization::SettingNotificationHandler BUG: nonstandard exception");
  }
}

bool PowerPlanSettingOptimization::Apply(int32_t profile) {
  std::lock_guard lock(valuesMutex);
  if (IsNilGuid(subgroupGuid) || IsNilGuid(settingGuid) || !powerApi.valid) {
    TYK_LOG(7, &g_tag, L"PowerPlanSettingOptimization::Apply failed, not valid power scheme");
    return false;
  }
  uint32_t dc = maxDc, ac = maxAc;
  if (profile == 0) {
    TYK_LOG(0, &g_tag, L"PowerPlanSettingOptimization reverting to default");
    if (!Revert()) return false;
    currentProfile = 0;
    return true;
  }
  if (profile == 1) {
    // Profile 1 re-reads the configured maximums first, so a changed configuration takes effect on
    // the next switch; any profile other than 0, 1 and 2 keeps the maximums as loaded.
    ReloadMaximumSettings();
    dc = maxDc;
    ac = maxAc;
  } else if (profile == 2) {
    dc = customDc;
    ac = customAc;
  }
  // The stored values are read afresh, so the comparison below is against the scheme rather than
  // the last write.
  powerApi.PowerReadACValueIndex(nullptr, &OwnPowerScheme(), &subgroupGuid, &settingGuid, &currentAc);
  powerApi.PowerReadDCValueIndex(nullptr, &OwnPowerScheme(), &subgroupGuid, &settingGuid, &currentDc);
  // e.g. ac 0 with currentAc 0 and dc 60 with currentDc 100 writes DC alone.
  const bool change_ac = ac != kUnset && ac != currentAc;
  const bool change_dc = dc != kUnset && dc != currentDc;
  // Nothing to write still counts as success and records the profile.
  if (!change_ac && !change_dc) {
    TYK_LOG(0, &g_tag, L"PowerPlanSettingOptimization nothing to change");
    currentProfile = profile;
    return true;
  }
  // Set if either write succeeded; the scheme is then re-activated and that result decides the
  // answer.
  bool written = false;
  if (change_ac) {
    if (powerApi.PowerWriteACValueIndex(nullptr, &OwnPowerScheme(), &subgroupGuid, &settingGuid, ac) == ERROR_SUCCESS) {
      currentAc = ac;
      written = true;
    } else {
      TYK_LOG(7, &g_tag, L"PowerPlanSettingOptimization error applying AC setting: %d, error: %d", ac, GetLastError());
    }
  }
  if (change_dc) {
    if (powerApi.PowerWriteDCValueIndex(nullptr, &OwnPowerScheme(), &subgroupGuid, &settingGuid, dc) == ERROR_SUCCESS) {
      currentDc = dc;
      written = true;
    } else {
      TYK_LOG(7, &g_tag, L"PowerPlanSettingOptimization error applying DC setting: %d, error: %d", dc, GetLastError());
    }
  }
  currentProfile = profile;
  if (!written) return false;
  TYK_LOG(0, &g_tag, L"PowerPlanSettingOptimization new settings written: %d, %d", ac, dc);
  // Windows takes a scheme's new values when the scheme is made active again.
  if (powerApi.PowerSetActiveScheme(nullptr, &OwnPowerScheme()) != ERROR_SUCCESS) return false;
  TYK_LOG(0, &g_tag, L"PowerPlanSettingOptimization new settings applied: %d, %d", ac, dc);
  return true;
}

OptimizationStatus PowerPlanSettingOptimization::GetStatus() {
  std::lock_guard lock(valuesMutex);
  const uint32_t v = customDc;
  if (settingGuid == kDisplayBrightness) {
    OptimizationStatus status{4, 0};
    if (currentProfile == 1) status.maxGain = brightness_rating(PresentDisplayBrightness(v & 0xFF));
    if (currentProfile == 2) {
      status.customGain = brightness_rating(PresentDisplayBrightness(v & 0xFF));
    } else {
      // Outside profile 2 the custom brightness comes from settings; 1, its starting value, rates
      // 4.
      uint32_t custom = 1;
      settings->GetDword(kCustomBrightness, &custom);
      status.customGain = brightness_rating(custom);
    }
    return status;
  }
  // Each named setting here rates 4 under max, kHibernateIdle 3, and rates its custom value,
  // time-outs by their own limits in seconds; any other setting rates {1, 1}.
  if (settingGuid == kAdaptiveBrightness) return {4, v != 0 ? 4 : 0};
  if (settingGuid == kDisplayIdle) return {4, timeout_rating(v, 180, 600, 1200)};
  if (settingGuid == kStandbyIdle) return {4, timeout_rating(v, 600, 1800, 2700)};
  if (settingGuid == kDiskIdle) return {4, timeout_rating(v, 900, 1800, 2700)};
  if (settingGuid == kHibernateIdle) return {3, timeout_rating(v, 600, 1800, 2700)};
  return {1, 1};
}

ProcessorPowerOptimization::ProcessorPowerOptimization(const OptimizationDescriptor& descriptor)
    : PowerPlanSettingOptimization(descriptor) {
  // A second subscription, on the processor level key, besides any the base holds on the record's
  // user key.
  levelCookie = settings->RegisterForChangeNotifications(kProcessorLevel, [this] { LevelChanged(); });
}

ProcessorPowerOptimization::~ProcessorPowerOptimization() {
  // Only the level subscription ends here; the base one is ended by PowerPlanSettingOptimization's
  // destructor after this.
  if (levelCookie != 0) settings->UnregisterForChangeNotifications(levelCookie);
}

// Writes nothing for its own record; its effect comes from LevelChanged writing the four custom
// settings.
bool ProcessorPowerOptimization::Apply(int32_t) {
  TYK_LOG(2, &g_tag, L"ProcessorPowerOptimization applied");
  return true;
}

void ProcessorPowerOptimization::LevelChanged() {
  try {
    auto settings = settings_service();
    uint32_t level = 1;
    // An absent level key leaves the custom settings alone; levels above 2 use the last row, e.g.
    // level 7 writes 100, 100, 0 and 4.
    if (settings->GetDword(kProcessorLevel, &level) == kNoSuchProperty) return;
    struct Row {
      uint32_t throttleMax, coreParkingMin, performancePolicy, boostMode;
    };
    static constexpr Row kRows[] = {{50, 5, 70, 0}, {75, 50, 50, 2}, {100, 100, 0, 4}};
    const Row& row = kRows[std::min<uint32_t>(level, 2)];
    // Each write reaches the optimisation of that record, which re-applies itself under
    // the custom profile.
    settings->SetDword(L"zecfg://usercfg/Custom/ProcThrottleMax", row.throttleMax);
    settings->SetDword(L"zecfg://usercfg/Custom/CPUCoreParkingMin", row.coreParkingMin);
    settings->SetDword(L"zecfg://usercfg/Custom/ProcessorPerformancePolicy", row.performancePolicy);
    settings->SetDword(L"zecfg://usercfg/Custom/ProcessorBoostMode", row.boostMode);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"ProcessorPowerOptimization::LevelChanged exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"ProcessorPowerOptimization::LevelChanged BUG: nonstandard exception");
  }
}

OptimizationStatus ProcessorPowerOptimization::GetStatus() {
  uint32_t level = 1;
  settings->GetDword(kProcessorLevel, &level);
  // Level 0 rates 4, level 1 rates 2, any other level 0.
  return {4, level == 0 ? 4 : level == 1 ? 2 : 0};
}

PowerPlanSettingHardDiskLink::PowerPlanSettingHardDiskLink(const OptimizationDescriptor& descriptor)
    : PowerPlanSettingOptimization(descriptor) {
  // Runs the override now: during the base constructor only the base version could run, so the
  // index translation happens here.
  ReloadMaximumSettings();
}

PowerPlanSettingHardDiskLink::~PowerPlanSettingHardDiskLink() = default;

void PowerPlanSettingHardDiskLink::ReloadMaximumSettings() {
  std::lock_guard lock(valuesMutex);
  // The reload starts from the logical levels each time, so an index is never translated
  // twice.
  maxDc = descriptor.dcValue;
  maxAc = descriptor.acValue;
  PowerPlanSettingOptimization::ReloadMaximumSettings();
  // The option index of each logical level as this machine numbers them; 0 when absent.
  static const wchar_t* const kLevels[] = {L"Active", L"HIPM", L"HIPM+DIPM", L"DIPM", L"Lowest"};
  uint32_t index[5] = {};
  std::vector<std::wstring> options;
  // Each subkey's name is read as a decimal option index and its FriendlyName as the level; e.g.
  // subkey "3" named "DIPM" sets index[3] to 3. If the key cannot be listed, every index stays 0.
  if (tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, kLinkPowerOptions, options)) {
    for (const auto& option : options) {
      std::wstring name;
      if (!tyk::registry::get_string(HKEY_LOCAL_MACHINE, (std::wstring(kLinkPowerOptions) + L"\\" + option).c_str(),
                                     L"FriendlyName", name))
        continue;
      for (int level = 0; level < 5; ++level)
        if (name == kLevels[level]) index[level] = static_cast<uint32_t>(wcstoul(option.c_str(), nullptr, 10));
    }
  }
  if (index[4] == 0) index[4] = index[2];  // no "Lowest": the deepest level there is
  // Each level maps once: a level's index is never taken for another level.
  auto translate = [&index](uint32_t& value) { value = index[std::min<uint32_t>(value, 4)]; };
  // e.g. a logical 4 on a machine without "Lowest" whose "HIPM+DIPM" is subkey 5 becomes 5;
  // logical values above 4 are treated as 4.
  translate(maxDc);
  translate(maxAc);
}
