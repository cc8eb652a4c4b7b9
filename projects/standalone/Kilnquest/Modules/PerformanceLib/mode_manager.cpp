/*
 * Runs profile switches on a dedicated thread. SetTargetProfile records a target and signals an
 * auto-reset event; the thread then applies that target to every optimisation in list order,
 * stores it as the current profile and tells the performance plug-in. profileMutex guards the
 * three profile fields and listMutex guards the optimisation list. A pass holds listMutex for its
 * whole length, so session and change notifications wait for it. A pass record is written before
 * each pass and removed after it, which lets the next start undo a pass that was cut short.
 */
#include "mode_manager.h"

#include <stdexcept>

#include "bluetooth_optimization.h"
#include "exceptions/exceptions.h"
#include "kbl_optimization.h"
#include "log/line_prefix.h"
#include "optimization_records.h"
#include "pass_checkpoint.h"
#include "power_plan_optimization.h"
#include "power_plan_setting_optimization.h"
#include "process_optimization.h"
#include "service_optimization.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "task_optimization.h"
#include "visual_effects_optimization.h"
#include "wifi_optimization.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");
constexpr wchar_t kCurrentProfile[] = L"zecfg://usercfg/Performance/BatteryCurrentProfile";
constexpr wchar_t kPerformancePlugin[] = L"Performance";

}  // namespace

ModeManager::ModeManager() {
  // Manual reset: once set, the stop stays visible to every later wait.
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Auto reset: several targets set before the thread wakes cost one wake-up, and the thread reads
  // only the latest.
  switchEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Any failure is logged and swallowed, leaving a manager without a thread or with fewer
  // optimisations. An optimisation constructor that throws keeps those created before it and skips
  // the undo of an unfinished pass.
  try {
    pluginManager = tyk::standalone::GetPluginManager();
    if (!pluginManager) throw tyk::exceptions::error("Could not get IPluginManager instance");
    if (!tyk::standalone::GetPlugin<tyk::standalone::IPaths>(pluginManager))
      throw tyk::exceptions::error("Could not get IPaths interface");
    // The thread starts before the state is loaded; it only waits until a target is signalled.
    switchThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    if (!switchThread) throw tyk::exceptions::error(GetLastError(), "Could not start the profile switch thread");
    LoadState();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::ModeManager::ModeManager exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"batt::ModeManager::ModeManager BUG: nonstandard exception");
  }
}

ModeManager::~ModeManager() {
  if (switchThread) {
    // The thread serves a pending target before it sees the stop event.
    SetEvent(stopEvent);
    WaitForSingleObject(switchThread, INFINITE);
    CloseHandle(switchThread);
  }
  if (switchEvent) CloseHandle(switchEvent);
  if (stopEvent) CloseHandle(stopEvent);
  pluginManager.reset();
  std::vector<std::shared_ptr<IPerformanceOptimization>> list;
  {
    std::lock_guard lock(listMutex);
    list.swap(optimizations);
  }
  // Each optimisation ends its settings subscription here, outside the list mutex.
  list.clear();
}

bool ModeManager::SetTargetProfile(int32_t profile) {
  // Values that IsProfile rejects are refused before the lock is taken.
  if (!IsProfile(profile)) return false;
  std::lock_guard lock(profileMutex);
  // Setting the current target again returns false and signals nothing.
  if (profile == targetProfile) return false;
  targetProfile = profile;
  SetEvent(switchEvent);
  return true;
}

void ModeManager::SessionChanged(int32_t sessionId) {
  TYK_LOG(0, &g_tag, L"batt::ModeManager::SessionChanged");
  std::lock_guard lock(listMutex);
  for (auto& optimization : optimizations) {
    TYK_LOG(0, &g_tag, L"session changed notification: %s", optimization->GetName().c_str());
    optimization->SessionChanged(sessionId);
  }
}

void ModeManager::NotifyOptimizationChange(int32_t type, int32_t value) {
  std::lock_guard lock(listMutex);
  for (auto& optimization : optimizations) {
    // Only the first optimisation of that type is told.
    if (optimization->GetType() == type) {
      optimization->ChangeCallbackEx(value);
      return;
    }
  }
}

DWORD WINAPI ModeManager::ThreadProc(LPVOID parameter) {
  if (!parameter) return ERROR_INVALID_ADDRESS;
  return static_cast<ModeManager*>(parameter)->SwitchThread();
}

DWORD ModeManager::SwitchThread() {
  // The switch event comes first: a target set before the stop is still served.
  const HANDLE events[] = {switchEvent, stopEvent};
  for (;;) {
    // A stop, a failed wait or any result other than the switch event ends the thread with 0.
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
    try {
      int32_t from, profile;
      {
        std::lock_guard lock(profileMutex);
        // Profile 0 is applied also when it is "active" while the machine may still be
        // under the profile an earlier run left in force (a shutdown keeps it): a stop
        // before the resumed pass has run must bring the machine back all the same.
        if (activeProfile == targetProfile && (targetProfile != 0 || leftInForce == 0)) {
          TYK_LOG(2, &g_tag, L"profile already active: %d", activeProfile);
          continue;
        }
        from = activeProfile;
        profile = targetProfile;
      }
      TYK_LOG(2, &g_tag, L"apply profile: %d", profile);
      // A start that finds this record knows that the pass was cut short.
      if (!batt::records::WritePass(from, profile))
        TYK_LOG(7, &g_tag, L"Cannot record the switch to profile %d, error: %u", profile,
                static_cast<unsigned>(GetLastError()));
      EnableOptimizations(profile);
      {
        std::lock_guard lock(profileMutex);
        activeProfile = profile;
        // leftInForce drops to 0 once any pass ends, since the machine now stands under a profile
        // this run applied.
        leftInForce = 0;
      }
      // Saved before the record is removed. A crash between the two leaves the record, and the
      // next start undoes a pass whose profile was already stored.
      SaveState(profile);
      batt::records::RemovePass();
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"batt::ModeManager::SwitchThread exception: %hs", e.what());
    } catch (...) {
      TYK_LOG(7, &g_tag, L"batt::ModeManager::SwitchThread BUG: nonstandard exception");
    }
  }
}

void ModeManager::EnableOptimizations(int32_t profile) {
  std::lock_guard lock(listMutex);
  for (size_t index = 0; index < optimizations.size(); ++index) {
    auto& optimization = optimizations[index];
    bool enabled = false;
    // One optimisation that throws counts as failed; the pass goes on.
    try {
      enabled = optimization->Apply(profile);
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"batt::ModeManager::EnableOptimizations exception: %hs", e.what());
    } catch (...) {
      TYK_LOG(7, &g_tag, L"batt::ModeManager::EnableOptimizations BUG: nonstandard exception");
    }
    if (enabled)
      TYK_LOG(2, &g_tag, L"optimization enabled: %s", optimization->GetName().c_str());
    else
      TYK_LOG(5, &g_tag, L"optimization failed to enable: %s", optimization->GetName().c_str());
    // Called after each optimisation with its index, whether it succeeded or not.
    PassCheckpointAfter(profile, index);
  }
}

void ModeManager::LoadState() {
  TYK_LOG(2, &g_tag, L"Loading current profile");
  auto settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(pluginManager);
  if (!settings) throw std::runtime_error("could not get settings interface");
  uint32_t stored = 0;
  // stored starts at 0, so a read that does not write it yields profile 0.
  settings->GetDword(kCurrentProfile, &stored);
  // The unsigned value is reinterpreted, so 4294967295 is checked as -1.
  int32_t target = static_cast<int32_t>(stored);
  if (!IsProfile(target)) {
    // A value no entry point would have stored: the machine stays as it is.
    TYK_LOG(5, &g_tag, L"Stored profile %d is no profile, using 0", target);
    target = 0;
  }
  {
    std::lock_guard lock(profileMutex);
    // Nothing has been applied in this run yet; leftInForce records the profile an earlier run may
    // have left on the machine.
    activeProfile = 0;
    targetProfile = target;
    leftInForce = target;
  }
  TYK_LOG(2, &g_tag, L"Loading target profile: %d", target);
  {
    std::lock_guard lock(listMutex);
    CreateOptimizations();
  }
  UndoUnfinishedPass();
}

void ModeManager::UndoUnfinishedPass() {
  int32_t from = 0, to = 0;
  if (!batt::records::ReadPass(from, to)) return;
  // The machine is brought back to the system default as a stop would, whichever step
  // the pass was cut at; the stored profile, the last one whose pass ended, then applies
  // as at any start.
  TYK_LOG(2, &g_tag, L"Undoing the switch from profile %d to %d that an earlier run left unfinished", from, to);
  EnableOptimizations(0);
  {
    std::lock_guard lock(profileMutex);
    leftInForce = 0;
  }
  batt::records::RemovePass();
}

void ModeManager::SaveState(int32_t profile) {
  TYK_LOG(2, &g_tag, L"Saving current profile");
  try {
    auto settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(pluginManager);
    if (!settings) throw std::runtime_error("could not get settings interface");
    settings->SetDword(kCurrentProfile, static_cast<uint32_t>(profile));
    // The plug-in is told only if it implements IProfileChangeSink; otherwise the stored value is
    // the only trace.
    if (auto sink = std::dynamic_pointer_cast<IProfileChangeSink>(pluginManager->Find(kPerformancePlugin)))
      sink->ProfileChangeCompleted(profile);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"batt::ModeManager::SaveState exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"batt::ModeManager::SaveState BUG: nonstandard exception");
  }
}

void ModeManager::CreateOptimizations() {
  for (const auto& descriptor : OptimizationDescriptors) {
    // Ownership of the new object passes to the shared pointer. Descriptors of an unknown type
    // give null and are skipped.
    std::shared_ptr<IPerformanceOptimization> optimization(CreateOptimization(descriptor));
    if (optimization) optimizations.push_back(std::move(optimization));
  }
}

IPerformanceOptimization* ModeManager::CreateOptimization(const OptimizationDescriptor& descriptor) {
  switch (descriptor.type) {
    case OptimizationTypePowerPlan:
      return new PowerPlanOptimization(descriptor);
    case OptimizationTypePowerPlanSetting:
      return new PowerPlanSettingOptimization(descriptor);
    case OptimizationTypeProcessorPower:
      return new ProcessorPowerOptimization(descriptor);
    case OptimizationTypeHardDiskLink:
      return new PowerPlanSettingHardDiskLink(descriptor);
    case OptimizationTypeService:
      return new ServiceOptimization(descriptor);
    case OptimizationTypeProcess:
      return new ProcessOptimization(descriptor);
    case OptimizationTypeTask:
      return new TaskOptimization(descriptor);
    case OptimizationTypeVisualEffects:
      return new VisualEffectsOptimization(descriptor);
    case OptimizationTypeBluetooth:
      return new BluetoothOptimization(descriptor);
    case OptimizationTypeWifi:
      return new WifiOptimization(descriptor);
    case OptimizationTypeKbl:
      return new KBLOptimization(descriptor);
    default:
      return nullptr;
  }
}

}  // namespace batt
