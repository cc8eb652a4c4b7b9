// The radio and device side of the performance module: what the system says of its
// radios, switching them for the user interface, the status poll, the radio manager's
// notification and the registry watchers. Until that side is built the radios are
// unknown, switching them fails, and nothing is watched.
#include "performance_module.h"

namespace batt {

int32_t PerformanceModule::QueryBluetoothState() { return -1; }

int32_t PerformanceModule::QueryWifiState() { return -1; }

bool PerformanceModule::SwitchWifi(bool) { return false; }

bool PerformanceModule::SwitchBluetooth(bool) { return false; }

// Run: the status-poll timer (statusPollTimer), the radio notification and the watcher
// threads (powerSchemeWatcher, bluetoothWatcher, ended by watcherStopEvent); Stop
// deletes and awaits them.
void PerformanceModule::StartDeviceWatch() {}

void PerformanceModule::ReleaseRadioNotification() {}

}  // namespace batt
