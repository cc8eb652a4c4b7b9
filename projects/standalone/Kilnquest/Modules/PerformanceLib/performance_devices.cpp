// The radio and device side of the performance module: what the system says of its
// radios, switching them for the user interface, the status poll and the radio
// manager's notification. The registry watchers are in registry_watchers.cpp.
#include <windows.h>
#include <devguid.h>
#include <json/value.h>
#include <powrprof.h>

#include <exception>
#include <mutex>

#include "bth_radio_mgr.h"
#include "device_switch.h"
#include "event_routing/unique_product_id.h"
#include "log/line_prefix.h"
#include "performance_meter_module.h"
#include "performance_module.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "utils/sessions.h"
#include "utils/string_conv.h"
#include "wifi_adapter_switch.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr DWORD kPollFirstMs = 1000;
constexpr DWORD kPollPeriodMs = 5000;
constexpr char kDashboardEventPrefix[] = "14E12305-F766-45F3-815D-A245169897F3-";

// The user interface's dashboard event, named once per process (again after a failure).
std::wstring DashboardEventName() {
  static std::mutex lock;
  static std::wstring name;
  std::lock_guard hold(lock);
  if (name.empty()) {
    const std::string narrow = kDashboardEventPrefix + tyk::cross_product::GetUniqueProductId();
    name = to_wide(narrow.c_str());
  }
  return name;
}

// The thread is given a reference to the module of its own, which it releases at its end.
HANDLE StartThread(unsigned(__stdcall* body)(void*), const std::shared_ptr<PerformanceModule>& module) {
  auto* reference = new std::shared_ptr<PerformanceModule>(module);
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, reference, 0, nullptr));
  if (!thread) delete reference;
  return thread;
}

}  // namespace

int32_t PerformanceModule::QueryBluetoothState() {
  bool present = false;
  if (!ForEachPresentDevice(GUID_DEVCLASS_BLUETOOTH, [&](HDEVINFO, SP_DEVINFO_DATA&) {
        present = true;
        return false;
      }))
    return -1;
  if (!present) return -1;
  bool enabled = false;
  return BthRadioMgr::GetBluetoothPowerState(&enabled) && enabled ? 1 : 0;
}

int32_t PerformanceModule::QueryWifiState() {
  bool exists = false;
  if (!HasWlanInterface(&exists)) return -1;
  return exists ? 1 : 0;
}

bool PerformanceModule::SwitchWifi(bool on) {
  try {
    WifiAdapterSwitch adapters;
    bool switched = on ? adapters.EnableWifi() : adapters.DisableWifi();
    adapters.Save();
    return switched;
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::SwitchWifi exception: %hs", e.what());
    return false;
  }
}

bool PerformanceModule::SwitchBluetooth(bool on) {
  std::lock_guard hold(radioLock);
  return radioNotification && radioNotification->SetRadioStatus(on) == S_OK;
}

void PerformanceModule::StartDeviceWatch() {
  HANDLE timer = nullptr;
  if (scheduleTimer->CreateTimer(&timer, StatusPollCallback, this, kPollFirstMs, kPollPeriodMs,
                                 WT_EXECUTELONGFUNCTION))
    statusPollTimer = timer;
  else
    TYK_LOG(7, &g_tag, L"SetTimerCallback callback error: %d", static_cast<int>(GetLastError()));

  int32_t bluetooth;
  {
    std::lock_guard hold(moduleLock);
    bluetooth = bluetoothEnabled;
  }
  if (bluetooth != -1) {
    auto radio = std::make_unique<RadioManagement>(&PerformanceModule::SetBluetoothEnable, this);
    const HRESULT advised = radio->GetStatus();
    {
      std::lock_guard hold(radioLock);
      radioNotification = std::move(radio);
    }
    // Without the radio manager's notification the Bluetooth service's state is followed.
    if (advised != S_OK)
      bluetoothWatcher.reset(StartThread(&PerformanceModule::WatchBluetoothState, shared_from_this()));
  }
  powerSchemeWatcher.reset(StartThread(&PerformanceModule::WatchActivePowerScheme, shared_from_this()));
}

void PerformanceModule::ReleaseRadioNotification() {
  std::unique_ptr<RadioManagement> radio;
  {
    std::lock_guard hold(radioLock);
    radio = std::move(radioNotification);
  }
  // Waits for a notification under way; the callback takes the module lock only.
  radio.reset();
}

VOID CALLBACK PerformanceModule::StatusPollCallback(PVOID module, BOOLEAN) {
  try {
    static_cast<PerformanceModule*>(module)->UpdateStatus();
  } catch (...) {
  }
}

void PerformanceModule::UpdateStatus() {
  // Only while the user interface shows the dashboard; this service never makes the event.
  if (!tyk::systools::session_event_exists(DashboardEventName())) return;
  std::lock_guard hold(moduleLock);
  if (stopped) return;
  bool brightnessMoved = false;
  uint8_t now = 0;
  if (BrightnessForPowerSource(now)) {
    brightnessMoved = now != brightness;
    brightness = now;
  }
  bool timeMoved = false;
  if (auto meter = tyk::standalone::GetPlugin<PerfMeter::PerformanceMeterModule>(pluginManager)) {
    Json::Value battery(Json::objectValue);
    meter->GetBatteryStatus(battery);
    int32_t reported = 0;
    bool charging = false;
    if (ReportedRemainingTime(battery, reported, charging))
      timeMoved = RemainingTimeDrifted(charging, figures.remaining, reported);
  }
  if (brightnessMoved || timeMoved) DashboardStatusChanged();
}

}  // namespace batt
