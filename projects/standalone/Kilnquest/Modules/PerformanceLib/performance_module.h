// The performance module (plug-in "Performance"): every profile change of the service
// passes through it. It hands the requested profile to the mode manager, whose switch
// thread applies and stores it and reports back through ProfileChangeCompleted; around
// that hand-off it keeps what the user interface's dashboard shows, answers the
// app.Performance.* requests, and switches profiles automatically when the machine
// moves between mains and battery.
//
// Threads: the service's init, run and stop steps; timer-queue threads (power events,
// status poll); the settings notification thread (reload); the mode manager's switch
// thread (completions); radio and device callbacks; RPC threads. The module lock guards
// the dashboard state and is taken before any lock of the mode manager, never after.
// No request to the user interface is sent while it is held.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "battery_figures.h"
#include "mode_manager.h"
#include "radio_management.h"
#include "performance_module_link.h"
#include "standalone/library.h"

namespace Json {
class Value;
}

namespace tyk::standalone {
class IPluginManager;
class IRpcSvc;
class IScheduleTimer;
class ISettingsSvc;
}  // namespace tyk::standalone

namespace batt {

class PerformanceModule final : public tyk::standalone::ILibrary,
                                public IProfileChangeSink,
                                public IPowerBroadcastSink,
                                public std::enable_shared_from_this<PerformanceModule> {
 public:
  static constexpr wchar_t plugin_name[] = L"Performance";

  // Reads the device state the dashboard starts with. Never throws: without the
  // settings service it logs and stays without it. Made with std::make_shared: its watcher
  // threads hold references of their own.
  explicit PerformanceModule(ModeManager* modeManager);
  ~PerformanceModule() override;
  PerformanceModule(const PerformanceModule&) = delete;
  PerformanceModule& operator=(const PerformanceModule&) = delete;

  std::wstring GetName() override { return plugin_name; }

  // The service's run step: requests, settings, the stored profile resumed, the
  // profile for the present power source. Exceptions pass to the caller.
  void Run();
  // The service's stop step: back to profile 0 unless the system shuts down; after it no
  // entry point reaches the mode manager any more.
  void Stop();
  // The system shuts down: Stop keeps the applied profile in force. Set before Stop;
  // once set it stays set.
  void SetShutdown(bool shutdown) {
    if (shutdown) systemShutdown = true;
  }
  bool IsShutdown() const { return systemShutdown; }

  // 0, 1 or 2; true when it differs from the mode manager's target and becomes it.
  bool ChangeProfile(int32_t profile, bool automatic);
  // The switch thread applied and stored `profile`.
  void ProfileChangeCompleted(int32_t profile) override;
  // A power broadcast (PBT_*); `setting` is the PBT_POWERSETTINGCHANGE record or null.
  // From the service's power events and the performance meter's virtual battery.
  void PowerEvent(DWORD eventType, const POWERBROADCAST_SETTING* setting) override;
  // A session logged on.
  void SessionChanged(uint32_t sessionId);

  // Wi-Fi: the system's state (querySystem) or `enabled`; with `apply`, a change is
  // passed to the Wi-Fi optimisation and published (while a switch is pending, once a
  // pass has completed).
  void SetWifiEnable(bool querySystem, bool enabled, bool apply);
  // The radio manager's change callback; `module` is the module.
  static void SetBluetoothEnable(const wchar_t* radioId, DEVICE_RADIO_STATE state, void* module);
  // The status poll: publishes the dashboard when the display brightness or the remaining
  // battery time has moved, while the user interface shows its dashboard (its session
  // event exists). Timer-queue thread.
  void UpdateStatus();

  void RegisterRPC();
  void UnregisterRPC();
  // Publishes app.Performance.DashboardStatus unless a switch is pending. Lock held.
  void DashboardStatusChanged();
  // The meter's battery status rewritten with the module's time figures. Lock held.
  void NormalizeBatteryStatus(Json::Value& battery);

  // For StopPerformanceModule: waits until no call into the mode manager made without
  // the module lock runs any more (Stop must have run first).
  void WaitForModeManagerCalls();
  // For StopPerformanceModule, once the mode manager is gone.
  void DetachModeManager();

 private:
  // A handle closed when replaced and at destruction.
  class Handle {
   public:
    Handle() = default;
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE handle = nullptr);
    HANDLE get() const { return handle_; }

   private:
    HANDLE handle_ = nullptr;
  };

  // The monotonic clock of the machine, in nanoseconds.
  static int64_t SteadyNowNs();
  void ReloadSettings();
  bool ChangeProfileLocked(int32_t profile, bool automatic);
  // A request back to the profile last completed may never be reported: the switch
  // thread skips a target equal to what it applied. Settles the bookkeeping once the
  // mode manager is seen idle with that profile in force, checking again on a timer
  // while it is busy.
  void SettlePendingSwitchLocked();
  static void CALLBACK SettleTimerCallback(PVOID module, BOOLEAN);
  Json::Value BuildDashboardStatus();
  GainPercents CurrentGainPercents();
  bool ReadBrightness(uint8_t& ac, uint8_t& dc);
  // The brightness for the present power source; false (value 0) when it cannot be read.
  bool BrightnessForPowerSource(uint8_t& value);
  bool SwitchScreenBrightness(int32_t brightness);

  bool OnSetProfile(const Json::Value& params, Json::Value& result);
  bool OnSetDeviceEnable(const Json::Value& params, Json::Value& result);
  bool OnSetBrightness(const Json::Value& params, Json::Value& result);
  bool OnGetDashboardStatus(Json::Value& result);

  // The radio and device side (performance_devices.cpp): system queries, switches,
  // the status poll, the radio notification and the watcher threads.
  int32_t QueryBluetoothState();
  int32_t QueryWifiState();
  bool SwitchWifi(bool on);
  bool SwitchBluetooth(bool on);
  void StartDeviceWatch();
  void ReleaseRadioNotification();
  static VOID CALLBACK StatusPollCallback(PVOID module, BOOLEAN fired);
  // The two registry watchers (registry_watchers.cpp); each thread ends with 0.
  static unsigned __stdcall WatchBluetoothState(void* module);
  static unsigned __stdcall WatchActivePowerScheme(void* module);
  void BluetoothStateChanged(DWORD state);
  // A radio's state (1 on, 0 off, -1 unknown) as the system reports it, for `type` Wi-Fi
  // or Bluetooth: recorded and stored; with `apply`, a change is passed to the
  // optimisation of that type and published, or held while a switch is pending. Lock held.
  void RadioStateChangedLocked(int32_t type, int32_t state, bool apply);
  // Passes the held changes on in the order they came. Lock held, and no pass under way.
  void PassHeldRadioChangesLocked();
  void ActivePowerSchemeChanged(HKEY key);

  ModeManager* modeManager;  // not owned; outlives every call that reaches it
  // Held shared by calls into the mode manager made without the module lock.
  std::shared_mutex modeManagerCalls;

  Handle powerSchemeWatcher;
  Handle bluetoothWatcher;
  HANDLE statusPollTimer = nullptr;
  HANDLE settleTimer = nullptr;  // guarded by the module lock
  Handle watcherStopEvent;
  Handle runFinishedEvent;
  int32_t settingsCookie = 0;
  std::atomic<bool> systemShutdown{false};

  std::mutex moduleLock;
  bool stopped = false;
  int32_t currentProfile = 0;
  int32_t targetProfile = 0;
  int32_t pendingSwitches = 0;
  // The radio changes seen while a switch is pending, for Bluetooth and Wi-Fi, in order:
  // the optimisations tell the reports of their own switches from the user's changes.
  std::vector<int32_t> heldBluetoothChanges;
  std::vector<int32_t> heldWifiChanges;
  bool automatic = true;
  int32_t bluetoothEnabled = -1;
  int32_t wifiEnabled = -1;
  uint8_t brightness = 0;
  BatteryFigures figures;
  int64_t lastCompletion = 0;  // steady-clock nanoseconds

  // Written by the settings reload, read by Run and PowerEvent without the lock.
  std::atomic<bool> autoACMode{true};
  std::atomic<bool> autoDCMode{true};
  std::atomic<int32_t> acProfile{0};
  std::atomic<int32_t> dcProfile{1};

  std::shared_ptr<tyk::standalone::IPluginManager> pluginManager;
  std::shared_ptr<tyk::standalone::ISettingsSvc> settings;
  std::shared_ptr<tyk::standalone::IScheduleTimer> scheduleTimer;
  // The RPC service the handlers were registered with; they hold only the module.
  std::shared_ptr<tyk::standalone::IRpcSvc> rpc;
  // The Bluetooth radio's change notification, from Run to Stop; its lock is held while
  // it is used or released (never with the module lock).
  std::mutex radioLock;
  std::unique_ptr<RadioManagement> radioNotification;
};

// The service's hooks. Init creates the mode manager and the module and registers the
// module; start runs it; stop stops it, then releases both, which waits for the switch
// thread to apply and store a pending switch (the one to 0 of an ordinary stop).
bool InitPerformanceModule();
void StartPerformanceModule();
bool StopPerformanceModule();
// The module and its mode manager between init and stop; empty otherwise. Any thread.
// A caller keeps neither beyond its call: the stop must release the last references.
// The service's callbacks reach the mode manager only through the module, whose entry
// points do nothing once it has stopped.
std::shared_ptr<PerformanceModule> GetPerformanceModule();
std::shared_ptr<ModeManager> GetModeManager();

}  // namespace batt
