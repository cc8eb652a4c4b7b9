// The host's own network, read through rtnetlink (read-only): what the machine's network
// document holds under the host source, and the socket that hears the host's changes.
#pragma once
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kq::machine::network::host {

// What identifies a host link as an adapter for as long as it lives: the 24-bit
// interface number of its LUID and its GUID.
struct LinkIdentity {
  uint32_t number = 0;
  std::string guid;
};
// The identity of each of the host's links, given as index -> name (all of them at
// once): numbers and GUIDs unique among them, and the same for an index each time,
// whatever its name has become.
using LinkIdentities = std::function<std::map<int, LinkIdentity>(const std::map<int, std::string>& links)>;

// The host's links, addresses, routes (main table, unicast) and neighbours as the
// document's "adapters", "routes" and "neighbours" (network.h), in a stable order:
// adapters by index, routes and neighbours sorted. Each link is an adapter standing
// alone: LUID from its type and the number `identities` gives its index, that GUID, its
// name as friendly name, up while it is up and has carrier, its default routes' next hops
// as its gateways. std::system_error when the host cannot be read.
Json::Value read(const LinkIdentities& identities);

// "aa-bb-..." in lower case (at most 32 bytes); empty for no bytes or all zeros.
std::string mac_text(const uint8_t* bytes, size_t n);

// A GUID ("{...}", upper case) made from the text: the same text, the same GUID.
std::string stable_guid(const std::string& text);

// A socket bound to the multicast groups of links, addresses, routes and neighbours of
// both families (non-blocking); -1 with errno when it cannot be made.
int open_events();
// Reads every pending message; true when one came (or some were lost to an overflow).
bool drain_events(int fd);

}  // namespace kq::machine::network::host
