// The machine's power supply as Windows reports it: GetSystemPowerStatus and
// CallNtPowerInformation, from the machine's readings (simulated or host) and the
// active scheme.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>

#include <powrprof.h>

#include "image_facts.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "power_internal.h"

namespace machine = kq::machine;
namespace mpower = kq::machine::power;
namespace wpower = kq::win32::power;

// The records' Windows layouts.
static_assert(sizeof(SYSTEM_POWER_STATUS) == 12);
// The sizes these records have on Windows. put copies them byte for byte, so a mismatch stops the
// build.
static_assert(sizeof(SYSTEM_BATTERY_STATE) == 32);
static_assert(sizeof(SYSTEM_POWER_CAPABILITIES) == 76);
static_assert(sizeof(POWER_POLICY) == 144);

namespace {

// Sums over all present batteries: capacities, alerts and rate add up, and each flag is set if any
// battery has it.
struct Totals {
  bool present = false, charging = false, discharging = false, critical = false;
  uint64_t full = 0, remaining = 0, alert_low = 0, alert_warning = 0;
  int64_t rate = 0;
};

Totals totals(const mpower::Readings& r) {
  Totals t;
  for (const auto& b : r.batteries) {
    if (!b.present) continue;
    uint32_t f = mpower::Readings::flags(b, r.ac_online);
    t.present = true;
    t.charging |= (f & mpower::kCharging) != 0;
    t.discharging |= (f & mpower::kDischarging) != 0;
    t.critical |= (f & mpower::kCritical) != 0;
    t.full += b.full_capacity;
    t.remaining += b.remaining_capacity;
    t.alert_low += b.alert_low;
    t.alert_warning += b.alert_warning;
    t.rate += b.rate;
  }
  return t;
}

// Seconds the charge lasts at the present drain; BATTERY_LIFE_UNKNOWN unless discharging.
DWORD seconds_left(const Totals& t, uint64_t capacity) {
  // rate is negative while draining. E.g. 30000 remaining at rate -15000 gives 30000*3600/15000 =
  // 7200 seconds.
  if (!t.discharging || t.rate >= 0) return BATTERY_LIFE_UNKNOWN;
  uint64_t s = capacity * 3600 / static_cast<uint64_t>(-t.rate);
  // Results that would reach BATTERY_LIFE_UNKNOWN are clamped one below it, so a long estimate is
  // never read as unknown.
  return s >= BATTERY_LIFE_UNKNOWN ? BATTERY_LIFE_UNKNOWN - 1 : static_cast<DWORD>(s);
}

// Copies the whole record or nothing: a null or short buffer gets STATUS_BUFFER_TOO_SMALL.
template <class T>
NTSTATUS put(const T& value, PVOID out, ULONG size) {
  if (!out || size < sizeof(T)) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, &value, sizeof(T));
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

BOOL WINAPI GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  if (!status) return kq::win32::fail(ERROR_INVALID_PARAMETER);
  // A nonzero error from api_fault fails the call before anything is read.
  if (DWORD error = kq::win32::api_fault("GetSystemPowerStatus")) return kq::win32::fail(error);
  try {
    auto& c = machine::db();
    machine::Transaction tr(c, false);
    mpower::Readings r = mpower::readings(c);
    Totals t = totals(r);
    SYSTEM_POWER_STATUS s{};
    s.ACLineStatus = r.ac_online ? AC_LINE_ONLINE : AC_LINE_OFFLINE;
    auto percent = r.percent();
    if (!t.present) {
      s.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
      s.BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    } else {
      s.BatteryLifePercent = percent ? static_cast<BYTE>(*percent) : BATTERY_PERCENTAGE_UNKNOWN;
      uint32_t p = percent.value_or(0);
      // Flags follow the percentage: 70 gives HIGH, 20 gives LOW, 3 gives LOW and CRITICAL, and 50
      // gives none. An unknown percentage counts as 0 here, which sets LOW and CRITICAL.
      if (p > 66) s.BatteryFlag |= BATTERY_FLAG_HIGH;
      if (p < 33) s.BatteryFlag |= BATTERY_FLAG_LOW;
      if (p < 5) s.BatteryFlag |= BATTERY_FLAG_CRITICAL;
      if (t.charging) s.BatteryFlag |= BATTERY_FLAG_CHARGING;
      // Battery saver comes on below the active scheme's threshold on battery power.
      if (!r.ac_online && percent) {
        // Uses the DC index of the threshold. The comparison is inclusive: with a threshold of 20,
        // 20 percent already turns saving on.
        auto threshold = wpower::active_value(c, GUID_ENERGY_SAVER_SUBGROUP, GUID_ENERGY_SAVER_BATTERY_THRESHOLD, false);
        if (threshold && *percent <= *threshold) s.SystemStatusFlag = SYSTEM_STATUS_FLAG_POWER_SAVING_ON;
      }
    }
    // Computed even without a battery, where discharging is false and both fields come out as
    // BATTERY_LIFE_UNKNOWN.
    s.BatteryLifeTime = seconds_left(t, t.remaining);
    s.BatteryFullLifeTime = seconds_left(t, t.full);
    // A supply whose state the machine cannot tell ("fault.GetSystemPowerStatus.ACLineStatus").
    const std::string ac_line = machine::meta("fault.GetSystemPowerStatus.ACLineStatus");
    // Parsed as decimal and applied last, so it overrides the real line state. The battery fields
    // keep their readings.
    if (!ac_line.empty()) s.ACLineStatus = static_cast<BYTE>(std::strtoul(ac_line.c_str(), nullptr, 10));
    *status = s;
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GetSystemPowerStatus exception: %s\n", e.what());
    return kq::win32::fail(ERROR_GEN_FAILURE);
  }
}

// The input buffer is ignored. Every level reads inside one read transaction, and exceptions
// become STATUS_UNSUCCESSFUL.
NTSTATUS WINAPI CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID, ULONG, PVOID out, ULONG size) {
  try {
    auto& c = machine::db();
    machine::Transaction tr(c, false);
    switch (level) {
      case SystemBatteryState: {
        mpower::Readings r = mpower::readings(c);
        Totals t = totals(r);
        SYSTEM_BATTERY_STATE s{};
        s.AcOnLine = r.ac_online;
        s.BatteryPresent = t.present;
        s.Charging = t.charging;
        s.Discharging = t.discharging;
        s.MaxCapacity = static_cast<DWORD>(t.full);
        s.RemainingCapacity = static_cast<DWORD>(t.remaining);
        // The summed rate is narrowed through int32_t, so a drain of -15000 stays negative when
        // the DWORD is read as signed.
        s.Rate = t.present ? static_cast<DWORD>(static_cast<int32_t>(t.rate)) : 0x80000000u;
        s.EstimatedTime = seconds_left(t, t.remaining);
        s.DefaultAlert1 = static_cast<DWORD>(t.alert_low);
        s.DefaultAlert2 = static_cast<DWORD>(t.alert_warning);
        return put(s, out, size);
      }
      case SystemPowerCapabilities: {
        mpower::Readings r = mpower::readings(c);
        Totals t = totals(r);
        SYSTEM_POWER_CAPABILITIES s{};
        s.PowerButtonPresent = s.SleepButtonPresent = s.LidPresent = TRUE;
        s.SystemS3 = s.SystemS4 = s.SystemS5 = TRUE;
        s.HiberFilePresent = s.FastSystemS4 = s.Hiberboot = TRUE;
        s.VideoDimPresent = s.ThermalControl = s.ProcessorThrottle = TRUE;
        s.ProcessorMinThrottle = 5;
        s.ProcessorMaxThrottle = 100;
        s.WakeAlarmPresent = s.DiskSpinDown = TRUE;
        s.HiberFileType = 2;  // full
        s.SystemBatteriesPresent = t.present;
        // Granularity 1 mWh up to the full capacity.
        s.BatteryScale[0] = {1, static_cast<DWORD>(t.full)};
        s.AcOnLineWake = PowerSystemSleeping3;
        s.SoftLidWake = PowerSystemSleeping3;
        s.RtcWake = PowerSystemSleeping3;
        s.MinDeviceWakeState = PowerSystemSleeping3;
        s.DefaultLowLatencyWake = PowerSystemUnspecified;
        return put(s, out, size);
      }
      case ProcessorInformation: {
        // PROCESSOR_POWER_INFORMATION per processor; the limit follows the active
        // scheme's maximum processor state for the present power source.
        ULONG count = kq::win32::image_facts("os").get("processors", 4).asUInt();
        ULONG mhz = mpower::state(c).processor_mhz;
        bool ac = mpower::readings(c).ac_online;
        DWORD max_state =
            wpower::active_value(c, GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MAXIMUM, ac).value_or(100);
        // The 64-bit product avoids overflow. E.g. 3000 MHz at maximum state 80 gives 2400, and
        // states above 100 count as 100.
        ULONG limit = static_cast<ULONG>(static_cast<uint64_t>(mhz) * std::min<DWORD>(max_state, 100) / 100);
        // Needs six ULONGs per processor, so 4 processors need 96 bytes; nothing is written to a
        // smaller buffer.
        if (!out || size < count * 6 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        auto* p = static_cast<ULONG*>(out);
        for (ULONG i = 0; i < count; ++i) {
          // PROCESSOR_POWER_INFORMATION order is number, maximum MHz, current MHz, limit MHz,
          // maximum idle state, current idle state. The current speed is reported at the limit.
          ULONG rec[6] = {i, mhz, limit, limit, 2, 0};
          std::memcpy(p + i * 6, rec, sizeof rec);
        }
        return STATUS_SUCCESS;
      }
      case LastSleepTime:
        return put(static_cast<ULONGLONG>(mpower::state(c).last_sleep), out, size);
      case LastWakeTime:
        return put(static_cast<ULONGLONG>(mpower::state(c).last_wake), out, size);
      // Levels not handled here return STATUS_INVALID_PARAMETER without touching out.
      default:
        return static_cast<NTSTATUS>(STATUS_INVALID_PARAMETER);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CallNtPowerInformation exception: %s\n", e.what());
    return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  }
}

}  // extern "C"
