// The parameters extractor: the plug-in through which the service describes the product
// and the machine to in-product messaging, as named parameters under short URL keys
// ("p_pro", "p_osv"). It holds two independent sets, IPM and OPM, each a table of entries
// (keys with the field of the client-parameters message they fill, and one getter for the
// entry) and a map of named groups of keys. The extractor computes nothing itself: the
// product's derived class supplies the tables.
//
// Every operation expands the requested names (groups, and the meta names
// "IPM_URL_PARAMS_ALL" / "OPM_URL_PARAMS_ALL", which mean the whole set), runs the getter
// of each entry with a wanted key at most once (again for the next wanted key when it
// delivered nothing) and returns the delivered values in table order (lists) or by key
// (maps). An empty request, or one holding a meta name, returns everything the getters
// deliver; names that are no key produce nothing. With defaults, a wanted key that its
// getter does not deliver gets the default given for it, or null for a key a group or a
// meta name brought in.
//
// Nothing changes after construction: any thread, concurrently. A getter's exception ends
// the operation and reaches the caller.
#pragma once
#include <json/value.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "standalone/library.h"

namespace tyk::standalone {

// The values a getter could obtain, by URL key (fewer keys than its entry lists when a
// value cannot be read). It may throw.
using ParameterGetter = std::function<std::map<std::string, Json::Value>()>;

struct ParameterEntry {
  // (URL key, field name of the client-parameters message, empty for none), in order.
  std::vector<std::pair<std::string, std::string>> keys;
  ParameterGetter getter;
};

// A URL key occurs once in a table.
using ParameterTable = std::vector<ParameterEntry>;
// Group name to its members: keys, or names of other groups of the same map (no cycles,
// no meta names).
using ParameterGroups = std::map<std::string, std::vector<std::string>>;

using ParameterNames = std::vector<std::string>;
// (name, value returned when the getter delivers none).
using ParameterNamedDefaults = std::vector<std::pair<std::string, Json::Value>>;

using ParameterList = std::vector<std::pair<std::string, Json::Value>>;
using ParameterMap = std::map<std::string, Json::Value>;
using ParameterFieldList = std::vector<std::pair<std::string, std::pair<std::string, Json::Value>>>;
using ParameterFieldMap = std::map<std::string, std::pair<std::string, Json::Value>>;

inline constexpr char kIpmParamsAll[] = "IPM_URL_PARAMS_ALL";
inline constexpr char kOpmParamsAll[] = "OPM_URL_PARAMS_ALL";
// The IPM group of the product's default URL parameters (the page address's).
inline constexpr char kIpmUrlParamsDefault[] = "IPM_URL_PARAMS_DEFAULT";

class IParametersExtractor : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"ParametersExtractor";

  virtual ParameterList GetOpmParams(const ParameterNamedDefaults& request) const = 0;
  virtual ParameterList GetOpmParams(const ParameterNames& request) const = 0;
  virtual ParameterMap GetOpmParamsMap(const ParameterNamedDefaults& request) const = 0;
  virtual ParameterMap GetOpmParamsMap(const ParameterNames& request) const = 0;
  virtual ParameterList GetIpmParams(const ParameterNamedDefaults& request) const = 0;
  virtual ParameterList GetIpmParams(const ParameterNames& request) const = 0;
  virtual ParameterFieldList GetIpmParamsWithFields(const ParameterNames& request) const = 0;
  virtual ParameterMap GetIpmParamsMap(const ParameterNamedDefaults& request) const = 0;
  virtual ParameterMap GetIpmParamsMap(const ParameterNames& request) const = 0;
  virtual ParameterFieldMap GetIpmParamsMapWithFields(const ParameterNames& request) const = 0;
};

class ParametersExtractor : public IParametersExtractor {
 public:
  ParametersExtractor(ParameterTable opm_table, ParameterTable ipm_table, ParameterGroups opm_groups,
                      ParameterGroups ipm_groups);

  std::wstring GetName() override { return plugin_name; }
  ParameterList GetOpmParams(const ParameterNamedDefaults& request) const override;
  ParameterList GetOpmParams(const ParameterNames& request) const override;
  ParameterMap GetOpmParamsMap(const ParameterNamedDefaults& request) const override;
  ParameterMap GetOpmParamsMap(const ParameterNames& request) const override;
  ParameterList GetIpmParams(const ParameterNamedDefaults& request) const override;
  ParameterList GetIpmParams(const ParameterNames& request) const override;
  ParameterFieldList GetIpmParamsWithFields(const ParameterNames& request) const override;
  ParameterMap GetIpmParamsMap(const ParameterNamedDefaults& request) const override;
  ParameterMap GetIpmParamsMap(const ParameterNames& request) const override;
  ParameterFieldMap GetIpmParamsMapWithFields(const ParameterNames& request) const override;

  // The names in order without repetitions, groups replaced by their members (at any
  // depth), empty names skipped; empty when a meta name is anywhere in the list.
  static ParameterNames ExpandNames(const ParameterNames& names, const ParameterGroups& groups);
  // The same for names with defaults: a meta name becomes every key of the table and a
  // group its members, each with a null default; the first occurrence of a name keeps its
  // position and its default.
  static ParameterNamedDefaults ExpandNamedDefaults(const ParameterNamedDefaults& names, const ParameterGroups& groups,
                                                    const ParameterTable& table);

 private:
  ParameterTable opm_table_;
  ParameterTable ipm_table_;
  ParameterGroups opm_groups_;
  ParameterGroups ipm_groups_;
};

}  // namespace tyk::standalone
