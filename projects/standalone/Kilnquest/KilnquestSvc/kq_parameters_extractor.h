// The product's parameters extractor: the seventeen in-product messaging parameters of
// this product, each with the field of the client-parameters message it fills, read by
// eight getters, and the group "IPM_URL_PARAMS_DEFAULT" naming them all. The OPM set is
// empty.
//
// The getters keep nothing: each call looks the plug-ins up again ("Paths",
// "SettingsSvc") and reads the registry, the settings and the system anew. A missing
// plug-in costs only the keys that depend on it. Any thread, concurrently.
#pragma once
#include <json/value.h>

#include <map>
#include <string>

#include "standalone/parameters_extractor.h"

namespace batt {

using tyk::standalone::kIpmUrlParamsDefault;

extern const tyk::standalone::ParameterTable IpmParameterTable;
extern const tyk::standalone::ParameterGroups IpmParameterGroups;

// "action" 1 and "p_pro" 134, the product's number in in-product messaging.
std::map<std::string, Json::Value> GetProductIPMParams();
// "p_vep" and "p_ves": the first two parts of the product key's "Version" (both left out
// when the value has no "." or a part does not read as a 32-bit number); "p_vbd": its
// "SetupVersion", unsigned.
std::map<std::string, Json::Value> GetVersionIPMParams();
// "p_vty": "Release" or "Beta" from the installation channel.
std::map<std::string, Json::Value> GetVersionTypeIPMParams();
// "p_lng": the program language setting's first two characters, lower case; "p_lid": the
// language tag of the user's default locale ("en-us", or the language alone).
std::map<std::string, Json::Value> GetLanguageIPMParams();
// "p_osv": "<major>.<minor>" of Windows, "0" when the version cannot be read.
std::map<std::string, Json::Value> GetOSVersionIPMParams();
// "p_hid": the installation GUID (also when empty); "p_midex": the long hardware
// identifier.
std::map<std::string, Json::Value> GetHardwareIPMParams();
// "p_bld": the installation cookie; "p_age": whole days since the installation.
std::map<std::string, Json::Value> GetBuildIPMParams();
// The four privacy choices as 0 or 1, always delivered (0 when unreadable).
std::map<std::string, Json::Value> GetGDPRIPMParams();

class KQParametersExtractor : public tyk::standalone::ParametersExtractor {
 public:
  KQParametersExtractor();
};

}  // namespace batt
