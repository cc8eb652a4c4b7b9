// Batteries as Plug and Play and the battery class driver show them, and the battery
// history that the battery report reads.
//
// Each battery of the power tables (or of the host's power_supply folder) has a slot:
// a device "ACPI\PNP0C0A\<id>" of the Battery setup class with one interface of the
// battery class, present while a battery is in the slot, and the battery tag the class
// driver hands out: a new tag each time a battery is inserted or replaced, 0 while the
// slot is empty. The history keeps a sample (time, charge, rate, adapter) per battery
// whenever its state changes, seeded from the image.
//
// Change-log rows: device.arrival / device.removal (path = the battery's instance id)
// when a battery enters or leaves its slot.
//
// Image: "power": {"battery_history": [{"battery": 1, "hours_ago": 30, "ac": false,
// "charge": 48000, "rate": -8000, "full": 50000}, ...]} (battery, full and rate are
// optional: 1, the battery's full capacity, 0), oldest first; samples of batteries the
// image does not have are left out.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/power.h"

namespace kq::machine::batteries {

// GUID_DEVICE_BATTERY, which is also the Battery setup class.
inline constexpr wchar_t kBatteryClass[] = L"{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";

// "ACPI\PNP0C0A\<id>", whose interface path is "\\?\acpi#pnp0c0a#<id>#{72631e54-...}".
std::wstring instance_id(int id);
// The slot an interface path names (either case, "\\?\" or "\\.\"); 0 when it names none.
int slot_of_path(std::wstring_view path);

struct Slot {
  power::Battery battery;  // battery.present false: the slot is empty
  uint32_t tag = 0;        // 0 while empty
};

struct Snapshot {
  bool ac_online = true;
  std::vector<Slot> slots;  // in id order
  const Slot* find(int id) const;
};

// The batteries and their tags now. The slots, devices and history are brought up to
// date with the readings first (needed for a host source, whose changes raise no
// events); that takes a write transaction only when something changed. Call outside
// any transaction.
Snapshot snapshot();

// Inside the caller's write transaction, after the readings went from `before` to
// `after`: counts charge cycles (a simulated battery completes one per full capacity
// drained) when `count_cycles`, then brings slots, devices, tags and history up to
// date. True when it logged a change.
bool record_change(Connection& c, const power::Readings& before, power::Readings after, bool count_cycles);

// A history sample. time: FILETIME (100 ns since 1601, UTC); capacities mWh; rate mW.
struct Sample {
  int64_t time = 0;
  int battery = 1;
  bool ac_online = true;
  bool present = true;
  uint32_t flags = 0;  // power::kOnLine | kDischarging | kCharging | kCritical
  uint32_t remaining = 0, full = 0, designed = 0;
  int32_t rate = 0;
  uint32_t cycle_count = 0;
};
// The history, oldest first.
std::vector<Sample> history(Connection& c);

// Battery devices for the image's batteries and the history seed; while the machine is
// created, after its device classes.
void populate(Connection& c, const Json::Value& image);

}  // namespace kq::machine::batteries
