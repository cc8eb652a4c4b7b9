// What the performance module needs of the performance meter, until the meter itself is
// part of the service: the power source, and the meter's plug-in interface (which no
// component registers yet, so the dashboard carries no battery block).
#pragma once
#include <cstdint>

#include "standalone/library.h"

namespace Json {
class Value;
}

namespace PerfMeter {

class BatteryDevicesInfo {
 public:
  // 1 while the machine runs on battery, 0 on mains and whenever the source cannot be
  // told. Asks GetSystemPowerStatus up to 3 times, a second apart. Any thread.
  static uint8_t BatteryMode();
};

class PerformanceMeterModule : public tyk::standalone::ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"PerfMeter";
  // Adds the dashboard's battery members to `status`; takes the meter's own lock only.
  virtual void GetBatteryStatus(Json::Value& status) = 0;
};

}  // namespace PerfMeter
