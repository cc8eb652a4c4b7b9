// Power supply of the machine as Windows keeps it in memory: the AC adapter, the
// batteries, the console display state, and the machine events their changes raise.
// The readings come from the machine's tables ("simulated") or, when the machine says
// so, from the host's /sys/class/power_supply at the time of the query ("host"); a host
// source's changes are announced while a process watches it (host_power_watch.h).
// Power schemes live in the registry (keys below) and are served by the Win32 stand-in.
//
// Change-log rows (kind, path, detail), written in the transaction of the change:
//   power.source   path = GUID_ACDC_POWER_SOURCE, detail = 0 AC, 1 DC
//   power.battery  path = GUID_BATTERY_PERCENTAGE_REMAINING, detail = percent 0-100
//   power.status   path and detail empty: the batteries changed otherwise (present,
//                  charging, discharging, critical); a power.source row implies it
//   power.display  path = GUID_CONSOLE_DISPLAY_STATE, detail = 0 off, 1 on, 2 dimmed
//   power.scheme   path = GUID_POWERSCHEME_PERSONALITY, detail = the personality GUID
//                  of the scheme that became active
// GUIDs are written lower-case without braces; a detail is the notification's data,
// a decimal DWORD or a GUID.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine::power {

// HKLM subkeys: schemes with their overrides and the active scheme, and the settings'
// definitions with Windows's defaults per scheme.
inline constexpr wchar_t kSchemesKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
inline constexpr wchar_t kSettingsKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Power\\PowerSettings";

inline constexpr char kAcDcPowerSource[] = "5d3e9a59-e9d5-4b00-a6bd-ff34ff516548";
inline constexpr char kBatteryPercentageRemaining[] = "a7ad8041-b45a-4cae-87a3-eecbb468a9e1";
inline constexpr char kConsoleDisplayState[] = "6fe69556-704a-47a0-8f24-c28d936fda47";
inline constexpr char kPowerSchemePersonality[] = "245d8541-3943-4422-b025-13a784f679b7";

// A change that does not fit the machine (a reading of the host source, a charge above
// the full capacity, an unknown battery, ...). Nothing is changed.
class power_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Capacities in mWh, rate in mW (positive while charging, negative while discharging),
// voltage in mV.
struct Battery {
  int id = 1;
  std::string name, manufacturer, serial, unique_id, chemistry;
  bool present = true;
  uint32_t designed_capacity = 0;
  uint32_t full_capacity = 0;
  uint32_t remaining_capacity = 0;
  int32_t rate = 0;
  uint32_t voltage = 0;
  uint32_t cycle_count = 0;
  uint32_t alert_low = 0;      // suggested capacity of the low-battery alert
  uint32_t alert_warning = 0;  // ... and of the warning alert
  uint32_t charge_rate = 0;    // rate taken when the adapter is plugged in (simulated)
  uint32_t discharge_rate = 0; // drain taken when it is unplugged (simulated)
};

// The battery class driver's power-state flags.
inline constexpr uint32_t kOnLine = 1, kDischarging = 2, kCharging = 4, kCritical = 8;

// What the power supply says now.
struct Readings {
  bool ac_online = true;
  std::vector<Battery> batteries;  // present or not, in id order
  // Flags of one battery given the adapter state.
  static uint32_t flags(const Battery& b, bool ac_online);
  // Charge of the present batteries together, percent rounded to nearest; nullopt
  // when no battery is present.
  std::optional<uint32_t> percent() const;
  bool any_present() const;
};

enum class Display { off = 0, on = 1, dimmed = 2 };

struct State {
  std::string source = "simulated";  // of the battery and AC readings: "simulated" | "host"
  std::string host_path = "/sys/class/power_supply";
  bool ac_online = true;             // simulated adapter
  Display display = Display::on;
  uint32_t processor_mhz = 0;        // rated frequency of each processor
  uint64_t last_sleep = 0;           // interrupt time (100 ns) the machine last went to sleep
  uint64_t last_wake = 0;            // ... and woke up; 0 when it never slept
};

State state(Connection& c);
// Simulated readings from the tables, host readings from sysfs.
Readings readings(Connection& c);
// Reads a sysfs power_supply folder (AC adapters, system batteries; peripherals are
// left out). A battery without a known rate reads 0.
Readings read_host(const std::string& folder);

// Each change is one transaction that logs the rows above; a change to the value the
// machine has already logs nothing.
// The adapter is plugged in or out; a battery that was charging or idle starts
// discharging at its discharge rate, and one that was discharging starts charging
// at its charge rate (idle when full).
void set_ac_online(bool online);

struct BatteryChange {
  std::optional<uint32_t> remaining_capacity;  // mWh
  std::optional<uint32_t> percent;             // of the full capacity, instead of mWh
  std::optional<int32_t> rate;
  std::optional<bool> present;
  std::optional<uint32_t> full_capacity;
  std::optional<uint32_t> designed_capacity;
  std::optional<uint32_t> voltage;
};
// Changes battery id (simulated source only); throws power_error for a change that
// does not fit (charge above full, charging without AC, a full capacity of 0, ...).
void change_battery(int id, const BatteryChange& change);
void set_display(Display d);
// Where battery and AC readings come from; path is the sysfs folder for "host". A change
// of either logs facility.battery (path = the source, detail = the host folder or empty).
void set_source(const std::string& source, const std::string& host_path = {});
// For a host source: compares the host's readings with what the machine's events last
// told and, in one write transaction, logs the events between the two, brings the
// battery slots and history up to date and records what it told, exactly as a change
// of the simulated source would. Any process may call it; each change is announced
// once. False when the source is simulated or nothing was logged; *seen gets the
// readings compared. Call outside any transaction.
bool announce_host(Readings* seen = nullptr);
// Records a simulated sleep (interrupt times, 100 ns); called by the test clock.
void record_sleep(uint64_t slept_at, uint64_t woke_at);

// Logs power.scheme inside the caller's transaction (the active scheme changed).
void log_scheme_change(Connection& c, const std::string& personality_guid);

// Fills the power tables and the power registry from the image's "power" section and
// its "facilities.battery"; called while the machine is created.
void populate(Connection& c, const Json::Value& image);

}  // namespace kq::machine::power
