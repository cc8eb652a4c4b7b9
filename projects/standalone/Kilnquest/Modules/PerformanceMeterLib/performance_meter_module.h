// The performance meter (plug-in "PerfMeter"): the service's view of the machine's
// batteries, refreshed every 5 seconds on the schedule timer, the battery status of the
// performance module's dashboard, the "app.PerfMeter.*" requests of the user interface,
// the battery list of the statistics report, the measurement of the battery run time
// while discharging, and a virtual battery for machines without one.
//
// Requests (results as the user interface reads them; every number a signed 32-bit JSON
// integer, wide texts as UTF-8):
//   "app.PerfMeter.GetBatteryInfo"          [{isCapRelative, designedCap, fullCap, name, id}]
//   "app.PerfMeter.GetBatteryStatus"        [{name, id, state{...}, remainingTime, extraTimeGained,
//                                            rate, fullCap, designedCap, currentCap, voltage,
//                                            isCapRelative, percent}]
//   "app.PerfMeter.GetPerformanceStatus"    failure (no process is monitored)
//   "app.PerfMeter.StartPerformanceMonitor" failure, does nothing
//   "app.PerfMeter.StopPerformanceMonitor"  stops the 5-second refresh
// A failure answers the error `false` (with [] as the result of the two battery
// requests when no battery is listed).
//
// Threads: the schedule timer's pool runs the refresh; RPC threads the requests; the
// performance module's threads GetBatteryStatus (which refreshes on the caller's
// thread). The module's mutex is taken before the battery reader's averages mutex, never
// after, and is never held while calling the performance module.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standalone/library.h"

namespace Json {
class Value;
}

namespace tyk::standalone {
class IPluginManager;
class ISettingsSvc;
class IScheduleTimer;
class IRpcSvc;
}  // namespace tyk::standalone

namespace PerfMeter {

class BatteryDevicesInfo;

// One battery as the meter lists it; the first five fields are the reader's static
// record. Identified by id and tag together.
struct BatteryRecord {
  uint32_t tag = 0;  // 0 for the virtual battery
  bool isCapRelative = false;
  uint32_t designedCap = 0;
  uint32_t fullCap = 0;
  std::wstring name;
  std::wstring id;             // the device-interface path, or the virtual battery's id
  uint32_t powerState = 0;     // BATTERY_POWER_ON_LINE 1, DISCHARGING 2, CHARGING 4, CRITICAL 8
  int32_t rate = 0;            // mW, negative while discharging; 0x80000000 unknown
  uint32_t remainingTime = 0;  // s; 0 unknown
  uint32_t capacity = 0;       // the unit of fullCap
  uint32_t voltage = 0;        // mV; 0xFFFFFFFF unknown
  int64_t lastUpdate = 0;      // s since 1970 (UTC) of the refresh that last saw it
};

class PerformanceMeterModule : public tyk::standalone::ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"PerfMeter";

  // Finds the settings service, the schedule timer and the RPC service through the
  // plug-in manager; with a schedule timer, creates the battery reader and the refresh
  // (first after 100 ms, then every 5 s); with an RPC service, registers the requests.
  // A registration that fails undoes the others, stops the refresh and is rethrown.
  PerformanceMeterModule();
  // Unregisters the requests and stops the refresh before anything else goes.
  ~PerformanceMeterModule() override;
  PerformanceMeterModule(const PerformanceMeterModule&) = delete;
  PerformanceMeterModule& operator=(const PerformanceMeterModule&) = delete;

  std::wstring GetName() override { return plugin_name; }

  // Refreshes the list, then adds the dashboard's keys to `status` (existing keys stay):
  // "state" {"error", "mode", "pluggedIn", "critical"}, "capacity" (percent, rounded),
  // "remainingTime", "averageTime". Never calls the performance module.
  void GetBatteryStatus(Json::Value& status);
  // [{battery_id, rate, designed_capacity, full_charged_capacity, capacity, state}]
  Json::Value GetBatteryStatistics();
  // Stops the refresh: returns once a running tick has ended; later calls do nothing.
  // Not from a tick.
  void StopUpdateTimer();
  // Of the first battery; 0 without one.
  uint32_t GetRemainingTime();
  uint32_t GetCurrentCapacity();
  uint32_t GetFullChargedCapacity();

  // The request handlers: true when at least one battery is listed.
  bool GetBatteryInfo(Json::Value& result);
  bool GetBatteryDetails(Json::Value& result);
  // No process is monitored: always false.
  bool GetPerformanceStatus(Json::Value& result);

  // One refresh: the batteries, then the discharge measurement, or the virtual battery
  // when there is no battery device. Swallows every failure.
  void OnUpdateTimer() noexcept;

 private:
  static void CALLBACK UpdateTimerCallback(PVOID context, BOOLEAN fired);
  void RegisterRPC();
  void UnregisterRPC();
  bool UpdateBatteryInfo();
  void DropDeviceRecords();
  void MeasureDischargeRate(bool discharging);
  void UpdateVirtualBattery();

  std::shared_ptr<tyk::standalone::IPluginManager> pluginManager;
  std::shared_ptr<tyk::standalone::ISettingsSvc> settingsSvc;
  std::shared_ptr<tyk::standalone::IScheduleTimer> scheduleTimer;
  HANDLE updateTimer = nullptr;
  HANDLE stopEvent = nullptr;
  std::unique_ptr<BatteryDevicesInfo> batteryDevicesInfo;
  std::mutex mutex;  // guards batteries and virtualBatteryStatus
  std::vector<BatteryRecord> batteries;
  bool enableVirtualBattery = false;
  uint32_t virtualBatteryStatus = 0;
  uint32_t dischargeTicks = 0;          // the tick's own
  uint32_t dischargeStartCapacity = 0;  // the tick's own; 0: no window open
  std::mutex stopMutex;                 // one StopUpdateTimer at a time
  std::weak_ptr<tyk::standalone::IRpcSvc> rpcSvc;  // where the requests are registered
  size_t registeredHandlers = 0;                    // requests registered so far, in table order
};

// Creates the meter, keeps it in g_performanceMeterModule (releasing a previous one) and
// registers it as "PerfMeter". False, with nothing registered, when anything fails.
bool StartPerformanceMeterModule();

// The process's reference to the meter, from StartPerformanceMeterModule until the
// service's stop empties it.
extern std::shared_ptr<PerformanceMeterModule> g_performanceMeterModule;

}  // namespace PerfMeter
