#include "standalone/property_path.h"

#include "log/line_prefix.h"
#include "standalone/settings_module.h"
#include "tyk/settings/settings_module.h"
#include "utils/string_conv.h"

namespace {

const tyk::log::area_tag g_settings_tag("settings");

// Built before any other code runs.
const std::wstring g_tree_settings = L"settings";
const std::wstring g_tree_servers = L"servers";
const std::wstring g_tree_config = L"config";
const std::wstring g_tree_local_machine = L"LocalMachine";
const std::wstring g_tree_current_user = L"CurrentUser";
const std::wstring g_tree_zentu5 = L"zentu5";

// Pairs a tree name with the store it lives in; the tree is held by address, so the table below
// needs no constructed string until a constructor reads it.
struct predefined_store {
  const std::wstring* tree;
  uint32_t store;
};

// Indexed by PredefinedStore, so the order of entries must follow that enumeration; only five
// trees are predefined, and the memory and resource stores have none.
const predefined_store kPredefinedStores[] = {
    {&g_tree_settings, tyk::settings::store_user},          {&g_tree_servers, tyk::settings::store_default},
    {&g_tree_config, tyk::settings::store_default},         {&g_tree_local_machine, tyk::settings::store_registry},
    {&g_tree_current_user, tyk::settings::store_registry},
};

// Gives the short scheme text for a store, the same text SchemeToStoreType maps back to that
// store; any other store number gets an empty scheme.
const wchar_t* short_scheme(uint32_t store) {
  switch (store) {
    case tyk::settings::store_user:
      return L"zecfg";
    case tyk::settings::store_default:
      return L"zedef";
    case tyk::settings::store_registry:
      return L"registry";
    case tyk::settings::store_memory:
      return L"mem";
    case tyk::settings::store_resource:
      return L"rescfg";
    default:
      return L"";
  }
}

}  // namespace

namespace tyk::settings_lite {

PathParts ParsePath(const std::wstring& path) {
  if (path.empty()) throw tyk::exceptions::property_error("attempted to parse an empty path");
  PathParts parts;
  size_t separator = path.find(L"://");
  if (separator == std::wstring::npos) return parts;
  parts.scheme = path.substr(0, separator);
  size_t tree_start = separator + 3;
  size_t tree_end = path.find(L'/', tree_start);
  if (tree_end == std::wstring::npos) {
    parts.tree = path.substr(tree_start);
    return parts;
  }
  parts.tree = path.substr(tree_start, tree_end - tree_start);
  size_t last = path.rfind(L'/');
  if (last == tree_end) {
    parts.section = path.substr(tree_end + 1);
    return parts;
  }
  parts.section = path.substr(tree_end + 1, last - tree_end - 1);
  parts.key = path.substr(last + 1);
  return parts;
}

}  // namespace tyk::settings_lite

namespace tyk::settings {

// Throws error 50 when the index is past the table. For example the entry for the settings tree
// gives store_user, scheme "zecfg" and tree "settings", with section and key taken as given.
PropertyPath::PropertyPath(PredefinedStore store, const std::wstring& section, const std::wstring& key) {
  if (store >= std::size(kPredefinedStores)) throw tyk::exceptions::error(50, "Unknown predefined store");
  store_type_ = kPredefinedStores[store].store;
  parts_.scheme = short_scheme(store_type_);
  parts_.tree = *kPredefinedStores[store].tree;
  parts_.section = section;
  parts_.key = key;
}

PropertyPath::PropertyPath(const std::wstring& path) : parts_(settings_lite::ParsePath(path)) {
  size_t separator = path.find(L"://");
  // Without "://" the whole text is treated as the scheme, so "abc" gives empty parts and, unless
  // it matches a known scheme, store_unknown.
  store_type_ = SchemeToStoreType(separator == std::wstring::npos ? path : path.substr(0, separator));
}

void PropertyPath::Normalize() { NormalizeStore(); }

void PropertyPath::NormalizeStore() {}

// Exact, case-sensitive match on the scheme text; the first match wins. The two long forms map to
// the same stores as their short ones but also set long_form_, which is never cleared here.
uint32_t PropertyPath::SchemeToStoreType(const std::wstring& scheme) {
  struct word {
    const wchar_t* text;
    uint32_t store;
    bool long_form;
  };
  static const word kWords[] = {
      {L"zecfg", store_user, false},     {L"zedef", store_default, false},   {L"mem", store_memory, false},
      {L"registry", store_registry, false}, {L"zentucfg", store_user, true}, {L"zentudef", store_default, true},
      {L"rescfg", store_resource, false},
  };
  for (const auto& w : kWords) {
    if (scheme != w.text) continue;
    if (w.long_form) long_form_ = true;
    return w.store;
  }
  // Only the log call is guarded: converting the scheme to narrow text may throw, and the lookup
  // must still return store_unknown.
  try {
    TYK_LOG(5, &g_settings_tag, L"using unknown schema %S", to_narrow(scheme).c_str());
  } catch (const std::exception&) {
    // A scheme that is no text: the warning is lost, the answer stands.
  }
  return store_unknown;
}

ZentuPropertyPath::ZentuPropertyPath(PredefinedStore store, const std::wstring& section, const std::wstring& key)
    : PropertyPath(store, section, key) {
  // Called by its qualified name, so this class's version runs directly.
  ZentuPropertyPath::NormalizeStore();
}

ZentuPropertyPath::ZentuPropertyPath(const std::wstring& path) : PropertyPath(path) {}

ZentuPropertyPath::~ZentuPropertyPath() = default;

// A user-store path on the zentu5 tree is moved to the settings tree and marked long form; every
// other path is left as it is.
void ZentuPropertyPath::NormalizeStore() {
  if (store_type_ == store_user && parts_.tree == g_tree_zentu5) {
    parts_.tree = g_tree_settings;
    long_form_ = true;
  }
}

// Fails with ERROR_INVALID_PARAMETER on a null output and with ERROR_MOD_NOT_FOUND when no
// settings module is loaded; otherwise the module's own status is returned.
int32_t GetStringProperty(const wchar_t* path, std::wstring* value) {
  if (!value) return ERROR_INVALID_PARAMETER;
  ISettingsModule* module = detail::settings_module();
  return module ? module->GetString(path, *value) : ERROR_MOD_NOT_FOUND;
}

}  // namespace tyk::settings

namespace tyk::time {

// FILETIME counts 100-nanosecond ticks from an earlier origin, so the seconds are first shifted by
// the gap between that origin and the Unix one, then multiplied by ten million. Zero seconds gives
// 116444736000000000 ticks, split into the low and high 32 bits.
FILETIME unix_seconds_to_file_time(const uint64_t& seconds) {
  uint64_t ticks = (seconds + 11644473600ULL) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace tyk::time
