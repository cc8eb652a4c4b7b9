#include "kq/machine/radios.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kq/machine/change_feed.h"
#include "kq/machine/device_control.h"
#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine::radios {

namespace {

constexpr uint32_t kErrorNotFound = 1168;             // ERROR_NOT_FOUND
constexpr uint32_t kErrorDeviceNotConnected = 1167;   // ERROR_DEVICE_NOT_CONNECTED
constexpr uint32_t kErrorNotAuthenticated = 1244;     // ERROR_NOT_AUTHENTICATED
constexpr uint32_t kErrorInvalidParameter = 87;       // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorPowerStateInvalid = 0x80342002;  // ERROR_NDIS_DOT11_POWER_STATE_INVALID

std::wstring w(const Json::Value& v) { return text::from_utf8(v.asString()); }

int64_t now_as_filetime() {
  using namespace std::chrono;
  auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return since_1970 + 116444736000000000LL;
}

Radio radio_row(Statement& s) {
  Radio r;
  r.id = s.int64(0);
  r.kind = s.text(1);
  r.device = text::from_utf8(s.text(2));
  r.name = text::from_utf8(s.text(3));
  r.address = static_cast<uint64_t>(s.int64(4));
  r.sw_on = s.int64(5) != 0;
  r.hw_on = s.int64(6) != 0;
  return r;
}

std::vector<Radio> select(Connection& c, std::optional<int64_t> id) {
  auto& s = id ? c.prepare("SELECT id, kind, device, name, address, sw_on, hw_on FROM radios WHERE id=?1")
               : c.prepare("SELECT id, kind, device, name, address, sw_on, hw_on FROM radios ORDER BY id");
  if (id) s.bind(1, *id);
  std::vector<Radio> out;
  while (s.step()) out.push_back(radio_row(s));
  s.reset();
  for (auto& r : out) r.device_running = device_running(c, r.device);
  return out;
}

void write_bluetooth_state(Connection& c, bool on) {
  hive::Key key = hive::create(c, hive::root(hive::kMachineRoot), kBthservStateKey);
  uint32_t v = on ? 1 : 0;
  auto old = hive::get_value(c, key.id, L"State");
  std::string data(reinterpret_cast<const char*>(&v), 4);
  if (old && old->type == 4 && old->data == data) return;
  hive::set_value(c, key, L"State", 4, data);
}

// The Bluetooth radio stopped: every connection ends.
void drop_bluetooth(Connection& c) {
  std::vector<uint64_t> connected;
  auto& s = c.prepare("SELECT address FROM bt_devices WHERE connected=1 ORDER BY address");
  while (s.step()) connected.push_back(static_cast<uint64_t>(s.int64(0)));
  s.reset();
  for (uint64_t a : connected) {
    c.prepare("UPDATE bt_devices SET connected=0 WHERE address=?1").bind(1, static_cast<int64_t>(a)).exec();
    log_change(c, "bluetooth.connection", format_address(a), "0");
  }
}

void set_wlan_connection(Connection& c, const Radio& r, const std::wstring& ssid) {
  std::wstring old = wlan_connection(c, r.id);
  if (old == ssid) return;
  if (ssid.empty()) c.prepare("DELETE FROM wlan_connections WHERE radio=?1").bind(1, r.id).exec();
  else
    c.prepare("INSERT OR REPLACE INTO wlan_connections(radio, ssid) VALUES(?1, ?2)")
        .bind(1, r.id)
        .bind(2, text::to_utf8(ssid))
        .exec();
  log_change(c, "wlan.connection", text::to_utf8(interface_guid(c, r)), text::to_utf8(ssid));
}

// A Wi-Fi radio that starts working joins the strongest network that connects on its own.
void auto_connect(Connection& c, const Radio& r) {
  if (!wlan_connection(c, r.id).empty()) return;
  const WlanNetwork* best = nullptr;
  auto nets = wlan_networks(c);
  for (const auto& n : nets)
    if (n.profile && n.auto_connect && (!best || n.signal > best->signal)) best = &n;
  if (best) set_wlan_connection(c, r, best->ssid);
}

// What follows a change of whether a radio works.
void working_changed(Connection& c, const Radio& r, bool working) {
  if (r.kind == kBluetooth) {
    if (!working) drop_bluetooth(c);
    write_bluetooth_state(c, working);
  } else if (r.kind == kWifi) {
    if (working) auto_connect(c, r);
    else set_wlan_connection(c, r, L"");
  }
}

Radio require_radio(Connection& c, int64_t id) {
  auto r = find(c, id);
  if (!r) throw radio_error(kErrorNotFound, "no radio " + std::to_string(id));
  return *r;
}

uint32_t json_u32(const Json::Value& v, uint32_t fallback) {
  return v.isNull() ? fallback : static_cast<uint32_t>(v.asInt64());
}

}  // namespace

bool has_radio_manager() { return meta_json("image.radios").get("radio_manager", false).asBool(); }

std::vector<Radio> list(Connection& c, std::string_view kind) {
  auto all = select(c, std::nullopt);
  if (kind.empty()) return all;
  all.erase(std::remove_if(all.begin(), all.end(), [&](const Radio& r) { return r.kind != kind; }), all.end());
  return all;
}

std::optional<Radio> find(Connection& c, int64_t id) {
  auto rows = select(c, id);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::optional<Radio> find_by_device(Connection& c, std::wstring_view instance_id) {
  for (auto& r : list(c))
    if (text::iequals(r.device, instance_id)) return r;
  return std::nullopt;
}

void set_switch(int64_t radio, bool on, bool hardware) {
  auto& c = db();
  Transaction t(c);
  Radio before = require_radio(c, radio);
  Radio after = before;
  (hardware ? after.hw_on : after.sw_on) = on;
  if (after.state() == before.state()) return;
  c.prepare("UPDATE radios SET sw_on=?2, hw_on=?3 WHERE id=?1")
      .bind(1, radio)
      .bind(2, after.sw_on ? 1 : 0)
      .bind(3, after.hw_on ? 1 : 0)
      .exec();
  log_change(c, "radio.state", text::to_utf8(after.device), std::to_string(after.state()));
  if (after.working() != before.working()) working_changed(c, after, after.working());
  t.commit();
  ChangeFeed::poke();
}

std::vector<BtDevice> bt_devices(Connection& c) {
  std::vector<BtDevice> out;
  auto& s = c.prepare(
      "SELECT address, name, class, paired, connected, last_seen, last_used FROM bt_devices ORDER BY rowid");
  while (s.step()) {
    BtDevice d;
    d.address = static_cast<uint64_t>(s.int64(0));
    d.name = text::from_utf8(s.text(1));
    d.device_class = static_cast<uint32_t>(s.int64(2));
    d.paired = s.int64(3) != 0;
    d.connected = s.int64(4) != 0;
    d.last_seen = s.int64(5);
    d.last_used = s.int64(6);
    out.push_back(std::move(d));
  }
  s.reset();
  return out;
}

void bt_connect(uint64_t address, bool connect) {
  auto& c = db();
  Transaction t(c);
  auto devices = bt_devices(c);
  auto it = std::find_if(devices.begin(), devices.end(), [&](const BtDevice& d) { return d.address == address; });
  if (it == devices.end()) throw radio_error(kErrorNotFound, "no Bluetooth device " + format_address(address));
  if (it->connected == connect) return;
  if (connect) {
    if (!it->paired) throw radio_error(kErrorNotAuthenticated, format_address(address) + " is not paired");
    auto radios = list(c, kBluetooth);
    if (std::none_of(radios.begin(), radios.end(), [](const Radio& r) { return r.working(); }))
      throw radio_error(kErrorDeviceNotConnected, "the Bluetooth radio is off");
    int64_t now = now_as_filetime();
    c.prepare("UPDATE bt_devices SET connected=1, last_seen=?2, last_used=?2 WHERE address=?1")
        .bind(1, static_cast<int64_t>(address))
        .bind(2, now)
        .exec();
  } else {
    c.prepare("UPDATE bt_devices SET connected=0 WHERE address=?1").bind(1, static_cast<int64_t>(address)).exec();
  }
  log_change(c, "bluetooth.connection", format_address(address), connect ? "1" : "0");
  t.commit();
  ChangeFeed::poke();
}

std::string format_address(uint64_t a) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(a >> 40 & 0xFF),
                static_cast<unsigned>(a >> 32 & 0xFF), static_cast<unsigned>(a >> 24 & 0xFF),
                static_cast<unsigned>(a >> 16 & 0xFF), static_cast<unsigned>(a >> 8 & 0xFF),
                static_cast<unsigned>(a & 0xFF));
  return buf;
}

std::optional<uint64_t> parse_address(std::string_view t) {
  uint64_t v = 0;
  int digits = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char ch = t[i];
    if (ch == ':' || ch == '-') {
      if (digits % 2 || digits == 0 || (i + 1 < t.size() && (t[i + 1] == ':' || t[i + 1] == '-'))) return std::nullopt;
      continue;
    }
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0 || ++digits > 12) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (digits != 12) return std::nullopt;
  return v;
}

std::vector<WlanNetwork> wlan_networks(Connection& c) {
  std::vector<WlanNetwork> out;
  auto& s = c.prepare("SELECT ssid, signal, auth, cipher, profile, auto_connect FROM wlan_networks ORDER BY rowid");
  while (s.step()) {
    WlanNetwork n;
    n.ssid = text::from_utf8(s.text(0));
    n.signal = static_cast<uint32_t>(s.int64(1));
    n.auth = static_cast<uint32_t>(s.int64(2));
    n.cipher = static_cast<uint32_t>(s.int64(3));
    n.profile = s.int64(4) != 0;
    n.auto_connect = s.int64(5) != 0;
    out.push_back(std::move(n));
  }
  s.reset();
  return out;
}

std::wstring wlan_connection(Connection& c, int64_t radio) {
  auto& s = c.prepare("SELECT ssid FROM wlan_connections WHERE radio=?1");
  s.bind(1, radio);
  std::wstring out = s.step() ? text::from_utf8(s.text(0)) : std::wstring();
  s.reset();
  return out;
}

std::wstring interface_guid(Connection& c, const Radio& r) {
  std::wstring driver = device_driver_key_path(c, r.device);
  if (driver.empty()) return {};
  return normalize_guid(hklm_string(c, driver, L"NetCfgInstanceId").value_or(L""));
}

void wlan_connect(int64_t radio, std::wstring_view ssid) {
  auto& c = db();
  Transaction t(c);
  Radio r = require_radio(c, radio);
  if (r.kind != kWifi) throw radio_error(kErrorInvalidParameter, "not a Wi-Fi radio");
  if (!r.device_running) throw radio_error(kErrorDeviceNotConnected, "the Wi-Fi adapter is disabled");
  if (!r.sw_on || !r.hw_on) throw radio_error(kErrorPowerStateInvalid, "the Wi-Fi radio is off");
  auto nets = wlan_networks(c);
  auto it = std::find_if(nets.begin(), nets.end(), [&](const WlanNetwork& n) { return n.ssid == ssid; });
  if (it == nets.end()) throw radio_error(kErrorNotFound, "no network " + text::to_utf8(ssid) + " in range");
  set_wlan_connection(c, r, it->ssid);
  t.commit();
  ChangeFeed::poke();
}

void wlan_disconnect(int64_t radio) {
  auto& c = db();
  Transaction t(c);
  Radio r = require_radio(c, radio);
  if (r.kind != kWifi) throw radio_error(kErrorInvalidParameter, "not a Wi-Fi radio");
  set_wlan_connection(c, r, L"");
  t.commit();
  ChangeFeed::poke();
}

void device_changed(Connection& c, std::wstring_view instance_id, bool running) {
  auto r = find_by_device(c, instance_id);
  if (!r) return;
  r->device_running = running;
  if (r->sw_on && r->hw_on) working_changed(c, *r, running);
}

void populate(Connection& c, const Json::Value& image) {
  const Json::Value& section = image["radios"];
  if (!section.isObject()) return;
  Json::Value facts(Json::objectValue);
  facts["radio_manager"] = section.get("radio_manager", false);
  for (const auto& b : section["bluetooth"]) {
    Json::Value f(Json::objectValue);
    f["device"] = b["device"];
    f["manufacturer"] = b.get("manufacturer", 0);
    f["subversion"] = b.get("subversion", 0);
    f["class"] = b.get("class", 0);
    facts["bluetooth"].append(f);
  }
  set_meta(c, "image.radios", facts.toStyledString());

  auto add_radio = [&](const Json::Value& r, const char* kind) {
    // A radio belongs to its adapter: an image without the adapter has no such radio.
    std::wstring device = w(r["device"]);
    if (!find_device(c, device)) return int64_t{0};
    uint64_t address = 0;
    if (r.isMember("address")) {
      auto a = parse_address(r["address"].asString());
      if (!a) throw std::runtime_error("image radio address is malformed: " + r["address"].asString());
      address = *a;
    }
    c.prepare("INSERT INTO radios(kind, device, name, address, sw_on, hw_on) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, kind)
        .bind(2, text::to_utf8(device))
        .bind(3, r.get("name", "").asString())
        .bind(4, static_cast<int64_t>(address))
        .bind(5, r.get("on", true).asBool() ? 1 : 0)
        .bind(6, r.get("hardware_on", true).asBool() ? 1 : 0)
        .exec();
    return c.last_insert_rowid();
  };
  for (const auto& b : section["bluetooth"]) add_radio(b, kBluetooth);
  std::vector<std::pair<int64_t, std::wstring>> initial;
  for (const auto& wf : section["wifi"]) {
    int64_t id = add_radio(wf, kWifi);
    if (id && wf.isMember("connected")) initial.emplace_back(id, w(wf["connected"]));
  }
  for (const auto& n : section["wlan_networks"]) {
    c.prepare("INSERT INTO wlan_networks(ssid, signal, auth, cipher, profile, auto_connect) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, n["ssid"].asString())
        .bind(2, json_u32(n["signal"], 0))
        .bind(3, json_u32(n["auth"], 1))
        .bind(4, json_u32(n["cipher"], 0))
        .bind(5, n.get("profile", false).asBool() ? 1 : 0)
        .bind(6, n.get("auto_connect", false).asBool() ? 1 : 0)
        .exec();
  }
  for (const auto& d : section["bluetooth_devices"]) {
    auto a = parse_address(d["address"].asString());
    if (!a) throw std::runtime_error("image Bluetooth device address is malformed: " + d["address"].asString());
    bool connected = d.get("connected", false).asBool();
    c.prepare("INSERT INTO bt_devices(address, name, class, paired, connected, last_seen, last_used) "
              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6)")
        .bind(1, static_cast<int64_t>(*a))
        .bind(2, d["name"].asString())
        .bind(3, json_u32(d["class"], 0))
        .bind(4, d.get("paired", false).asBool() ? 1 : 0)
        .bind(5, connected ? 1 : 0)
        .bind(6, connected ? now_as_filetime() : 0)
        .exec();
  }
  for (const auto& [id, ssid] : initial) {
    Radio r = require_radio(c, id);
    if (r.working()) set_wlan_connection(c, r, ssid);
  }
  auto bt = list(c, kBluetooth);
  if (!bt.empty()) write_bluetooth_state(c, bt.front().working());
}

}  // namespace kq::machine::radios
