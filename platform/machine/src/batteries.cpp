#include "kq/machine/batteries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cwctype>
#include <map>
#include <optional>
#include <set>

#include "kq/machine/change_feed.h"
#include "kq/machine/devices.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine::batteries {

namespace {

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
constexpr int64_t kHour = 36000000000LL;  // in 100 ns
// The history keeps this many samples; the oldest go first.
constexpr int64_t kHistoryRows = 65536;

// What the slot table remembers of a battery: its tag and the state of its last sample.
struct SlotRow {
  int id = 0;
  uint32_t tag = 0, last_tag = 0;
  std::string unique_id;
  int64_t drained = 0;  // mWh drained since the last completed charge cycle
  bool sampled = false;
  bool s_ac = false, s_present = false;
  uint32_t s_flags = 0, s_remaining = 0, s_full = 0, s_designed = 0;
  int32_t s_rate = 0;
};

std::map<int, SlotRow> load_slots(Connection& c) {
  std::map<int, SlotRow> out;
  auto& s = c.prepare(
      "SELECT id, tag, last_tag, unique_id, drained, sampled, s_ac, s_present, s_flags, s_remaining, s_full, "
      "s_designed, s_rate FROM battery_slots ORDER BY id");
  while (s.step()) {
    SlotRow r;
    r.id = static_cast<int>(s.int64(0));
    r.tag = static_cast<uint32_t>(s.int64(1));
    r.last_tag = static_cast<uint32_t>(s.int64(2));
    r.unique_id = s.text(3);
    r.drained = s.int64(4);
    r.sampled = s.int64(5) != 0;
    r.s_ac = s.int64(6) != 0;
    r.s_present = s.int64(7) != 0;
    r.s_flags = static_cast<uint32_t>(s.int64(8));
    r.s_remaining = static_cast<uint32_t>(s.int64(9));
    r.s_full = static_cast<uint32_t>(s.int64(10));
    r.s_designed = static_cast<uint32_t>(s.int64(11));
    r.s_rate = static_cast<int32_t>(s.int64(12));
    out[r.id] = r;
  }
  s.reset();
  return out;
}

void store_slot(Connection& c, const SlotRow& r) {
  c.prepare(
       "INSERT OR REPLACE INTO battery_slots(id, tag, last_tag, unique_id, drained, sampled, s_ac, s_present, s_flags, "
       "s_remaining, s_full, s_designed, s_rate) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
      .bind(1, r.id)
      .bind(2, r.tag)
      .bind(3, r.last_tag)
      .bind(4, r.unique_id)
      .bind(5, r.drained)
      .bind(6, r.sampled ? 1 : 0)
      .bind(7, r.s_ac ? 1 : 0)
      .bind(8, r.s_present ? 1 : 0)
      .bind(9, r.s_flags)
      .bind(10, r.s_remaining)
      .bind(11, r.s_full)
      .bind(12, r.s_designed)
      .bind(13, r.s_rate)
      .exec();
}

void insert_sample(Connection& c, const Sample& s) {
  c.prepare(
       "INSERT INTO battery_history(time, battery, ac_online, present, flags, remaining, full, designed, rate, "
       "cycle_count) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
      .bind(1, s.time)
      .bind(2, s.battery)
      .bind(3, s.ac_online ? 1 : 0)
      .bind(4, s.present ? 1 : 0)
      .bind(5, s.flags)
      .bind(6, s.remaining)
      .bind(7, s.full)
      .bind(8, s.designed)
      .bind(9, s.rate)
      .bind(10, s.cycle_count)
      .exec();
  int64_t seq = c.last_insert_rowid();
  if (seq % 1024 == 0) c.prepare("DELETE FROM battery_history WHERE seq < ?1").bind(1, seq - kHistoryRows).exec();
}

Json::Value device_of(int id, bool present) {
  Json::Value d(Json::objectValue);
  d["instance_id"] = text::to_utf8(instance_id(id));
  d["class_guid"] = text::to_utf8(kBatteryClass);
  d["description"] = "Microsoft ACPI-Compliant Control Method Battery";
  d["manufacturer"] = "Microsoft";
  d["service"] = "CmBatt";
  d["hardware_ids"].append("ACPI\\PNP0C0A");
  d["hardware_ids"].append("*PNP0C0A");
  d["driver"]["DriverDesc"] = "Microsoft ACPI-Compliant Control Method Battery";
  d["driver"]["ProviderName"] = "Microsoft";
  d["interfaces"].append(text::to_utf8(kBatteryClass));
  d["present"] = present;
  return d;
}

// Whether a battery's state differs from its last sample. A host battery's charge moves
// all the time: it takes a change of 1 % of the full capacity to make a sample.
bool differs(const SlotRow& s, const power::Battery& b, bool ac, bool host) {
  if (!s.sampled) return true;
  uint32_t flags = power::Readings::flags(b, ac);
  if (s.s_present != b.present || s.s_ac != ac || s.s_flags != flags) return true;
  if (!b.present) return false;
  if (s.s_full != b.full_capacity || s.s_designed != b.designed_capacity) return true;
  int64_t moved = std::llabs(int64_t{s.s_remaining} - int64_t{b.remaining_capacity});
  if (host) return moved * 100 >= std::max<int64_t>(b.full_capacity, 1);
  return moved != 0 || s.s_rate != b.rate;
}

// Brings one slot in line with its battery. Without `apply` only tells whether
// anything would change; with it, makes the changes and sets *logged when it logged one.
bool sync_slot(Connection& c, const power::Battery& b, bool ac, bool host, SlotRow slot, bool known, uint32_t* max_tag,
               int64_t now, bool apply, bool* logged) {
  bool changed = false;
  std::wstring id = instance_id(b.id);
  // The device changes with each sample that changes the presence.
  bool in_line = known && slot.sampled && slot.s_present == b.present;
  auto dev = in_line ? std::nullopt : find_device(c, id);
  if (!in_line && (!dev || dev->present != b.present)) {
    if (!apply) return true;
    if (!dev) {
      add_device(c, device_of(b.id, b.present));  // logs the arrival of a present one
    } else {
      c.prepare("UPDATE devices SET present=?1 WHERE uinstance=?2")
          .bind(1, b.present ? 1 : 0)
          .bind(2, text::to_utf8(text::upper(id)))
          .exec();
      log_device_change(c, id, b.present);
    }
    *logged |= b.present || dev;
  }
  slot.id = b.id;
  if (b.present && (slot.tag == 0 || slot.unique_id != b.unique_id)) {
    // A battery entered the slot, or another one replaced it between two looks.
    slot.tag = ++*max_tag;
    slot.last_tag = slot.tag;
    slot.unique_id = b.unique_id;
    changed = true;
  } else if (!b.present && slot.tag != 0) {
    slot.tag = 0;
    changed = true;
  }
  if (differs(slot, b, ac, host)) {
    if (!apply) return true;
    Sample s;
    s.time = now;
    s.battery = b.id;
    s.ac_online = ac;
    s.present = b.present;
    s.flags = power::Readings::flags(b, ac);
    s.remaining = b.remaining_capacity;
    s.full = b.full_capacity;
    s.designed = b.designed_capacity;
    s.rate = b.rate;
    s.cycle_count = b.cycle_count;
    insert_sample(c, s);
    slot.sampled = true;
    slot.s_ac = ac;
    slot.s_present = b.present;
    slot.s_flags = s.flags;
    slot.s_remaining = s.remaining;
    slot.s_full = s.full;
    slot.s_designed = s.designed;
    slot.s_rate = s.rate;
    changed = true;
  }
  if (!known) changed = true;
  if (!changed) return false;
  if (!apply) return true;
  store_slot(c, slot);
  return true;
}

// Brings every slot in line with the readings; a slot whose battery is gone from the
// readings (a host battery whose folder went away) counts as empty. Without `apply`:
// whether anything would change. With it: whether a change was logged; samples are
// taken at `now`.
bool sync(Connection& c, const power::Readings& r, const std::map<int, SlotRow>& slots, bool apply, int64_t now = 0) {
  bool host = power::state(c).source == "host";
  uint32_t max_tag = 0;
  for (const auto& [id, s] : slots) max_tag = std::max(max_tag, s.last_tag);
  bool logged = false;
  std::set<int> seen;
  for (const auto& b : r.batteries) {
    seen.insert(b.id);
    auto it = slots.find(b.id);
    bool known = it != slots.end();
    if (sync_slot(c, b, r.ac_online, host, known ? it->second : SlotRow{}, known, &max_tag, now, apply, &logged) &&
        !apply)
      return true;
  }
  for (const auto& [id, s] : slots) {
    if (seen.count(id)) continue;
    power::Battery gone;
    gone.id = id;
    gone.present = false;
    if (sync_slot(c, gone, r.ac_online, host, s, true, &max_tag, now, apply, &logged) && !apply) return true;
  }
  return apply && logged;
}

int64_t host_time() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kFileTimeUnixEpoch;
}

// The machine's system time (FILETIME) with the test clock, as GetSystemTimeAsFileTime
// answers it in every process of the machine.
int64_t machine_time() {
  int64_t now = host_time();
  // The test clock's offsets (advances, suspends; 100 ns) at bytes 8 and 16 of the
  // machine's clock page, which the Win32 stand-in maps in every process.
  std::string file = root() + "/run/clock";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    int64_t offsets[2] = {0, 0};
    if (::pread(fd, offsets, sizeof offsets, 8) == static_cast<ssize_t>(sizeof offsets)) now += offsets[0] + offsets[1];
    ::close(fd);
  }
  return now;
}

Snapshot build(const power::Readings& r, const std::map<int, SlotRow>& slots) {
  Snapshot out;
  out.ac_online = r.ac_online;
  for (const auto& b : r.batteries) {
    Slot s;
    s.battery = b;
    auto it = slots.find(b.id);
    s.tag = b.present && it != slots.end() ? it->second.tag : 0;
    out.slots.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::wstring instance_id(int id) { return L"ACPI\\PNP0C0A\\" + std::to_wstring(id); }

int slot_of_path(std::wstring_view p) {
  if (p.size() < 4 || p[0] != L'\\' || p[1] != L'\\' || (p[2] != L'?' && p[2] != L'.') || p[3] != L'\\') return 0;
  std::wstring rest = text::lower(p.substr(4));
  const std::wstring head = L"acpi#pnp0c0a#", tail = std::wstring(L"#") + kBatteryClass;
  if (rest.size() <= head.size() + tail.size() || rest.compare(0, head.size(), head) != 0 ||
      rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  std::wstring digits = rest.substr(head.size(), rest.size() - head.size() - tail.size());
  if (digits.empty() || digits.size() > 6 || digits[0] == L'0') return 0;
  for (wchar_t ch : digits)
    if (!std::iswdigit(ch)) return 0;
  return std::stoi(digits);
}

const Slot* Snapshot::find(int id) const {
  for (const auto& s : slots)
    if (s.battery.id == id) return &s;
  return nullptr;
}

Snapshot snapshot() {
  auto& c = db();
  {
    Transaction t(c, false);
    power::Readings r = power::readings(c);
    auto slots = load_slots(c);
    if (!sync(c, r, slots, false)) return build(r, slots);
  }
  Transaction t(c);
  power::Readings r = power::readings(c);
  bool logged = sync(c, r, load_slots(c), true, machine_time());
  Snapshot s = build(r, load_slots(c));
  t.commit();
  if (logged) ChangeFeed::poke();
  return s;
}

bool record_change(Connection& c, const power::Readings& before, power::Readings after, bool count_cycles) {
  if (count_cycles) {
    auto slots = load_slots(c);
    for (auto& b : after.batteries) {
      auto prev = std::find_if(before.batteries.begin(), before.batteries.end(),
                               [&](const power::Battery& p) { return p.id == b.id; });
      auto slot = slots.find(b.id);
      if (prev == before.batteries.end() || slot == slots.end() || !prev->present || !b.present ||
          b.remaining_capacity >= prev->remaining_capacity || !b.full_capacity)
        continue;
      int64_t drained = slot->second.drained + (prev->remaining_capacity - b.remaining_capacity);
      int64_t cycles = drained / b.full_capacity;
      c.prepare("UPDATE battery_slots SET drained=?2 WHERE id=?1")
          .bind(1, b.id)
          .bind(2, drained % b.full_capacity)
          .exec();
      if (cycles) {
        c.prepare("UPDATE power_batteries SET cycle_count=cycle_count+?2 WHERE id=?1")
            .bind(1, b.id)
            .bind(2, cycles)
            .exec();
        b.cycle_count += static_cast<uint32_t>(cycles);
      }
    }
  }
  return sync(c, after, load_slots(c), true, machine_time());
}

std::vector<Sample> history(Connection& c) {
  std::vector<Sample> out;
  auto& s = c.prepare(
      "SELECT time, battery, ac_online, present, flags, remaining, full, designed, rate, cycle_count "
      "FROM battery_history ORDER BY time, seq");
  while (s.step()) {
    Sample x;
    x.time = s.int64(0);
    x.battery = static_cast<int>(s.int64(1));
    x.ac_online = s.int64(2) != 0;
    x.present = s.int64(3) != 0;
    x.flags = static_cast<uint32_t>(s.int64(4));
    x.remaining = static_cast<uint32_t>(s.int64(5));
    x.full = static_cast<uint32_t>(s.int64(6));
    x.designed = static_cast<uint32_t>(s.int64(7));
    x.rate = static_cast<int32_t>(s.int64(8));
    x.cycle_count = static_cast<uint32_t>(s.int64(9));
    out.push_back(x);
  }
  s.reset();
  return out;
}

void populate(Connection& c, const Json::Value& image) {
  power::Readings r = power::readings(c);
  // A machine being made has a fresh test clock (and root() is not to be asked yet).
  int64_t now = host_time();
  for (const auto& h : image["power"]["battery_history"]) {
    int id = h.get("battery", 1).asInt();
    auto b = std::find_if(r.batteries.begin(), r.batteries.end(), [&](const power::Battery& x) { return x.id == id; });
    if (b == r.batteries.end()) continue;  // an image that replaced the batteries keeps its own
    power::Battery at = *b;
    at.present = h.get("present", true).asBool();
    at.full_capacity = h.get("full", b->full_capacity).asUInt();
    at.remaining_capacity = h["charge"].asUInt();
    at.rate = h.get("rate", 0).asInt();
    if (at.remaining_capacity > at.full_capacity)
      throw std::runtime_error("battery history: a charge above the full capacity");
    bool ac = h["ac"].asBool();
    Sample s;
    s.time = now - std::llround(h["hours_ago"].asDouble() * kHour);
    s.battery = id;
    s.ac_online = ac;
    s.present = at.present;
    s.flags = power::Readings::flags(at, ac);
    s.remaining = at.remaining_capacity;
    s.full = at.full_capacity;
    s.designed = at.designed_capacity;
    s.rate = at.rate;
    s.cycle_count = at.cycle_count;
    insert_sample(c, s);
  }
  // The devices, the tags and a sample of the state the machine starts in.
  sync(c, r, load_slots(c), true, now);
}

}  // namespace kq::machine::batteries
