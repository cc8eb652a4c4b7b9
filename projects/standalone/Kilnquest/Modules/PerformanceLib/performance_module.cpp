#include "performance_module.h"

#include <powrprof.h>

#include <cstring>
#include <stdexcept>

#include "battery_devices_info.h"
#include "exceptions/exceptions.h"
#include "guid_text.h"
#include "log/line_prefix.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"
#include "steady_time.h"
#include "toasters.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr wchar_t kPerformanceSettings[] = L"zecfg://usercfg/Performance/*";
constexpr wchar_t kAutoACMode[] = L"zecfg://usercfg/Performance/BatteryAutoACMode";
constexpr wchar_t kAutoDCMode[] = L"zecfg://usercfg/Performance/BatteryAutoDCMode";
constexpr wchar_t kAutoDCProfile[] = L"zecfg://usercfg/Performance/BatteryAutoDCProfile";
constexpr wchar_t kAutoACProfile[] = L"zecfg://usercfg/Performance/BatteryAutoACProfile";
constexpr wchar_t kWifiEnable[] = L"zecfg://usercfg/Performance/WifiEnable";
constexpr wchar_t kBluetoothEnable[] = L"zecfg://usercfg/Performance/BluetoothEnable";

constexpr DWORD kRunPatienceMs = 10000;
constexpr DWORD kWatcherPatienceMs = 10000;
// The radio changes of one radio held during a pass, at most.
constexpr size_t kMaxHeldRadioChanges = 16;
constexpr DWORD kSettleRetryMs = 250;

// The process-wide holders of the two objects, and their lock.
std::mutex g_holders_lock;
std::shared_ptr<ModeManager> g_mode_manager;
std::shared_ptr<PerformanceModule> g_module;

}  // namespace

int64_t PerformanceModule::SteadyNowNs() { return ::SteadyNowNs(); }

void PerformanceModule::Handle::reset(HANDLE handle) {
  if (handle_) CloseHandle(handle_);
  handle_ = handle;
}

PerformanceModule::PerformanceModule(ModeManager* manager) : modeManager(manager) {
  // First, so that a stop after a failed construction still finds it.
  runFinishedEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  try {
    pluginManager = tyk::standalone::GetPluginManager();
    scheduleTimer = tyk::standalone::GetPlugin<tyk::standalone::IScheduleTimer>(pluginManager);
    settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(pluginManager);
    if (!settings) throw tyk::exceptions::error("Could not get Settings interface");

    BrightnessForPowerSource(brightness);

    bluetoothEnabled = QueryBluetoothState();
    settings->SetDword(kBluetoothEnable, static_cast<uint32_t>(bluetoothEnabled));
    SetWifiEnable(true, false, false);

    currentProfile = targetProfile = 0;
    lastCompletion = 0;
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::PerformanceModule exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::PerformanceModule BUG: nonstandard exception");
  }
}

PerformanceModule::~PerformanceModule() {
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::~PerformanceModule");
  if (settings && settingsCookie) settings->UnregisterForChangeNotifications(settingsCookie);
  // Handlers registered by a run that was never stopped hold this object.
  if (rpc) UnregisterRPC();
  settings.reset();
  scheduleTimer.reset();
  pluginManager.reset();
  ReleaseRadioNotification();
}

void PerformanceModule::Run() {
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::Run");
  if (!scheduleTimer) return;

  watcherStopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  StartDeviceWatch();
  RegisterRPC();

  if (settings) {
    settingsCookie = settings->RegisterForChangeNotifications(kPerformanceSettings, [this] { ReloadSettings(); });
    ReloadSettings();
  }

  // The profile stored before the last stop (kept over a system shutdown) is applied
  // again. The two locks are nested in their order, so that a completion of the
  // resumed switch cannot overtake the bookkeeping.
  {
    std::lock_guard hold(moduleLock);
    int32_t active, target;
    {
      std::lock_guard profiles(modeManager->profileMutex);
      active = modeManager->activeProfile;
      target = modeManager->targetProfile;
      if (active != target && IsProfile(target)) SetEvent(modeManager->switchEvent);
    }
    if (active != target && IsProfile(target)) {
      currentProfile = active;
      targetProfile = target;
      automatic = false;
      DashboardStatusChanged();
      ++pendingSwitches;
    }
  }

  if (PerfMeter::BatteryDevicesInfo::BatteryMode()) {
    if (autoDCMode) {
      TYK_LOG(2, &g_tag, L"The service started in DC");
      ChangeProfile(dcProfile, true);
    }
  } else if (autoACMode) {
    TYK_LOG(2, &g_tag, L"The service started in AC");
    ChangeProfile(acProfile, true);
  }
  SetEvent(runFinishedEvent.get());
}

void PerformanceModule::ReloadSettings() {
  try {
    if (!settings) throw std::runtime_error("could not get settings interface");
    TYK_LOG(0, &g_tag, L"Performance module is reloading settings");
    uint32_t value = 0;
    settings->GetDword(kAutoACMode, &value);
    autoACMode = value == 1;
    value = 0;
    settings->GetDword(kAutoDCMode, &value);
    autoDCMode = value == 1;
    // A stored profile outside 0..2 (0xFFFFFFFF included) is no profile: ignored.
    value = 1;
    settings->GetDword(kAutoDCProfile, &value);
    if (value <= 2) dcProfile = static_cast<int32_t>(value);
    value = 0;
    settings->GetDword(kAutoACProfile, &value);
    if (value <= 2) acProfile = static_cast<int32_t>(value);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::ReloadSettings exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"batt::PerformanceModule::ReloadSettings BUG: nonstandard exception");
  }
}

bool PerformanceModule::ChangeProfile(int32_t profile, bool isAutomatic) {
  std::lock_guard hold(moduleLock);
  return ChangeProfileLocked(profile, isAutomatic);
}

bool PerformanceModule::ChangeProfileLocked(int32_t profile, bool isAutomatic) {
  if (stopped || !modeManager || !IsProfile(profile)) return false;
  bool changed = modeManager->SetTargetProfile(profile);
  if (changed) {
    automatic = isAutomatic;
    if (isAutomatic) figures.Reset();
    targetProfile = profile;
    DashboardStatusChanged();
    ++pendingSwitches;
    if (profile == currentProfile) SettlePendingSwitchLocked();
  }
  return changed;
}

void PerformanceModule::SettlePendingSwitchLocked() {
  if (pendingSwitches == 0 || targetProfile != currentProfile || !modeManager) return;
  bool idle = false;
  {
    // A pass holds the list mutex for its whole run, and the switch thread records the
    // profile it applied before it reports: idle means nothing is under way that will
    // report, so the profile in force is the target.
    std::unique_lock list(modeManager->listMutex, std::try_to_lock);
    if (list.owns_lock()) {
      std::lock_guard profiles(modeManager->profileMutex);
      idle = modeManager->activeProfile == targetProfile && modeManager->targetProfile == targetProfile;
    }
  }
  if (idle) {
    pendingSwitches = 0;
    PassHeldRadioChangesLocked();
    DashboardStatusChanged();
  } else if (!settleTimer && scheduleTimer) {
    HANDLE timer = nullptr;
    if (scheduleTimer->CreateTimer(&timer, &PerformanceModule::SettleTimerCallback, this, kSettleRetryMs,
                                   kSettleRetryMs, WT_EXECUTELONGFUNCTION))
      settleTimer = timer;
  }
}

void CALLBACK PerformanceModule::SettleTimerCallback(PVOID context, BOOLEAN) {
  auto* self = static_cast<PerformanceModule*>(context);
  HANDLE done = nullptr;
  try {
    std::lock_guard hold(self->moduleLock);
    if (!self->stopped) self->SettlePendingSwitchLocked();
    if (self->stopped || self->pendingSwitches == 0 || self->targetProfile != self->currentProfile) {
      // Settled, or a completion will come and settle it.
      done = self->settleTimer;
      self->settleTimer = nullptr;
    }
  } catch (...) {
  }
  if (done && self->scheduleTimer) self->scheduleTimer->DeleteTimer(done, false);
}

void PerformanceModule::ProfileChangeCompleted(int32_t profile) {
  TYK_LOG(2, &g_tag, L"Profile change completed: %d", profile);
  bool toaster = false;
  {
    std::lock_guard hold(moduleLock);
    currentProfile = profile;
    // The switch thread applies only the newest target, so requests overtaken before it
    // looked are never reported: a completion of the target settles them all, one of
    // another profile means the pass for the target is still to come.
    if (profile == targetProfile)
      pendingSwitches = 0;
    else
      pendingSwitches = pendingSwitches > 1 ? pendingSwitches - 1 : 1;
    toaster = automatic;
    lastCompletion = SteadyNowNs();
    // Between passes: what the radios reported during this one reaches their optimisations
    // before a next pass (the stop's included) puts back what the user wants.
    PassHeldRadioChangesLocked();
    DashboardStatusChanged();
  }
  // The user interface is asked without the module lock: a slow or re-entrant user
  // interface must not hold up the module.
  if (toaster) OnProfileAutoChanged(profile);
}

void PerformanceModule::PowerEvent(DWORD eventType, const POWERBROADCAST_SETTING* setting) {
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::PowerEvent");
  int32_t profileNow;
  {
    std::lock_guard hold(moduleLock);
    if (stopped) return;
    profileNow = currentProfile;
  }
  bool sourceChanged = false, onBattery = false, statusChanged = false;
  if (eventType == PBT_APMPOWERSTATUSCHANGE) {
    sourceChanged = true;
    onBattery = PerfMeter::BatteryDevicesInfo::BatteryMode() != 0;
  } else if (eventType == PBT_POWERSETTINGCHANGE && setting) {
    if (IsEqualGUID(setting->PowerSetting, GUID_BATTERY_PERCENTAGE_REMAINING)) {
      if (setting->DataLength == 4) {
        DWORD percent;
        std::memcpy(&percent, setting->Data, sizeof(percent));
        TYK_LOG(2, &g_tag, L"The remaining battery capacity has changed: %d", static_cast<int>(percent));
        statusChanged = true;
      }
    } else if (IsEqualGUID(setting->PowerSetting, GUID_ACDC_POWER_SOURCE)) {
      if (setting->DataLength >= 1) {
        sourceChanged = true;
        onBattery = setting->Data[0] != 0;
        OnPowerSourceChanged(onBattery ? 1 : 2, profileNow);
      }
    } else if (IsEqualGUID(setting->PowerSetting, GUID_CONSOLE_DISPLAY_STATE)) {
      if (setting->DataLength == 4) {
        DWORD state;
        std::memcpy(&state, setting->Data, sizeof(state));
        TYK_LOG(2, &g_tag, L"The current monitor's display state has changed: %d", static_cast<int>(state));
      }
      return;
    } else if (IsEqualGUID(setting->PowerSetting, GUID_POWERSCHEME_PERSONALITY)) {
      std::wstring text;
      if (setting->DataLength >= sizeof(GUID)) {
        GUID scheme;
        std::memcpy(&scheme, setting->Data, sizeof(scheme));
        text = GuidToText(scheme);
      }
      if (!text.empty())
        TYK_LOG(2, &g_tag, L"The current power scheme has changed: %s", text.c_str());
      else
        TYK_LOG(2, &g_tag, L"The current power scheme has changed, unknown GUID");
      return;
    }
  }

  bool acMode = autoACMode, dcMode = autoDCMode;
  TYK_LOG(2, &g_tag,
          L"Power event notification, source change: %x, power source battery: %x, auto AC mode: %x, auto DC mode: %x",
          sourceChanged ? 1 : 0, onBattery ? 1 : 0, acMode ? 1 : 0, dcMode ? 1 : 0);
  if (sourceChanged && (onBattery ? dcMode : acMode)) {
    if (onBattery) {
      TYK_LOG(2, &g_tag, L"The system power source has changed to DC");
      ChangeProfile(dcProfile, true);
    } else {
      TYK_LOG(2, &g_tag, L"The system power source has changed to AC");
      ChangeProfile(acProfile, true);
    }
  } else if (sourceChanged || statusChanged) {
    std::lock_guard hold(moduleLock);
    if (stopped) return;
    if (sourceChanged) figures.Reset();
    DashboardStatusChanged();
  }
}

void PerformanceModule::SessionChanged(uint32_t sessionId) {
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::SessionChanged");
  std::shared_lock calls(modeManagerCalls);
  {
    std::lock_guard hold(moduleLock);
    if (stopped || !modeManager) return;
  }
  // Without the module lock: the optimisations' session hooks wait for a running pass.
  modeManager->SessionChanged(static_cast<int32_t>(sessionId));
}

void PerformanceModule::SetWifiEnable(bool querySystem, bool enabled, bool apply) {
  std::lock_guard hold(moduleLock);
  if (stopped) return;
  RadioStateChangedLocked(OptimizationTypeWifi, querySystem ? QueryWifiState() : (enabled ? 1 : 0), apply);
}

void PerformanceModule::SetBluetoothEnable(const wchar_t*, DEVICE_RADIO_STATE radioState, void* context) {
  auto* self = static_cast<PerformanceModule*>(context);
  if (!self) return;
  std::lock_guard hold(self->moduleLock);
  if (self->stopped) return;
  self->RadioStateChangedLocked(OptimizationTypeBluetooth,
                                radioState == DRS_RADIO_ON ? 1 : radioState == DRS_SW_RADIO_OFF ? 0 : -1, true);
}

void PerformanceModule::RadioStateChangedLocked(int32_t type, int32_t state, bool apply) {
  const bool wifi = type == OptimizationTypeWifi;
  int32_t& recorded = wifi ? wifiEnabled : bluetoothEnabled;
  const bool changed = state != recorded;
  recorded = state;
  if (settings) settings->SetDword(wifi ? kWifiEnable : kBluetoothEnable, static_cast<uint32_t>(state));
  if (!apply || !changed || !modeManager) return;
  if (pendingSwitches != 0) {
    // A pass holds the optimisations: the change waits for its end. Past the bound the
    // oldest changes but the first (perhaps the pass's own switch) go, two at a time: a
    // change and the one that undid it.
    std::vector<int32_t>& held = wifi ? heldWifiChanges : heldBluetoothChanges;
    if (held.size() >= kMaxHeldRadioChanges) held.erase(held.begin() + 1, held.begin() + 3);
    held.push_back(state);
    return;
  }
  modeManager->NotifyOptimizationChange(type, state);
  DashboardStatusChanged();
}

void PerformanceModule::PassHeldRadioChangesLocked() {
  std::vector<int32_t> bluetooth, wifi;
  bluetooth.swap(heldBluetoothChanges);
  wifi.swap(heldWifiChanges);
  if (!modeManager) return;
  for (int32_t state : bluetooth) modeManager->NotifyOptimizationChange(OptimizationTypeBluetooth, state);
  for (int32_t state : wifi) modeManager->NotifyOptimizationChange(OptimizationTypeWifi, state);
}

bool PerformanceModule::ReadBrightness(uint8_t& ac, uint8_t& dc) {
  GUID* scheme = nullptr;
  if (PowerGetActiveScheme(nullptr, &scheme) != ERROR_SUCCESS) return false;
  DWORD value = 0;
  if (PowerReadDCValueIndex(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, &value) ==
      ERROR_SUCCESS)
    dc = static_cast<uint8_t>(value);
  bool read = PowerReadACValueIndex(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS,
                                    &value) == ERROR_SUCCESS;
  if (read) ac = static_cast<uint8_t>(value);
  LocalFree(scheme);
  return read;
}

bool PerformanceModule::BrightnessForPowerSource(uint8_t& value) {
  uint8_t ac = 0, dc = 0;
  const bool read = ReadBrightness(ac, dc);
  SYSTEM_POWER_STATUS status{};
  const bool offline = GetSystemPowerStatus(&status) && status.ACLineStatus == AC_LINE_OFFLINE;
  value = offline ? dc : ac;
  return read;
}

void PerformanceModule::Stop() {
  TYK_LOG(0, &g_tag, L"batt::PerformanceModule::Stop");
  if (WaitForSingleObject(runFinishedEvent.get(), kRunPatienceMs) != WAIT_OBJECT_0)
    TYK_LOG(7, &g_tag, L"PerformanceModule::Run did not return in a reasonable time");
  if (settings && settingsCookie) {
    settings->UnregisterForChangeNotifications(settingsCookie);
    settingsCookie = 0;
  }
  if (scheduleTimer) {
    scheduleTimer->DeleteTimer(statusPollTimer, true);
    statusPollTimer = nullptr;
  }
  HANDLE settle;
  {
    // The switch back to 0 and the end of every further change are one step, so no
    // power event or watcher can slip another target in behind it.
    std::lock_guard hold(moduleLock);
    if (!systemShutdown) ChangeProfileLocked(0, true);
    stopped = true;
    settle = settleTimer;
    settleTimer = nullptr;
  }
  if (scheduleTimer && settle) scheduleTimer->DeleteTimer(settle, true);
  UnregisterRPC();
  ReleaseRadioNotification();

  if (watcherStopEvent.get()) SetEvent(watcherStopEvent.get());
  bool watchersEnded = true;
  for (Handle* thread : {&bluetoothWatcher, &powerSchemeWatcher}) {
    if (!thread->get()) continue;
    if (WaitForSingleObject(thread->get(), kWatcherPatienceMs) != WAIT_OBJECT_0) {
      TYK_LOG(7, &g_tag, L"A watcher thread did not end in a reasonable time; the module stays until it ends");
      watchersEnded = false;
    }
    thread->reset();
  }
  // A watcher that goes on waits on the stop event: it closes with the module, which that
  // watcher keeps alive.
  if (watchersEnded) watcherStopEvent.reset();
}

void PerformanceModule::WaitForModeManagerCalls() { std::unique_lock calls(modeManagerCalls); }

void PerformanceModule::DetachModeManager() {
  std::unique_lock calls(modeManagerCalls);
  std::lock_guard hold(moduleLock);
  modeManager = nullptr;
}

bool InitPerformanceModule() {
  auto manager = std::make_shared<ModeManager>();
  auto module = std::make_shared<PerformanceModule>(manager.get());
  tyk::standalone::GetPluginManager()->Register(module);
  {
    std::lock_guard hold(g_holders_lock);
    g_mode_manager.swap(manager);
    g_module.swap(module);
  }
  // Earlier objects, released outside the lock, the module before its mode manager.
  module.reset();
  manager.reset();
  return true;
}

void StartPerformanceModule() {
  if (auto module = GetPerformanceModule()) module->Run();
}

bool StopPerformanceModule() {
  std::shared_ptr<PerformanceModule> module;
  std::shared_ptr<ModeManager> manager;
  {
    std::lock_guard hold(g_holders_lock);
    module.swap(g_module);
    manager.swap(g_mode_manager);
  }
  if (module) {
    module->Stop();
    module->WaitForModeManagerCalls();
  }
  // The last reference: the destructor lets the switch thread finish a pending switch
  // (the one to 0 of an ordinary stop), which is stored and reported before it returns.
  manager.reset();
  if (module) module->DetachModeManager();
  return true;
}

std::shared_ptr<PerformanceModule> GetPerformanceModule() {
  std::lock_guard hold(g_holders_lock);
  return g_module;
}

std::shared_ptr<ModeManager> GetModeManager() {
  std::lock_guard hold(g_holders_lock);
  return g_mode_manager;
}

}  // namespace batt
