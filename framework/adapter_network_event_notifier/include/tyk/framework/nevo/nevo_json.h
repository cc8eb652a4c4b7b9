// The JSON form of the engine's records in the payloads of the "app.nevo.*" events and in
// the replies of the requests. Enumerated values are plain numbers; GUIDs, IP addresses
// and hardware addresses are their text forms (nevo_values.h, ip_addr.h); wide texts
// become UTF-8. None fails on well-formed records.
#pragma once
#include <json/value.h>

#include "tyk/framework/nevo/network_profile.h"

namespace tyk::nevo {

// "network_id", the two times, the names, "connectivity", "category" and "class" (as
// unsigned 32-bit numbers), "first_identified_gateway_mac", "connections" in set order
// and "preferred_route" {"ipv4", "ipv6"}.
Json::Value network_to_json(const network_profile& network);
// The previous state of a network, in the same form.
Json::Value network_state_to_json(const network_profile_snapshot& previous);
// {"ipv4": n, "ipv6": n}
Json::Value connectivity_to_json(const connectivity_pair& connectivity);
// {"adapter", "connectivity"}
Json::Value connection_to_json(const nevo_connection& connection);
// The adapter object; "ssid", "auth_algorithm" and "phy_standard" only for a wireless one.
Json::Value adapter_object_to_json(const adapter& record);
// [{"address", "mac"}] in the adapter's gateway order (the log dumps' form too).
Json::Value gateways_to_json(const adapter& record);
// Null when the route holds no connection.
Json::Value preferred_route_to_json(const preferred_route& route);

}  // namespace tyk::nevo
