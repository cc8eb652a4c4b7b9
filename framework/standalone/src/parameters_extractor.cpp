/*
 * Answers requests for parameter values from two tables, one OPM and one IPM, where each entry
 * pairs a getter with the keys it delivers and a field for each key. A request is expanded first:
 * group names become their members, recursively, and empty names and repeats are dropped. The
 * expanded request then drives collect, which walks the table in order and hands each value to a
 * list, map or field-carrying builder. Requests of plain names skip keys the getter lacks, while
 * requests with defaults still emit them.
 */
#include "standalone/parameters_extractor.h"

#include <algorithm>

namespace tyk::standalone {

namespace {

// Either meta name counts, whichever table is asked; both stand for every key.
bool is_meta(const std::string& name) { return name == kIpmParamsAll || name == kOpmParamsAll; }

// These overloads let one template read both plain-name and name-with-default requests.
const std::string& name_of(const std::string& name) { return name; }
const std::string& name_of(const std::pair<std::string, Json::Value>& item) { return item.first; }
// Plain names carry no default.
const Json::Value* default_of(const std::string&) { return nullptr; }
const Json::Value* default_of(const std::pair<std::string, Json::Value>& item) { return &item.second; }

template <class List>
bool appended(const List& out, const std::string& name) {
  // Keeps the first occurrence, so a later repeat, whether direct or from a group, is dropped
  // along with its position.
  return std::any_of(out.begin(), out.end(), [&](const auto& item) { return name_of(item) == name; });
}

void expand_names(const ParameterNames& names, const ParameterGroups& groups, ParameterNames& out) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // A name found in groups is always expanded, even if a table key has the same name, and nested
    // groups flatten. Example: {"a","g"} with g = {"a","b"} gives {"a","b"}.
    if (auto group = groups.find(name); group != groups.end()) expand_names(group->second, groups, out);
    else if (!appended(out, name)) out.push_back(name);
  }
}

void expand_named_defaults(const ParameterNamedDefaults& names, const ParameterGroups& groups,
                           const ParameterTable& table, ParameterNamedDefaults& out) {
  for (const auto& [name, fallback] : names) {
    if (name.empty()) continue;
    // A meta name becomes every key of every entry, each with a null default, and these expand
    // again, so a key that is also a group name turns into its members.
    if (is_meta(name)) {
      ParameterNamedDefaults keys;
      for (const ParameterEntry& entry : table)
        for (const auto& key : entry.keys) keys.emplace_back(key.first, Json::Value());
      expand_named_defaults(keys, groups, table, out);
    } else if (auto group = groups.find(name); group != groups.end()) {
      // The group's own default is dropped, and each member gets a null value instead.
      ParameterNamedDefaults members;
      for (const std::string& member : group->second) members.emplace_back(member, Json::Value());
      expand_named_defaults(members, groups, table, out);
    } else if (!appended(out, name)) {
      // The first occurrence wins together with its default: {("a",1),("a",2)} keeps ("a",1).
      out.emplace_back(name, fallback);
    }
  }
}

// Runs over the table in order and emits (key, field, value) for each wanted key that its
// getter delivers, or that has a default in the request. An empty request wants every key
// and gives no defaults.
template <class Request, class Emit>
void collect(const ParameterTable& table, const Request& request, Emit emit) {
  for (const ParameterEntry& entry : table) {
    // The getter's result lives only for this entry, and the getter is never called when none of
    // the entry's keys are wanted.
    std::map<std::string, Json::Value> cache;
    for (const auto& [key, field] : entry.keys) {
      // With named defaults every expanded name carries a default pointer, even to a null value
      // from a group or meta expansion, so a wanted key the getter lacks is still emitted as null.
      // Plain names leave this null, and such keys are skipped.
      const Json::Value* fallback = nullptr;
      if (!request.empty()) {
        auto wanted = std::find_if(request.begin(), request.end(), [&](const auto& item) { return name_of(item) == key; });
        if (wanted == request.end()) continue;
        fallback = default_of(*wanted);
      }
      // A getter that delivered nothing is asked again for the entry's next wanted key.
      if (cache.empty()) cache = entry.getter();
      // The delivered value is moved out of the cache rather than copied; only a default is
      // copied, because the request still owns it.
      if (auto found = cache.find(key); found != cache.end()) emit(key, field, std::move(found->second));
      else if (fallback) emit(key, field, Json::Value(*fallback));
    }
  }
}

template <class Request>
ParameterList list_of(const ParameterTable& table, const Request& request) {
  ParameterList out;
  // The list keeps table order and keeps repeats, so a key listed by two entries appears twice.
  collect(table, request, [&](const std::string& key, const std::string&, Json::Value&& value) {
    out.emplace_back(key, std::move(value));
  });
  return out;
}

template <class Request>
ParameterMap map_of(const ParameterTable& table, const Request& request) {
  ParameterMap out;
  // Assignment lets the last entry that delivers a key win.
  collect(table, request,
          [&](const std::string& key, const std::string&, Json::Value&& value) { out[key] = std::move(value); });
  return out;
}

}  // namespace

ParametersExtractor::ParametersExtractor(ParameterTable opm_table, ParameterTable ipm_table, ParameterGroups opm_groups,
                                         ParameterGroups ipm_groups)
    : opm_table_(std::move(opm_table)),
      ipm_table_(std::move(ipm_table)),
      opm_groups_(std::move(opm_groups)),
      ipm_groups_(std::move(ipm_groups)) {}

ParameterNames ParametersExtractor::ExpandNames(const ParameterNames& names, const ParameterGroups& groups) {
  ParameterNames out;
  // Any meta name leaves the expansion empty, and collect reads an empty request as every key. A
  // request with no names, or only empty ones, ends up the same way.
  if (std::any_of(names.begin(), names.end(), is_meta)) return out;
  expand_names(names, groups, out);
  return out;
}

ParameterNamedDefaults ParametersExtractor::ExpandNamedDefaults(const ParameterNamedDefaults& names,
                                                                const ParameterGroups& groups,
                                                                const ParameterTable& table) {
  ParameterNamedDefaults out;
  expand_named_defaults(names, groups, table, out);
  return out;
}

ParameterList ParametersExtractor::GetOpmParams(const ParameterNamedDefaults& request) const {
  return list_of(opm_table_, ExpandNamedDefaults(request, opm_groups_, opm_table_));
}

ParameterList ParametersExtractor::GetOpmParams(const ParameterNames& request) const {
  return list_of(opm_table_, ExpandNames(request, opm_groups_));
}

ParameterMap ParametersExtractor::GetOpmParamsMap(const ParameterNamedDefaults& request) const {
  return map_of(opm_table_, ExpandNamedDefaults(request, opm_groups_, opm_table_));
}

ParameterMap ParametersExtractor::GetOpmParamsMap(const ParameterNames& request) const {
  return map_of(opm_table_, ExpandNames(request, opm_groups_));
}

ParameterList ParametersExtractor::GetIpmParams(const ParameterNamedDefaults& request) const {
  return list_of(ipm_table_, ExpandNamedDefaults(request, ipm_groups_, ipm_table_));
}

ParameterList ParametersExtractor::GetIpmParams(const ParameterNames& request) const {
  return list_of(ipm_table_, ExpandNames(request, ipm_groups_));
}

ParameterFieldList ParametersExtractor::GetIpmParamsWithFields(const ParameterNames& request) const {
  ParameterFieldList out;
  collect(ipm_table_, ExpandNames(request, ipm_groups_),
          [&](const std::string& key, const std::string& field, Json::Value&& value) {
            // Each value travels with the field its entry gives for that key.
            out.emplace_back(key, std::make_pair(field, std::move(value)));
          });
  return out;
}

ParameterMap ParametersExtractor::GetIpmParamsMap(const ParameterNamedDefaults& request) const {
  return map_of(ipm_table_, ExpandNamedDefaults(request, ipm_groups_, ipm_table_));
}

ParameterMap ParametersExtractor::GetIpmParamsMap(const ParameterNames& request) const {
  return map_of(ipm_table_, ExpandNames(request, ipm_groups_));
}

ParameterFieldMap ParametersExtractor::GetIpmParamsMapWithFields(const ParameterNames& request) const {
  ParameterFieldMap out;
  collect(ipm_table_, ExpandNames(request, ipm_groups_),
          [&](const std::string& key, const std::string& field, Json::Value&& value) {
            // try_emplace keeps the first entry's field and value when a key repeats, unlike the
            // plain maps.
            out.try_emplace(key, field, std::move(value));
          });
  return out;
}

}  // namespace tyk::standalone
