/*
 * Formats network-environment records as compact JSON strings for log lines, with enum values
 * spelled out as names instead of numbers. Unknown category, adapter type and authentication
 * values all map to the shared unexpected text, while an unknown connectivity maps to an empty
 * string. Each public function builds a Json::Value and serializes it once at the end;
 * network_profile_to_json embeds the adapter output, which is already a string, so the adapter
 * appears as escaped JSON text inside the profile line.
 */
#include "tyk/framework/nevo/nevo_log_dumps.h"

#include "tyk/framework/nevo/nevo_json.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// Returned by the name lookups below for any value missing from their switch.
constexpr const char* unexpected = "this should not happen. FIX IT!!!";

const char* category_to_string(int category) {
  switch (category) {
    case 0: return "PUBLIC";
    case 1: return "PRIVATE";
    case 2: return "DOMAIN_AUTHENTICATED";
    case 255: return "NOT_DEFINED";
  }
  return unexpected;
}

const char* adapter_type_to_string(ULONG type) {
  switch (type) {
    case 1: return "OTHER";
    case 6: return "ETHERNET";
    case 9: return "TOKEN_RING";
    case 23: return "PPP";
    case 37: return "ATM";
    case 71: return "WIFI";
    case 131: return "TUNNEL";
    case 144: return "IEEE1394";
  }
  return unexpected;
}

// Wrapped in an object under Value so the LUID keeps a nested shape in the dumps.
Json::Value luid_to_json(ULONG64 luid) {
  Json::Value out(Json::objectValue);
  out["Value"] = Json::UInt64(luid);
  return out;
}

// Differs from the nevo_json version: the mask key is mask, and the addresses come before index
// and metric.
Json::Value family_to_json(const adapter_family& family, bool with_broadcast) {
  Json::Value out(Json::objectValue);
  Json::Value& addresses = out["addresses"] = Json::Value(Json::arrayValue);
  for (const adapter_address& entry : family.addresses) {
    Json::Value a(Json::objectValue);
    a["address"] = entry.address.to_string();
    a["subnet"] = entry.subnet.to_string();
    a["mask"] = entry.net_mask.to_string();
    if (with_broadcast) a["broadcast"] = entry.broadcast.to_string();
    addresses.append(std::move(a));
  }
  out["index"] = Json::UInt(family.index);
  out["metric"] = Json::UInt(family.metric);
  return out;
}

}  // namespace

// A value outside the listed cases gives an empty string, not the unexpected text.
const char* connectivity_to_string(connectivity_e connectivity) {
  switch (connectivity) {
    case DISCONNECTED: return "DISCONNECTED";
    case NONE: return "NONE";
    case LOCAL_NETWORK: return "LOCAL_NETWORK";
    case INTERNET_NO_DNS: return "INTERNET_NO_DNS";
    case CAPTIVE_PORTAL: return "CAPTIVE_PORTAL";
    case INTERNET: return "INTERNET";
  }
  return "";
}

const char* auth_algorithm_to_string(ULONG algorithm) {
  switch (algorithm) {
    case 0: return "NOT_DEFINED";
    case 1: return "OPEN";
    case 2: return "SHARED_KEY";
    case 3: return "WPA";
    case 4: return "WPA_PSK";
    case 5: return "WPA_NONE";
    case 6: return "RSNA";
    case 7: return "RSNA_PSK";
    case 0x80000000: return "IHV_START";
    case 0xFFFFFFFF: return "IHV_END";
  }
  return unexpected;
}

Json::Value connectivity_pair_to_json(const connectivity_pair& connectivity) {
  Json::Value out(Json::objectValue);
  out["ipv4"] = connectivity_to_string(connectivity.ipv4);
  out["ipv6"] = connectivity_to_string(connectivity.ipv6);
  return out;
}

// Unlike the nevo_json form, the type is a name, the LUID is included, and friendly name,
// description, MAC and DNS suffix are left out.
std::string adapter_to_json(const adapter& record) {
  Json::Value out(Json::objectValue);
  out["is_connected"] = record.is_connected;
  out["adapter_name"] = record.adapter_name;
  out["adapter_type"] = adapter_type_to_string(record.adapter_type);
  out["luid"] = luid_to_json(record.luid);
  out["ipv4"] = family_to_json(record.ipv4, true);
  out["ipv6"] = family_to_json(record.ipv6, false);
  out["is_virtual"] = record.is_virtual;
  out["is_company_vpn"] = record.is_company_vpn;
  out["is_wireless"] = record.is_wireless;
  if (record.is_wireless) {
    out["ssid"] = record.ssid;
    // Only the algorithm name is logged; the SSID is written as stored.
    out["auth_algorithm"] = auth_algorithm_to_string(record.auth_algorithm);
  }
  out["gateways"] = gateways_to_json(record);
  return to_compact_json_string(out);
}

// Keys keep their m_ prefix so the dump matches the record's field names.
std::string route_record_to_json(const route_record& record) {
  Json::Value out(Json::objectValue);
  out["m_index"] = Json::UInt(record.index);
  out["m_next_hop"] = record.next_hop.to_string();
  out["m_metric"] = Json::UInt(record.metric);
  out["luid"] = luid_to_json(record.luid);
  return to_compact_json_string(out);
}

// Only the IPv4 preferred route is dumped; a route counts as present when its next hop has a
// nonzero address family.
std::string network_profile_to_json(const network_profile& network) {
  Json::Value out(Json::objectValue);
  out["network_id"] = guid_to_string(network.network_id);
  out["date_time_record_created"] = Json::Int64(network.date_time_record_created);
  out["network_friendly_name"] = to_narrow(network.network_friendly_name);
  out["category"] = category_to_string(network.category);
  Json::Value& connections = out["connections"] = Json::Value(Json::arrayValue);
  for (const auto& connection : network.connections) {
    Json::Value entry(Json::objectValue);
    // adapter_to_json returns serialized text, so this value is a JSON string holding the adapter
    // object, not a nested object.
    entry["adapter"] = adapter_to_json(connection->adapter);
    entry["connectivity"] = connectivity_pair_to_json(connection->connectivity);
    connections.append(std::move(entry));
  }
  const preferred_route& route = network.preferred_route_ipv4;
  if (route.next_hop.family != 0) {
    Json::Value& r = out["preferred_route"] = Json::Value(Json::objectValue);
    // A route without its connection names no adapter.
    r["adapter_name"] = route.connection ? route.connection->adapter.adapter_name : std::string();
    r["destination_prefix_length"] = Json::Int(route.destination_prefix_length);
    r["metric"] = Json::UInt(route.metric);
    r["gateway"] = route.next_hop.to_string();
    r["router_mac"] = mac_to_string(route.next_hop_mac);
  } else {
    out["preferred_route"] = Json::Value(Json::nullValue);
  }
  return to_compact_json_string(out);
}

// The adapter name is a GUID here and is printed in braces form.
std::string check_record_to_json(const connectivity_check_record& record) {
  Json::Value out(Json::objectValue);
  out["m_adapter_name"] = guid_to_string(record.m_adapter_name);
  out["m_connectivity"] = connectivity_to_string(record.m_connectivity);
  out["m_source_ip"] = record.m_source_ip.to_string();
  return to_compact_json_string(out);
}

}  // namespace tyk::nevo
