/*
 * Answers three questions about the networks a notifier reports: whether a network is a VPN, which
 * adapter types have been seen on it, and where it is located. The constructor registers the
 * object as the notifier's handler, and network events then keep a per-network list of adapter
 * types in internal storage. Connectivity and preferred-adapter events raise
 * m_geo_need_refresh_counter when the gateway MAC or the connectivity changes. get_geo_json
 * compares that counter with per-network marks to choose between stored locations and a fresh
 * notifier_->get_geo fetch. VPN verdicts are cached per adapter in common storage; last_lock_
 * guards m_last_mac and marks_lock_ guards m_geo_refresh_marks.
 */
#include "tyk/framework/nevo/helper_api.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <json/reader.h>
#include <utility>

#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_event_routing_handler_base.h"
#include "tyk/framework/nevo/nevo_exceptions.h"
#include "tyk/framework/nevo/app_storage.h"

namespace tyk::nevo {

namespace {

namespace storage_errors = tyk::exceptions::nevo::storage;

bxlog::message_ids g_component{};

constexpr wchar_t kAdaptersTypes[] = L"AdaptersTypes";
constexpr wchar_t kGeo[] = L"geo";
// 100-nanosecond FILETIME ticks between the FILETIME epoch and 1970; kTicksPerHour is 3600 s ×
// 10,000,000 ticks per second.
constexpr LONG64 kFileTimeOf1970 = 116444736000000000;
constexpr LONG64 kTicksPerHour = 36000000000;
// Pruning in store_network_geo starts only above 10 entries and removes entries older than 720
// hours, which is 30 days.
constexpr Json::ArrayIndex kKeptGeoEntries = 10;
constexpr LONG64 kGeoEntryAgeHours = 720;
// What a failed lookup reports for a standard exception that is no framework one.
constexpr unsigned kOtherFailure = 111;

log_point vpn_start{0, 5, "helper_api.is_network_VPN.start [network_id:'%s']"};
log_point vpn_not_running{0, 5,
                          "helper_api.is_network_VPN.info We cannot decide if network is VPN, because nevo isnt running."};
log_point vpn_no_network{0, 5, "helper_api.is_network_VPN.info Network is not VPN, because network doesn't exist"};
log_point vpn_two_adapters{0, 5,
                           "helper_api.is_network_VPN.info Saying that network isn't VPN, because network is using two "
                           "different adapters for different connectivities."};
log_point vpn_no_routes{0, 5,
                        "helper_api.is_network_VPN.info No valid preferred routes for network, can't decide if network "
                        "is VPN"};
log_point vpn_preferred{0, 5, "helper_api.is_network_VPN.info preferred adapter is [adapter_name:'%s']"};
log_point vpn_flagged{0, 5, "helper_api.is_network_VPN.info Network is VPN, because preferred adapter is flagged as VPN."};
log_point vpn_flagged_not{0, 5,
                          "helper_api.is_network_VPN.info Network isn't VPN, because preferred adapter is flagged as NOT "
                          "VPN"};
log_point vpn_checking{0, 5, "helper_api.is_network_VPN.info Checking VPN by ourselves"};
log_point vpn_not_virtual{0, 5,
                          "helper_api.is_network_VPN.info preferred adapter is not virtual, therefore network can't be "
                          "VPN."};
log_point vpn_not_preferred{0, 5,
                            "helper_api.is_network_VPN.info Network probably isn't VPN, because it's not preferred for "
                            "communication to internet."};
log_point vpn_not_found{0, 5,
                        "helper_api.is_network_VPN.info Network probably isn't VPN, because preferred adapter not found "
                        "in connections."};
log_point types_start{0, 5, "helper_api.get_network_connections_types.start"};
log_point types_corrupted{7, 2,
                          "helper_api.get_detected_network_adapters_types.exception (Corrupted value) with "
                          "[network_id:'%s']"};
log_point types_failed{0, 5, "helper_api.get_detected_network_adapters_types.exception with [network_id:'%s']"};
log_point types_not_saved{5, 3, "helper_api.save_adapters_types.fail storing to registry fail [network_id:'%s']"};
log_point geo_start{2, 5, "helper_api.get_geo_json.start [network_id:%s, refresh:%d, m_geo_need_refresh_counter:%d]"};
log_point geo_current{0, 5, "helper_api.get_geo_json.info [current_network_id:%s]"};
log_point geo_stored_common{0, 5, "helper_api.get_geo_json.success stored common geo"};
log_point geo_stored_network{0, 5, "helper_api.get_geo_json.success stored geo for network_id"};
log_point geo_stored_latest{0, 5, "helper_api.get_geo_json.success stored geo for network_id, latest not by MAC"};
log_point geo_backup{0, 5, "helper_api.get_geo_json.success stored geo as backup"};
log_point geo_new{0, 5, "helper_api.get_geo_json.success new one"};
log_point geo_failed_result{0, 5, "helper_api.get_geo_json.fail [result:%d, result-msg: %s]"};
log_point geo_fetch_failed{5, 3, "helper_api.get_geo_json.fail"};
log_point geo_common_not_stored{5, 3, "storing to common registry fail"};
log_point geo_not_json{5, 3, "result is not valid json [result:%s]"};
log_point geo_not_stored{5, 0, "storing to registry fail"};
log_point geo_last_mac{0, 5, "helper_api.initialize_geo.info [last_mac:%s]"};
log_point geo_check_called{0, 5, "helper_api.check_common_geo.called [refresh:%d, mac:%s, connectivity:%d]"};

// Joins the two FILETIME halves into one 64-bit count and moves it to a 1970 origin, giving the
// stamps stored in geo records.
LONG64 now_ticks() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return static_cast<LONG64>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kFileTimeOf1970;
}

// Picks the higher of the two values, which depends on the connectivity_e ordering; has_internet
// then counts only INTERNET, not INTERNET_NO_DNS.
connectivity_e better(const connectivity_pair& pair) { return pair.ipv4 > pair.ipv6 ? pair.ipv4 : pair.ipv6; }

bool has_internet(const connectivity_pair& pair) { return better(pair) == INTERNET; }

std::string route_mac(const preferred_route& route) { return mac_to_string(route.next_hop_mac); }

// Elements that are not unsigned integers never match.
bool contains_type(const Json::Value& types, Json::UInt type) {
  for (const Json::Value& t : types)
    if (t.isUInt() && t.asUInt() == type) return true;
  return false;
}

// A geolocation entry the helper can return: an object with an object "geo" and a numeric
// "timestamp".
bool usable_entry(const Json::Value& entry) {
  return entry.isObject() && entry["geo"].isObject() && entry["timestamp"].isNumeric();
}

// Any integer "v" is accepted, not only the 1 written by empty_record.
bool versioned(const Json::Value& record) { return record.isObject() && record["v"].isInt(); }

Json::Value empty_record() {
  Json::Value record(Json::objectValue);
  record["v"] = 1;
  return record;
}

// The newest usable entry above 0 (the first of equal ones), or null.
const Json::Value* find_latest_geo(const Json::Value& record) {
  if (!versioned(record) || !record.isMember("1") || !record["1"].isObject()) return nullptr;
  const Json::Value* latest = nullptr;
  LONG64 newest = 0;
  for (const Json::Value& entry : record["1"]) {
    if (!usable_entry(entry)) continue;
    const LONG64 stamp = entry["timestamp"].asInt64();
    if (stamp > newest) {
      newest = stamp;
      latest = &entry;
    }
  }
  return latest;
}

// Per-network entries report their stamp as decimal text when stamp_as_text is set, and common or
// backup entries report it as Int64. A non-numeric stamp is passed on as its string form.
void use_stored(Json::Value& result, const Json::Value& entry, bool stamp_as_text) {
  result["geo"] = entry["geo"];
  result["last-known-location"] = true;
  const Json::Value& stamp = entry["timestamp"];
  if (stamp_as_text)
    result["last-refresh-timestamp"] = stamp.isNumeric() ? std::to_string(stamp.asInt64()) : stamp.asString();
  else
    result["last-refresh-timestamp"] = static_cast<Json::Int64>(stamp.asInt64());
}

}  // namespace

std::unique_ptr<helper_api_intf> helper_api::factory::create(
    std::shared_ptr<adapter_network_event_notifier_intf> notifier, std::shared_ptr<common_storage_intf> common_storage,
    std::unique_ptr<app_storage_intf> internal_storage, std::shared_ptr<tyk::log::ILogger> logger,
    bxlog::logger_holder channel) {
  return std::make_unique<helper_api>(std::move(notifier), std::move(common_storage), std::move(internal_storage),
                                      std::move(logger), std::move(channel));
}

// Order matters: the channel is built first (on bad_alloc channel_ keeps its default), then the
// handler is registered, then adapter types are refreshed for every known network, then the last
// gateway MAC is loaded.
helper_api::helper_api(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                       std::shared_ptr<common_storage_intf> common_storage,
                       std::unique_ptr<app_storage_intf> internal_storage, std::shared_ptr<tyk::log::ILogger> logger,
                       bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_hapi"),
      notifier_(std::move(notifier)),
      common_storage_(std::move(common_storage)),
      internal_storage_(std::move(internal_storage)) {
  try {
    channel_ = bxlog::channel::create(channel, g_component);
  } catch (const std::bad_alloc&) {
    // Without the channel object the classic log takes every line.
  }
  registration_ = notifier_->register_handler(this);
  refresh_adapters_types();
  initialize_geo();
}

// Released in the destructor body, so before any other member is destroyed.
helper_api::~helper_api() { registration_.reset(); }

// ---- VPN ----

vpn_status helper_api::is_network_VPN(const GUID& network_id) {
  engine_log(vpn_start, log_rule::channel_object, *this, channel_, guid_to_string(network_id));
  if (!notifier_->is_started()) {
    engine_log(vpn_not_running, log_rule::channel_object, *this, channel_);
    return vpn_status::undecided;
  }
  if (locked_network network = notifier_->get_network(network_id)) return is_network_VPN(*network);
  engine_log(vpn_no_network, log_rule::channel_object, *this, channel_);
  return vpn_status::not_vpn;
}

// A network with no gateway MAC for this family never counts as not preferred. Otherwise it is not
// preferred when no network, or a different one, is preferred for the family.
bool helper_api::is_not_preferred_for_family(const network_profile& network, USHORT family) {
  if (network.preferred(family).next_hop_mac.length == 0) return false;
  locked_network preferred = notifier_->get_preferred_network(family);
  return !preferred || preferred->network_id != network.network_id;
}

// A verdict cached in common storage wins; only value_not_found leads to the checks below. A
// non-virtual adapter is cached as not_vpn. A virtual adapter preferred for both families whose
// name contains "VPN" is cached as vpn. probably_vpn and probably_not_vpn results are never
// cached.
vpn_status helper_api::is_network_VPN(const network_profile& network) {
  engine_log(vpn_start, log_rule::channel_object, *this, channel_, guid_to_string(network.network_id));
  if (!notifier_->is_started()) {
    engine_log(vpn_not_running, log_rule::channel_object, *this, channel_);
    return vpn_status::undecided;
  }
  const std::shared_ptr<nevo_connection>& a4 = network.preferred_route_ipv4.connection;
  const std::shared_ptr<nevo_connection>& a6 = network.preferred_route_ipv6.connection;
  // Both adapters are stored as not VPN, so later calls on them take the cached path.
  if (a4 && a6 && a4->adapter_id() != a6->adapter_id()) {
    // Split routing: kept as the engine has always judged it.
    common_storage_->set_is_vpn(a4->adapter_id(), false);
    common_storage_->set_is_vpn(a6->adapter_id(), false);
    engine_log(vpn_two_adapters, log_rule::channel_object, *this, channel_);
    return vpn_status::not_vpn;
  }
  if (!a4 && !a6) {
    engine_log(vpn_no_routes, log_rule::channel_object, *this, channel_);
    return vpn_status::undecided;
  }
  // With both routes present they share one adapter here, and the IPv4 connection is used.
  const nevo_connection& preferred = a4 ? *a4 : *a6;
  const GUID adapter_id = preferred.adapter_id();
  engine_log(vpn_preferred, log_rule::channel_object, *this, channel_, guid_to_string(adapter_id));
  // Storage errors other than value_not_found propagate to the caller.
  try {
    if (common_storage_->get_is_vpn(adapter_id)) {
      engine_log(vpn_flagged, log_rule::channel_object, *this, channel_);
      return vpn_status::vpn;
    }
    engine_log(vpn_flagged_not, log_rule::channel_object, *this, channel_);
    return vpn_status::not_vpn;
  } catch (const storage_errors::value_not_found&) {
  }
  engine_log(vpn_checking, log_rule::channel_object, *this, channel_);
  if (!preferred.adapter.is_virtual) {
    engine_log(vpn_not_virtual, log_rule::channel_object, *this, channel_);
    common_storage_->set_is_vpn(adapter_id, false);
    return vpn_status::not_vpn;
  }
  for (USHORT family : {static_cast<USHORT>(AF_INET), static_cast<USHORT>(AF_INET6)}) {
    if (is_not_preferred_for_family(network, family)) {
      engine_log(vpn_not_preferred, log_rule::channel_object, *this, channel_);
      return vpn_status::probably_not_vpn;
    }
  }
  auto found = network.connections.find(adapter_id);
  if (found == network.connections.end()) {
    engine_log(vpn_not_found, log_rule::channel_object, *this, channel_);
    return vpn_status::probably_not_vpn;
  }
  std::wstring name = (*found)->adapter.friendly_name;
  // Upper-casing makes the match case-insensitive: "Office vpn" becomes "OFFICE VPN" and matches.
  std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towupper(c); });
  if (name.find(L"VPN") == std::wstring::npos) return vpn_status::probably_vpn;
  common_storage_->set_is_vpn(adapter_id, true);
  return vpn_status::vpn;
}

// ---- Adapter types ----

void helper_api::log_with_error(log_point& point, const std::string& network_id, const tyk::exceptions::error& e) {
  if (point.classic_level >= 0 && writes_classic(log_rule::channel_object, channel_)) {
    char text[256];
    std::snprintf(text, sizeof text, point.format, network_id.c_str());
    logger()->log_ex(point.classic_level, &tag(), static_cast<int>(e.code()), "%s [e:'%s', code:%u]", text, e.what(),
                     e.code());
  }
  if (point.channel_level == 0) return;
  const BYTE v = bxlog::enabled_variant(channel_, point.channel_level, 0, 0);
  if (v >= 1 && v <= 3) bxlog::write_with_object(channel_, point.ids.identity(v), point.channel_level, e);
}

// Returns the stored array, or an empty array when the value is not an array or storage fails.
// Corrupted values log at a higher level than other storage errors, and exceptions that are not
// storage errors propagate.
Json::Value helper_api::load_adapters_types(const GUID& network_id) {
  try {
    Json::Value types = internal_storage_->load_value(network_id, kAdaptersTypes, L"");
    if (types.isArray()) return types;
  } catch (const storage_errors::value_corrupted& e) {
    log_with_error(types_corrupted, guid_to_string(network_id), e);
  } catch (const storage_errors::all& e) {
    log_with_error(types_failed, guid_to_string(network_id), e);
  }
  return Json::Value(Json::arrayValue);
}

Json::Value helper_api::get_detected_network_adapters_types(const GUID& network_id) {
  return load_adapters_types(network_id);
}

std::vector<DWORD> helper_api::get_network_connections_types(const GUID& network_id) {
  engine_log(types_start, log_rule::channel_object, *this, channel_);
  std::vector<DWORD> types;
  for (const Json::Value& type : load_adapters_types(network_id)) types.push_back(type.asUInt());
  return types;
}

void helper_api::save_adapters_types(const GUID& network_id, const Json::Value& types) {
  try {
    internal_storage_->save_value(network_id, kAdaptersTypes, types);
  } catch (const storage_errors::all& e) {
    // A network the store cannot place (an unidentified one without a gateway MAC): skip
    // it, never the other networks or the engine's start.
    log_with_error(types_not_saved, guid_to_string(network_id), e);
  }
}

// Networks still being identified are skipped. Only unseen types are appended, and storage is
// written only if something was added. Example: stored [6] with connections of types 6 and 71
// gives [6, 71].
void helper_api::update_adapters_types(const network_profile& network) {
  if (network.network_class == network_class_identifying) return;
  Json::Value types = load_adapters_types(network.network_id);
  bool appended = false;
  for (const auto& connection : network.connections) {
    if (contains_type(types, connection->adapter.adapter_type)) continue;
    types.append(static_cast<Json::UInt>(connection->adapter.adapter_type));
    appended = true;
  }
  if (appended) save_adapters_types(network.network_id, types);
}

void helper_api::refresh_adapters_types() {
  notifier_->for_each_network([this](const network_profile& network) { update_adapters_types(network); }, NONE);
}

void helper_api::on_initialized() {
  refresh_adapters_types();
  check_common_geo();
}

// Overwrites any stored list with the types of the current connections, without removing
// duplicates: two connections of type 6 give [6, 6].
void helper_api::on_network_added(const network_profile& network) {
  Json::Value types(Json::arrayValue);
  for (const auto& connection : network.connections) types.append(static_cast<Json::UInt>(connection->adapter.adapter_type));
  save_adapters_types(network.network_id, types);
}

// Only a change_connection_added event is handled, and only the changed adapter's type can be
// added.
void helper_api::on_network_changed(const network_profile_snapshot&, const network_profile& network, DWORD changes,
                                    const GUID& adapter_id) {
  if (!(changes & change_connection_added) || network.network_class == network_class_identifying) return;
  Json::Value types = load_adapters_types(network.network_id);
  auto found = network.connections.find(adapter_id);
  if (found == network.connections.end() || contains_type(types, (*found)->adapter.adapter_type)) return;
  types.append(static_cast<Json::UInt>((*found)->adapter.adapter_type));
  save_adapters_types(network.network_id, types);
}

// ---- Geolocation ----

void helper_api::on_connectivity_changed(const connectivity_pair& connectivity) {
  const connectivity_e best = better(connectivity);
  if (best == INTERNET || best == INTERNET_NO_DNS) check_common_geo();
}

void helper_api::on_ipv4_preferred_adapter_change(const network_profile& network) {
  const connectivity_e best = network.better_connectivity();
  if (best == INTERNET || best == INTERNET_NO_DNS) check_common_geo();
}

void helper_api::on_ipv6_preferred_adapter_change(const network_profile& network) {
  const connectivity_e best = network.better_connectivity();
  if (best == INTERNET || best == INTERNET_NO_DNS) check_common_geo();
}

// Any std::exception counts as no record; success also requires "geo" to be an object.
bool helper_api::load_common_geo(Json::Value& common) {
  try {
    common = common_storage_->get_geo();
    return common.isObject() && common["geo"].isObject();
  } catch (const std::exception&) {
    return false;
  }
}

// Seeding m_last_mac from the stored common record means a gateway already seen does not count as
// a change by MAC alone; every error is swallowed.
void helper_api::initialize_geo() {
  try {
    const Json::Value common = common_storage_->get_geo();
    if (!common.isObject() || !common["mac"].isString()) return;
    std::lock_guard<std::mutex> hold(last_lock_);
    m_last_mac = common["mac"].asString();
    engine_log(geo_last_mac, log_rule::channel_object, *this, channel_, m_last_mac);
  } catch (...) {
  }
}

// Uses the IPv4 preferred network if there is one, otherwise the IPv6 one. When its gateway MAC or
// best connectivity differs from what was last recorded, the counter goes up and both are
// recorded. A nonzero counter forces the next current-network get_geo_json to fetch. m_last_mac is
// shared by both families.
void helper_api::check_common_geo() {
  if (!notifier_->is_started()) return;
  auto check = [this](const network_profile& network, USHORT family, connectivity_pair& last) {
    const std::string mac = route_mac(network.preferred(family));
    std::lock_guard<std::mutex> hold(last_lock_);
    if (mac == m_last_mac && network.better_connectivity() == better(last)) return;
    const LONG counter = ++m_geo_need_refresh_counter;
    m_last_mac = mac;
    last = network.connectivity;
    engine_log(geo_check_called, log_rule::channel_object, *this, channel_, counter, mac,
               static_cast<int>(network.better_connectivity()));
  };
  if (locked_network network = notifier_->get_preferred_network_ipv4()) {
    check(*network, AF_INET, m_last_connectivity_ipv4_network);
  } else if (locked_network network6 = notifier_->get_preferred_network_ipv6()) {
    check(*network6, AF_INET6, m_last_connectivity_ipv6_network);
  }
}

// An explicit id keeps that id even for an unknown network, with default connectivity and MAC. For
// a null id the IPv4 preferred network is used only with INTERNET. Otherwise the IPv6 one's
// connectivity is copied, but its id and MAC only with INTERNET, so the id can stay null.
helper_api::geo_target helper_api::resolve_geo_target(const GUID& network_id) {
  geo_target target;
  if (!is_null_guid(network_id)) {
    target.network_id = network_id;
    if (locked_network network = notifier_->get_network(network_id)) {
      target.connectivity = network->connectivity;
      if (network->preferred_route_ipv4.connection)
        target.gateway_mac = route_mac(network->preferred_route_ipv4);
      else if (network->preferred_route_ipv6.connection)
        target.gateway_mac = route_mac(network->preferred_route_ipv6);
    }
    return target;
  }
  if (locked_network ipv4 = notifier_->get_preferred_network_ipv4(); ipv4 && has_internet(ipv4->connectivity)) {
    target.connectivity = ipv4->connectivity;
    target.gateway_mac = route_mac(ipv4->preferred_route_ipv4);
    target.network_id = ipv4->network_id;
  } else if (locked_network ipv6 = notifier_->get_preferred_network_ipv6()) {
    target.connectivity = ipv6->connectivity;
    if (has_internet(ipv6->connectivity)) {
      target.gateway_mac = route_mac(ipv6->preferred_route_ipv6);
      target.network_id = ipv6->network_id;
    }
  }
  return target;
}

// A null id, a failed load or an unversioned record all give a fresh {"v": 1} record.
Json::Value helper_api::load_network_geo(const GUID& network_id) {
  if (is_null_guid(network_id)) return empty_record();
  try {
    Json::Value record = internal_storage_->load_value(network_id, kGeo, L"");
    if (versioned(record)) return record;
  } catch (const storage_errors::all&) {
  }
  return empty_record();
}

// Nothing is saved for a null id. Example: 12 entries of which 3 are usable and older than 30 days
// leaves 9. Recent or unusable entries always stay, so more than 10 can remain. A failed save is
// only logged.
void helper_api::store_network_geo(const GUID& network_id, Json::Value& record) {
  if (is_null_guid(network_id)) return;
  Json::Value& entries = record["1"];
  if (entries.isObject() && entries.size() > kKeptGeoEntries) {
    const LONG64 oldest = now_ticks() - kGeoEntryAgeHours * kTicksPerHour;
    for (const std::string& name : entries.getMemberNames()) {
      const Json::Value& entry = entries[name];
      if (usable_entry(entry) && entry["timestamp"].asInt64() < oldest) entries.removeMember(name);
    }
  }
  try {
    internal_storage_->save_value(network_id, kGeo, record);
  } catch (const tyk::exceptions::error& e) {
    engine_log_error(geo_not_stored, log_rule::channel_object, *this, channel_, e);
  }
}

Json::Value helper_api::get_geo_json(const GUID& network_id, bool refresh) {
  engine_log(geo_start, log_rule::channel_object, *this, channel_, guid_to_string(network_id), static_cast<int>(refresh),
             static_cast<int>(m_geo_need_refresh_counter.load()));
  const bool current = is_null_guid(network_id);
  const geo_target target = resolve_geo_target(network_id);
  if (target.network_id != network_id)
    engine_log(geo_current, log_rule::channel_object, *this, channel_, guid_to_string(target.network_id));
  // With no target network there is nothing stored to answer from, so a fetch is forced.
  if (is_null_guid(target.network_id)) refresh = true;

  Json::Value result(Json::objectValue);
  result["result"] = 0;
  result["last-known-location"] = false;
  // Read once so that the compare-exchange after a fetch resets only if no bump arrived meanwhile.
  const LONG counter = m_geo_need_refresh_counter.load();
  // The current network refreshes on any pending bump. A named network refreshes unless its mark
  // equals the counter. Example: mark 2, counter 3 gives a refresh.
  if (current) {
    if (counter > 0) refresh = true;
  } else {
    std::lock_guard<std::mutex> hold(marks_lock_);
    auto mark = m_geo_refresh_marks.find(target.network_id);
    if (mark == m_geo_refresh_marks.end() || mark->second != counter) refresh = true;
  }
  Json::Value stored = load_network_geo(target.network_id);
  const bool internet = has_internet(target.connectivity);

  // What is stored answers unless a fetch is due.
  if (current) {
    Json::Value common;
    if (!refresh && load_common_geo(common)) {
      use_stored(result, common, false);
      engine_log(geo_stored_common, log_rule::channel_object, *this, channel_);
      return result;
    }
  } else if (!(refresh && internet)) {
    const Json::Value& by_mac = std::as_const(stored)["1"];
    if (by_mac.isObject() && by_mac[target.gateway_mac].isObject()) {
      use_stored(result, by_mac[target.gateway_mac], true);
      engine_log(geo_stored_network, log_rule::channel_object, *this, channel_);
      return result;
    }
    if (!internet) {
      if (const Json::Value* latest = find_latest_geo(stored)) {
        use_stored(result, *latest, true);
        engine_log(geo_stored_latest, log_rule::channel_object, *this, channel_);
        return result;
      }
      const tyk::exceptions::nevo::network_is_offline offline;
      result["result"] = static_cast<Json::Int>(offline.code());
      result["result-msg"] = offline.what();
      return result;
    }
  }

  unsigned code = 0;
  std::string message;
  try {
    const std::string text = notifier_->get_geo(target.network_id);
    Json::Value reply;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A reply that is not JSON throws no_geo_found, which the handler below turns into a backup or
    // a failure result.
    if (!reader->parse(text.data(), text.data() + text.size(), &reply, &errors)) {
      engine_log(geo_not_json, log_rule::channel_object, *this, channel_, text);
      throw tyk::exceptions::nevo::no_geo_found();
    }
    const LONG64 now = now_ticks();
    result["geo"] = reply;
    result["last-refresh-timestamp"] = static_cast<Json::Int64>(now);
    if (current) {
      Json::Value common(Json::objectValue);
      common["geo"] = reply;
      common["timestamp"] = static_cast<Json::Int64>(now);
      common["mac"] = target.gateway_mac;
      try {
        common_storage_->set_geo(common);
      } catch (const tyk::exceptions::error& e) {
        engine_log_error(geo_common_not_stored, log_rule::channel_object, *this, channel_, e);
      }
      // Resets to 0 only if the counter still holds the value read above; a later bump survives.
      LONG expected = counter;
      m_geo_need_refresh_counter.compare_exchange_strong(expected, 0);
    }
    // The reply is filed under the gateway MAC in the "1" map; store_network_geo also prunes it
    // there.
    Json::Value& entry = stored["1"][target.gateway_mac];
    entry["geo"] = reply;
    entry["timestamp"] = static_cast<Json::Int64>(now);
    store_network_geo(target.network_id, stored);
    if (!current) {
      std::lock_guard<std::mutex> hold(marks_lock_);
      // Marks the network with the counter as it stands after the reset, so the next call skips
      // fetching until another bump.
      m_geo_refresh_marks[target.network_id] = m_geo_need_refresh_counter.load();
    }
    engine_log(geo_new, log_rule::channel_object, *this, channel_);
    return result;
  } catch (const tyk::exceptions::error& e) {
    engine_log_error(geo_fetch_failed, log_rule::channel_object, *this, channel_, e);
    code = e.code();
    message = e.what();
  } catch (const std::exception& e) {
    code = kOtherFailure;
    message = e.what();
  }
  // Drops any fields written before the failure, so a backup or an error result starts clean.
  result.removeMember("geo");
  result.removeMember("last-refresh-timestamp");
  Json::Value common;
  const Json::Value* backup = nullptr;
  // A named network falls back to its newest stored entry, the current network to the common
  // record; both report the stamp as Int64 here.
  if (!current)
    backup = find_latest_geo(stored);
  else if (load_common_geo(common))
    backup = &common;
  if (backup) {
    use_stored(result, *backup, false);
    engine_log(geo_backup, log_rule::channel_object, *this, channel_);
    return result;
  }
  // With no backup the result carries the failure code and message; "result" stays 0 only on the
  // success paths.
  result["result"] = static_cast<Json::Int>(code);
  result["result-msg"] = message;
  engine_log(geo_failed_result, log_rule::channel_object, *this, channel_, static_cast<int>(code), message);
  return result;
}

}  // namespace tyk::nevo
