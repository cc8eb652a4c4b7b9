#include "kq/machine/power.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kq/machine/batteries.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace fs = std::filesystem;

namespace kq::machine::power {

namespace {

constexpr const char* kBatteryColumns =
    "id, name, manufacturer, serial, unique_id, chemistry, present, designed_capacity, full_capacity, "
    "remaining_capacity, rate, voltage, cycle_count, alert_low, alert_warning, charge_rate, discharge_rate";

Battery battery_row(Statement& s) {
  Battery b;
  b.id = static_cast<int>(s.int64(0));
  b.name = s.text(1);
  b.manufacturer = s.text(2);
  b.serial = s.text(3);
  b.unique_id = s.text(4);
  b.chemistry = s.text(5);
  b.present = s.int64(6) != 0;
  b.designed_capacity = static_cast<uint32_t>(s.int64(7));
  b.full_capacity = static_cast<uint32_t>(s.int64(8));
  b.remaining_capacity = static_cast<uint32_t>(s.int64(9));
  b.rate = static_cast<int32_t>(s.int64(10));
  b.voltage = static_cast<uint32_t>(s.int64(11));
  b.cycle_count = static_cast<uint32_t>(s.int64(12));
  b.alert_low = static_cast<uint32_t>(s.int64(13));
  b.alert_warning = static_cast<uint32_t>(s.int64(14));
  b.charge_rate = static_cast<uint32_t>(s.int64(15));
  b.discharge_rate = static_cast<uint32_t>(s.int64(16));
  return b;
}

std::vector<Battery> simulated_batteries(Connection& c) {
  std::vector<Battery> out;
  static const std::string sql = std::string("SELECT ") + kBatteryColumns + " FROM power_batteries ORDER BY id";
  auto& s = c.prepare(sql.c_str());
  while (s.step()) out.push_back(battery_row(s));
  s.reset();
  return out;
}

void store_battery(Connection& c, const Battery& b) {
  c.prepare(
       "UPDATE power_batteries SET present=?2, designed_capacity=?3, full_capacity=?4, remaining_capacity=?5, "
       "rate=?6, voltage=?7 WHERE id=?1")
      .bind(1, b.id)
      .bind(2, b.present ? 1 : 0)
      .bind(3, b.designed_capacity)
      .bind(4, b.full_capacity)
      .bind(5, b.remaining_capacity)
      .bind(6, b.rate)
      .bind(7, b.voltage)
      .exec();
}

void ensure_state_row(Connection& c) { c.prepare("INSERT OR IGNORE INTO power_state(id) VALUES(1)").exec(); }

// What the power events told of a reading: the source, each battery's presence and
// flags (what a status notification reflects) and the charge in percent.
struct Announced {
  bool ac_online = true;
  std::vector<std::pair<bool, uint32_t>> status;
  std::optional<uint32_t> percent;
  bool operator==(const Announced&) const = default;
};

Announced announced_of(const Readings& r) {
  Announced a;
  a.ac_online = r.ac_online;
  for (const auto& b : r.batteries) a.status.emplace_back(b.present, Readings::flags(b, r.ac_online));
  a.percent = r.percent();
  return a;
}

// Logs the machine events that lead from one announcement to the other.
bool log_differences(Connection& c, const Announced& before, const Announced& after) {
  bool any = false;
  if (before.ac_online != after.ac_online) {
    log_change(c, "power.source", kAcDcPowerSource, after.ac_online ? "0" : "1");
    any = true;
  } else if (before.status != after.status) {
    log_change(c, "power.status", "");
    any = true;
  }
  if (after.percent && after.percent != before.percent) {
    log_change(c, "power.battery", kBatteryPercentageRemaining, std::to_string(*after.percent));
    any = true;
  }
  return any;
}

// A host source's readings change without the machine's knowing, so what its events
// last told is kept ("present,flags" per battery, space-separated).
void store_announced(Connection& c, const Announced& a) {
  std::string status;
  for (const auto& [present, flags] : a.status)
    status += (status.empty() ? "" : " ") + std::to_string(present ? 1 : 0) + "," + std::to_string(flags);
  auto& s = c.prepare("INSERT OR REPLACE INTO power_announced(id, ac_online, percent, status) VALUES(1, ?1, ?2, ?3)");
  s.bind(1, a.ac_online ? 1 : 0);
  if (a.percent) s.bind(2, *a.percent);
  else s.bind_null(2);
  s.bind(3, status).exec();
}

std::optional<Announced> stored_announced(Connection& c) {
  std::optional<Announced> out;
  auto& s = c.prepare("SELECT ac_online, percent, status FROM power_announced WHERE id=1");
  if (s.step()) {
    Announced a;
    a.ac_online = s.int64(0) != 0;
    if (!s.is_null(1)) a.percent = static_cast<uint32_t>(s.int64(1));
    std::istringstream in(s.text(2));
    std::string item;
    while (in >> item) {
      auto comma = item.find(',');
      if (comma == std::string::npos) continue;
      a.status.emplace_back(item.substr(0, comma) == "1", static_cast<uint32_t>(std::stoul(item.substr(comma + 1))));
    }
    out = std::move(a);
  }
  s.reset();
  return out;
}

// What the machine's events have told so far: a simulated source's readings are always
// announced; a host source's as last recorded (its readings when none is).
Announced last_announced(Connection& c, const Readings& now) {
  if (state(c).source == "host")
    if (auto stored = stored_announced(c)) return *stored;
  return announced_of(now);
}

void require_simulated(Connection& c) {
  if (state(c).source == "host")
    throw power_error("the machine reads its battery and AC adapter from the host (kqmachine power source simulated)");
}

void commit(Transaction& t, bool changed) {
  t.commit();
  if (changed) ChangeFeed::poke();
}

// Ends a change of the readings: its events, the battery devices and history.
void finish(Connection& c, Transaction& t, const Readings& before, bool count_cycles) {
  Readings after = readings(c);
  bool changed = log_differences(c, announced_of(before), announced_of(after));
  changed |= batteries::record_change(c, before, std::move(after), count_cycles);
  commit(t, changed);
}

// --- host source ------------------------------------------------------------------

std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return std::nullopt;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<int64_t> read_number(const fs::path& p) {
  auto s = read_line(p);
  if (!s || s->empty()) return std::nullopt;
  try {
    size_t used = 0;
    int64_t v = std::stoll(*s, &used);
    if (used != s->size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

uint32_t clamp_u32(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 0xFFFFFFFFll)); }

std::string chemistry_of(const std::string& technology) {
  if (technology == "Li-ion") return "LION";
  if (technology == "Li-poly") return "LiP";
  if (technology == "NiMH") return "NiMH";
  if (technology == "NiCd") return "NiCd";
  if (technology == "LiFe") return "LiFe";
  return technology.substr(0, 4);
}

Battery host_battery(const fs::path& dir, const std::string& status) {
  Battery b;
  b.present = read_number(dir / "present").value_or(1) != 0;
  b.name = read_line(dir / "model_name").value_or("");
  b.manufacturer = read_line(dir / "manufacturer").value_or("");
  b.serial = read_line(dir / "serial_number").value_or("");
  b.unique_id = b.serial + b.manufacturer + b.name;
  b.chemistry = chemistry_of(read_line(dir / "technology").value_or(""));
  b.cycle_count = clamp_u32(read_number(dir / "cycle_count").value_or(0));
  int64_t volt_now = read_number(dir / "voltage_now").value_or(0);                       // µV
  int64_t volt_design = read_number(dir / "voltage_min_design").value_or(volt_now);      // µV
  b.voltage = clamp_u32(volt_now / 1000);
  // Energy in µWh, or charge in µAh turned into energy at the design voltage.
  auto energy = [&](const char* energy_name, const char* charge_name) -> std::optional<int64_t> {
    if (auto e = read_number(dir / energy_name)) return *e / 1000;
    if (auto q = read_number(dir / charge_name)) return *q * (volt_design / 1000) / 1000000;
    return std::nullopt;
  };
  b.full_capacity = clamp_u32(energy("energy_full", "charge_full").value_or(0));
  b.designed_capacity = clamp_u32(energy("energy_full_design", "charge_full_design").value_or(b.full_capacity));
  if (auto now = energy("energy_now", "charge_now")) {
    b.remaining_capacity = clamp_u32(*now);
  } else if (auto pct = read_number(dir / "capacity")) {
    b.remaining_capacity = clamp_u32(static_cast<int64_t>(b.full_capacity) * *pct / 100);
  }
  b.remaining_capacity = std::min(b.remaining_capacity, b.full_capacity);
  b.alert_low = clamp_u32(energy("alarm", "alarm").value_or(b.full_capacity / 20));
  b.alert_warning = std::max(b.alert_low, b.full_capacity / 10);
  int64_t mw = 0;
  if (auto p = read_number(dir / "power_now")) mw = std::llabs(*p) / 1000;
  else if (auto i = read_number(dir / "current_now")) mw = std::llabs(*i) / 1000 * (volt_now / 1000) / 1000;  // mA * mV
  if (status == "Discharging") b.rate = -static_cast<int32_t>(std::min<int64_t>(mw, 0x7FFFFFFF));
  else if (status == "Charging") b.rate = static_cast<int32_t>(std::min<int64_t>(mw, 0x7FFFFFFF));
  return b;
}

// --- image --------------------------------------------------------------------------

std::string dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

void set_sz(Connection& c, const hive::Key& k, const wchar_t* name, const Json::Value& v) {
  hive::set_value(c, k, name, 1, hive::encode_string(text::from_utf8(v.asString())));
}

std::wstring wide(const Json::Value& v) { return text::from_utf8(v.asString()); }

}  // namespace

uint32_t Readings::flags(const Battery& b, bool ac_online) {
  if (!b.present) return 0;
  uint32_t f = ac_online ? kOnLine : 0;
  if (b.rate > 0) f |= kCharging;
  else if (b.rate < 0 || !ac_online) f |= kDischarging;
  if ((f & kDischarging) && b.remaining_capacity <= b.alert_low) f |= kCritical;
  return f;
}

std::optional<uint32_t> Readings::percent() const {
  uint64_t full = 0, remaining = 0;
  for (const auto& b : batteries) {
    if (!b.present) continue;
    full += b.full_capacity;
    remaining += b.remaining_capacity;
  }
  if (!full) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(100, (remaining * 100 + full / 2) / full));
}

bool Readings::any_present() const {
  return std::any_of(batteries.begin(), batteries.end(), [](const Battery& b) { return b.present; });
}

State state(Connection& c) {
  State st;
  auto& s = c.prepare(
      "SELECT source, host_path, ac_online, display, processor_mhz, last_sleep, last_wake FROM power_state WHERE id=1");
  if (s.step()) {
    st.source = s.text(0);
    st.host_path = s.text(1);
    st.ac_online = s.int64(2) != 0;
    st.display = static_cast<Display>(s.int64(3));
    st.processor_mhz = static_cast<uint32_t>(s.int64(4));
    st.last_sleep = static_cast<uint64_t>(s.int64(5));
    st.last_wake = static_cast<uint64_t>(s.int64(6));
  }
  s.reset();
  return st;
}

Readings read_host(const std::string& folder) {
  Readings r;
  bool adapters = false, adapter_online = false, discharging = false;
  std::map<std::string, fs::path> batteries;  // sysfs names in order: BAT0, BAT1, ...
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string type = read_line(e.path() / "type").value_or("");
    if (type == "Mains" || type == "USB") {
      adapters = true;
      adapter_online |= read_number(e.path() / "online").value_or(0) != 0;
    } else if (type == "Battery" && read_line(e.path() / "scope").value_or("System") == "System") {
      batteries[e.path().filename().string()] = e.path();
    }
  }
  int id = 0;
  for (const auto& [name, dir] : batteries) {
    std::string status = read_line(dir / "status").value_or("Unknown");
    discharging |= status == "Discharging";
    Battery b = host_battery(dir, status);
    b.id = ++id;
    r.batteries.push_back(std::move(b));
  }
  r.ac_online = adapters ? adapter_online : !discharging;
  return r;
}

Readings readings(Connection& c) {
  State st = state(c);
  if (st.source == "host") return read_host(st.host_path);
  Readings r;
  r.ac_online = st.ac_online;
  r.batteries = simulated_batteries(c);
  return r;
}

void set_ac_online(bool online) {
  auto& c = db();
  Transaction t(c);
  require_simulated(c);
  ensure_state_row(c);
  Readings before = readings(c);
  if (before.ac_online == online) return;
  c.prepare("UPDATE power_state SET ac_online=?1 WHERE id=1").bind(1, online ? 1 : 0).exec();
  for (Battery b : before.batteries) {
    if (online && b.rate <= 0) b.rate = b.remaining_capacity < b.full_capacity ? static_cast<int32_t>(b.charge_rate) : 0;
    if (!online && b.rate >= 0) b.rate = -static_cast<int32_t>(b.discharge_rate);
    store_battery(c, b);
  }
  finish(c, t, before, true);
}

void change_battery(int id, const BatteryChange& ch) {
  auto& c = db();
  Transaction t(c);
  require_simulated(c);
  Readings before = readings(c);
  auto it = std::find_if(before.batteries.begin(), before.batteries.end(), [&](const Battery& b) { return b.id == id; });
  if (it == before.batteries.end()) throw power_error("the machine has no battery " + std::to_string(id));
  Battery b = *it;
  if (ch.designed_capacity) {
    if (!*ch.designed_capacity) throw power_error("the design capacity must be above 0 mWh");
    b.designed_capacity = *ch.designed_capacity;
  }
  if (ch.full_capacity) {
    if (!*ch.full_capacity) throw power_error("the full-charge capacity must be above 0 mWh");
    b.full_capacity = *ch.full_capacity;
    b.remaining_capacity = std::min(b.remaining_capacity, b.full_capacity);
  }
  if (ch.present) b.present = *ch.present;
  if (ch.voltage) b.voltage = *ch.voltage;
  if (ch.percent) {
    if (*ch.percent > 100) throw power_error("a charge in percent lies between 0 and 100");
    b.remaining_capacity =
        static_cast<uint32_t>((static_cast<uint64_t>(b.full_capacity) * *ch.percent + 50) / 100);
  }
  if (ch.remaining_capacity) {
    if (*ch.remaining_capacity > b.full_capacity)
      throw power_error("the charge (" + std::to_string(*ch.remaining_capacity) + " mWh) exceeds the full-charge capacity (" +
                        std::to_string(b.full_capacity) + " mWh)");
    b.remaining_capacity = *ch.remaining_capacity;
  }
  bool full = b.remaining_capacity >= b.full_capacity;
  if (ch.rate) {
    if (*ch.rate > 0 && !before.ac_online) throw power_error("a battery charges only while the AC adapter is plugged in");
    if (*ch.rate > 0 && full) throw power_error("a full battery does not charge");
    b.rate = *ch.rate;
  } else if (before.ac_online && b.rate >= 0) {
    // On the adapter a battery charges until it is full.
    b.rate = full ? 0 : (b.rate > 0 ? b.rate : static_cast<int32_t>(b.charge_rate));
  }
  store_battery(c, b);
  finish(c, t, before, true);
}

void set_display(Display d) {
  auto& c = db();
  Transaction t(c);
  ensure_state_row(c);
  if (state(c).display == d) return;
  c.prepare("UPDATE power_state SET display=?1 WHERE id=1").bind(1, static_cast<int64_t>(d)).exec();
  log_change(c, "power.display", kConsoleDisplayState, std::to_string(static_cast<int>(d)));
  commit(t, true);
}

void set_source(const std::string& source, const std::string& host_path) {
  if (source != "simulated" && source != "host") throw power_error("a power source is \"simulated\" or \"host\"");
  auto& c = db();
  Transaction t(c);
  ensure_state_row(c);
  State was = state(c);
  Readings before = readings(c);
  Announced told = last_announced(c, before);
  c.prepare("UPDATE power_state SET source=?1, host_path=CASE WHEN ?2='' THEN host_path ELSE ?2 END WHERE id=1")
      .bind(1, source)
      .bind(2, host_path)
      .exec();
  State now = state(c);
  // Host watchers follow the source and its folder.
  bool moved = was.source != now.source || (now.source == "host" && was.host_path != now.host_path);
  if (moved) log_change(c, "facility.battery", now.source, now.source == "host" ? now.host_path : "");
  Readings after = readings(c);
  Announced told_now = announced_of(after);
  bool changed = log_differences(c, told, told_now);
  if (now.source == "host") store_announced(c, told_now);
  changed |= batteries::record_change(c, before, std::move(after), false);
  commit(t, changed || moved);
}

bool announce_host(Readings* seen) {
  auto& c = db();
  Transaction t(c);
  State st = state(c);
  if (st.source != "host") return false;
  Readings now = read_host(st.host_path);
  Announced told_now = announced_of(now);
  auto told = stored_announced(c);
  bool changed = false;
  if (told != told_now) {
    // A machine that has no record yet (made by an older build) starts one silently.
    if (told) changed = log_differences(c, *told, told_now);
    store_announced(c, told_now);
  }
  if (seen) *seen = now;
  changed |= batteries::record_change(c, now, now, false);
  commit(t, changed);
  return changed;
}

void record_sleep(uint64_t slept_at, uint64_t woke_at) {
  auto& c = db();
  Transaction t(c);
  ensure_state_row(c);
  c.prepare("UPDATE power_state SET last_sleep=?1, last_wake=?2 WHERE id=1")
      .bind(1, static_cast<int64_t>(slept_at))
      .bind(2, static_cast<int64_t>(woke_at))
      .exec();
  t.commit();
}

void log_scheme_change(Connection& c, const std::string& personality_guid) {
  log_change(c, "power.scheme", kPowerSchemePersonality, personality_guid);
}

void populate(Connection& c, const Json::Value& image) {
  const Json::Value& p = image["power"];
  const Json::Value& facility = image["facilities"]["battery"];
  c.prepare(
       "INSERT OR REPLACE INTO power_state(id, source, host_path, ac_online, display, processor_mhz) "
       "VALUES(1, ?1, ?2, ?3, ?4, ?5)")
      .bind(1, facility.get("source", "simulated").asString())
      .bind(2, facility.get("path", "/sys/class/power_supply").asString())
      .bind(3, p.get("ac_online", true).asBool() ? 1 : 0)
      .bind(4, p.get("display", "on").asString() == "off" ? 0 : p.get("display", "on").asString() == "dimmed" ? 2 : 1)
      .bind(5, p.get("processor_mhz", 0).asInt64())
      .exec();
  int id = 0;
  for (const auto& b : p["batteries"]) {
    static const std::string sql = std::string("INSERT INTO power_batteries(") + kBatteryColumns +
                                   ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
    auto& st = c.prepare(sql.c_str());
    st.bind(1, ++id)
        .bind(2, b["name"].asString())
        .bind(3, b["manufacturer"].asString())
        .bind(4, b["serial"].asString())
        .bind(5, b["unique_id"].asString())
        .bind(6, b["chemistry"].asString())
        .bind(7, b.get("present", true).asBool() ? 1 : 0)
        .bind(8, b["designed_capacity"].asInt64())
        .bind(9, b["full_capacity"].asInt64())
        .bind(10, b["remaining_capacity"].asInt64())
        .bind(11, b["rate"].asInt64())
        .bind(12, b["voltage"].asInt64())
        .bind(13, b["cycle_count"].asInt64())
        .bind(14, b["alert_low"].asInt64())
        .bind(15, b["alert_warning"].asInt64())
        .bind(16, b["charge_rate"].asInt64())
        .bind(17, b["discharge_rate"].asInt64())
        .exec();
  }

  if (facility.get("source", "simulated").asString() == "host") store_announced(c, announced_of(readings(c)));

  // Schemes, their names and the active one.
  hive::Key machine = hive::root(hive::kMachineRoot);
  hive::Key schemes = hive::create(c, machine, kSchemesKey);
  std::map<std::string, std::wstring> scheme_ids;  // image id -> GUID text
  for (const auto& s : p["schemes"]) {
    hive::Key k = hive::create(c, schemes, wide(s["guid"]));
    set_sz(c, k, L"FriendlyName", s["name"]);
    set_sz(c, k, L"Description", s["description"]);
    scheme_ids[s["id"].asString()] = wide(s["guid"]);
  }
  if (p.isMember("active_scheme")) set_sz(c, schemes, L"ActivePowerScheme", p["active_scheme"]);

  // Settings: definitions (name, range or options) and Windows's defaults per scheme.
  hive::Key settings = hive::create(c, machine, kSettingsKey);
  for (const auto& g : p["subgroups"]) {
    hive::Key gk = hive::create(c, settings, wide(g["guid"]));
    set_sz(c, gk, L"FriendlyName", g["name"]);
    set_sz(c, gk, L"Description", g.get("description", g["name"]));
    for (const auto& s : g["settings"]) {
      hive::Key sk = hive::create(c, gk, wide(s["guid"]));
      set_sz(c, sk, L"FriendlyName", s["name"]);
      set_sz(c, sk, L"Description", s.get("description", s["name"]));
      if (s.isMember("range")) {
        const Json::Value& r = s["range"];
        hive::set_value(c, sk, L"ValueMin", 4, dword(r[0].asUInt()));
        hive::set_value(c, sk, L"ValueMax", 4, dword(r[1].asUInt()));
        hive::set_value(c, sk, L"ValueIncrement", 4, dword(r[2].asUInt()));
        hive::set_value(c, sk, L"ValueUnits", 1, hive::encode_string(wide(r[3])));
      }
      uint32_t index = 0;
      for (const auto& o : s["options"]) {
        hive::Key ok = hive::create(c, sk, std::to_wstring(index++));
        set_sz(c, ok, L"FriendlyName", o);
        set_sz(c, ok, L"Description", o);
      }
      const Json::Value& defaults = s["defaults"];
      for (const auto& scheme : defaults.getMemberNames()) {
        auto guid = scheme_ids.find(scheme);
        if (guid == scheme_ids.end()) throw std::runtime_error("power image: defaults for an unknown scheme " + scheme);
        hive::Key dk = hive::create(c, sk, L"DefaultPowerSchemeValues\\" + guid->second);
        hive::set_value(c, dk, L"ACSettingIndex", 4, dword(defaults[scheme][0].asUInt()));
        hive::set_value(c, dk, L"DCSettingIndex", 4, dword(defaults[scheme][1].asUInt()));
      }
    }
  }
}

}  // namespace kq::machine::power
