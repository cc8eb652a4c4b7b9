#include "optimization_descriptor.h"

namespace {

constexpr uint8_t hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}
constexpr uint32_t hex_field(const char* text, int digits) {
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) value = value << 4 | hex_digit(text[i]);
  return value;
}
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; an empty text is the nil GUID.
constexpr GUID guid(const char* text) {
  GUID g{};
  if (!text[0]) return g;
  g.Data1 = hex_field(text, 8);
  g.Data2 = static_cast<uint16_t>(hex_field(text + 9, 4));
  g.Data3 = static_cast<uint16_t>(hex_field(text + 14, 4));
  g.Data4[0] = static_cast<uint8_t>(hex_field(text + 19, 2));
  g.Data4[1] = static_cast<uint8_t>(hex_field(text + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(hex_field(text + 24 + 2 * i, 2));
  return g;
}
static_assert(guid("bb2365f7-4447-4a1b-909d-a30b207b151a").Data4[7] == 0x1a);

std::wstring user_key(const wchar_t* name) { return *name ? std::wstring(L"zecfg://usercfg/Custom/") + name : L""; }
std::wstring default_key(const wchar_t* name, const wchar_t* suffix) {
  return *name ? std::wstring(L"zedef://config/Performance/") + name + suffix : L"";
}

OptimizationDescriptor record(int32_t type, int32_t group, const char* subgroup, const char* setting, uint32_t dc,
                              uint32_t ac, const wchar_t* user, const wchar_t* defaults, const wchar_t* target = L"") {
  return {type,       group, guid(subgroup),    guid(setting),
          dc,         ac,    user_key(user),    L"",
          default_key(defaults, L"DC"), default_key(defaults, L"AC"), target};
}

constexpr const char* kNone = "";
constexpr const char* kDisk = "0012ee47-9041-4b5d-9b77-535fba8b1442";
constexpr const char* kSleep = "238c9fa8-0aad-41ed-83f4-97be242c8f20";
constexpr const char* kProcessor = "54533251-82be-4824-96c1-47b60b740d00";
constexpr const char* kDisplay = "7516b95f-f776-4464-8c53-06167f40cc99";
constexpr const char* kMultimedia = "9596fb26-9850-41fd-ac3e-f7c3c00afd4b";
constexpr const char* kEnergySaver = "de830923-a562-41af-a086-e3a2c6bad2da";

}  // namespace

const std::array<OptimizationDescriptor, kOptimizationDescriptorCount> OptimizationDescriptors = {
    // The product's own scheme comes first: the power-setting records write into it.
    record(1, 1, "bb2365f7-4447-4a1b-909d-a30b207b151a", kNone, 0, 0, L"", L""),
    record(2, 0, kDisk, "6738e2c4-e8a5-4a42-b16a-e040e769756e", 900, 1200, L"DiskIdle", L"DiskIdle"),
    record(4, 0, kDisk, "0b2d69d7-a2a1-449c-9680-f91c70521c60", 4, 1, L"AHCI", L"Ahci"),
    record(2, 0, "02f815b5-a5cf-4c84-bf20-649d1f75d3d8", "4c793e7d-a264-42e1-87d3-7a0d2f523ccd", 1, 0,
           L"JavaTimerFrequency", L"JavaTimerFrequency"),
    record(2, 0, "0d7dbae2-4294-402a-ba8e-26777e8488cd", "309dce9b-bef4-4119-9921-a851fb12f0f4", 1, 0, L"SlideShow",
           L"SlideShow"),
    record(2, 0, "19cbb8fa-5279-450e-9fac-8a3d5fedd0c1", "12bbebe6-58d6-4636-95bb-3217ef867c1a", 3, 0, L"WifiPower",
           L"WifiPower"),
    record(2, 0, kSleep, "29f6c1db-86da-48c5-9fdb-f2b67b1f44da", 600, 900, L"StandbyIdle", L"StandbyIdle"),
    record(2, 0, kSleep, "9d7815a6-7ee4-497e-8888-515a05f02364", 1800, 10800, L"HibernateIdle", L"HibernateIdle"),
    record(2, 0, "501a4d13-42af-4429-9fd1-a8218c268e20", "ee12f906-d277-404b-b6da-e5fa1a576df5", 2, 2,
           L"LinkStatePower", L"LinkStatePower"),
    record(3, 0, kNone, kNone, 0, 2, L"ProcessorPerformance", L""),
    record(2, 0, kProcessor, "be337238-0d82-4146-a960-4f3749d470c7", 4, 4, L"ProcessorBoostMode",
           L"ProcessorBoostMode"),
    record(2, 0, kProcessor, "36687f9e-e3a5-4dbf-b1dc-15eb381c6863", 50, 0, L"ProcessorPerformancePolicy",
           L"ProcessorPerformancePolicy"),
    record(2, 0, kProcessor, "893dee8e-2bef-41e0-89c6-b55d0929964c", 5, 5, L"ProcThrottleMin", L"ProcThrottleMin"),
    record(2, 0, kProcessor, "bc5038f7-23e0-4960-96da-33abaf5935ec", 75, 100, L"ProcThrottleMax", L"ProcThrottleMax"),
    record(2, 0, kProcessor, "943c8cb6-6f93-4227-ad87-e9a3feec08d1", 85, 90, L"CPUCoreParkingUtil",
           L"CPUCoreParkingUtil"),
    record(2, 0, kProcessor, "0cc5b647-c1df-4637-891a-dec35c318583", 5, 100, L"CPUCoreParkingMin",
           L"CPUCoreParkingMin"),
    record(2, 0, kProcessor, "8baa4a8a-14c6-4451-8e8b-14bdbd197537", 1, 1, L"CPUAutomode", L"CPUAutomode"),
    record(2, 0, kDisplay, "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e", 180, 300, L"VideoIdle", L"VideoIdle"),
    record(2, 0, kDisplay, "aded5e82-b909-4619-9949-f5d71dac0bcb", 30, 50, L"CustomVideoBrightness",
           L"VideoBrightness"),
    record(2, 0, kDisplay, "17aaa29b-8b43-4b94-aafe-35f64daaf1ee", 60, 180, L"CustomDimmedBrightness",
           L"DimmedBrightness"),
    record(2, 0, kDisplay, "fbd9aa66-9553-4097-ba44-ed6e9d65eab8", 1, 1, L"AdaptiveBrightness", L"AdaptiveBrightness"),
    record(2, 0, kDisplay, "684c3e69-a4f7-4014-8754-d45179a56167", 0, 1, L"AdvancedColorBias", L"AdvancedColorBias"),
    record(2, 0, kDisplay, "89cc76a4-f226-4d4b-a040-6e9a1da9b882", 1, 0, L"NvidiaPowerSaving", L"NvidiaPowerSaving"),
    record(2, 0, kDisplay, "aded5e82-b909-4619-9949-f5d71dac0bcc", 5, 0, L"AdaptiveBacklight", L"AdaptiveBacklight"),
    record(2, 0, "44f3beca-a7c0-460e-9df2-bb8b99e0cba6", "3619c3f2-afb2-4afc-b0e9-e7fef372de36", 0, 1,
           L"IntelPowerPlan", L"IntelPowerPlan"),
    record(2, 0, kMultimedia, "10778347-1370-4ee0-8bbd-33bdacaade49", 0, 1, L"VideoPlaybackBias", L"VideoPlaybackBias"),
    record(2, 0, kMultimedia, "34c7b99f-9a6d-4b3c-8dc7-b6693b78cef4", 2, 1, L"VideoPowerMode", L"VideoPowerMode"),
    record(2, 0, kEnergySaver, "e69653ca-cf7f-4f05-aa73-cb833fa90ad4", 100, 5, L"KilnquestThreshold",
           L"KilnquestThreshold"),
    record(2, 0, kEnergySaver, "13d09884-f74e-474a-a852-b6bde8ad03a8", 100, 100, L"ESBrightness", L"ESBrightness"),
    record(6, 2, kNone, kNone, 0, 0, L"", L"", L"onedrive.exe"),
    record(8, 3, kNone, kNone, 0, 0, L"", L"", L"128959"),
    record(9, 3, kNone, kNone, 0, 0, L"TurnOffBluetooth", L"TurnOffBluetooth"),
    record(10, 3, kNone, kNone, 0, 0, L"TurnOffWifi", L"TurnOffWifi"),
    record(7, 3, kNone, kNone, 0, 0, L"TurnOffWinUpdate", L"TurnOffWinUpdate",
           L"\\Microsoft\\Windows\\WindowsUpdate\\Scheduled Start"),
    record(5, 2, kNone, kNone, 0, 0, L"TurnOffWinUpdate", L"TurnOffWinUpdate", L"wuauserv"),
    record(7, 3, kNone, kNone, 0, 0, L"TurnOffWinDefender", L"TurnOffWinDefender",
           L"\\Microsoft\\Windows\\Windows Defender\\Windows Defender Scheduled Scan"),
    record(7, 3, kNone, kNone, 0, 0, L"TurnOffWinDefender", L"TurnOffWinDefender",
           L"\\Microsoft\\Windows Defender\\MP Scheduled Scan"),
};

const GUID& OwnPowerScheme() { return OptimizationDescriptors[0].subgroupGuid; }
