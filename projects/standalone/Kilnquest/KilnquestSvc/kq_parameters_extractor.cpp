/*
 * Supplies the in-product messaging parameters. Eight getters each return a small map from keys to
 * JSON values. IpmParameterTable pairs each getter with its keys and the message field names they
 * fill, and IpmParameterGroups lists all seventeen keys under the default group. The extractor
 * hands the table and the groups to the framework base. Each getter fetches its plug-in anew
 * through the plug-in manager and returns an empty or partial map when the plug-in is missing, so
 * a failed lookup drops only that getter's keys.
 */
#include "kq_parameters_extractor.h"

#include <windows.h>
#include <stringapiset.h>
#include <sysinfoapi.h>
#include <winnls.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <stdexcept>

#include "log/line_prefix.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "utils/language_tag.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace batt {

namespace {

using tyk::standalone::GetPlugin;
using tyk::standalone::GetPluginManager;
using Values = std::map<std::string, Json::Value>;

const tyk::log::area_tag g_tag("OPM");

constexpr Json::Int kActionType = 1;
constexpr Json::Int kIpmProduct = 134;
// Used to turn the install age in seconds into whole days.
constexpr int64_t kSecondsPerDay = 86400;

// Looked up again on every call; nothing is cached.
std::shared_ptr<tyk::standalone::ISettingsSvc> settings_plugin() {
  return GetPlugin<tyk::standalone::ISettingsSvc>(GetPluginManager());
}

// A version part as std::stol reads it with the 32-bit long of Windows: leading blanks
// and a sign, then the digits up to the first other character. False when it has no
// digits there or the number does not fit.
bool version_part(const std::wstring& text, LONG& value) {
  try {
    // Examples: "3abc" reads as 3. "5000000000" fits a long long but exceeds LONG, so the result
    // is false. "abc" throws invalid_argument, which is caught as false.
    long long number = std::stoll(text);
    if (number < std::numeric_limits<LONG>::min() || number > std::numeric_limits<LONG>::max()) return false;
    value = static_cast<LONG>(number);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
}

// Seconds since 1970 of the system clock, truncated.
int64_t now_seconds() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100-nanosecond intervals since 1601; its two halves are joined into one 64-bit
  // count.
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Dividing by 10,000,000 ticks per second gives seconds since 1601; subtracting the 1601-to-1970
  // offset gives Unix seconds.
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace

Values GetProductIPMParams() { return {{"action", kActionType}, {"p_pro", kIpmProduct}}; }

Values GetVersionIPMParams() {
  auto paths = GetPlugin<tyk::standalone::IPaths>(GetPluginManager());
  if (!paths) {
    TYK_LOG(7, &g_tag, L"GetVersionIPMParams - Unable to get IPaths interface pointer");
    return {};
  }
  Values values;
  // The product key comes from the Paths plug-in, and both values are read under
  // HKEY_LOCAL_MACHINE.
  const wchar_t* key = paths->GetProductRegistryKey();
  std::wstring version;
  if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, key, L"Version", version) && !version.empty()) {
    // Only the first dot splits. "1.2.3" gives primary from "1" and secondary from "2.3", which
    // reads as 2 because parsing stops at the second dot.
    size_t dot = version.find(L'.');
    LONG primary = 0, secondary = 0;
    // With no dot, neither key is added and nothing is logged.
    if (dot == std::wstring::npos) {
      // No parts to take.
    } else if (version_part(version.substr(0, dot), primary) && version_part(version.substr(dot + 1), secondary)) {
      values["p_vep"] = Json::Int(primary);
      values["p_ves"] = Json::Int(secondary);
    } else {
      TYK_LOG(5, &g_tag, L"GetVersionIPMParams - Version %s cannot be read, parameters p_vep and p_ves not added",
              version.c_str());
    }
  }
  DWORD setup_version = 0;
  // SetupVersion is read independently of Version, so it is added even when Version is missing or
  // unreadable.
  if (tyk::registry::get_dword(HKEY_LOCAL_MACHINE, key, L"SetupVersion", &setup_version))
    values["p_vbd"] = Json::UInt(setup_version);
  return values;
}

Values GetVersionTypeIPMParams() {
  auto settings = settings_plugin();
  if (!settings) {
    TYK_LOG(7, &g_tag, L"GetVersionTypeIPMParams - Unable to get ISettings pointer");
    return {};
  }
  std::wstring type;
  // An empty or unknown type matches no word below and is only logged.
  settings->GetVersionType(type);
  // A case-insensitive, whole-string match.
  auto is = [&](const wchar_t* word) { return nocase::compare(type.c_str(), word) == 0; };
  if (is(L"release")) return {{"p_vty", "Release"}};
  // Three channel names all report as Beta.
  if (is(L"beta") || is(L"beta-internal") || is(L"internal")) return {{"p_vty", "Beta"}};
  TYK_LOG(5, &g_tag, L"GetVersionTypeIPMParams - Version type equals to %ls, parameter p_vty not added", type.c_str());
  return {};
}

Values GetLanguageIPMParams() {
  Values values;
  if (auto settings = settings_plugin()) {
    std::wstring language;
    // A language shorter than two characters adds no p_lng. For example, "DE-de" gives "de".
    if (settings->GetString(L"zecfg://usercfg/General/Language", language) == 0 && language.size() >= 2) {
      std::wstring code = language.substr(0, 2);
      const std::locale global;
      // Lowercased with the global locale, one character at a time.
      for (wchar_t& ch : code) ch = std::tolower(ch, global);
      values["p_lng"] = to_narrow(code);
    }
  }
  std::string tag;
  // A locale without a country gives its language alone.
  get_language_tag(GetUserDefaultLCID(), tag);
  // The tag is converted with code pages CP_ACP and CP_UTF8 before it is stored.
  if (!tag.empty()) values["p_lid"] = to_narrow<char>(tag.c_str(), static_cast<int>(tag.size()), CP_ACP, CP_UTF8);
  return values;
}

Values GetOSVersionIPMParams() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // Even on failure p_osv is delivered, as "0".
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info))) return {{"p_osv", "0"}};
  // For example, major 10 and minor 0 give "10.0".
  return {{"p_osv", std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion)}};
}

Values GetHardwareIPMParams() {
  auto settings = settings_plugin();
  if (!settings) return {};
  Values values;
  std::wstring guid;
  settings->GetGUID(guid);
  values["p_hid"] = to_narrow(guid);
  std::string short_id, long_id;
  // Only the long identifier is used; the short one is discarded.
  if (settings->GetHardwareId(short_id, long_id) == 0) values["p_midex"] = long_id;
  return values;
}

Values GetBuildIPMParams() {
  auto settings = settings_plugin();
  if (!settings) return {};
  Values values;
  std::wstring cookie;
  settings->GetCookie(cookie);
  if (!cookie.empty()) values["p_bld"] = to_narrow(cookie);
  int64_t install_time = 0;
  settings->GetInstallTime(install_time);
  // An install time of 0 counts as unknown. Integer division truncates: installed 10 days and 5
  // hours ago gives (864000 + 18000) / 86400 = 10.
  if (install_time != 0) values["p_age"] = Json::Int64((now_seconds() - install_time) / kSecondsPerDay);
  return values;
}

Values GetGDPRIPMParams() {
  static constexpr const wchar_t* kPaths[] = {
      L"zecfg://usercfg/GDPR/salesOnlineContentEnabled", L"zecfg://usercfg/GDPR/productDevelopmentResearchEnabled",
      L"zecfg://usercfg/GDPR/thirdPartyOfferEnabled", L"zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled"};
  static constexpr const char* kKeys[] = {"p_ads", "p_devrsrch", "p_thrdprt", "p_thrdanl"};
  // The flags start at 0, so without the settings plug-in all four keys are still delivered as 0.
  uint32_t flags[4] = {};
  if (auto settings = settings_plugin()) {
    for (size_t i = 0; i < 4; ++i) {
      int32_t status = settings->GetDword(kPaths[i], &flags[i]);
      if (status != 0) {
        // A failed read is forced back to 0 in case GetDword wrote to the slot.
        flags[i] = 0;
        TYK_LOG(5, &g_tag, L"GetGDPRIPMParams - Unable to read value %s - error code %lu", kPaths[i],
                static_cast<unsigned long>(status));
      }
    }
  }
  Values values;
  // Any nonzero stored value becomes 1.
  for (size_t i = 0; i < 4; ++i) values[kKeys[i]] = Json::Int(flags[i] != 0 ? 1 : 0);
  return values;
}

// Each row gives the keys with the message field names they fill, then the getter that produces
// them. Every key listed is one that its getter can return.
const tyk::standalone::ParameterTable IpmParameterTable = {
    {{{"action", "ActionType"}, {"p_pro", "Product"}}, GetProductIPMParams},
    {{{"p_vep", "ProductVersionPrimary"}, {"p_ves", "ProductVersionSecondary"}, {"p_vbd", "ProductBuildNumber"}},
     GetVersionIPMParams},
    {{{"p_vty", "VersionType"}}, GetVersionTypeIPMParams},
    {{{"p_lng", "ProgramLanguageIsoCode"}, {"p_lid", "OSRegionalSettings"}}, GetLanguageIPMParams},
    {{{"p_osv", "OSVersion"}}, GetOSVersionIPMParams},
    {{{"p_hid", "HardwareGuid"}, {"p_midex", "Midex"}}, GetHardwareIPMParams},
    {{{"p_bld", "BuildName"}, {"p_age", "InstallationAge"}}, GetBuildIPMParams},
    {{{"p_ads", "IsSalesOnlineContentEnabled"},
      {"p_devrsrch", "IsProductDevelopmentResearchEnabled"},
      {"p_thrdprt", "IsThirdPartyOfferEnabled"},
      {"p_thrdanl", "IsThirdPartyAnalyticsEnabled"}},
     GetGDPRIPMParams},
};

// The only group names all seventeen keys, in table order.
const tyk::standalone::ParameterGroups IpmParameterGroups = {
    {kIpmUrlParamsDefault,
     {"action", "p_pro", "p_vep", "p_ves", "p_vbd", "p_vty", "p_lng", "p_lid", "p_osv", "p_hid", "p_midex", "p_bld",
      "p_age", "p_ads", "p_devrsrch", "p_thrdprt", "p_thrdanl"}},
};

// The table and the groups go to the base's second and fourth parameters; the first and third are
// left empty.
KQParametersExtractor::KQParametersExtractor()
    : tyk::standalone::ParametersExtractor({}, IpmParameterTable, {}, IpmParameterGroups) {}

}  // namespace batt
