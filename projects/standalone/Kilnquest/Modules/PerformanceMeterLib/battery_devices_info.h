// The service's knowledge of the machine's batteries: the battery devices (SetupAPI and
// the battery class driver), the live state of one battery, the power source, and the
// historical battery life (seconds of a full charge, and at design capacity), seeded
// once from the battery report that powercfg writes and refined by measured discharges.
//
// Units are those of the battery class driver: capacities in mWh (or relative units when
// the battery says so), rates in mW (negative while discharging, 0x80000000 unknown),
// voltages in mV (0xFFFFFFFF unknown), times in seconds.
//
// Any thread. devicesMutex guards the device map and the rate samples, averagesMutex
// the averages and their persistence; no operation holds both, and none calls out to
// the performance meter while holding either.
#pragma once
#include <windows.h>

#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tyk::standalone {
class ISettingsSvc;
class IScheduleTimer;
}  // namespace tyk::standalone

namespace PerfMeter {

// The static record of one battery, as enumeration found it.
struct BatteryDevice {
  uint32_t tag = 0;
  bool isCapRelative = false;
  uint32_t designedCap = 0;
  uint32_t fullCap = 0;
  std::wstring name;
};

class BatteryDevicesInfo;

// Runs "powercfg /batteryreport" in the persistent data folder unless the report is
// there: powercfg's exit code, 0 when the report already exists, -1 on any failure (a
// wait that ended through the object's stop event, or after 30 s, included).
int execute_tool(BatteryDevicesInfo& info);

class BatteryDevicesInfo {
 public:
  // Enumerates the batteries, reads the stored averages (or seeds them from the battery
  // report, now or from a one-shot timer 25 s later). A missing battery is no failure.
  BatteryDevicesInfo();
  // Ends a running wait for powercfg; returns once the report timer cannot run any more.
  ~BatteryDevicesInfo();
  BatteryDevicesInfo(const BatteryDevicesInfo&) = delete;
  BatteryDevicesInfo& operator=(const BatteryDevicesInfo&) = delete;

  // 0 on mains (and whenever the source cannot be told), 1 on battery. May block three
  // seconds when Windows gives no answer.
  static uint8_t BatteryMode();

  // Rebuilds the device map from the system.
  void LoadDeviceInfo();
  // The device-interface paths of the known batteries, in map order.
  void GetBatteryDevices(std::vector<std::wstring>& paths);
  // The static record of a path; false when the path is not known.
  bool GetBatteryInfo(BatteryDevice& out, std::wstring path);
  // The live state of one battery; false when it cannot be read (an unknown path leaves
  // the outputs untouched).
  bool GetBatteryRate(uint32_t& powerState, int32_t& rate, uint32_t& remainingTime, uint32_t& fullCap,
                      uint32_t& designedCap, uint32_t& capacity, uint32_t& voltage, bool& isCapRelative,
                      std::wstring path);

  // Folds one measured battery life into the averages and stores them; values of a day
  // or more are ignored.
  void SetHistoricalAverages(int64_t batteryTime, int64_t batteryTimeDesign);
  // Reads the battery report now, or schedules its creation.
  void LoadBatteryAverages();
  // Parses the report and stores both averages; true when one was found.
  bool ReadBatteryAverages();
  // The report's two durations (since OS install, and at design capacity) as written
  // there; true when the first is not empty.
  bool ExtractBatteryAverages(std::string& batteryTime, std::string& batteryTimeDesign);

  // Seconds of battery life of a full charge; 0 when unknown.
  int64_t GetAvgBatteryTime();

 private:
  friend int execute_tool(BatteryDevicesInfo& info);
  // The constructor's step: the stored averages, else the ones kept from before, else
  // the battery report; an average outside a day is dropped.
  void LoadStoredAverages();
  static void CALLBACK PowerCfgTimerCallback(PVOID context, BOOLEAN fired);
  void OnPowerCfgTimer();

  HANDLE stopEvent = nullptr;
  HANDLE powerCfgTimer = nullptr;
  std::shared_ptr<tyk::standalone::ISettingsSvc> settings;
  std::shared_ptr<tyk::standalone::IScheduleTimer> scheduleTimer;
  int64_t avgBatteryTime = 0;
  int64_t avgBatteryTimeDesign = 0;
  std::mutex averagesMutex;
  std::mutex devicesMutex;
  std::map<std::wstring, BatteryDevice> devices;
  boost::circular_buffer<int32_t> rateSamples{50};
  // Held by the report timer's callback for its whole run; once `closing` is set under
  // it, a callback that starts late does nothing.
  std::mutex timerMutex;
  bool closing = false;
};

}  // namespace PerfMeter
