// The machine's network as the IP Helper API shows it: adapters (tied to the Net-class
// devices they belong to), their unicast addresses and gateways, routes, and the
// neighbours that answer address resolution. Windows keeps this in memory; here it is one
// document of the machine (table network), made from the image's "network" section:
//
//   "adapters": [{"luid", "index", "ipv6_index", "device": instance id, "guid", "type",
//                 "description", "friendly_name", "mac": "aa-bb-..", "dns_suffix",
//                 "ipv4_metric", "ipv6_metric", "up", "addresses": ["192.168.1.23/24",
//                 "fe80::1/64"], "gateways": ["192.168.1.1"]}]
//   "routes":    [{"adapter": luid, "destination": "0.0.0.0/0", "next_hop": "192.168.1.1",
//                  "metric": 0}]
//   "neighbours": [{"adapter": luid, "address": "192.168.1.1", "mac": "..",
//                   "state": "reachable" | "unreachable" | "invalid", "delay_ms": 0}]
//   "faults":    {"<IP Helper function>": {"code": n, "count": n}}  (count -1: always)
//
// An adapter with a device takes from it what Windows does: its GUID (the driver key's
// NetCfgInstanceId), description (DeviceDesc), connection name and interface type
// (*IfType), unless the adapter names them itself; an adapter whose device the machine
// lacks is left out, and one whose device does not run is down, without addresses. Routes
// of an adapter that is down are not listed.
//
// The source is "simulated" (this document, changed by put/remove) or "host": this
// computer's own links, addresses, routes and neighbours, read through rtnetlink and
// never changed (host links stand alone, without devices; see set_source). Under the host
// source put/remove refuse, a HostNetworkWatch (host_network_watch.h) follows its
// multicast groups and keeps the document current, a query of a process without one
// reads the host again (bring_up_to_date); the Network List Manager's networks are then
// derived from the adapters (nlm.h).
//
// Change-log rows, in the transaction of a change, for what the IP Helper shows:
//   net.interface  path = LUID, detail = "<family> <notification type> <index>"
//                  (0 parameter, 1 added, 2 deleted), one per family (2, then 23)
//   net.address    path = LUID, detail = "<notification type> <address>/<prefix> <index>"
//   net.route      path = LUID, detail = "<notification type> <route as JSON, with "index">"
//   facility.network  path = the source, on a change of source (host watchers follow it)
#pragma once
#include <json/value.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine::network {

inline constexpr uint16_t kFamilyV4 = 2;   // AF_INET of Windows
inline constexpr uint16_t kFamilyV6 = 23;  // AF_INET6 of Windows

struct Address {
  uint16_t family = 0;  // 0 none, 2, 23
  std::array<uint8_t, 16> bytes{};
  uint8_t prefix = 0;  // of an address with a prefix ("a/p"); the full width otherwise

  bool operator==(const Address& o) const { return family == o.family && bytes == o.bytes && prefix == o.prefix; }
  bool same_address(const Address& o) const { return family == o.family && bytes == o.bytes; }
  std::string text() const;           // address alone
  std::string text_with_prefix() const;  // "a/p"
  // Whether `other` lies in this prefix (same family).
  bool covers(const Address& other) const;
};
// "a" or "a/p"; nullopt when malformed.
std::optional<Address> parse_address(std::string_view text);

struct Adapter {
  uint64_t luid = 0;
  uint32_t index = 0, ipv6_index = 0;
  std::wstring device;
  std::wstring guid;  // "{...}" upper case
  uint32_t type = 6;
  std::wstring description, friendly_name, dns_suffix;
  std::vector<uint8_t> mac;
  uint32_t ipv4_metric = 25, ipv6_metric = 25;
  bool up = true;
  std::vector<Address> addresses;  // with prefixes
  std::vector<Address> gateways;
};

struct Route {
  uint64_t luid = 0;
  Address destination;  // with its prefix
  Address next_hop;     // 0.0.0.0 or :: on the link
  uint32_t metric = 0;
  Json::Value to_json() const;
};
std::optional<Route> route_from_json(const Json::Value& v);

struct Neighbour {
  uint64_t luid = 0;
  Address address;
  std::vector<uint8_t> mac;
  std::string state = "reachable";
  uint32_t delay_ms = 0;
};

// What the IP Helper shows now (devices applied). Under the host source the document is
// brought up to date first (bring_up_to_date).
struct View {
  std::vector<Adapter> adapters;  // in the document's order
  std::vector<Route> routes;      // of adapters that are up
  std::vector<Neighbour> neighbours;
  const Adapter* find(uint64_t luid) const;
  const Adapter* find_index(uint32_t index) const;
};
View view(Connection& c);

// Changes, each one transaction. `put_*` merges the given members into the entry with the
// same identity (adapter: luid; route: adapter, destination and next hop; neighbour:
// adapter and address) or adds it; `remove_*` takes it away (false when there was none).
// std::invalid_argument for a malformed entry; host_source_error under the host source.
void put_adapter(const Json::Value& adapter);
bool remove_adapter(uint64_t luid);
void put_route(const Json::Value& route);
bool remove_route(const Json::Value& route);
void put_neighbour(const Json::Value& neighbour);
bool remove_neighbour(const Json::Value& neighbour);
// The next `count` calls of the IP Helper function (-1: every call; 0 removes) fail with
// `code`. For GetAdaptersAddresses, 111 (ERROR_BUFFER_OVERFLOW) also asks for a larger
// buffer each time, as a list that keeps growing does.
void set_fault(const std::string& function, uint32_t code, int count);
// The code the function fails with now (counting the call), or 0.
uint32_t take_fault(const std::string& function);
// The whole document.
Json::Value document(Connection& c);

class host_source_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "simulated" or "host".
std::string source(Connection& c);
// Switches the source in one transaction, logging what the IP Helper and the Network
// List Manager show differently and a facility.network row. Going to the host parks the
// simulated network and the networks list (and their faults go on applying); coming back
// restores them as they were. The same source again changes nothing.
// std::invalid_argument for another name; std::system_error when the host cannot be read.
void set_source(const std::string& source);
// Under the host source: reads the host and, when it differs from the document, writes
// it (reading it again under the write lock, so a slower reader never writes an older
// state), logs the rows and derives the networks list again; true when something
// changed. False under the simulated source.
bool refresh_host();

// Under the host source, outside a transaction of the caller: reads the host and brings
// the document up to date (refresh_host), unless this process's HostNetworkWatch follows
// the host (host_network_watch.h), in which case the document is the reading: a caller's
// queries then agree with each other until a change is stored, and each stored change
// is announced after. True when rewritten.
bool bring_up_to_date(Connection& c);

// Called by device_control inside its transaction when a device starts or stops running.
void device_changed(Connection& c, std::wstring_view instance_id, bool running);
void populate(Connection& c, const Json::Value& image);

}  // namespace kq::machine::network
