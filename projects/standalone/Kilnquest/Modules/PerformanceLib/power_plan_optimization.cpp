/*
 * Moves the machine between the scheme the user had and the product's own scheme, creating the own
 * scheme when it is missing. The constructor reads the remembered user scheme from settings and
 * calls EnsureOwnScheme. Apply with a saving profile saves the active scheme, to settings and the
 * records, when leaving profile 0, activates the own scheme and deletes the two legacy schemes;
 * Apply(0) goes through Revert, which, when the own scheme is active, returns to the saved scheme,
 * else to kBalanced, and drops the record. The static functions need no object or settings: one
 * restores the recorded scheme, the other moves off product schemes and deletes them.
 */
#include "power_plan_optimization.h"

#include <algorithm>
#include <vector>

#include "guid_text.h"
#include "log/line_prefix.h"
#include "optimization_records.h"
#include "standalone/settings_svc.h"

namespace {

const tyk::log::area_tag g_tag("performance");
constexpr wchar_t kUserDefaultScheme[] = L"zecfg://usercfg/Performance/UserDefaultScheme";
// Schemes of earlier versions of the product.
constexpr wchar_t kFirstLegacyScheme[] = L"{c3e7a6be-7d42-4629-9c40-f01145d8d68d}";
constexpr wchar_t kSecondLegacyScheme[] = L"{83469191-f81e-41d7-97f5-6ec6b92d198d}";
constexpr wchar_t kOwnSchemeName[] = L"Zentu Eco";
constexpr wchar_t kOwnSchemeDescription[] = L"";
constexpr wchar_t kRecordName[] = L"UserDefaultScheme";

constexpr GUID kPowerSaver = {0xa1841308, 0x3541, 0x4fab, {0xbc, 0x81, 0xf7, 0x15, 0x56, 0xf2, 0x0b, 0x4a}};
constexpr GUID kBalanced = {0x381b4222, 0xf694, 0x41f0, {0x96, 0x85, 0xff, 0x5b, 0xb2, 0x60, 0xdf, 0x2e}};

GUID parsed(const wchar_t* text) {
  GUID guid{};
  GuidFromText(text, guid);
  return guid;
}

// The active scheme; false when it cannot be read.
bool active_scheme(const PowrProfApi& api, GUID& scheme) {
  GUID* active = nullptr;
  DWORD result = api.PowerGetActiveScheme(nullptr, &active);
  // The returned buffer is freed even if the call reported an error, and scheme is written only
  // when a buffer came back; success needs both a success code and a buffer.
  if (active) {
    scheme = *active;
    LocalFree(active);
  }
  return result == ERROR_SUCCESS && active;
}

std::vector<GUID> enumerate_schemes(const PowrProfApi& api) {
  std::vector<GUID> schemes;
  // Indexes count up from 0 and the first index at which PowerEnumerate fails ends the list.
  for (ULONG index = 0;; ++index) {
    GUID scheme{};
    // size is reset on each pass because the call reports the size it used through it.
    DWORD size = sizeof scheme;
    if (api.PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_SCHEME, index, reinterpret_cast<UCHAR*>(&scheme), &size) !=
        ERROR_SUCCESS)
      break;
    schemes.push_back(scheme);
  }
  return schemes;
}

// The product's own scheme or one of an earlier version of the product.
bool IsProductScheme(const GUID& scheme) {
  return scheme == OwnPowerScheme() || scheme == parsed(kFirstLegacyScheme) || scheme == parsed(kSecondLegacyScheme);
}

// Sizes of wide texts at the power API are in bytes, terminator included.
DWORD text_bytes(const wchar_t* text) { return static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)); }

}  // namespace

PowerPlanOptimization::PowerPlanOptimization(const OptimizationDescriptor& descriptor)
    : PerformanceOptimization(descriptor, nullptr), ownScheme(descriptor.subgroupGuid) {
  std::wstring text;
  settings->GetString(kUserDefaultScheme, text);
  if (!text.empty() && !GuidFromText(text, userDefaultScheme)) {
    TYK_LOG(2, &g_tag, L"No user default scheme, using active scheme");
    if (powerApi.valid) active_scheme(powerApi, userDefaultScheme);
  }
  // Its result is not checked; the object is built whether or not the own scheme exists.
  EnsureOwnScheme();
}

bool PowerPlanOptimization::EnsureOwnScheme() {
  // An empty enumeration also fails, as there would be no source to copy.
  if (!powerApi.valid || IsNilGuid(ownScheme)) return false;
  const std::vector<GUID> schemes = enumerate_schemes(powerApi);
  if (schemes.empty()) return false;
  auto known = [&schemes](const GUID& scheme) { return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end(); };
  // An existing own scheme is left as it is, its name and values included.
  if (known(ownScheme)) return true;
  // Preference: kPowerSaver, then kBalanced when listed, then the first listed scheme, which may
  // repeat one of them; the first successful copy ends the loop.
  std::vector<GUID> sources;
  if (known(kPowerSaver)) sources.push_back(kPowerSaver);
  if (known(kBalanced)) sources.push_back(kBalanced);
  sources.push_back(schemes.front());
  bool created = false;
  for (const GUID& source : sources) {
    GUID copy = ownScheme;
    GUID* destination = &copy;  // the copy takes exactly the own scheme's GUID
    if (PowerDuplicateScheme(nullptr, &source, &destination) == ERROR_SUCCESS) {
      created = true;
      break;
    }
  }
  if (!created) return false;
  // Only a new copy is named and described; these results are not checked, so success rests on the
  // copy alone.
  PowerWriteFriendlyName(nullptr, &ownScheme, nullptr, nullptr,
                         reinterpret_cast<UCHAR*>(const_cast<wchar_t*>(kOwnSchemeName)), text_bytes(kOwnSchemeName));
  PowerWriteDescription(nullptr, &ownScheme, nullptr, nullptr,
                        reinterpret_cast<UCHAR*>(const_cast<wchar_t*>(kOwnSchemeDescription)),
                        text_bytes(kOwnSchemeDescription));
  return true;
}

bool PowerPlanOptimization::Apply(int32_t profile) {
  TYK_LOG(0, &g_tag, L"PowerPlanOptimization::Apply");
  if (!powerApi.valid) {
    TYK_LOG(7, &g_tag, L"PowerPlanOptimization::apply failed, not valid power scheme");
    return false;
  }
  // Profile 0 goes through Revert and sets currentProfile only when it succeeds.
  if (profile == 0) {
    if (Revert()) {
      currentProfile = 0;
      return true;
    }
    TYK_LOG(7, &g_tag, L"PowerPlanOptimization::apply failed, error reverting to default");
    return false;
  }
  GUID active{};
  if (!active_scheme(powerApi, active)) return false;
  const std::wstring activeText = GuidToText(active);
  if (active == ownScheme) {
    TYK_LOG(2, &g_tag, L"PowerPlanOptimization::Revert - skipped, power schemes are the same: %s", activeText.c_str());
    currentProfile = profile;
    return false;
  }
  // Leaving the system default: the scheme in force is the user's, to return to later
  // (kept beside the setting for the uninstall command, which has no settings).
  if (currentProfile == 0) {
    // Under a saving profile the scheme saved earlier is kept even if another one is active now,
    // e.g. one the user picked by hand.
    userDefaultScheme = active;
    if (!activeText.empty()) {
      settings->SetString(kUserDefaultScheme, activeText);
      // A failed record write is logged and does not stop the switch.
      if (!batt::records::Write(batt::records::kPowerPlan, kRecordName, activeText))
        TYK_LOG(7, &g_tag, L"Cannot record the user's power scheme, error: %u", static_cast<unsigned>(GetLastError()));
    }
  }
  const std::wstring ownText = GuidToText(ownScheme);
  const bool switched = powerApi.PowerSetActiveScheme(nullptr, &ownScheme) == ERROR_SUCCESS;
  if (switched)
    TYK_LOG(2, &g_tag, L"PowerPlanOptimization::apply - PowerSetActiveScheme successfull: %s", ownText.c_str());
  else
    TYK_LOG(7, &g_tag, L"PowerPlanOptimization::apply - PowerSetActiveScheme failed: %s", ownText.c_str());
  // The legacy schemes are deleted on every saving Apply that gets this far, switched or not;
  // results are ignored.
  const GUID legacy[] = {parsed(kFirstLegacyScheme), parsed(kSecondLegacyScheme)};
  for (const GUID& scheme : legacy) powerApi.PowerDeleteScheme(nullptr, &scheme);
  // Set even when the switch failed, so the next Apply does not save the active scheme again.
  currentProfile = profile;
  return switched;
}

bool PowerPlanOptimization::Revert() {
  TYK_LOG(0, &g_tag, L"PowerPlanOptimization::Revert");
  // Without a remembered user scheme Revert fails rather than pick a scheme.
  if (IsNilGuid(userDefaultScheme) || IsNilGuid(ownScheme) || !powerApi.valid) {
    TYK_LOG(7, &g_tag, L"PowerPlanOptimization::Revert failed, not valid power scheme");
    return false;
  }
  GUID active{};
  if (!active_scheme(powerApi, active)) {
    TYK_LOG(7, &g_tag, L"PowerPlanOptimization::Revert - PowerGetActiveScheme failed");
    return false;
  }
  const std::wstring activeText = GuidToText(active);
  // Only with the own scheme active does Revert switch anything.
  if (active == ownScheme) {
    if (powerApi.PowerSetActiveScheme(nullptr, &userDefaultScheme) == ERROR_SUCCESS) {
      TYK_LOG(2, &g_tag, L"PowerPlanOptimization::Revert - PowerSetActiveScheme successfull: %s", activeText.c_str());
      batt::records::Remove(batt::records::kPowerPlan, kRecordName);
      return true;
    }
    TYK_LOG(7, &g_tag, L"PowerPlanOptimization::Revert - PowerSetActiveScheme failed: %s", activeText.c_str());
    // The user's scheme is gone (deleted while ours was in force): leaving the machine on
    // the product's scheme would keep the savings on under the system default.
    if (userDefaultScheme != kBalanced && powerApi.PowerSetActiveScheme(nullptr, &kBalanced) == ERROR_SUCCESS) {
      TYK_LOG(2, &g_tag, L"PowerPlanOptimization::Revert - restored balanced scheme");
      batt::records::Remove(batt::records::kPowerPlan, kRecordName);
      return true;
    }
    return false;
  }
  // Another scheme is active, e.g. one picked by hand: the machine stays on it, Revert counts as
  // done and the record is dropped.
  batt::records::Remove(batt::records::kPowerPlan, kRecordName);
  if (active == userDefaultScheme) {
    TYK_LOG(2, &g_tag, L"PowerPlanOptimization::Already reverted - skipped, power schemes are the same: %s",
            activeText.c_str());
    return true;
  }
  TYK_LOG(2, &g_tag, L"PowerPlanOptimization::Already reverted to another scheme");
  return true;
}

void PowerPlanOptimization::RestoreRecordedScheme() {
  std::wstring text;
  if (!batt::records::Read(batt::records::kPowerPlan, kRecordName, text)) return;
  // Dropped as soon as it is read, so it is used at most once even when nothing is restored below.
  batt::records::Remove(batt::records::kPowerPlan, kRecordName);
  PowrProfApi api;
  GUID recorded{}, active{};
  // The recorded scheme is activated only while a product scheme is in force; if the user already
  // moved to another, that choice stands.
  if (!api.valid || !GuidFromText(text, recorded) || !active_scheme(api, active) || !IsProductScheme(active)) return;
  if (api.PowerSetActiveScheme(nullptr, &recorded) == ERROR_SUCCESS)
    TYK_LOG(2, &g_tag, L"RestoreRecordedScheme - the user's scheme is active again: %s", text.c_str());
}

void PowerPlanOptimization::RestoreDefaultPowerScheme() {
  PowrProfApi api;
  if (!api.valid) return;
  const GUID product[] = {parsed(kFirstLegacyScheme), parsed(kSecondLegacyScheme), OwnPowerScheme()};
  GUID active{};
  // If the active scheme cannot be read, the switch to kBalanced is tried anyway.
  if (active_scheme(api, active) && !IsProductScheme(active)) {
    TYK_LOG(2, &g_tag, L"RestoreDefaultPowerScheme - Already restored scheme");
  } else if (api.PowerSetActiveScheme(nullptr, &kBalanced) == ERROR_SUCCESS) {
    TYK_LOG(2, &g_tag, L"RestoreDefaultPowerScheme - PowerSetActiveScheme restored balanced scheme");
  } else {
    for (const GUID& scheme : enumerate_schemes(api)) {
      if (IsProductScheme(scheme)) continue;
      if (api.PowerSetActiveScheme(nullptr, &scheme) == ERROR_SUCCESS)
        TYK_LOG(2, &g_tag, L"RestoreDefaultPowerScheme - PowerSetActiveScheme restored another scheme");
      else
        TYK_LOG(0, &g_tag, L"RestoreDefaultPowerScheme - PowerSetActiveScheme failed: %d", GetLastError());
    }
  }
  // All three product schemes are deleted last, after the machine has been moved off them where it
  // could be; results are ignored.
  for (const GUID* scheme : {&product[1], &product[0], &product[2]}) api.PowerDeleteScheme(nullptr, scheme);
}
