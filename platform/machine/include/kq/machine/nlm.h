// The machine's Network List Manager: the networks Windows has identified, each with its
// connections (one per adapter that reaches it). Windows keeps this in its Network List
// service; here it is one document of the machine (table nlm), made from the image's
// "nlm" section:
//
//   "networks": [{"id": "{GUID}", "name", "description", "domain_type": 0..2,
//                 "class": 1..3 (the property bag's "NA_NetworkClass"), "category": 0..2,
//                 "connectivity": NLM_CONNECTIVITY (default: the connections' flags or'ed),
//                 "created", "connected": FILETIME UTC ticks (default: when added),
//                 "connections": [{"id": "{GUID}", "adapter": "{GUID}",
//                                  "connectivity", "domain_type"}],
//                 "gateway_mac": "00-11-22-33-44-55" (the default gateway's, as the
//                                network's signature remembers it; optional)}]
//   "faults":   {"<step>": {"code": HRESULT, "count": n (-1: always), "hold": bool}}
//
// A step is the COM call of the stand-in class ("CoCreateInstance",
// "INetworkListManager.GetNetworks", "IEnumNetworks.Next", "INetwork.GetName",
// "IPropertyBag.Read", "IConnectionPoint.Advise", ...); it fails with the code, and a held
// step waits until its fault is removed (set_fault with count 0) before it goes on.
//
// Change-log rows, in the transaction of a change, for the events the manager raises:
//   nlm.network     path = network id, detail = "added" | "deleted" |
//                   "connectivity <n>" | "property <NLM_NETWORK_PROPERTY_CHANGE flags>"
//   nlm.connection  path = connection id, detail = "connectivity <n>" | "property 1"
//   nlm.fault       path = step (a fault set, removed or reached its hold)
//
// Under the host network source (network.h) the networks are derived from the adapters
// as Windows does it: one per distinct default gateway (by its MAC, from the neighbour
// table: identified, class 2, named "Network", "Network 2", ...), one per adapter whose
// gateway's MAC is not known yet (class 1, "Identifying...") and one per adapter without a
// gateway (class 3, "Unidentified network"); up adapters with an address only, never the
// loopback. Each connection's connectivity is local (per family: 0x20/0x200 behind a
// gateway, 0x10/0x100 without, 0x1/0x2 without an address of the family): whether the
// internet is reached is the engine's own checks' to say. Ids, names, categories and
// creation times are kept in the machine by key (gateway MAC, or the adapter's GUID), so
// a network keeps them across restarts and disconnections; a rename or a new category
// is kept with them. A gateway whose neighbour entry goes away keeps its network while
// the adapter keeps that gateway. Such a document carries "source": "host" and each
// network its "host_key".
//
// Every identified network (class 2) has a signature in the registry, as Windows keeps
// them: "<HKLM>\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Signatures"
// then "Unmanaged" ("Managed" for a domain network), then the id's hex digits, with "ProfileGuid",
// "Description", "FirstNetwork" and, when known, "DefaultGatewayMac" (its bytes). Each
// change rewrites the signatures of the networks it had or has, in its transaction.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/network.h"

namespace kq::machine::nlm {

struct NetworkConnection {
  std::wstring id;       // "{...}" upper case
  std::wstring adapter;  // "{...}" upper case
  uint32_t connectivity = 0;
  uint32_t domain_type = 0;
};

struct Network {
  std::wstring id;
  std::wstring name, description;
  uint32_t domain_type = 0;
  uint32_t network_class = 2;
  uint32_t category = 0;
  uint32_t connectivity = 0;
  int64_t created = 0, connected = 0;
  std::vector<NetworkConnection> connections;
  std::string gateway_mac;  // bytes; empty when not known
  bool is_connected() const { return connectivity != 0; }
  bool is_connected_to_internet() const { return (connectivity & 0x440) != 0; }
};

// In the document's order.
std::vector<Network> list(Connection& c);
std::optional<Network> find(Connection& c, std::wstring_view id);

// Changes, each one transaction. `put` merges the given members into the network with
// the same id (an id is made when none is given) or adds it, and returns its id;
// std::invalid_argument for a malformed entry (a number outside its range above included).
// The others answer false for an unknown id; `set_category` refuses a category above 2
// as `put` does.
std::wstring put(const Json::Value& network);
bool remove(std::wstring_view id);
bool rename(std::wstring_view id, std::wstring_view name);
bool set_category(std::wstring_view id, uint32_t category);

// "<member> must be <low> to <high>, not <value>": the refusal of a number out of range.
std::string range_error(const char* member, const std::string& value, uint32_t low, uint32_t high);

// The next `count` calls of the step (-1: every call; 0 removes the fault) fail with
// `code` (0: they succeed); a held step waits for the fault's removal first.
void set_fault(const std::string& step, uint32_t code, int count, bool hold = false);
// Whether any fault is set (a cheap check before the per-step ones).
bool has_faults(Connection& c);
// The code the step fails with now (counting the call), or 0; waits while it is held.
uint32_t take_fault(const std::string& step);
// Whether a call is waiting at the step's hold.
bool held(const std::string& step);

Json::Value document(Connection& c);
void populate(Connection& c, const Json::Value& image);

// In the caller's transaction (network.cpp): the networks derived from the adapters of
// `view`, replacing the document's when they differ, with their events and signatures;
// and a parked document put back the same way.
void follow_host(Connection& c, const network::View& view);
void restore(Connection& c, const Json::Value& doc);

}  // namespace kq::machine::nlm
