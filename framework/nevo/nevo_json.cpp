/*
 * Converts network-environment records into jsoncpp trees: a network holds its connections, each
 * connection an adapter and its connectivity, each adapter two address families and its gateways.
 * Wide strings go through to_narrow, GUIDs and MAC addresses through the string helpers, and enums
 * and counters are written as numbers, not names. Missing optional parts come out as null or are
 * omitted rather than failing.
 */
#include "tyk/framework/nevo/nevo_json.h"

#include <cstdint>

#include "tyk/framework/nevo/nevo_values.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {


// The broadcast key is written only for IPv4; IPv6 entries never carry one.
Json::Value address_to_json(const adapter_address& entry, bool with_broadcast) {
  Json::Value out(Json::objectValue);
  out["address"] = entry.address.to_string();
  out["subnet"] = entry.subnet.to_string();
  out["net_mask"] = entry.net_mask.to_string();
  if (with_broadcast) out["broadcast"] = entry.broadcast.to_string();
  return out;
}

Json::Value family_to_json(const adapter_family& family, bool with_broadcast) {
  Json::Value out(Json::objectValue);
  out["index"] = Json::UInt(family.index);
  out["metric"] = Json::UInt(family.metric);
  // The array is bound by reference so appends land in place; a family with no addresses still
  // yields an empty array rather than null.
  Json::Value& addresses = out["addresses"] = Json::Value(Json::arrayValue);
  for (const adapter_address& entry : family.addresses) addresses.append(address_to_json(entry, with_broadcast));
  return out;
}

}  // namespace

Json::Value connectivity_to_json(const connectivity_pair& connectivity) {
  Json::Value out(Json::objectValue);
  // Enum values are written as their numbers, so readers must map them back themselves.
  out["ipv4"] = Json::UInt(static_cast<uint32_t>(connectivity.ipv4));
  out["ipv6"] = Json::UInt(static_cast<uint32_t>(connectivity.ipv6));
  return out;
}

Json::Value adapter_object_to_json(const adapter& record) {
  Json::Value out(Json::objectValue);
  out["adapter_name"] = record.adapter_name;
  out["is_connected"] = record.is_connected;
  out["is_virtual"] = record.is_virtual;
  out["is_company_vpn"] = record.is_company_vpn;
  out["friendly_name"] = to_narrow(record.friendly_name);
  out["description"] = to_narrow(record.description);
  out["adapter_type"] = Json::UInt(record.adapter_type);
  out["mac_address"] = mac_to_string(record.mac_address);
  out["dns_suffix"] = to_narrow(record.dns_suffix);
  out["ipv4"] = family_to_json(record.ipv4, true);
  out["ipv6"] = family_to_json(record.ipv6, false);
  out["is_wireless"] = record.is_wireless;
  // For a wired adapter the three wireless keys are absent, not null.
  if (record.is_wireless) {
    out["ssid"] = record.ssid;
    out["auth_algorithm"] = Json::UInt(record.auth_algorithm);
    out["phy_standard"] = Json::UInt(record.phy_standard);
  }
  out["gateways"] = gateways_to_json(record);
  return out;
}

// Each gateway becomes an object with its address and MAC; an adapter with no gateways gives an
// empty array.
Json::Value gateways_to_json(const adapter& record) {
  Json::Value gateways(Json::arrayValue);
  for (const gateway& g : record.gateways) {
    Json::Value entry(Json::objectValue);
    entry["address"] = g.address.to_string();
    entry["mac"] = mac_to_string(g.mac);
    gateways.append(std::move(entry));
  }
  return gateways;
}

Json::Value connection_to_json(const nevo_connection& connection) {
  Json::Value out(Json::objectValue);
  out["adapter"] = adapter_object_to_json(connection.adapter);
  out["connectivity"] = connectivity_to_json(connection.connectivity);
  return out;
}

Json::Value preferred_route_to_json(const preferred_route& route) {
  // A route with no connection becomes null, since the adapter name is read through that pointer.
  if (!route.connection) return Json::Value(Json::nullValue);
  Json::Value out(Json::objectValue);
  out["destination_prefix_length"] = Json::Int(route.destination_prefix_length);
  out["metric"] = Json::UInt(route.metric);
  out["next_hop"] = route.next_hop.to_string();
  out["next_hop_mac"] = mac_to_string(route.next_hop_mac);
  out["adapter_name"] = route.connection->adapter.adapter_name;
  return out;
}

Json::Value network_to_json(const network_profile& network) {
  Json::Value out(Json::objectValue);
  out["network_id"] = guid_to_string(network.network_id);
  out["date_time_record_created"] = Json::Int64(network.date_time_record_created);
  out["date_time_last_connected"] = Json::Int64(network.date_time_last_connected);
  out["network_friendly_name"] = to_narrow(network.network_friendly_name);
  out["has_basic_name"] = network.has_basic_name;
  out["network_suggested_name"] = to_narrow(network.network_suggested_name);
  out["connectivity"] = connectivity_to_json(network.connectivity);
  // Signed in the records, unsigned 32-bit numbers here (255 stays 255).
  out["category"] = Json::UInt(static_cast<uint32_t>(network.category));
  out["class"] = Json::UInt(static_cast<uint32_t>(network.network_class));
  out["first_identified_gateway_mac"] = mac_to_string(network.first_identified_gateway_mac);
  Json::Value& connections = out["connections"] = Json::Value(Json::arrayValue);
  for (const auto& connection : network.connections) connections.append(connection_to_json(*connection));
  // Both route keys are always present, each either an object or null.
  Json::Value& routes = out["preferred_route"] = Json::Value(Json::objectValue);
  routes["ipv4"] = preferred_route_to_json(network.preferred_route_ipv4);
  routes["ipv6"] = preferred_route_to_json(network.preferred_route_ipv6);
  return out;
}

// Delegates to network_to_json, so a snapshot yields the same keys as a live profile.
Json::Value network_state_to_json(const network_profile_snapshot& previous) { return network_to_json(previous); }

}  // namespace tyk::nevo
