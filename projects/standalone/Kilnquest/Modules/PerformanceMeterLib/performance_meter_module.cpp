#include "performance_meter_module.h"

#include <batclass.h>
#include <json/value.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "battery_devices_info.h"
#include "log/line_prefix.h"
#include "performance_module_link.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"
#include "utils/string_conv.h"

namespace PerfMeter {

std::shared_ptr<PerformanceMeterModule> g_performanceMeterModule;

namespace {

const tyk::log::area_tag g_tag("performanceMeter");

constexpr wchar_t kEnableVirtualBattery[] = L"zecfg://usercfg/Performance/enableVirtualBattery";
constexpr wchar_t kVirtualBatteryStatus[] = L"zecfg://usercfg/Performance/virtualBatteryStatus";

constexpr const char* kRequests[] = {"app.PerfMeter.GetBatteryInfo", "app.PerfMeter.GetBatteryStatus",
                                     "app.PerfMeter.GetPerformanceStatus", "app.PerfMeter.StartPerformanceMonitor",
                                     "app.PerfMeter.StopPerformanceMonitor"};

constexpr DWORD kFirstTick = 100;       // ms after construction
constexpr DWORD kTickPeriod = 5000;     // ms
constexpr uint32_t kWindowTicks = 120;  // ticks of a discharge measurement: 600 s
constexpr uint32_t kWindowSeconds = 600;
constexpr int64_t kOneDay = 86400;

// The virtual battery's status setting: on AC, discharging, charging.
constexpr uint32_t kVirtualOnAc = 0, kVirtualDischarging = 1, kVirtualCharging = 2;

BatteryRecord virtual_battery() {
  BatteryRecord r;
  r.tag = 0;
  r.isCapRelative = true;
  r.designedCap = 100;
  r.fullCap = 100;
  r.name = L"Zentu virtual battery";
  r.id = L"Zentu virtual battery device";
  r.capacity = 100;
  r.voltage = 100;
  return r;
}

// Every number of a reply is a signed 32-bit integer (0xFFFFFFFF is -1).
Json::Value i32(uint32_t value) { return Json::Value(static_cast<Json::Int>(static_cast<int32_t>(value))); }
Json::Value i32(int32_t value) { return Json::Value(static_cast<Json::Int>(value)); }

// Charge in percent of the full capacity; 0 when the battery reports no full capacity.
double percent_of(const BatteryRecord& r) {
  return r.fullCap ? static_cast<double>(r.capacity) * 100 / r.fullCap : 0.0;
}

Json::Value state_flags(uint32_t powerState) {
  Json::Value state(Json::objectValue);
  state["BATTERY_POWER_ON_LINE"] = (powerState & BATTERY_POWER_ON_LINE) != 0;
  state["BATTERY_CHARGING"] = (powerState & BATTERY_CHARGING) != 0;
  state["BATTERY_DISCHARGING"] = (powerState & BATTERY_DISCHARGING) != 0;
  state["BATTERY_CRITICAL"] = (powerState & BATTERY_CRITICAL) != 0;
  state["BATTERY_STATE_UNDEF"] = false;
  return state;
}

// Seconds since 1970 (UTC).
int64_t calendar_seconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>((ticks - 116444736000000000ULL) / 10000000ULL);
}

}  // namespace

PerformanceMeterModule::PerformanceMeterModule() {
  pluginManager = tyk::standalone::GetPluginManager();
  scheduleTimer = tyk::standalone::GetPlugin<tyk::standalone::IScheduleTimer>(pluginManager);
  settingsSvc = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(pluginManager);
  if (settingsSvc) settingsSvc->GetBool(kEnableVirtualBattery, &enableVirtualBattery);
  if (pluginManager && scheduleTimer) {
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    batteryDevicesInfo = std::make_unique<BatteryDevicesInfo>();
    if (stopEvent)
      scheduleTimer->CreateTimer(&updateTimer, &PerformanceMeterModule::UpdateTimerCallback, this, kFirstTick,
                                 kTickPeriod, WT_EXECUTELONGFUNCTION);
  }
  try {
    RegisterRPC();
  } catch (...) {
    // No destructor runs for a constructor that throws: nothing may keep using `this`.
    UnregisterRPC();
    StopUpdateTimer();
    throw;
  }
}

PerformanceMeterModule::~PerformanceMeterModule() {
  try {
    UnregisterRPC();
  } catch (...) {
  }
  if (scheduleTimer) {
    StopUpdateTimer();
    scheduleTimer.reset();
  }
  settingsSvc.reset();
  pluginManager.reset();
}

void PerformanceMeterModule::RegisterRPC() {
  if (!pluginManager) return;
  auto rpc = tyk::standalone::GetPlugin<tyk::standalone::IRpcSvc>(pluginManager);
  if (!rpc) return;
  rpcSvc = rpc;
  PerformanceMeterModule* self = this;
  // A handler that returns false leaves the error alone: the caller hears the request failed.
  tyk::standalone::RpcHandler handlers[] = {
      [self](const std::string&, const Json::Value&, Json::Value& result, Json::Value&) {
        return self->GetBatteryInfo(result);
      },
      [self](const std::string&, const Json::Value&, Json::Value& result, Json::Value&) {
        return self->GetBatteryDetails(result);
      },
      [self](const std::string&, const Json::Value&, Json::Value& result, Json::Value&) {
        return self->GetPerformanceStatus(result);
      },
      [](const std::string&, const Json::Value&, Json::Value&, Json::Value&) { return false; },
      [self](const std::string&, const Json::Value&, Json::Value&, Json::Value&) {
        self->StopUpdateTimer();
        return true;
      },
  };
  for (size_t i = 0; i < std::size(kRequests); ++i) {
    rpc->RegisterHandler(kRequests[i], std::move(handlers[i]));
    registeredHandlers = i + 1;
  }
}

void PerformanceMeterModule::UnregisterRPC() {
  // Through the service the requests were registered with: the plug-in manager finds
  // nothing once the service's stop has closed it (and may not be used while it destroys
  // this object), while the handlers still point here. A service that is gone took its
  // handlers with it.
  auto rpc = rpcSvc.lock();
  if (rpc)
    for (size_t i = 0; i < registeredHandlers; ++i) rpc->UnregisterHandler(kRequests[i]);
  registeredHandlers = 0;
}

void CALLBACK PerformanceMeterModule::UpdateTimerCallback(PVOID context, BOOLEAN) {
  static_cast<PerformanceMeterModule*>(context)->OnUpdateTimer();
}

void PerformanceMeterModule::OnUpdateTimer() noexcept {
  try {
    if (!UpdateBatteryInfo()) {
      UpdateVirtualBattery();
      return;
    }
    uint32_t powerState = 0;
    {
      std::lock_guard hold(mutex);
      if (!batteries.empty()) powerState = batteries.front().powerState;
    }
    // On battery, neither charging nor critical.
    MeasureDischargeRate(powerState == BATTERY_DISCHARGING);
  } catch (...) {
  }
}

bool PerformanceMeterModule::UpdateBatteryInfo() {
  if (!batteryDevicesInfo) return false;
  std::vector<std::wstring> paths;
  batteryDevicesInfo->GetBatteryDevices(paths);
  // No battery known: nothing to refresh, and the list stays as it is.
  if (paths.empty()) return false;
  int64_t now = calendar_seconds();
  size_t noted = 0;
  bool reenumerated = false;
  for (const std::wstring& path : paths) {
    BatteryDevice device;
    if (!batteryDevicesInfo->GetBatteryInfo(device, path)) continue;
    BatteryRecord r;
    r.tag = device.tag;
    r.isCapRelative = device.isCapRelative;
    r.designedCap = device.designedCap;
    r.fullCap = device.fullCap;
    r.name = std::move(device.name);
    r.id = path;
    auto read = [&] {
      return batteryDevicesInfo->GetBatteryRate(r.powerState, r.rate, r.remainingTime, r.fullCap, r.designedCap,
                                                r.capacity, r.voltage, r.isCapRelative, path);
    };
    if (!read()) {
      batteryDevicesInfo->LoadDeviceInfo();
      reenumerated = true;
      if (!read()) continue;
    }
    std::lock_guard hold(mutex);
    auto known = std::find_if(batteries.begin(), batteries.end(),
                              [&](const BatteryRecord& b) { return b.id == r.id && b.tag == r.tag; });
    if (known != batteries.end()) {
      known->powerState = r.powerState;
      known->capacity = r.capacity;
      known->voltage = r.voltage;
      known->rate = r.rate;
      known->remainingTime = r.remainingTime;
      known->fullCap = r.fullCap;
      known->lastUpdate = now;
    } else {
      r.lastUpdate = now;
      batteries.push_back(std::move(r));
    }
    noted = batteries.size();
  }
  if (noted > paths.size()) {
    // Batteries that disappeared: records this pass did not see.
    std::lock_guard hold(mutex);
    std::erase_if(batteries, [now](const BatteryRecord& b) { return b.lastUpdate != now; });
  }
  if (reenumerated) {
    // The last battery went away: its record goes now, not never.
    batteryDevicesInfo->GetBatteryDevices(paths);
    if (paths.empty()) {
      DropDeviceRecords();
      return false;
    }
  }
  return true;
}

void PerformanceMeterModule::DropDeviceRecords() {
  std::lock_guard hold(mutex);
  // Devices always have a tag; the virtual battery's is 0.
  std::erase_if(batteries, [](const BatteryRecord& b) { return b.tag != 0; });
}

void PerformanceMeterModule::MeasureDischargeRate(bool discharging) {
  if (!discharging) {
    dischargeStartCapacity = 0;
    dischargeTicks = 0;
    return;
  }
  // The first battery as this tick sees it, read once.
  uint32_t current = 0, full = 0, designed = 0;
  {
    std::lock_guard hold(mutex);
    if (!batteries.empty()) {
      const BatteryRecord& b = batteries.front();
      current = std::min(b.capacity, b.fullCap);
      full = b.fullCap;
      designed = b.designedCap;
    }
  }
  if (dischargeStartCapacity == 0) dischargeStartCapacity = current;
  if (dischargeTicks++ < kWindowTicks) return;
  if (dischargeStartCapacity > current && batteryDevicesInfo) {
    double drop = dischargeStartCapacity - current;
    // Run time of a full charge (and at design capacity) at the rate of the window.
    auto fullTime = static_cast<int64_t>(static_cast<double>(uint64_t{full} * kWindowSeconds) / drop);
    auto designTime = static_cast<int64_t>(static_cast<double>(uint64_t{designed} * kWindowSeconds) / drop);
    if (fullTime > 0 && fullTime < kOneDay && designTime > 0 && designTime < kOneDay)
      batteryDevicesInfo->SetHistoricalAverages(fullTime, designTime);
  }
  dischargeStartCapacity = current;
  dischargeTicks = 0;
}

void PerformanceMeterModule::UpdateVirtualBattery() {
  if (!enableVirtualBattery || !pluginManager) return;
  auto performance = tyk::standalone::GetPlugin<batt::IPowerBroadcastSink>(pluginManager);
  if (!performance) return;
  bool source_change = false;
  uint32_t value = 0;
  {
    std::lock_guard hold(mutex);
    uint32_t status = 0;
    if (settingsSvc) settingsSvc->GetDword(kVirtualBatteryStatus, &status);
    if (status != virtualBatteryStatus) {
      source_change = true;
      value = status == kVirtualDischarging ? 1 : 0;
      virtualBatteryStatus = status;
    } else {
      if (batteries.empty()) batteries.push_back(virtual_battery());
      BatteryRecord& r = batteries.front();
      switch (status) {
        case kVirtualOnAc:
          r.powerState = BATTERY_POWER_ON_LINE;
          r.capacity = 100;
          break;
        case kVirtualDischarging:
          r.powerState = BATTERY_DISCHARGING;
          r.rate = -1;
          if (r.capacity == 0) r.capacity = 100;
          r.capacity -= 1;
          r.remainingTime = r.capacity * 5;
          break;
        case kVirtualCharging:
          r.powerState = BATTERY_CHARGING;
          r.rate = 1;
          if (r.capacity == 100) r.capacity = 0;
          r.capacity += 1;
          r.remainingTime = (r.fullCap - r.capacity) * 5;
          break;
        default:
          break;
      }
      value = r.capacity;
    }
  }
  // What Windows broadcasts: the setting's GUID, then DataLength bytes of its value.
  alignas(POWERBROADCAST_SETTING) unsigned char buffer[offsetof(POWERBROADCAST_SETTING, Data) + 8] = {};
  auto* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(buffer);
  if (source_change) {
    setting->PowerSetting = GUID_ACDC_POWER_SOURCE;
    setting->DataLength = 1;
    setting->Data[0] = static_cast<UCHAR>(value);
  } else {
    setting->PowerSetting = GUID_BATTERY_PERCENTAGE_REMAINING;
    setting->DataLength = sizeof(DWORD);
    DWORD percent = value;
    std::memcpy(buffer + offsetof(POWERBROADCAST_SETTING, Data), &percent, sizeof percent);
  }
  performance->PowerEvent(PBT_POWERSETTINGCHANGE, setting);
}

void PerformanceMeterModule::StopUpdateTimer() {
  std::lock_guard hold(stopMutex);
  if (scheduleTimer) {
    if (stopEvent) SetEvent(stopEvent);
    scheduleTimer->DeleteTimer(updateTimer, true);
    updateTimer = nullptr;
  }
  if (stopEvent) {
    CloseHandle(stopEvent);
    stopEvent = nullptr;
  }
}

uint32_t PerformanceMeterModule::GetRemainingTime() {
  std::lock_guard hold(mutex);
  return batteries.empty() ? 0 : batteries.front().remainingTime;
}

uint32_t PerformanceMeterModule::GetCurrentCapacity() {
  std::lock_guard hold(mutex);
  return batteries.empty() ? 0 : batteries.front().capacity;
}

uint32_t PerformanceMeterModule::GetFullChargedCapacity() {
  std::lock_guard hold(mutex);
  return batteries.empty() ? 0 : batteries.front().fullCap;
}

void PerformanceMeterModule::GetBatteryStatus(Json::Value& status) {
  UpdateBatteryInfo();
  std::lock_guard hold(mutex);
  const char* error = "none";
  if (batteries.empty()) {
    error = "noBattery";
  } else {
    const BatteryRecord& b = batteries.front();
    bool charging = (b.powerState & BATTERY_CHARGING) != 0;
    bool discharging = (b.powerState & BATTERY_DISCHARGING) != 0;
    const char* mode = "idle";
    if (charging && discharging)
      error = "other";
    else if (charging)
      mode = "charging";
    else if (discharging)
      mode = "discharging";
    status["state"]["mode"] = mode;
    status["state"]["pluggedIn"] = (b.powerState & BATTERY_POWER_ON_LINE) != 0;
    status["state"]["critical"] = (b.powerState & BATTERY_CRITICAL) != 0;
    double raw = percent_of(b);
    status["capacity"] = i32(static_cast<int32_t>(std::lround(raw)));
    if (charging || discharging) status["remainingTime"] = i32(b.remainingTime);
    int64_t average = batteryDevicesInfo ? batteryDevicesInfo->GetAvgBatteryTime() : 0;
    if (average != 0)
      status["averageTime"] = i32(static_cast<int32_t>(std::trunc(std::trunc(raw) * average / 100)));
    else
      TYK_LOG(0, &g_tag, L"No historical average time");
  }
  status["state"]["error"] = error;
}

bool PerformanceMeterModule::GetBatteryDetails(Json::Value& result) {
  result = Json::Value(Json::arrayValue);
  std::lock_guard hold(mutex);
  for (const BatteryRecord& b : batteries) {
    Json::Value o(Json::objectValue);
    auto percent = static_cast<uint32_t>(percent_of(b));
    o["name"] = to_narrow(b.name);
    o["id"] = to_narrow(b.id);
    o["state"] = state_flags(b.powerState);
    if (b.powerState & (BATTERY_CHARGING | BATTERY_DISCHARGING)) o["remainingTime"] = i32(b.remainingTime);
    if (b.powerState & BATTERY_DISCHARGING) {
      int64_t average = batteryDevicesInfo ? batteryDevicesInfo->GetAvgBatteryTime() : 0;
      if (average != 0) {
        // The time this charge lasts beyond what the history promises.
        auto expected = static_cast<uint32_t>(static_cast<double>(average) * percent / 100);
        auto gained = static_cast<int32_t>(b.remainingTime - expected);
        if (gained > 0) o["extraTimeGained"] = i32(gained);
      } else {
        o["extraTimeGained"] = i32(b.remainingTime * 20 / 100);
      }
    }
    o["rate"] = i32(b.rate);
    o["fullCap"] = i32(b.fullCap);
    o["designedCap"] = i32(b.designedCap);
    o["currentCap"] = i32(b.capacity);
    o["voltage"] = i32(b.voltage);
    o["isCapRelative"] = b.isCapRelative;
    o["percent"] = i32(percent);
    result.append(std::move(o));
  }
  return !batteries.empty();
}

bool PerformanceMeterModule::GetBatteryInfo(Json::Value& result) {
  result = Json::Value(Json::arrayValue);
  std::lock_guard hold(mutex);
  for (const BatteryRecord& b : batteries) {
    Json::Value o(Json::objectValue);
    o["isCapRelative"] = b.isCapRelative;
    o["designedCap"] = i32(b.designedCap);
    o["fullCap"] = i32(b.fullCap);
    o["name"] = to_narrow(b.name);
    o["id"] = to_narrow(b.id);
    result.append(std::move(o));
  }
  return !batteries.empty();
}

bool PerformanceMeterModule::GetPerformanceStatus(Json::Value&) { return false; }

Json::Value PerformanceMeterModule::GetBatteryStatistics() {
  Json::Value list(Json::arrayValue);
  std::lock_guard hold(mutex);
  for (const BatteryRecord& b : batteries) {
    Json::Value o(Json::objectValue);
    o["battery_id"] = to_narrow(b.id);
    o["rate"] = i32(b.rate);
    o["designed_capacity"] = i32(b.designedCap);
    o["full_charged_capacity"] = i32(b.fullCap);
    o["capacity"] = i32(b.capacity);
    o["state"] = i32(b.powerState);
    list.append(std::move(o));
  }
  return list;
}

bool StartPerformanceMeterModule() {
  try {
    auto module = std::make_shared<PerformanceMeterModule>();
    g_performanceMeterModule = module;
    tyk::standalone::GetPluginManager()->Register(module);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace PerfMeter
