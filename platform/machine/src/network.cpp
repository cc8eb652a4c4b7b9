/*
 * Keeps the machine's network as one JSON document in row 1 of table network (adapters, routes,
 * neighbours, optional faults and a source mark) and turns it into the View that callers read.
 * view_of resolves each adapter against its device and the machine hive. announce compares two
 * Views and logs interface, address and route rows coded 1 for added, 0 for changed and 2 for
 * removed. Edits to a simulated network go through change, which loads, edits, checks, stores and
 * announces in one transaction and then pokes the ChangeFeed. Under the host source, refresh_host
 * copies the lists from the computer's own network instead, with LUID numbers and GUIDs kept in
 * their own tables. set_source parks or restores the simulated document and the nlm state when
 * switching.
 */
#include "kq/machine/network.h"

#include <arpa/inet.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "kq/machine/change_feed.h"
#include "kq/machine/device_control.h"
#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/host_network_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/nlm.h"
#include "kq/machine/text.h"
#include "host_network.h"

namespace kq::machine::network {

namespace {

// Byte width of an address: 16 for kFamilyV6 and 4 for any other family; callers multiply by 8 for
// the full prefix length.
int width(uint16_t family) { return family == kFamilyV6 ? 16 : 4; }

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  // Empty indentation puts the value on one line, the form that is stored, logged in change rows
  // and shown in error messages.
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// An object; empty for an empty text.
Json::Value parse_document(const std::string& text) {
  Json::Value doc(Json::objectValue);
  // A missing row or parked text arrives here as empty text and yields an empty object rather than
  // a parse error.
  if (text.empty()) return doc;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &doc, &errors)) throw std::runtime_error("network document: " + errors);
  return doc;
}

Json::Value load(Connection& c) {
  auto& s = c.prepare("SELECT doc FROM network WHERE id=1");
  std::string text = s.step() ? s.text(0) : std::string();
  s.reset();
  return parse_document(text);
}

void store(Connection& c, const Json::Value& doc) {
  // INSERT OR REPLACE keeps the table at one row: every store overwrites row 1 with the whole
  // document.
  c.prepare("INSERT OR REPLACE INTO network(id, doc) VALUES(1, ?1)").bind(1, compact(doc)).exec();
}

// Groups separated by '-' or ':' take one or two hex digits of either case and become one byte
// each, so "0a-1B-c" gives {0x0a, 0x1b, 0x0c}. An empty text gives no bytes. An empty group before
// a separator, a third digit or a non-hex character throws. A trailing separator is accepted,
// because only a group with digits is pushed at the end.
std::vector<uint8_t> parse_mac(const std::string& text) {
  std::vector<uint8_t> out;
  unsigned value = 0;
  int digits = 0;
  for (char ch : text) {
    if (ch == '-' || ch == ':') {
      if (digits == 0) throw std::invalid_argument("malformed MAC: " + text);
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
      continue;
    }
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0 || ++digits > 2) throw std::invalid_argument("malformed MAC: " + text);
    value = value << 4 | static_cast<unsigned>(d);
  }
  if (digits) out.push_back(static_cast<uint8_t>(value));
  if (out.size() > 32) throw std::invalid_argument("MAC longer than 32 bytes: " + text);
  return out;
}

// Throws invalid_argument naming `what` where parse_address would give nullopt.
Address require_address(const Json::Value& v, const char* what) {
  auto a = parse_address(v.asString());
  if (!a) throw std::invalid_argument(std::string("malformed ") + what + ": " + v.asString());
  return *a;
}

uint64_t luid_of(const Json::Value& v) {
  // The luid is the key that put_adapter, remove_adapter and View::find match on, so a missing one
  // is an error rather than a default.
  if (!v.isMember("luid")) throw std::invalid_argument("an adapter needs its luid");
  return v["luid"].asUInt64();
}

// Reads from the machine root of the hive. It returns nullopt when the key is absent or the value
// is not of type 4 with exactly four bytes; the bytes are copied in host order.
std::optional<uint32_t> hklm_dword(Connection& c, const std::wstring& key_path, std::wstring_view name) {
  auto key = hive::open(c, hive::root(hive::kMachineRoot), key_path);
  if (!key) return std::nullopt;
  auto v = hive::get_value(c, key->id, name);
  if (!v || v->type != 4 || v->data.size() != 4) return std::nullopt;
  uint32_t out;
  std::memcpy(&out, v->data.data(), 4);
  return out;
}

// The adapter as the IP Helper shows it; nullopt when its device is missing. `running`
// overrides the device's state (a change in progress).
std::optional<Adapter> resolve(Connection& c, const Json::Value& v, std::wstring_view changing, bool running) {
  // Fields from the entry come first; the device lookups below fill only those left empty or, for
  // type, absent.
  Adapter a;
  a.luid = luid_of(v);
  a.index = v.get("index", 0).asUInt();
  // ipv6_index defaults to the IPv4 index, so an entry with only index 12 has 12 for both
  // families.
  a.ipv6_index = v.get("ipv6_index", a.index).asUInt();
  a.device = text::from_utf8(v.get("device", "").asString());
  a.guid = text::from_utf8(v.get("guid", "").asString());
  a.description = text::from_utf8(v.get("description", "").asString());
  a.friendly_name = text::from_utf8(v.get("friendly_name", "").asString());
  a.dns_suffix = text::from_utf8(v.get("dns_suffix", "").asString());
  a.mac = parse_mac(v.get("mac", "").asString());
  // Both metrics default to 25, and up defaults to true.
  a.ipv4_metric = v.get("ipv4_metric", 25).asUInt();
  a.ipv6_metric = v.get("ipv6_metric", 25).asUInt();
  a.up = v.get("up", true).asBool();
  std::optional<uint32_t> type;
  if (v.isMember("type")) type = v["type"].asUInt();
  if (!a.device.empty()) {
    auto device = find_device(c, a.device);
    // An adapter tied to a device that no longer exists is left out of the view, which announce
    // reports as the interface being removed.
    if (!device) return std::nullopt;
    // `changing` lets device_changed see the adapter with one device in a chosen state; any other
    // device's state is read directly.
    bool device_runs = text::iequals(device->instance_id, changing) ? running : device_running(c, a.device);
    if (!device_runs) a.up = false;
    const std::wstring driver = device_driver_key_path(c, a.device);
    if (a.guid.empty() && !driver.empty()) a.guid = hklm_string(c, driver, L"NetCfgInstanceId").value_or(L"");
    if (a.description.empty()) a.description = hklm_string(c, device_key_path(a.device), L"DeviceDesc").value_or(L"");
    if (!type && !driver.empty()) type = hklm_dword(c, driver, L"*IfType");
    // The connection name is looked up with the GUID as found, before it is upper-cased below.
    if (a.friendly_name.empty() && !a.guid.empty())
      a.friendly_name = hklm_string(c,
                                    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
                                        a.guid + L"\\Connection",
                                    L"Name")
                            .value_or(L"");
  }
  a.guid = text::upper(a.guid);
  a.type = type.value_or(6);
  // A down adapter carries no addresses or gateways, so bringing it down announces each address as
  // removed and bringing it up announces them as added.
  if (a.up) {
    for (const auto& x : v["addresses"]) a.addresses.push_back(require_address(x, "address"));
    for (const auto& x : v["gateways"]) a.gateways.push_back(require_address(x, "gateway"));
  }
  return a;
}

// Routes must parse and are kept only when their adapter is in the view and up. Neighbours are
// kept whatever their adapter, with state "reachable" and delay 0 by default. Every entry is
// checked, so callers also use this to validate a document.
View view_of(Connection& c, const Json::Value& doc, std::wstring_view changing = {}, bool running = true) {
  View out;
  for (const auto& v : doc["adapters"])
    if (auto a = resolve(c, v, changing, running)) out.adapters.push_back(std::move(*a));
  for (const auto& v : doc["routes"]) {
    auto r = route_from_json(v);
    if (!r) throw std::invalid_argument("malformed route: " + compact(v));
    const Adapter* a = out.find(r->luid);
    if (a && a->up) out.routes.push_back(*r);
  }
  for (const auto& v : doc["neighbours"]) {
    Neighbour n;
    n.luid = v["adapter"].asUInt64();
    n.address = require_address(v["address"], "neighbour address");
    n.mac = parse_mac(v.get("mac", "").asString());
    n.state = v.get("state", "reachable").asString();
    n.delay_ms = v.get("delay_ms", 0).asUInt();
    out.neighbours.push_back(std::move(n));
  }
  return out;
}

// Fields whose change announces the interface as changed. Luid, device and addresses are not
// compared here; addresses are announced row by row instead.
bool same_interface(const Adapter& a, const Adapter& b) {
  return a.index == b.index && a.ipv6_index == b.ipv6_index && a.up == b.up && a.ipv4_metric == b.ipv4_metric &&
         a.ipv6_metric == b.ipv6_metric && a.type == b.type && a.guid == b.guid && a.mac == b.mac &&
         a.dns_suffix == b.dns_suffix && a.description == b.description && a.friendly_name == b.friendly_name &&
         a.gateways == b.gateways;
}

// Identity of a route, leaving out the metric: a metric change is announced as a change rather
// than a remove and add, and put_route updates the metric of the existing entry.
bool same_route(const Route& a, const Route& b) {
  return a.luid == b.luid && a.destination == b.destination && a.next_hop.same_address(b.next_hop);
}

// Logs what the IP Helper would announce between two views.
void announce(Connection& c, const View& before, const View& after) {
  // Each interface row is logged once per family, with ipv6_index for IPv6 and index for IPv4.
  auto interface_rows = [&](const Adapter& a, int type) {
    for (uint16_t family : {kFamilyV4, kFamilyV6})
      log_change(c, "net.interface", std::to_string(a.luid),
                 std::to_string(family) + " " + std::to_string(type) + " " +
                     std::to_string(family == kFamilyV6 ? a.ipv6_index : a.index));
  };
  // Logs each address of `list` that `other` lacks, with its prefix and the adapter's index for
  // that address's family.
  auto address_rows = [&](const Adapter& a, const std::vector<Address>& list, const std::vector<Address>& other, int type) {
    for (const auto& x : list)
      if (std::find(other.begin(), other.end(), x) == other.end())
        log_change(c, "net.address", std::to_string(a.luid),
                   std::to_string(type) + " " + x.text_with_prefix() + " " +
                       std::to_string(x.family == kFamilyV6 ? a.ipv6_index : a.index));
  };
  auto route_row = [&](const View& in, const Route& r, int type) {
    Json::Value v = r.to_json();
    const Adapter* a = in.find(r.luid);
    // The index comes from the adapter in the view the route was taken from, or is 0 when that
    // view lacks the adapter.
    v["index"] = a ? (r.destination.family == kFamilyV6 ? a->ipv6_index : a->index) : 0;
    log_change(c, "net.route", std::to_string(r.luid), std::to_string(type) + " " + compact(v));
  };
  // Stands for the address list of an adapter absent from one side.
  static const std::vector<Address> none;
  for (const auto& a : after.adapters) {
    const Adapter* old = before.find(a.luid);
    if (!old) interface_rows(a, 1);
    else if (!same_interface(*old, a)) interface_rows(a, 0);
    // Old addresses missing from the new list are logged as removed (2), then new ones missing
    // from the old as added (1); for a new adapter every address is added.
    address_rows(a, old ? old->addresses : none, a.addresses, 2);
    address_rows(a, a.addresses, old ? old->addresses : none, 1);
  }
  for (const auto& a : before.adapters)
    if (!after.find(a.luid)) {
      // A removed adapter's addresses are logged before the interface itself.
      address_rows(a, a.addresses, none, 2);
      interface_rows(a, 2);
    }
  // Routes follow all interfaces. Removed ones are taken from the before view; added ones (1) and
  // those with a changed metric (0) come from the after view.
  for (const auto& r : before.routes) {
    auto it = std::find_if(after.routes.begin(), after.routes.end(), [&](const Route& n) { return same_route(r, n); });
    if (it == after.routes.end()) route_row(before, r, 2);
  }
  for (const auto& r : after.routes) {
    auto it = std::find_if(before.routes.begin(), before.routes.end(), [&](const Route& o) { return same_route(r, o); });
    if (it == before.routes.end()) route_row(after, r, 1);
    else if (it->metric != r.metric) route_row(after, r, 0);
  }
}

// The parts that come from the host under the host source; source and faults are not among them,
// so refresh_host and same_parts leave those alone.
constexpr const char* kParts[] = {"adapters", "routes", "neighbours"};

// Only a source of exactly "host" counts; anything else, including no source, is simulated.
bool host_doc(const Json::Value& doc) { return doc.get("source", "").asString() == "host"; }

// A host link's LUID number: its index where that fits in 24 bits and no kept number
// claims it, else a number kept for the index (table host_luid_numbers), the highest
// that no present link and no kept index has. Its GUID: the one kept for the index
// (table host_link_guids), else one made from its name (the same across restarts), or
// from its name and index where another present link holds that, so a renamed link
// keeps its GUID and a new link of its old name gets another; a link's row goes with the
// link. Kept only under the write lock (`keep`): a reading outside it identifies a new
// link for the comparison alone, and the write that follows reads again and keeps it.
std::map<int, host::LinkIdentity> link_identities(Connection& c, const std::map<int, std::string>& links, bool keep) {
  // Link indices from 1 to 16777215 (below 2^24) may serve as their own number; numbers for the
  // rest are handed out from 16777215 downward.
  constexpr int64_t kLimit = int64_t{1} << 24;
  std::map<int, uint32_t> kept;
  std::set<uint32_t> used;
  auto& s = c.prepare("SELECT link_index, number FROM host_luid_numbers");
  while (s.step()) {
    // Kept numbers of links that are not present still go into `used`, so no other link takes
    // them.
    kept[static_cast<int>(s.int64(0))] = static_cast<uint32_t>(s.int64(1));
    used.insert(static_cast<uint32_t>(s.int64(1)));
  }
  s.reset();
  std::map<int, host::LinkIdentity> out;
  std::vector<int> left;
  for (const auto& link : links) {
    const int index = link.first;
    if (auto k = kept.find(index); k != kept.end()) out[index].number = k->second;
    else if (index > 0 && index < kLimit && !used.count(static_cast<uint32_t>(index))) out[index].number = static_cast<uint32_t>(index);
    else left.push_back(index);
  }
  // Numbers already given to present links join `used` before the downward search.
  for (const auto& entry : out) used.insert(entry.second.number);
  uint32_t next = static_cast<uint32_t>(kLimit - 1);
  // For example, with 16777215 kept for index 5 and present links 3, 5 and 16777300: index 5 gets
  // 16777215, index 3 gets 3, and 16777300, too large, gets 16777214.
  for (int index : left) {
    while (next > 0 && used.count(next)) --next;
    // `next` carries over between links, so each search continues below the last one; reaching 0
    // means every number down to 1 is used.
    if (next == 0) throw std::runtime_error("no LUID number is left for link index " + std::to_string(index));
    out[index].number = next;
    used.insert(next);
    if (keep)
      c.prepare("INSERT INTO host_luid_numbers(link_index, number) VALUES(?1, ?2)").bind(1, int64_t{index}).bind(2, int64_t{next}).exec();
  }

  // GUIDs: those kept for present links first, then new ones that differ from them.
  std::map<int, std::string> kept_guids;
  auto& g = c.prepare("SELECT link_index, guid FROM host_link_guids");
  while (g.step()) kept_guids[static_cast<int>(g.int64(0))] = g.text(1);
  g.reset();
  std::set<std::string> taken;
  for (const auto& [index, guid] : kept_guids)
    if (links.count(index)) {
      out[index].guid = guid;
      taken.insert(guid);
    } else if (keep) {
      c.prepare("DELETE FROM host_link_guids WHERE link_index=?1").bind(1, int64_t{index}).exec();
    }
  for (const auto& [index, name] : links) {
    std::string& guid = out[index].guid;
    if (!guid.empty()) continue;
    guid = host::stable_guid("kq host link " + name);
    // For example, links 2 and 7 are both named eth and have no kept GUIDs: 2 gets the GUID of "kq
    // host link eth", 7 collides and gets that of "kq host link eth 7", and further collisions
    // append " 1", " 2" and so on.
    for (int n = 0; taken.count(guid); ++n)
      guid = host::stable_guid("kq host link " + name + " " + std::to_string(index) + (n ? " " + std::to_string(n) : ""));
    taken.insert(guid);
    if (keep)
      c.prepare("INSERT INTO host_link_guids(link_index, guid) VALUES(?1, ?2)").bind(1, int64_t{index}).bind(2, guid).exec();
  }
  return out;
}

// The host as the document has it; `keep` under the write lock.
Json::Value read_host(Connection& c, bool keep) {
  // host::read supplies the present links by index and name, and link_identities returns their
  // numbers and GUIDs.
  return host::read([&](const std::map<int, std::string>& links) { return link_identities(c, links, keep); });
}

// Under the host source, outside a caller's transaction: the document brought up to date
// from the host, unless this process's watch follows it. True when it was rewritten.
bool bring_host_up_to_date(Connection& c, const Json::Value& doc) {
  // The checks run in order, so refresh_host, which opens its own Transaction, is reached only for
  // a host document, outside a transaction and with no watch following.
  return host_doc(doc) && !c.in_transaction() && !HostNetworkWatch::following() && refresh_host();
}

// Only the kParts are compared, so a difference in faults or source doesn't make a host reading
// count as new.
bool same_parts(const Json::Value& doc, const Json::Value& other) {
  for (const char* part : kParts)
    if (doc[part] != other[part]) return false;
  return true;
}

// Runs `edit` on the document in one transaction and announces the difference.
template <class F>
auto change(F&& edit) {
  auto& c = db();
  Transaction t(c);
  // Loading inside the transaction makes the before view and the edit start from the stored state.
  Json::Value doc = load(c);
  if (host_doc(doc))
    throw host_source_error(
        "the machine's network is this computer's own (kqmachine net source host), which is never changed; put and "
        "remove change the simulated network: kqmachine net source simulated first");
  const View before = view_of(c, doc);
  auto result = edit(doc);
  // The after view checks the edited document: a malformed route, address or MAC throws here,
  // before store runs.
  const View after = view_of(c, doc);
  store(c, doc);
  // Change rows are logged in the same transaction as the store; the feed is poked only after
  // commit.
  announce(c, before, after);
  t.commit();
  ChangeFeed::poke();
  return result;
}

Json::Value& array_of(Json::Value& doc, const char* name) {
  // A missing member, or one that is not an array, becomes an empty array so that the edits can
  // append to it.
  if (!doc[name].isArray()) doc[name] = Json::Value(Json::arrayValue);
  return doc[name];
}

// Shallow: each top-level member of `from` replaces the one in `into`, and members `from` lacks
// are kept, so putting {"luid": 7, "up": false} changes only up for adapter 7.
void merge(Json::Value& into, const Json::Value& from) {
  for (const auto& name : from.getMemberNames()) into[name] = from[name];
}

// Index of the entry `same` matches, or -1.
template <class Same>
int find_entry(const Json::Value& list, Same&& same) {
  for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    if (same(list[i])) return static_cast<int>(i);
  return -1;
}

// For find_entry's -1 it returns false and leaves the list untouched.
bool remove_at(Json::Value& list, int i) {
  if (i < 0) return false;
  Json::Value removed;
  list.removeIndex(static_cast<Json::ArrayIndex>(i), &removed);
  return true;
}

// An entry that does not parse never matches, so put_route appends beside it.
bool same_route_json(const Json::Value& a, const Json::Value& b) {
  auto ra = route_from_json(a), rb = route_from_json(b);
  return ra && rb && same_route(*ra, *rb);
}

// Neighbours are identified by adapter and address only; mac, state and delay are left to merge. A
// malformed address in either entry throws.
bool same_neighbour_json(const Json::Value& a, const Json::Value& b) {
  return a["adapter"].asUInt64() == b["adapter"].asUInt64() &&
         require_address(a["address"], "neighbour address").same_address(require_address(b["address"], "neighbour address"));
}

}  // namespace

// No prefix is printed; a family other than the two known ones gives an empty string.
std::string Address::text() const {
  char out[64] = "";
  if (family == kFamilyV4) ::inet_ntop(AF_INET, bytes.data(), out, sizeof out);
  else if (family == kFamilyV6) ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  return out;
}

std::string Address::text_with_prefix() const { return text() + "/" + std::to_string(prefix); }

bool Address::covers(const Address& other) const {
  if (family != other.family) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (other.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<Address> parse_address(std::string_view text) {
  std::string s(text);
  Address a;
  std::string prefix;
  if (auto slash = s.find('/'); slash != std::string::npos) {
    prefix = s.substr(slash + 1);
    s.resize(slash);
  }
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) a.family = kFamilyV4;
  else if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) a.family = kFamilyV6;
  else return std::nullopt;
  const int bits = width(a.family) * 8;
  a.prefix = static_cast<uint8_t>(bits);
  if (!prefix.empty()) {
    // At most three digits keeps stoi in range; 33 is then rejected for IPv4 and 129 for IPv6.
    if (prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int p = std::stoi(prefix);
    if (p > bits) return std::nullopt;
    a.prefix = static_cast<uint8_t>(p);
  }
  return a;
}

// The destination carries its prefix and the next hop none, the form route_from_json reads back.
Json::Value Route::to_json() const {
  Json::Value v(Json::objectValue);
  v["adapter"] = Json::UInt64(luid);
  v["destination"] = destination.text_with_prefix();
  v["next_hop"] = next_hop.text();
  v["metric"] = metric;
  return v;
}

// A missing next_hop gives a hop of the destination's family with full-width prefix. A hop of the
// other family, or a missing or unparsable destination, fails. The metric defaults to 0.
std::optional<Route> route_from_json(const Json::Value& v) {
  if (!v.isObject()) return std::nullopt;
  auto destination = parse_address(v.get("destination", "").asString());
  if (!destination) return std::nullopt;
  Route r;
  r.luid = v["adapter"].asUInt64();
  r.destination = *destination;
  r.next_hop.family = destination->family;
  r.next_hop.prefix = static_cast<uint8_t>(width(destination->family) * 8);
  if (v.isMember("next_hop")) {
    auto hop = parse_address(v["next_hop"].asString());
    if (!hop || hop->family != destination->family) return std::nullopt;
    r.next_hop = *hop;
  }
  r.metric = v.get("metric", 0).asUInt();
  return r;
}

const Adapter* View::find(uint64_t luid) const {
  for (const auto& a : adapters)
    if (a.luid == luid) return &a;
  return nullptr;
}

// Returns the first adapter whose IPv4 or IPv6 index equals `index`.
const Adapter* View::find_index(uint32_t index) const {
  for (const auto& a : adapters)
    if (a.index == index || a.ipv6_index == index) return &a;
  return nullptr;
}

View view(Connection& c) {
  Json::Value doc = load(c);
  // Under the host source the document may be refreshed and loaded again, so the view reflects the
  // host at this call.
  if (bring_host_up_to_date(c, doc)) doc = load(c);
  return view_of(c, doc);
}

bool bring_up_to_date(Connection& c) { return bring_host_up_to_date(c, load(c)); }

// The stored document as it is, neither refreshed from the host nor resolved against devices.
Json::Value document(Connection& c) { return load(c); }

void put_adapter(const Json::Value& adapter) {
  // luid_of throws for an entry without luid before any transaction begins.
  const uint64_t luid = luid_of(adapter);
  change([&](Json::Value& doc) {
    Json::Value& list = array_of(doc, "adapters");
    int i = find_entry(list, [&](const Json::Value& e) { return e["luid"].asUInt64() == luid; });
    if (i < 0) list.append(adapter);
    else merge(list[static_cast<Json::ArrayIndex>(i)], adapter);
    return 0;
  });
}

// True when an adapter with the luid was found; the document is stored and announced either way.
bool remove_adapter(uint64_t luid) {
  return change([&](Json::Value& doc) {
    Json::Value& list = array_of(doc, "adapters");
    return remove_at(list, find_entry(list, [&](const Json::Value& e) { return e["luid"].asUInt64() == luid; }));
  });
}

void put_route(const Json::Value& route) {
  // Checked before the transaction; a route with the same adapter, destination and next hop is
  // merged, which updates its metric.
  if (!route_from_json(route)) throw std::invalid_argument("malformed route: " + compact(route));
  change([&](Json::Value& doc) {
    Json::Value& list = array_of(doc, "routes");
    int i = find_entry(list, [&](const Json::Value& e) { return same_route_json(e, route); });
    if (i < 0) list.append(route);
    else merge(list[static_cast<Json::ArrayIndex>(i)], route);
    return 0;
  });
}

// Only identity fields decide the match, so a metric in `route` is ignored.
bool remove_route(const Json::Value& route) {
  if (!route_from_json(route)) throw std::invalid_argument("malformed route: " + compact(route));
  return change([&](Json::Value& doc) {
    Json::Value& list = array_of(doc, "routes");
    return remove_at(list, find_entry(list, [&](const Json::Value& e) { return same_route_json(e, route); }));
  });
}

void put_neighbour(const Json::Value& neighbour) {
  // Only the address is checked; the adapter need not exist.
  require_address(neighbour["address"], "neighbour address");
  change([&](Json::Value& doc) {
    Json::Value& list = array_of(doc, "neighbours");
    int i = find_entry(list, [&](const Json::Value& e) { return same_neighbour_json(e, neighbour); });
    if (i < 0) list.append(neighbour);
    else merge(list[static_cast<Json::ArrayIndex>(i)], neighbour);
    return 0;
  });
}

bool remove_neighbour(const Json::Value& neighbour) {
  require_address(neighbour["address"], "neighbour address");
  return change([&](Json::Value& doc) {
    Json::Value& list = array_of(doc, "neighbours");
    return remove_at(list, find_entry(list, [&](const Json::Value& e) { return same_neighbour_json(e, neighbour); }));
  });
}

// Arms `function` to fail with `code` for `count` calls of take_fault; a count of 0 clears it, and
// a negative count never runs down. This bypasses change, so it works under either source and
// announces nothing.
void set_fault(const std::string& function, uint32_t code, int count) {
  auto& c = db();
  Transaction t(c);
  Json::Value doc = load(c);
  if (count == 0) {
    doc["faults"].removeMember(function);
  } else {
    doc["faults"][function]["code"] = code;
    doc["faults"][function]["count"] = count;
  }
  store(c, doc);
  t.commit();
}

uint32_t take_fault(const std::string& function) {
  auto& c = db();
  {
    // This read outside a transaction returns 0 for an unarmed function without taking the write
    // lock; the read inside the transaction then sees the current counter.
    Json::Value doc = load(c);
    if (!doc["faults"].isMember(function)) return 0;
  }
  Transaction t(c);
  Json::Value doc = load(c);
  Json::Value& fault = doc["faults"][function];
  if (fault.isNull()) {
    doc["faults"].removeMember(function);
    return 0;
  }
  const uint32_t code = fault["code"].asUInt();
  const int count = fault.get("count", -1).asInt();
  // A positive count runs down by one per call: count 2 yields code twice, then 0. A count of 0 or
  // less, or none, yields code every time without storing.
  if (count > 0) {
    if (count == 1) doc["faults"].removeMember(function);
    else fault["count"] = count - 1;
    store(c, doc);
    t.commit();
  }
  return code;
}

std::string source(Connection& c) { return host_doc(load(c)) ? "host" : "simulated"; }

// A reading with keep false, outside any transaction, is compared first, so an unchanged host
// costs no write. When it differs, the load, the source check and a reading with keep true are
// repeated under the transaction, since either may have changed meanwhile. Only the kParts are
// replaced.
bool refresh_host() {
  auto& c = db();
  {
    const Json::Value doc = load(c);
    if (!host_doc(doc) || same_parts(doc, read_host(c, false))) return false;
  }
  Transaction t(c);
  Json::Value doc = load(c);
  if (!host_doc(doc)) return false;
  const Json::Value now = read_host(c, true);
  if (same_parts(doc, now)) return false;
  const View before = view_of(c, doc);
  for (const char* part : kParts) doc[part] = now[part];
  const View after = view_of(c, doc);
  store(c, doc);
  announce(c, before, after);
  // nlm follows the new view inside the same transaction.
  nlm::follow_host(c, after);
  t.commit();
  ChangeFeed::poke();
  return true;
}

void set_source(const std::string& source) {
  if (source != "simulated" && source != "host")
    throw std::invalid_argument("a network source is \"simulated\" or \"host\"");
  const bool to_host = source == "host";
  auto& c = db();
  {
    Transaction t(c);
    Json::Value doc = load(c);
    if (host_doc(doc) != to_host) {
      Json::Value next(Json::objectValue);
      Json::Value networks;
      if (to_host) {
        // Parks the simulated document and the nlm document together, so switching back restores
        // both.
        c.prepare("INSERT OR REPLACE INTO network_parked(id, network, nlm) VALUES(1, ?1, ?2)")
            .bind(1, compact(doc))
            .bind(2, compact(nlm::document(c)))
            .exec();
        next["source"] = "host";
        // Read under the write lock, as refresh_host does.
        const Json::Value read = read_host(c, true);
        for (const char* part : kParts) next[part] = read[part];
      } else {
        auto& s = c.prepare("SELECT network, nlm FROM network_parked WHERE id=1");
        const bool parked = s.step();
        const std::string network_text = parked ? s.text(0) : std::string(), nlm_text = parked ? s.text(1) : std::string();
        s.reset();
        // With nothing parked both texts are empty, and the simulated network starts as an empty
        // object.
        next = parse_document(network_text);
        networks = parse_document(nlm_text);
        c.prepare("DELETE FROM network_parked").exec();
      }
      // The faults set now go on applying, whatever the source.
      next.removeMember("faults");
      // Faults parked with the simulated document give way to the current ones.
      if (doc.isMember("faults")) next["faults"] = doc["faults"];
      const View before = view_of(c, doc);
      const View after = view_of(c, next);
      store(c, next);
      announce(c, before, after);
      if (to_host) nlm::follow_host(c, after);
      else nlm::restore(c, networks);
      log_change(c, "facility.network", source);
      t.commit();
      ChangeFeed::poke();
      return;
    }
  }
  // Reached when the source is already the requested one; the braces have ended `t` without
  // commit, and for a simulated document refresh_host returns false at once.
  refresh_host();  // already the host's: brought up to date
}

// Compares views with the device in the opposite state and in `running`, and stores nothing. When
// a device stops, an adapter of it that was up goes down: its addresses and routes are announced
// removed and its interface changed.
void device_changed(Connection& c, std::wstring_view instance_id, bool running) {
  Json::Value doc = load(c);
  bool tied = false;
  for (const auto& v : doc["adapters"]) tied = tied || text::iequals(text::from_utf8(v.get("device", "").asString()), instance_id);
  if (!tied) return;
  announce(c, view_of(c, doc, instance_id, !running), view_of(c, doc, instance_id, running));
}

// Builds a fresh simulated document from the image's network section. Each list that is an array
// is copied, anything else becomes empty, and faults are copied when they form an object. view_of
// only rejects malformed entries; nothing is announced.
void populate(Connection& c, const Json::Value& image) {
  const Json::Value& section = image["network"];
  Json::Value doc(Json::objectValue);
  for (const char* name : {"adapters", "routes", "neighbours"})
    doc[name] = section.isObject() && section[name].isArray() ? section[name] : Json::Value(Json::arrayValue);
  if (section.isObject() && section["faults"].isObject()) doc["faults"] = section["faults"];
  view_of(c, doc);  // checks the image's entries
  store(c, doc);
}

}  // namespace kq::machine::network
