/*
 * Implements BatteryDevicesInfo's device side. The constructor enumerates batteries into a
 * path-keyed map, fetches the settings and timer plug-ins, then loads the stored averages; the
 * destructor stops the powercfg timer before releasing the plug-ins. Enumeration walks SetupAPI's
 * battery interfaces and asks the class driver for each battery's tag, name and capacities.
 * GetBatteryInfo and GetBatteryRate later look paths up in that map under devicesMutex.
 * GetBatteryRate starts from the system battery state and, while a battery charges without a
 * usable time, falls back to the driver's status and to estimates from a rolling window of
 * plausible charge rates.
 */
#include "battery_devices_info.h"

#include <batclass.h>
#include <devguid.h>
#include <powrprof.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "log/line_prefix.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"

// CallNtPowerInformation's success; ntstatus.h, its home, clashes with windows.h.
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif

namespace PerfMeter {

namespace {

const tyk::log::area_tag g_tag("performanceMeterModule");

// An own estimate above this is still logged, then reported as 0.
constexpr uint32_t kMaxOwnEstimate = 14400;  // s: a longer own time-to-full is not believed
constexpr DWORD kMaxBatteries = 100;
// The device name as Windows hands it: at most 260 bytes of its two-byte characters.
constexpr DWORD kNameChars = 130;

// The battery's device, opened as the class driver expects it.
HANDLE open_battery(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Closes the handle on scope exit, so each continue and return below releases it;
// INVALID_HANDLE_VALUE is never passed to CloseHandle.
struct handle_closer {
  HANDLE h;
  ~handle_closer() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Seconds to a full charge at `rate`; 64-bit so that no capacity can wrap it.
uint64_t time_to_full(uint32_t fullCap, uint32_t capacity, int32_t rate) {
  // Callers clamp capacity to fullCap first, so the 32-bit subtraction does not wrap. The sign of
  // rate is ignored. For example, fullCap 50000, capacity 40000 and rate 5000 give 10000 * 3600 /
  // 5000 = 7200 s.
  return static_cast<uint64_t>(fullCap - capacity) * 3600 / static_cast<uint64_t>(std::llabs(rate));
}

// A charging rate is believed when the time to full at that rate is below a limit that
// grows with the charge already in the battery (four hours when it is full).
bool plausible_charge_rate(uint32_t fullCap, uint32_t capacity, int32_t rate) {
  // Unknown and zero rates and a zero full capacity are rejected before any division.
  if (rate == static_cast<int32_t>(BATTERY_UNKNOWN_RATE) || rate == 0 || fullCap == 0) return false;
  auto percent = static_cast<int64_t>(static_cast<double>(capacity) / fullCap * 100.0);
  // For example, fullCap 50000 and capacity 25000 give 50% and a limit of 7200 s. Rate 5000 needs
  // 18000 s and is rejected; rate 15000 needs 6000 s and is accepted. An empty battery has a limit
  // of 0 and accepts no rate.
  auto limit = static_cast<int64_t>(percent * 14400 / 100.0);
  return static_cast<int64_t>(time_to_full(fullCap, capacity, rate)) < limit;
}

}  // namespace

BatteryDevicesInfo::BatteryDevicesInfo() {
  // LoadStoredAverages runs last because it needs both plug-ins and may schedule the report timer.
  LoadDeviceInfo();
  auto manager = tyk::standalone::GetPluginManager();
  settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(manager);
  scheduleTimer = tyk::standalone::GetPlugin<tyk::standalone::IScheduleTimer>(manager);
  // A manual-reset event stays signalled once set, so every wait on it ends.
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LoadStoredAverages();
}

BatteryDevicesInfo::~BatteryDevicesInfo() {
  if (stopEvent) SetEvent(stopEvent);
  // The report timer's callback uses this object: cancel it, or wait for it when it runs
  // already (the stop event cuts its wait for powercfg short). A callback that deleted
  // its own timer is waited for through the timer mutex.
  if (scheduleTimer) scheduleTimer->DeleteTimer(powerCfgTimer, true);
  {
    std::lock_guard hold(timerMutex);
    // A callback that starts after this point returns at once. Resetting scheduleTimer under the
    // same mutex keeps a running callback from seeing it released.
    closing = true;
    scheduleTimer.reset();
  }
  // The event is closed only after the timer can no longer run, because the wait for powercfg uses
  // it.
  if (stopEvent) CloseHandle(stopEvent);
  settings.reset();
}

uint8_t BatteryDevicesInfo::BatteryMode() {
  // Tries up to three times, one second apart. An ACLineStatus that is neither online nor offline
  // also retries, and it ends as mains after the third attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) {
      TYK_LOG(7, &g_tag, L"GetSystemPowerStatus fails with error: %d", static_cast<int>(GetLastError()));
    } else if (status.ACLineStatus == AC_LINE_ONLINE) {
      return 0;
    } else if (status.ACLineStatus == AC_LINE_OFFLINE) {
      // A charging or no-battery flag while off mains is only logged; the result is still battery.
      if (status.BatteryFlag & (BATTERY_FLAG_CHARGING | BATTERY_FLAG_NO_BATTERY))
        TYK_LOG(5, &g_tag, L"GetSystemPowerStatus returned AC line: %x, Battery flag: %x",
                static_cast<unsigned>(status.ACLineStatus), static_cast<unsigned>(status.BatteryFlag));
      return 1;
    }
    Sleep(1000);
  }
  TYK_LOG(7, &g_tag, L"GetSystemPowerStatus did not return the system status, asuuming AC");
  return 0;
}

void BatteryDevicesInfo::LoadDeviceInfo() {
  std::lock_guard hold(devicesMutex);
  try {
    TYK_LOG(0, &g_tag, L"Loading device info for batteries");
    // The map is cleared first, so a failed enumeration leaves it empty rather than stale.
    devices.clear();
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_BATTERY, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return;
    struct set_closer {
      HDEVINFO set;
      ~set_closer() { SetupDiDestroyDeviceInfoList(set); }
    } close_set{set};
    // At most kMaxBatteries indices are tried. A failure other than ERROR_NO_MORE_ITEMS skips only
    // that index.
    for (DWORD index = 0; index < kMaxBatteries; ++index) {
      SP_DEVICE_INTERFACE_DATA iface{};
      iface.cbSize = sizeof iface;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVCLASS_BATTERY, index, &iface)) {
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        continue;
      }
      DWORD size = 0;
      // The first call only asks for the size. Anything but the expected ERROR_INSUFFICIENT_BUFFER
      // failure skips the interface.
      if (SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr) ||
          GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        continue;
      auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(LocalAlloc(LPTR, size));
      if (!detail) continue;
      struct detail_free {
        HLOCAL p;
        ~detail_free() { LocalFree(p); }
      } free_detail{detail};
      // cbSize must be the fixed structure size, not the allocated size that also holds the path.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, &size, nullptr)) continue;

      handle_closer battery{open_battery(detail->DevicePath)};
      if (battery.h == INVALID_HANDLE_VALUE) continue;
      ULONG wait = 0, tag = 0;
      DWORD returned = 0;
      // A wait of 0 makes the tag query return at once instead of waiting for a battery to appear.
      if (!DeviceIoControl(battery.h, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &returned,
                           nullptr) ||
          tag == BATTERY_TAG_INVALID)
        continue;
      BATTERY_QUERY_INFORMATION query{tag, BatteryDeviceName, 0};
      WCHAR name[kNameChars] = {};
      std::wstring device_name;
      if (DeviceIoControl(battery.h, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, name, sizeof name,
                          &returned, nullptr))
        device_name.assign(name, std::min<DWORD>(returned / sizeof(WCHAR), kNameChars));
      query.InformationLevel = BatteryInformation;
      BATTERY_INFORMATION info{};
      // A battery whose capacities cannot be read is left out, even if its name was read.
      if (!DeviceIoControl(battery.h, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, &info, sizeof info,
                           &returned, nullptr))
        continue;
      TYK_LOG(0, &g_tag, L"Battery found: %s, tag: %d", device_name.c_str(), static_cast<int>(tag));
      // emplace keeps the first entry when a path repeats.
      devices.emplace(detail->DevicePath, BatteryDevice{tag, (info.Capabilities & BATTERY_CAPACITY_RELATIVE) != 0,
                                                        info.DesignedCapacity, info.FullChargedCapacity,
                                                        std::move(device_name)});
    }
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::LoadDeviceInfo exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::LoadDeviceInfo BUG: nonstandard exception");
  }
}

void BatteryDevicesInfo::GetBatteryDevices(std::vector<std::wstring>& paths) {
  // The output is cleared before locking; an exception leaves the paths gathered so far.
  paths.clear();
  std::lock_guard hold(devicesMutex);
  try {
    for (const auto& entry : devices) paths.push_back(entry.first);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::GetBatteryDevices exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::GetBatteryDevices BUG: nonstandard exception");
  }
}

bool BatteryDevicesInfo::GetBatteryInfo(BatteryDevice& out, std::wstring path) {
  std::lock_guard hold(devicesMutex);
  try {
    auto it = devices.find(path);
    if (it == devices.end()) return false;
    out = it->second;
    return true;
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::GetBatteryInfo exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::GetBatteryInfo BUG: nonstandard exception");
  }
  return false;
}

bool BatteryDevicesInfo::GetBatteryRate(uint32_t& powerState, int32_t& rate, uint32_t& remainingTime,
                                        uint32_t& fullCap, uint32_t& designedCap, uint32_t& capacity,
                                        uint32_t& voltage, bool& isCapRelative, std::wstring path) {
  std::lock_guard hold(devicesMutex);
  // Only a successful CallNtPowerInformation makes the result true. The driver fallback below can
  // fill the outputs yet leave it false.
  bool result = false;
  try {
    auto it = devices.find(path);
    if (it == devices.end()) return false;
    const BatteryDevice& device = it->second;
    // A failed open leaves the time unknown; once the battery opens, the time restarts at 0.
    remainingTime = BATTERY_UNKNOWN_TIME;
    handle_closer battery{open_battery(path)};
    if (battery.h == INVALID_HANDLE_VALUE) return false;
    fullCap = device.fullCap;
    designedCap = device.designedCap;
    isCapRelative = device.isCapRelative;
    powerState = 0;
    capacity = BATTERY_UNKNOWN_CAPACITY;
    voltage = BATTERY_UNKNOWN_VOLTAGE;
    rate = static_cast<int32_t>(BATTERY_UNKNOWN_RATE);
    remainingTime = 0;

    SYSTEM_BATTERY_STATE state{};
    // SystemBatteryState describes the system's batteries as a whole, not only the one at path.
    if (CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, sizeof state) == STATUS_SUCCESS) {
      if (state.Discharging) {
        powerState = BATTERY_DISCHARGING;
        remainingTime = state.EstimatedTime;
      } else if (state.Charging) {
        powerState = BATTERY_CHARGING;
        remainingTime = state.EstimatedTime;
      }
      if (state.AcOnLine) powerState |= BATTERY_POWER_ON_LINE;
      // Capacity is clamped to the stored full capacity, and a larger reading is logged.
      capacity = std::min<uint32_t>(state.RemainingCapacity, fullCap);
      if (state.RemainingCapacity > fullCap)
        TYK_LOG(5, &g_tag, L"Battery device remaining capacity: %d, full capacity: %d",
                static_cast<int>(state.RemainingCapacity), static_cast<int>(fullCap));
      rate = static_cast<int32_t>(state.Rate);
      result = true;
    }

    if ((powerState & BATTERY_CHARGING) && (remainingTime == BATTERY_UNKNOWN_TIME || remainingTime == 0)) {
      TYK_LOG(0, &g_tag,
              L"System is not providing the charging time state: %d, capacity: %d, full capacity: %d, rate: %d",
              static_cast<int>(powerState), static_cast<int>(capacity), static_cast<int>(fullCap), rate);
      // A zero timeout makes the status query return the current state without waiting for a
      // change.
      BATTERY_WAIT_STATUS wait{device.tag, 0, 0, 0, 0};
      BATTERY_STATUS status{};
      DWORD returned = 0;
      if (DeviceIoControl(battery.h, IOCTL_BATTERY_QUERY_STATUS, &wait, sizeof wait, &status, sizeof status,
                          &returned, nullptr)) {
        powerState = status.PowerState;
        capacity = std::min<uint32_t>(status.Capacity, fullCap);
        voltage = status.Voltage;
        rate = status.Rate;
        if (plausible_charge_rate(fullCap, capacity, rate)) {
          // Only rates that pass the plausibility check enter the window.
          rateSamples.push_back(rate);
          // The mean of the last 50 accepted samples once there are 50, else the newest.
          int32_t used = rateSamples.full()
                             ? static_cast<int32_t>(std::accumulate(rateSamples.begin(), rateSamples.end(), int64_t{0}) /
                                                    static_cast<int64_t>(rateSamples.size()))
                             : rateSamples.back();
          if (used != 0) {
            BATTERY_QUERY_INFORMATION query{};
            query.BatteryTag = device.tag;
            query.InformationLevel = BatteryEstimatedTime;
            query.AtRate = used;  // a LONG, though some SDK headers declare it unsigned: the same bits
            // The driver is asked for the time to full at the chosen rate. Only an unknown answer
            // leads to the own calculation: for example, fullCap 50000, capacity 40000 and rate
            // 5000 give 7200 s, which is kept.
            if (DeviceIoControl(battery.h, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, &remainingTime,
                                sizeof remainingTime, &returned, nullptr) &&
                remainingTime == BATTERY_UNKNOWN_TIME) {
              uint64_t own = time_to_full(fullCap, capacity, used);
              remainingTime = static_cast<uint32_t>(std::min<uint64_t>(own, UINT32_MAX));
              TYK_LOG(0, &g_tag, L"Using own calculation, battery status: %d, remaining time: %d",
                      static_cast<int>(powerState), static_cast<int>(remainingTime));
              // The value is logged before it is zeroed, so the log shows the rejected estimate.
              if (own > kMaxOwnEstimate) remainingTime = 0;
            }
          }
        }
      }
    }

    // After this step, a battery that opened never reports BATTERY_UNKNOWN_TIME: a charging or
    // discharging state without a time reports 0, and any other state kept the 0 set above.
    if ((powerState & (BATTERY_DISCHARGING | BATTERY_CHARGING)) &&
        (remainingTime == BATTERY_UNKNOWN_TIME || remainingTime == 0)) {
      TYK_LOG(0, &g_tag, L"Invalid remaining time, battery status: %d, capacity: %d, full capacity: %d, rate: %d",
              static_cast<int>(powerState), static_cast<int>(capacity), static_cast<int>(fullCap), rate);
      remainingTime = 0;
    }
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::GetBatteryRate exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"PerfMeter::BatteryDevicesInfo::GetBatteryRate BUG: nonstandard exception");
  }
  return result;
}

int64_t BatteryDevicesInfo::GetAvgBatteryTime() {
  std::lock_guard hold(averagesMutex);
  // 0 until an average is read, and after a stored one is rejected as out of range.
  return avgBatteryTime;
}

}  // namespace PerfMeter
