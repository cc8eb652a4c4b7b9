// One-line JSON dumps of the engine's records for its log: enumerated values spelled as
// names, a few fields the payloads lack (the adapter's LUID) and others left out. Made for
// reading; nothing parses them back.
#pragma once
#include <json/value.h>

#include <string>

#include "tyk/framework/nevo/adapter_manager.h"
#include "tyk/framework/nevo/internet_connectivity_checker.h"
#include "tyk/framework/nevo/network_profile.h"
#include "tyk/framework/nevo/route_manager.h"

namespace tyk::nevo {

// "DISCONNECTED" ... "INTERNET"; "" for any other value.
const char* connectivity_to_string(connectivity_e connectivity);
// "NOT_DEFINED", "OPEN", ... "IHV_END"; "this should not happen. FIX IT!!!" for others.
const char* auth_algorithm_to_string(ULONG algorithm);
// {"ipv4": name, "ipv6": name}
Json::Value connectivity_pair_to_json(const connectivity_pair& connectivity);

// "is_connected", "adapter_name", "adapter_type" (name), "luid" {"Value"}, "ipv4" and
// "ipv6" {"addresses", "index", "metric"}, the flags, for a wireless adapter "ssid" and
// "auth_algorithm" (name), and "gateways".
std::string adapter_to_json(const adapter& record);
// A route manager record: "m_index", "m_next_hop", "m_metric", "luid" {"Value"}.
std::string route_record_to_json(const route_record& record);
// "network_id", "date_time_record_created", "network_friendly_name", "category" (name),
// "connections" (each adapter as its dump's text, connectivity as names) and
// "preferred_route": the IPv4 one when its next hop is set, else null.
std::string network_profile_to_json(const network_profile& network);
// "m_adapter_name", "m_connectivity" (name), "m_source_ip".
std::string check_record_to_json(const connectivity_check_record& record);

}  // namespace tyk::nevo
