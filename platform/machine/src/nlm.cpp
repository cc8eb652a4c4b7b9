#include "kq/machine/nlm.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>

#include "kq/machine/change_feed.h"
#include "kq/machine/hive.h"
#include "kq/machine/json_text.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "host_network.h"

namespace kq::machine::nlm {

namespace {

int64_t filetime_now() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + 116444736000000000LL;
}

Json::Value load(Connection& c) {
  auto& s = c.prepare("SELECT doc FROM nlm WHERE id=1");
  std::string text = s.step() ? s.text(0) : std::string();
  s.reset();
  if (text.empty()) return Json::Value(Json::objectValue);
  Json::Value doc = parse_json_text(text);
  if (!doc.isObject()) throw std::runtime_error("nlm document: not a JSON object");
  return doc;
}

void store(Connection& c, const Json::Value& doc) {
  c.prepare("INSERT OR REPLACE INTO nlm(id, doc) VALUES(1, ?1)").bind(1, json_text(doc)).exec();
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; throws for anything else.
std::wstring require_guid(const Json::Value& v, const char* what) {
  const std::string s = text::upper_utf8(v.asString());
  bool ok = s.size() == 38 && s.front() == '{' && s.back() == '}';
  for (size_t i = 1; ok && i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    ok = dash ? s[i] == '-' : std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
  }
  if (!ok) throw std::invalid_argument(std::string("malformed ") + what + ": " + v.asString());
  return text::from_utf8(s);
}

std::string new_guid() {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t a, b;
  {
    std::lock_guard lock(mu);
    a = random();
    b = random();
  }
  char out[40];
  std::snprintf(out, sizeof out, "{%08X-%04X-4%03X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return out;
}

// "00-11-22-33-44-55" (or with colons) as bytes; throws for anything else.
std::string mac_bytes(const Json::Value& v) {
  const std::string s = v.asString();
  std::string bytes;
  for (size_t i = 0; i < s.size(); i += 3) {
    const bool ok = i + 2 <= s.size() && std::isxdigit(static_cast<unsigned char>(s[i])) &&
                    std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                    (i + 2 == s.size() || s[i + 2] == '-' || s[i + 2] == ':');
    if (!ok) throw std::invalid_argument("malformed gateway_mac: " + s);
    bytes.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The number a member holds, `fallback` when it is absent; the members' ranges are
// Windows's enumerations, and a value outside them is refused the same way everywhere.
uint32_t member_in(const Json::Value& v, const char* name, uint32_t fallback, uint32_t low, uint32_t high) {
  if (!v.isMember(name)) return fallback;
  const Json::Value& value = v[name];
  if (!value.isUInt() || value.asUInt() < low || value.asUInt() > high)
    throw std::invalid_argument(range_error(name, json_text(value), low, high));
  return value.asUInt();
}

Network network_of(const Json::Value& v) {
  Network n;
  n.id = require_guid(v["id"], "network id");
  n.name = text::from_utf8(v.get("name", "").asString());
  n.description = text::from_utf8(v.get("description", n.name.empty() ? "" : v["name"].asString()).asString());
  n.domain_type = member_in(v, "domain_type", 0, 0, 2);
  n.network_class = member_in(v, "class", 2, 1, 3);
  n.category = member_in(v, "category", 0, 0, 2);
  n.created = v.get("created", 0).asInt64();
  n.connected = v.get("connected", n.created).asInt64();
  uint32_t any = 0;
  for (const auto& x : v["connections"]) {
    NetworkConnection k;
    k.id = require_guid(x["id"], "connection id");
    k.adapter = require_guid(x.get("adapter", "{00000000-0000-0000-0000-000000000000}"), "adapter id");
    k.connectivity = x.get("connectivity", 0).asUInt();
    k.domain_type = member_in(x, "domain_type", n.domain_type, 0, 2);
    any |= k.connectivity;
    n.connections.push_back(std::move(k));
  }
  n.connectivity = v.isMember("connectivity") ? v["connectivity"].asUInt() : any;
  if (v.isMember("gateway_mac")) n.gateway_mac = mac_bytes(v["gateway_mac"]);
  return n;
}

constexpr std::wstring_view kSignatures = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\";

// A network's signature key: its id's hex digits.
std::wstring signature_name(const std::wstring& id) {
  std::wstring name;
  for (wchar_t ch : id)
    if (std::iswxdigit(ch)) name.push_back(ch);
  return name;
}

// Rewrites the signatures of the networks before and after a change.
void write_signatures(Connection& c, const std::vector<Network>& before, const std::vector<Network>& after) {
  const hive::Key machine = hive::root(hive::kMachineRoot);
  for (const auto* list : {&before, &after})
    for (const auto& n : *list)
      for (const wchar_t* folder : {L"Managed\\", L"Unmanaged\\"})
        if (auto key = hive::open(c, machine, std::wstring(kSignatures) + folder + signature_name(n.id)))
          hive::delete_tree(c, *key);
  for (const auto& n : after) {
    if (n.network_class != 2) continue;
    const std::wstring folder = n.domain_type != 0 ? L"Managed\\" : L"Unmanaged\\";
    const hive::Key key = hive::create(c, machine, std::wstring(kSignatures) + folder + signature_name(n.id));
    hive::set_value(c, key, L"ProfileGuid", 1, hive::encode_string(n.id));
    hive::set_value(c, key, L"Description", 1, hive::encode_string(n.description));
    hive::set_value(c, key, L"FirstNetwork", 1, hive::encode_string(n.name));
    if (!n.gateway_mac.empty()) hive::set_value(c, key, L"DefaultGatewayMac", 3, n.gateway_mac);
  }
}

std::vector<Network> networks_of(const Json::Value& doc) {
  std::vector<Network> out;
  for (const auto& v : doc["networks"]) out.push_back(network_of(v));
  return out;
}

const Network* find_in(const std::vector<Network>& list, const std::wstring& id) {
  for (const auto& n : list)
    if (n.id == id) return &n;
  return nullptr;
}

const NetworkConnection* find_connection(const std::vector<Network>& list, const std::wstring& id) {
  for (const auto& n : list)
    for (const auto& k : n.connections)
      if (k.id == id) return &k;
  return nullptr;
}

// Logs the events the manager raises between the two states.
void announce(Connection& c, const std::vector<Network>& before, const std::vector<Network>& after) {
  auto row = [&](const char* kind, const std::wstring& id, const std::string& detail) {
    log_change(c, kind, text::to_utf8(id), detail);
  };
  for (const auto& n : before)
    if (!find_in(after, n.id)) row("nlm.network", n.id, "deleted");
  for (const auto& n : after) {
    const Network* old = find_in(before, n.id);
    if (!old) {
      row("nlm.network", n.id, "added");
      continue;
    }
    uint32_t flags = 0;
    if (old->name != n.name) flags |= 0x4;
    if (old->description != n.description) flags |= 0x2;
    if (old->category != n.category) flags |= 0x10;
    bool same_connections = old->connections.size() == n.connections.size();
    for (size_t i = 0; same_connections && i < n.connections.size(); ++i)
      same_connections = old->connections[i].id == n.connections[i].id;
    if (!same_connections) flags |= 0x1;
    if (flags) row("nlm.network", n.id, "property " + std::to_string(flags));
    if (old->connectivity != n.connectivity) row("nlm.network", n.id, "connectivity " + std::to_string(n.connectivity));
  }
  for (const auto& n : after)
    for (const auto& k : n.connections) {
      const NetworkConnection* old = find_connection(before, k.id);
      if (!old || old->connectivity != k.connectivity)
        row("nlm.connection", k.id, "connectivity " + std::to_string(k.connectivity));
      else if (old->adapter != k.adapter || old->domain_type != k.domain_type)
        row("nlm.connection", k.id, "property 1");
    }
}

// Derived from the host's adapters (network.h's host source).
bool derived(const Json::Value& doc) { return doc.get("source", "").asString() == "host"; }

// A derived network's name and category stay with its key.
void remember(Connection& c, const Json::Value& networks) {
  for (const auto& n : networks)
    if (n.isMember("host_key"))
      c.prepare("UPDATE nlm_host_networks SET name=?1, category=?2 WHERE key=?3")
          .bind(1, n.get("name", "").asString())
          .bind(2, int64_t{n.get("category", 0).asInt()})
          .bind(3, n["host_key"].asString())
          .exec();
}

// Stores the document, rewriting signatures and logging the events of the difference.
void rewrite(Connection& c, const Json::Value& before, const Json::Value& after) {
  const auto was = networks_of(before), now = networks_of(after);
  store(c, after);
  write_signatures(c, was, now);
  announce(c, was, now);
}

// Runs `edit` on the document in one transaction and announces the difference.
template <class F>
auto change(F&& edit) {
  auto& c = db();
  Transaction t(c);
  Json::Value doc = load(c);
  const Json::Value before = doc;
  auto result = edit(doc);
  rewrite(c, before, doc);
  if (derived(doc)) remember(c, doc["networks"]);
  t.commit();
  ChangeFeed::poke();
  return result;
}

Json::Value& networks_array(Json::Value& doc) {
  if (!doc["networks"].isArray()) doc["networks"] = Json::Value(Json::arrayValue);
  return doc["networks"];
}

// Index of the network with the id, or -1.
int index_of(const Json::Value& list, const std::wstring& id) {
  for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    if (text::iequals(text::from_utf8(list[i]["id"].asString()), id)) return static_cast<int>(i);
  return -1;
}

// Runs `edit` on the network with the id; false when there is none.
template <class F>
bool edit_network(std::wstring_view id, F&& edit) {
  const std::wstring wanted(id);
  return change([&](Json::Value& doc) {
    Json::Value& list = networks_array(doc);
    int i = index_of(list, wanted);
    if (i < 0) return false;
    edit(list[static_cast<Json::ArrayIndex>(i)]);
    return true;
  });
}

}  // namespace

std::vector<Network> list(Connection& c) {
  Json::Value doc = load(c);
  if (derived(doc) && network::bring_up_to_date(c)) doc = load(c);
  return networks_of(doc);
}

std::optional<Network> find(Connection& c, std::wstring_view id) {
  for (auto& n : list(c))
    if (text::iequals(n.id, id)) return std::move(n);
  return std::nullopt;
}

std::wstring put(const Json::Value& network) {
  if (!network.isObject()) throw std::invalid_argument("a network is a JSON object");
  Json::Value entry = network;
  if (!entry.isMember("id")) entry["id"] = new_guid();
  const std::wstring id = require_guid(entry["id"], "network id");
  entry["id"] = text::to_utf8(id);
  if (entry.isMember("connections"))
    for (auto& k : entry["connections"])
      if (!k.isMember("id")) k["id"] = new_guid();
  change([&](Json::Value& doc) {
    Json::Value& list = networks_array(doc);
    int i = index_of(list, id);
    if (i < 0) {
      if (!entry.isMember("created")) entry["created"] = Json::Int64(filetime_now());
      list.append(entry);
      network_of(list[list.size() - 1]);  // checks it before the commit
    } else {
      Json::Value& into = list[static_cast<Json::ArrayIndex>(i)];
      for (const auto& name : entry.getMemberNames()) into[name] = entry[name];
      network_of(into);
    }
    return 0;
  });
  return id;
}

bool remove(std::wstring_view id) {
  const std::wstring wanted(id);
  return change([&](Json::Value& doc) {
    Json::Value& list = networks_array(doc);
    int i = index_of(list, wanted);
    if (i < 0) return false;
    Json::Value removed;
    list.removeIndex(static_cast<Json::ArrayIndex>(i), &removed);
    return true;
  });
}

bool rename(std::wstring_view id, std::wstring_view name) {
  return edit_network(id, [&](Json::Value& n) { n["name"] = text::to_utf8(name); });
}

bool set_category(std::wstring_view id, uint32_t category) {
  if (category > 2) throw std::invalid_argument(range_error("category", std::to_string(category), 0, 2));
  return edit_network(id, [&](Json::Value& n) { n["category"] = category; });
}

std::string range_error(const char* member, const std::string& value, uint32_t low, uint32_t high) {
  return std::string(member) + " must be " + std::to_string(low) + " to " + std::to_string(high) + ", not " + value;
}

void set_fault(const std::string& step, uint32_t code, int count, bool hold) {
  auto& c = db();
  Transaction t(c);
  Json::Value doc = load(c);
  if (count == 0) {
    doc["faults"].removeMember(step);
  } else {
    Json::Value& f = doc["faults"][step];
    f["code"] = code;
    f["count"] = count;
    f["hold"] = hold;
  }
  store(c, doc);
  log_change(c, "nlm.fault", step);
  t.commit();
  ChangeFeed::poke();
}

bool has_faults(Connection& c) {
  const Json::Value doc = load(c);
  return doc["faults"].isObject() && !doc["faults"].empty();
}

bool held(const std::string& step) {
  const Json::Value doc = load(db());
  return doc["faults"][step].get("held", false).asBool();
}

uint32_t take_fault(const std::string& step) {
  auto& c = db();
  uint32_t code = 0;
  bool hold = false;
  {
    Transaction t(c);
    Json::Value doc = load(c);
    if (!doc["faults"].isMember(step)) return 0;
    Json::Value& fault = doc["faults"][step];
    code = fault["code"].asUInt();
    hold = fault.get("hold", false).asBool();
    const int count = fault.get("count", -1).asInt();
    if (hold) fault["held"] = true;
    else if (count == 1) doc["faults"].removeMember(step);
    else if (count > 1) fault["count"] = count - 1;
    store(c, doc);
    if (hold) log_change(c, "nlm.fault", step, "held");
    t.commit();
  }
  if (!hold) return code;
  ChangeFeed::poke();
  // Held: wait for the fault's removal, woken by its change row.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  auto gone = [&] { return !load(db())["faults"].isMember(step); };
  const uint64_t id = ChangeFeed::subscribe([&](const Change& ch) {
    if (ch.kind != "nlm.fault" || ch.path != step || !gone()) return;
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    if (!gone()) cv.wait_for(lock, std::chrono::minutes(2), [&] { return released; });
  }
  ChangeFeed::unsubscribe(id);
  return code;
}

Json::Value document(Connection& c) { return load(c); }

void populate(Connection& c, const Json::Value& image) {
  const Json::Value& section = image["nlm"];
  Json::Value doc(Json::objectValue);
  doc["networks"] = section.isObject() && section["networks"].isArray() ? section["networks"] : Json::Value(Json::arrayValue);
  if (section.isObject() && section["faults"].isObject()) doc["faults"] = section["faults"];
  const int64_t now = filetime_now();
  for (auto& n : doc["networks"])
    if (!n.isMember("created")) n["created"] = Json::Int64(now);
  write_signatures(c, {}, networks_of(doc));  // checks the image's entries
  store(c, doc);
}

// --- networks derived from the host's adapters ---

namespace {

constexpr uint32_t kIdentifying = 1, kIdentified = 2, kUnidentified = 3;

struct Identity {
  std::string id, name;
  int64_t category = 0, created = 0;
};

// The first free of "Network", "Network 2", ... among the kept names.
std::string next_network_name(Connection& c) {
  std::set<std::string> taken;
  auto& s = c.prepare("SELECT name FROM nlm_host_networks");
  while (s.step()) taken.insert(s.text(0));
  s.reset();
  if (!taken.count("Network")) return "Network";
  for (int n = 2;; ++n)
    if (!taken.count("Network " + std::to_string(n))) return "Network " + std::to_string(n);
}

// The kept identity of the key, made and kept on first sight.
Identity identity(Connection& c, const std::string& key, uint32_t network_class) {
  Identity out;
  auto& s = c.prepare("SELECT id, name, category, created FROM nlm_host_networks WHERE key=?1").bind(1, key);
  const bool known = s.step();
  if (known) out = {s.text(0), s.text(1), s.int64(2), s.int64(3)};
  s.reset();
  if (known) return out;
  out.id = new_guid();
  out.name = network_class == kIdentified ? next_network_name(c)
                                          : network_class == kIdentifying ? "Identifying..." : "Unidentified network";
  out.created = filetime_now();
  c.prepare("INSERT INTO nlm_host_networks(key, id, name, category, created) VALUES(?1, ?2, ?3, ?4, ?5)")
      .bind(1, key)
      .bind(2, out.id)
      .bind(3, out.name)
      .bind(4, out.category)
      .bind(5, out.created)
      .exec();
  return out;
}

// Local connectivity of the adapter, per family.
uint32_t local_connectivity(const network::Adapter& a) {
  uint32_t out = 0;
  for (const auto& [family, subnet, local, none] :
       {std::tuple{network::kFamilyV4, 0x10u, 0x20u, 0x1u}, std::tuple{network::kFamilyV6, 0x100u, 0x200u, 0x2u}}) {
    auto of = [&](const std::vector<network::Address>& list) {
      return std::any_of(list.begin(), list.end(), [&](const network::Address& x) { return x.family == family; });
    };
    out |= !of(a.addresses) ? none : of(a.gateways) ? local : subnet;
  }
  return out;
}

struct Group {
  std::string key, gateway_mac;
  uint32_t network_class = kUnidentified;
  std::vector<std::pair<const network::Adapter*, std::string>> adapters;  // with the gateway it goes through
};

// The adapter's network: its first gateway with a known MAC, else the gateway it kept its
// network through, else an identifying one; without a gateway an unidentified one.
void place(const network::View& view, const network::Adapter& a, const Json::Value& current, std::vector<Group>& groups) {
  std::string key, mac, through;
  uint32_t network_class = kUnidentified;
  const std::string adapter = text::to_utf8(a.guid);
  for (const auto& g : a.gateways) {
    for (const auto& n : view.neighbours)
      if (n.luid == a.luid && n.address.same_address(g) && n.state == "reachable" && !n.mac.empty())
        mac = network::host::mac_text(n.mac.data(), n.mac.size());
    if (!mac.empty()) {
      through = g.text();
      break;
    }
  }
  if (mac.empty())
    for (const auto& g : a.gateways)
      for (const auto& n : current)
        for (const auto& k : n["connections"])
          if (mac.empty() && k.get("adapter", "").asString() == adapter && k.get("gateway", "").asString() == g.text() &&
              n.isMember("gateway_mac")) {
            mac = n["gateway_mac"].asString();
            through = g.text();
          }
  if (!mac.empty()) {
    key = "gateway " + mac;
    network_class = kIdentified;
  } else if (!a.gateways.empty()) {
    key = "identifying " + adapter;
    network_class = kIdentifying;
  } else {
    key = "unidentified " + adapter;
  }
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
  if (it == groups.end()) it = groups.insert(groups.end(), Group{key, mac, network_class, {}});
  it->adapters.emplace_back(&a, through);
}

Json::Value derive(Connection& c, const network::View& view, const Json::Value& current) {
  std::vector<Group> groups;
  for (const auto& a : view.adapters)
    if (a.up && a.type != 24 && !a.addresses.empty()) place(view, a, current, groups);
  Json::Value out(Json::arrayValue);
  for (const Group& g : groups) {
    const Identity known = identity(c, g.key, g.network_class);
    Json::Value n(Json::objectValue);
    n["id"] = known.id;
    n["name"] = known.name;
    n["description"] = known.name;
    n["class"] = g.network_class;
    n["category"] = Json::Int64(known.category);
    n["created"] = Json::Int64(known.created);
    n["connected"] = Json::Int64(filetime_now());
    for (const auto& was : current)
      if (was.get("id", "").asString() == known.id) n["connected"] = was.get("connected", n["connected"]);
    if (!g.gateway_mac.empty()) n["gateway_mac"] = g.gateway_mac;
    n["host_key"] = g.key;
    Json::Value& connections = n["connections"] = Json::Value(Json::arrayValue);
    for (const auto& [a, through] : g.adapters) {
      Json::Value k(Json::objectValue);
      k["id"] = network::host::stable_guid("kq host connection " + g.key + " " + text::to_utf8(a->guid));
      k["adapter"] = text::to_utf8(a->guid);
      k["connectivity"] = local_connectivity(*a);
      if (!through.empty()) k["gateway"] = through;
      connections.append(std::move(k));
    }
    out.append(std::move(n));
  }
  return out;
}

}  // namespace

void follow_host(Connection& c, const network::View& view) {
  const Json::Value doc = load(c);
  Json::Value next = doc;
  next["source"] = "host";
  next["networks"] = derive(c, view, doc["networks"]);
  if (next != doc) rewrite(c, doc, next);
}

void restore(Connection& c, const Json::Value& doc) {
  const Json::Value now = load(c);
  Json::Value next = doc.isObject() ? doc : Json::Value(Json::objectValue);
  if (!next["networks"].isArray()) next["networks"] = Json::Value(Json::arrayValue);
  // The faults set now go on applying.
  next.removeMember("faults");
  if (now.isMember("faults")) next["faults"] = now["faults"];
  rewrite(c, now, next);
}

}  // namespace kq::machine::nlm
