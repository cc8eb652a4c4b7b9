/*
 * Serves the engine's storage requests that arrive as routed JSON events, and raises events when
 * stored values change. The constructor registers one handler per request path. Each handler takes
 * its row from a table of storage_request entries and has parse check the arguments against that
 * row's members and fill a parsed record. It then runs the storage operation inside storage_call,
 * which turns storage exceptions into the JSON error and logs them quietly or loudly according to
 * the row's expected failures. Reads go to the common storage. App writes and removals go through
 * app_storage_call, which keeps one app storage per id in a mutex-guarded map and caps how many
 * application keys writes can create.
 */
#include "tyk/framework/nevo/event_routing_storage_handler.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "event_routing/requests.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_exceptions.h"
#include "tyk/framework/nevo/storage_manager.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

namespace storage = tyk::exceptions::nevo::storage;

// Names kept for the engine: compared without case, refused as a writer's app id, and not counted
// against max_stored_applications.
constexpr wchar_t kCommon[] = L"Common";
constexpr wchar_t kEngineApp[] = L"Nevo";
// The registry's limit on the length of a key name.
constexpr size_t kMaxAppIdLength = 255;

// Texts put into the JSON error. The two ip_version texts are chosen by whether the request reads.
constexpr const char* adapter_name_expected_text =
    "Argument args.adapter_name have to be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
constexpr const char* ip_version_optional_text = "Optional value 'ip_version' must be set to 4 or 6. Other values are invalid";
constexpr const char* ip_version_text = "Value 'ip_version' must be set to 4 or 6. Other values are invalid";
constexpr const char* app_id_text = "Argument args.app_id is not a valid application id";
constexpr const char* key_text = "Argument args.key is not a valid value name";
constexpr const char* too_many_apps_text = "Too many applications in network storage.";
constexpr const char* not_supported_text = "Value is not supported by common storage.";

// The entry line logged for every request; its format takes the request's qualified name and its
// arguments.
log_point entry_point{0, 5, "%s - [args:'%s']"};

// Members a request needs.
enum member : unsigned {
  app_id_member = 1,
  network_member = 2,
  adapter_member = 4,
  key_member = 8,
  value_member = 16,
  ip_version_member = 32,  // optional
  bool_value_member = 64,  // "value" must be a boolean
};

// Storage failures a request expects: logged quietly.
enum expected_kind : unsigned {
  NS = 1,  // nevo_not_started
  ND = 2,  // network_doesnt_exist
  NI = 4,  // network_is_identifying
  NE = 8,  // not_enough_informations
};

// Maps a storage exception to its expected_kind bit by dynamic type, testing in this order. Any
// other storage failure gives 0, which matches no row's expected bits and so is always logged
// loudly.
unsigned kind_of(const storage::all& e) {
  if (dynamic_cast<const storage::nevo_not_started*>(&e)) return NS;
  if (dynamic_cast<const storage::network_doesnt_exist*>(&e)) return ND;
  if (dynamic_cast<const storage::network_is_identifying*>(&e)) return NI;
  if (dynamic_cast<const storage::not_enough_informations*>(&e)) return NE;
  return 0;
}

// Case-insensitive, so "common" and "NEVO" match as well.
bool is_engine_app(const std::wstring& app_id) {
  return nocase::compare(app_id.c_str(), kCommon) == 0 || nocase::compare(app_id.c_str(), kEngineApp) == 0;
}

// A name one registry key can have: up to 255 characters, no backslash (it would nest
// keys) and no control character (NUL cuts the name short; the others garble logs and
// event names). A "/" is a plain character of the name.
bool valid_key_name(const std::wstring& app_id) {
  // E.g. "a/b" passes, while "a\b", a tab or DEL fail. The empty string passes here and is refused
  // only for writers.
  return app_id.size() <= kMaxAppIdLength && std::none_of(app_id.begin(), app_id.end(), [](wchar_t c) {
           return c == L'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
         });
}

// An id a write may make a key of: not empty and not the engine's own.
bool valid_writer_app_id(const std::wstring& app_id) {
  return !app_id.empty() && valid_key_name(app_id) && !is_engine_app(app_id);
}

// UTF-8 that is a text: a lone surrogate or a byte of no character would each become
// U+FFFD, so that different names would meet in one.
bool well_formed(const std::string& text) {
  // With MB_ERR_INVALID_CHARS the call returns 0 for invalid UTF-8. The empty string is accepted
  // before the call, because a zero-length input makes it return 0 too.
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0) > 0;
}

// A value name: any text without NUL, which would cut the registry's name short.
bool valid_value_name(const std::string& key) { return well_formed(key) && key.find('\0') == std::string::npos; }

}  // namespace

namespace detail {

// One request of the table: its operation's qualified name (log lines), its members, the
// failures it expects, and whether it reads.
struct storage_request {
  // quiet and loud both print the qualified name; they differ only in their leading numbers.
  constexpr storage_request(const char* qualified, unsigned required, unsigned expected_kinds, bool reads)
      : name(qualified), members(required), expected(expected_kinds), get(reads), quiet{0, 5, qualified},
        loud{7, 2, qualified} {}
  const char* name;
  // The member bits that parse requires.
  unsigned members;
  // expected_kind bits: a failure of such a kind goes to quiet, any other kind to loud.
  unsigned expected;
  // True for reads. They accept any valid key name as app id, including empty and engine ids, and
  // report a missing value without a loud log.
  bool get;
  mutable log_point quiet;  // its message ids are filled on first use
  mutable log_point loud;
};

}  // namespace detail

// Arguments after parse. Only the fields whose members the row needs are set and the rest keep
// these defaults, so family stays AF_INET when ip_version is absent.
struct event_routing_storage_handler::parsed {
  std::wstring app_id;
  std::wstring key;
  GUID network_id{};
  GUID adapter_id{};
  USHORT family = AF_INET;
};

namespace {

// Member sets shared by the app rows. Each needs app_id and key, plus the network, the optional
// ip_version or the adapter.
constexpr unsigned app_network = app_id_member | network_member | key_member;
constexpr unsigned app_preferred = app_id_member | key_member | ip_version_member;
constexpr unsigned app_adapter = app_id_member | adapter_member | key_member;

#define STORAGE_OPERATION(name) "tyk::nevo::event_routing_storage_handler::" name
// The request table: qualified name, required members, expected failures and whether the row
// reads. E.g. app_remove does not expect nevo_not_started, so it logs that failure loudly, while
// app_set logs it quietly.
detail::storage_request app_set{STORAGE_OPERATION("request_app_storage_set"), app_network | value_member, NS | ND | NI, false};
detail::storage_request app_get{STORAGE_OPERATION("request_app_storage_get"), app_network, NS | ND | NI | NE, true};
detail::storage_request app_remove{STORAGE_OPERATION("request_app_storage_remove"), app_network, ND | NI | NE, false};
detail::storage_request preferred_set{STORAGE_OPERATION("request_app_storage_preferred_network_set"),
                               app_preferred | value_member, NS | ND | NI | NE, false};
detail::storage_request preferred_get{STORAGE_OPERATION("request_app_storage_preferred_network_get"), app_preferred,
                               NS | ND | NI | NE, true};
detail::storage_request preferred_remove{STORAGE_OPERATION("request_app_storage_preferred_network_remove"), app_preferred,
                                  NS | ND | NI | NE, false};
// The adapter rows expect only not_enough_informations.
detail::storage_request adapter_set{STORAGE_OPERATION("request_app_storage_adapter_set"), app_adapter | value_member, NE,
                             false};
detail::storage_request adapter_get{STORAGE_OPERATION("request_app_storage_adapter_get"), app_adapter, NE, true};
detail::storage_request adapter_remove{STORAGE_OPERATION("request_app_storage_adapter_remove"), app_adapter, NE, false};
// The common value rows expect no failure, and common_value answers them before any storage call.
detail::storage_request common_set{STORAGE_OPERATION("request_common_storage_set"), network_member | value_member, 0, false};
detail::storage_request common_get{STORAGE_OPERATION("request_common_storage_get"), network_member, 0, true};
detail::storage_request common_remove{STORAGE_OPERATION("request_common_storage_remove"), network_member, 0, false};
// The only row that requires a boolean value.
detail::storage_request common_adapter_set{STORAGE_OPERATION("request_common_storage_adapter_set"),
                                    adapter_member | value_member | bool_value_member, NE, false};
detail::storage_request common_adapter_get{STORAGE_OPERATION("request_common_storage_adapter_get"), adapter_member, NE, true};
detail::storage_request common_adapter_remove{STORAGE_OPERATION("request_common_storage_adapter_remove"), adapter_member, NE,
                                       false};
#undef STORAGE_OPERATION

// Prefixes of the wildcard paths. The adapter handlers serve a path only if it is the prefix
// followed by kIsVpnName.
constexpr char kCommonAdapterSet[] = "app.nevo.storage.common.adapter_value.set.";
constexpr char kCommonAdapterGet[] = "app.nevo.storage.common.adapter_value.get.";
constexpr char kCommonAdapterRemove[] = "app.nevo.storage.common.adapter_value.remove.";
constexpr char kIsVpnName[] = "is_vpn";

}  // namespace

event_routing_storage_handler::event_routing_storage_handler(request_checker_intf& checker, const std::wstring& vendor,
                                                             std::shared_ptr<common_storage_intf> common,
                                                             std::shared_ptr<tyk::log::ILogger> logger,
                                                             bxlog::logger_holder channel,
                                                             app_storage_source app_storages)
    : event_routing_handler_base(checker, std::move(logger), std::move(channel)),
      vendor_(vendor),
      root_key_(storage_root_key(vendor)),
      common_(std::move(common)),
      app_storages_(std::move(app_storages)) {
  using h = event_routing_storage_handler;
  // Handlers that take only the arguments, the reply and the error. The bool is passed to
  // register_request along with each path.
  const std::pair<const char*, std::pair<void (h::*)(const Json::Value&, Json::Value&, Json::Value&), bool>> plain[] = {
      {"app.nevo.storage.app.value.set", {&h::request_app_storage_set, true}},
      {"app.nevo.storage.app.value.get", {&h::request_app_storage_get, false}},
      {"app.nevo.storage.app.value.remove", {&h::request_app_storage_remove, true}},
      {"app.nevo.storage.app.preferred_network_value.set", {&h::request_app_storage_preferred_network_set, true}},
      {"app.nevo.storage.app.preferred_network_value.get", {&h::request_app_storage_preferred_network_get, false}},
      {"app.nevo.storage.app.preferred_network_value.remove", {&h::request_app_storage_preferred_network_remove, true}},
      {"app.nevo.storage.app.adapter_value.set", {&h::request_app_storage_adapter_set, true}},
      {"app.nevo.storage.app.adapter_value.get", {&h::request_app_storage_adapter_get, false}},
      {"app.nevo.storage.app.adapter_value.remove", {&h::request_app_storage_adapter_remove, true}},
  };
  for (const auto& [path, operation] : plain)
    registrations_.push_back(register_request(path, operation.first, operation.second));
  // The wildcard paths' handlers also receive the concrete path, so they can check its last
  // segment.
  const std::pair<const char*,
                  std::pair<void (h::*)(const std::string&, const Json::Value&, Json::Value&, Json::Value&), bool>>
      with_path[] = {
          {"app.nevo.storage.common.value.set.*", {&h::request_common_storage_set, true}},
          {"app.nevo.storage.common.value.get.*", {&h::request_common_storage_get, false}},
          {"app.nevo.storage.common.value.remove.*", {&h::request_common_storage_remove, true}},
          {"app.nevo.storage.common.adapter_value.set.*", {&h::request_common_storage_adapter_set, true}},
          {"app.nevo.storage.common.adapter_value.get.*", {&h::request_common_storage_adapter_get, false}},
          {"app.nevo.storage.common.adapter_value.remove.*", {&h::request_common_storage_adapter_remove, true}},
      };
  for (const auto& [path, operation] : with_path)
    registrations_.push_back(register_request(path, operation.first, operation.second));
}

bool event_routing_storage_handler::parse(const detail::storage_request& r, const Json::Value& arguments, Json::Value& error,
                                          parsed& out) {
  // Every request is logged on entry, before any check, so refused requests are logged too.
  log_entry(entry_point, r.name, arguments);
  const std::pair<member, const char*> members[] = {{app_id_member, "app_id"},
                                                    {network_member, "network_id"},
                                                    {adapter_member, "adapter_name"},
                                                    {key_member, "key"},
                                                    {value_member, "value"}};
  // A non-object fails at once. Each required member must be present and, except value, be a
  // string; e.g. an app_id of 1 gives the object-expected error.
  bool complete = arguments.isObject();
  for (const auto& [bit, name] : members)
    if (complete && (r.members & bit)) complete = arguments.isMember(name) && (bit == value_member || arguments[name].isString());
  // Otherwise value may have any JSON type.
  if (complete && (r.members & bool_value_member)) complete = arguments["value"].isBool();
  if (!complete) {
    set_object_expected(error);
    return false;
  }
  // The checks run in this order, so the first one that fails sets the error.
  if (r.members & app_id_member) {
    const std::string app_id = arguments["app_id"].asString();
    out.app_id = to_wide(app_id);
    // The UTF-8 check works on the raw bytes. Reads use the key-name rule, while writes and
    // removals use the stricter writer rule.
    if (!well_formed(app_id) || (r.get ? !valid_key_name(out.app_id) : !valid_writer_app_id(out.app_id))) {
      tyk::json::set_error(error, ERROR_INVALID_PARAMETER, app_id_text);
      return false;
    }
  }
  if (r.members & network_member) {
    out.network_id = parse_guid(arguments["network_id"].asString());
    if (is_null_guid(out.network_id)) {
      set_network_id_expected(error);
      return false;
    }
  }
  if (r.members & adapter_member) {
    out.adapter_id = parse_guid(arguments["adapter_name"].asString());
    if (is_null_guid(out.adapter_id)) {
      tyk::json::set_error(error, ERROR_INVALID_PARAMETER, adapter_name_expected_text);
      return false;
    }
  }
  // ip_version is checked only when present; when absent, family stays AF_INET.
  if ((r.members & ip_version_member) && arguments.isMember("ip_version")) {
    const Json::Value& version = arguments["ip_version"];
    // A number's integer part; out of the 32-bit range the conversion throws.
    const bool number = version.isInt() || version.isUInt() || version.isInt64() || version.isUInt64() ||
                        version.isDouble();
    // E.g. 4.9 gives 4 and passes, 6 gives AF_INET6, and the string "4" is not a number, so it
    // gives 0 and fails.
    const int whole = number ? version.asInt() : 0;
    if (whole != 4 && whole != 6) {
      tyk::json::set_error(error, ERROR_INVALID_PARAMETER, r.get ? ip_version_text : ip_version_optional_text);
      return false;
    }
    out.family = whole == 6 ? AF_INET6 : AF_INET;
  }
  if (r.members & key_member) {
    const std::string key = arguments["key"].asString();
    // The key is checked as UTF-8 before widening. An embedded NUL, which a JSON string can hold,
    // is refused.
    if (!valid_value_name(key)) {
      tyk::json::set_error(error, ERROR_INVALID_PARAMETER, key_text);
      return false;
    }
    out.key = to_wide(key);
  }
  return true;
}

template <class Call>
void event_routing_storage_handler::storage_call(const detail::storage_request& r, Json::Value& error, Call&& call) {
  try {
    call();
  } catch (const storage::general_error& e) {
    engine_log_error(r.loud, log_rule::channel_object, *this, channel(), e);
    throw;
  } catch (const storage::value_not_found& e) {
    if (!r.get) engine_log_error(r.loud, log_rule::channel_object, *this, channel(), e);
    tyk::json::set_error(error, e.code(), e.what());
  } catch (const storage::all& e) {
    // Any other storage failure is quiet when its kind is among the row's expected ones and loud
    // otherwise. E.g. network_doesnt_exist is quiet on app_set but loud on common_adapter_set.
    // Exceptions that are not storage failures pass through.
    engine_log_error((kind_of(e) & r.expected) ? r.quiet : r.loud, log_rule::channel_object, *this, channel(), e);
    tyk::json::set_error(error, e.code(), e.what());
  }
}

bool event_routing_storage_handler::has_key(const std::wstring& app_id) const {
  // The key the storage writes: the same join.
  return tyk::registry::exists(HKEY_LOCAL_MACHINE, storage_subkey(root_key_, app_id).c_str(), nullptr);
}

// The mutex makes lookup and insertion one step, so two threads never make two storages for one
// id.
std::shared_ptr<app_storage_intf> event_routing_storage_handler::kept_app_storage(const std::wstring& app_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = storages_.find(app_id);
  if (found != storages_.end()) return found->second;
  return storages_.emplace(app_id, app_storages_(vendor_, app_id)).first->second;
}

template <class Call>
void event_routing_storage_handler::app_storage_call(const detail::storage_request& r, const std::wstring& app_id,
                                                     bool writes, Json::Value& error, Call&& call) {
  // An existing key: the storage is kept in the map and the call runs without the creation lock.
  if (has_key(app_id)) {
    std::shared_ptr<app_storage_intf> storage = kept_app_storage(app_id);
    return storage_call(r, error, [&] { call(*storage); });
  }
  if (!writes) {
    // A removal for an application without a key keeps no storage: the map grows with
    // the keys only.
    std::shared_ptr<app_storage_intf> storage;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto found = storages_.find(app_id);
      // A storage made here serves this one call and is not kept.
      storage = found != storages_.end() ? found->second : app_storages_(vendor_, app_id);
    }
    return storage_call(r, error, [&] { call(*storage); });
  }
  // Each application key costs the watcher a thread: requests make only so many. Writes
  // that make a key are counted and made one at a time, or two peers at once could both
  // find room for one.
  std::lock_guard<std::mutex> creating(creating_mutex_);
  // has_key is tested again under creating_mutex_. A key that another writer made in the meantime
  // then counts as existing, and this write is not refused for it.
  std::vector<std::wstring> keys;
  // Engine keys are not counted. E.g. with a limit of 3 and subkeys Common, A, B and C, a new id
  // is refused while A still passes. If enumeration fails, no limit is applied.
  if (!has_key(app_id) && tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, root_key_.c_str(), keys) &&
      static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [](const std::wstring& key) {
        return !is_engine_app(key);
      })) >= max_stored_applications)
    return tyk::json::set_error(error, ERROR_NO_SYSTEM_RESOURCES, too_many_apps_text);
  // The creation lock stays held through the write itself, so a peer counts the keys only after
  // this call has finished.
  std::shared_ptr<app_storage_intf> storage = kept_app_storage(app_id);
  storage_call(r, error, [&] { call(*storage); });
}

void event_routing_storage_handler::request_app_storage_set(const Json::Value& arguments, Json::Value&,
                                                            Json::Value& error) {
  parsed p;
  if (!parse(app_set, arguments, error, p)) return;
  app_storage_call(app_set, p.app_id, true, error,
                   [&](app_storage_intf& storage) { storage.save_value(p.network_id, p.key, arguments["value"]); });
}

// Reads skip the app storage and ask the common storage with the app id, so a read never makes a
// key or keeps a storage.
void event_routing_storage_handler::request_app_storage_get(const Json::Value& arguments, Json::Value& reply,
                                                            Json::Value& error) {
  parsed p;
  if (!parse(app_get, arguments, error, p)) return;
  storage_call(app_get, error, [&] { reply = common_->load_value(p.network_id, p.key, p.app_id); });
}

// Removal passes writes as false: no count check, and for an id without a key only a throwaway
// storage.
void event_routing_storage_handler::request_app_storage_remove(const Json::Value& arguments, Json::Value&,
                                                               Json::Value& error) {
  parsed p;
  if (!parse(app_remove, arguments, error, p)) return;
  app_storage_call(app_remove, p.app_id, false, error,
                   [&](app_storage_intf& storage) { storage.delete_value(p.network_id, p.key); });
}

// family is AF_INET unless ip_version 6 was given.
void event_routing_storage_handler::request_app_storage_preferred_network_set(const Json::Value& arguments,
                                                                              Json::Value&, Json::Value& error) {
  parsed p;
  if (!parse(preferred_set, arguments, error, p)) return;
  app_storage_call(preferred_set, p.app_id, true, error, [&](app_storage_intf& storage) {
    storage.save_value_to_preferred_network(p.key, arguments["value"], p.family);
  });
}

void event_routing_storage_handler::request_app_storage_preferred_network_get(const Json::Value& arguments,
                                                                              Json::Value& reply, Json::Value& error) {
  parsed p;
  if (!parse(preferred_get, arguments, error, p)) return;
  storage_call(preferred_get, error,
               [&] { reply = common_->load_value_from_preferred_network(p.key, p.app_id, p.family); });
}

void event_routing_storage_handler::request_app_storage_preferred_network_remove(const Json::Value& arguments,
                                                                                 Json::Value&, Json::Value& error) {
  parsed p;
  if (!parse(preferred_remove, arguments, error, p)) return;
  app_storage_call(preferred_remove, p.app_id, false, error,
                   [&](app_storage_intf& storage) { storage.delete_value_from_preferred_network(p.key, p.family); });
}

void event_routing_storage_handler::request_app_storage_adapter_set(const Json::Value& arguments, Json::Value&,
                                                                    Json::Value& error) {
  parsed p;
  if (!parse(adapter_set, arguments, error, p)) return;
  app_storage_call(adapter_set, p.app_id, true, error, [&](app_storage_intf& storage) {
    storage.save_adapter_value(p.adapter_id, p.key, arguments["value"]);
  });
}

void event_routing_storage_handler::request_app_storage_adapter_get(const Json::Value& arguments, Json::Value& reply,
                                                                    Json::Value& error) {
  parsed p;
  if (!parse(adapter_get, arguments, error, p)) return;
  storage_call(adapter_get, error, [&] { reply = common_->load_adapter_value(p.adapter_id, p.key, p.app_id); });
}

void event_routing_storage_handler::request_app_storage_adapter_remove(const Json::Value& arguments, Json::Value&,
                                                                       Json::Value& error) {
  parsed p;
  if (!parse(adapter_remove, arguments, error, p)) return;
  app_storage_call(adapter_remove, p.app_id, false, error,
                   [&](app_storage_intf& storage) { storage.delete_adapter_value(p.adapter_id, p.key); });
}

// The arguments are still checked first, so a malformed request gets its own error rather than
// not-supported.
void event_routing_storage_handler::common_value(const detail::storage_request& r, const Json::Value& arguments, Json::Value& error) {
  parsed p;
  if (!parse(r, arguments, error, p)) return;
  // No per-network common value is offered.
  tyk::json::set_error(error, ERROR_NOT_SUPPORTED, not_supported_text);
}

// The path is ignored: every common value path is refused the same way.
void event_routing_storage_handler::request_common_storage_set(const std::string&, const Json::Value& arguments,
                                                               Json::Value&, Json::Value& error) {
  common_value(common_set, arguments, error);
}

void event_routing_storage_handler::request_common_storage_get(const std::string&, const Json::Value& arguments,
                                                               Json::Value&, Json::Value& error) {
  common_value(common_get, arguments, error);
}

void event_routing_storage_handler::request_common_storage_remove(const std::string&, const Json::Value& arguments,
                                                                  Json::Value&, Json::Value& error) {
  common_value(common_remove, arguments, error);
}

void event_routing_storage_handler::request_common_storage_adapter_set(const std::string& path,
                                                                       const Json::Value& arguments, Json::Value&,
                                                                       Json::Value& error) {
  parsed p;
  if (!parse(common_adapter_set, arguments, error, p)) return;
  // E.g. the path ending in ".set.is_vpn" is served, while ".set.other" gets not-supported after
  // the argument checks.
  if (path != std::string(kCommonAdapterSet) + kIsVpnName)
    return tyk::json::set_error(error, ERROR_NOT_SUPPORTED, not_supported_text);
  // parse has already made sure value is a boolean.
  storage_call(common_adapter_set, error, [&] { common_->set_is_vpn(p.adapter_id, arguments["value"].asBool()); });
}

void event_routing_storage_handler::request_common_storage_adapter_get(const std::string& path,
                                                                       const Json::Value& arguments,
                                                                       Json::Value& reply, Json::Value& error) {
  parsed p;
  if (!parse(common_adapter_get, arguments, error, p)) return;
  if (path != std::string(kCommonAdapterGet) + kIsVpnName)
    return tyk::json::set_error(error, ERROR_NOT_SUPPORTED, not_supported_text);
  storage_call(common_adapter_get, error, [&] { reply = common_->get_is_vpn(p.adapter_id); });
}

void event_routing_storage_handler::request_common_storage_adapter_remove(const std::string& path,
                                                                          const Json::Value& arguments, Json::Value&,
                                                                          Json::Value& error) {
  parsed p;
  if (!parse(common_adapter_remove, arguments, error, p)) return;
  if (path != std::string(kCommonAdapterRemove) + kIsVpnName)
    return tyk::json::set_error(error, ERROR_NOT_SUPPORTED, not_supported_text);
  storage_call(common_adapter_remove, error, [&] { common_->delete_is_vpn(p.adapter_id); });
}

event_routing_storage_emitter::event_routing_storage_emitter(const std::wstring& vendor,
                                                             std::shared_ptr<common_storage_intf> common,
                                                             std::shared_ptr<tyk::log::ILogger> logger,
                                                             bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_events"), channel_(std::move(channel)), common_(std::move(common)) {
  (void)vendor;  // the store's root is the common storage's
  // The emitter registers itself for the common storage's change callbacks and holds the
  // registration until it is destroyed.
  registration_ = common_->register_storage_handler(this);
}

// The registration is dropped in the body, before any member is destroyed, so no callback reaches
// a half-destroyed emitter.
event_routing_storage_emitter::~event_routing_storage_emitter() { registration_.reset(); }

void event_routing_storage_emitter::on_app_storage_changed(const std::wstring& app_id) {
  // The event name ends in the app id converted to narrow text, e.g. "app.nevo.storage.changed.A"
  // for id A, with an empty payload.
  tyk::event_routing::RaiseJsonEvent("app.nevo.storage.changed." + to_narrow(app_id), Json::Value(), {});
}

void event_routing_storage_emitter::on_common_storage_changed() {
  tyk::event_routing::RaiseJsonEvent("app.nevo.storage.changed.common", Json::Value(), {});
}

}  // namespace tyk::nevo
