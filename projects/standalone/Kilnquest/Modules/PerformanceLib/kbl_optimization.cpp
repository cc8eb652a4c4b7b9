/*
 * Keeps a periodic timer running while a saving profile holds; each tick lowers the keyboard
 * backlight to the limit that the profile's value calls for. Apply and the settings handler start
 * or stop the timer under timerLock. Ticks read only the atomic values and the profile. The
 * constructor reads both values, picks the back-end and publishes whether one exists.
 */
#include "kbl_optimization.h"

#include <exception>

#include "log/line_prefix.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"

namespace {

const tyk::log::area_tag g_tag("performanceOptimization");

constexpr wchar_t kKblEnable[] = L"zecfg://usercfg/Performance/KblEnable";
constexpr uint32_t kOff = 2;
constexpr uint32_t kHalf = 50;

}  // namespace

KBLOptimization::KBLOptimization(const OptimizationDescriptor& descriptor)
    : PerformanceOptimization(descriptor, [this] { SettingNotificationHandler(); }) {
  // Each read starts from the current value, so that value stands when the settings call does not
  // write the variable.
  uint32_t value = customValue;
  settings->GetDword(descriptor.userDcKey.c_str(), &value);
  customValue = value;
  value = maxValue;
  settings->GetDword(descriptor.defaultDcKey.c_str(), &value);
  maxValue = value;
  scheduleTimer = tyk::standalone::GetPlugin<tyk::standalone::IScheduleTimer>(tyk::standalone::GetPluginManager());
  backlightSetter = SelectKeyboardBacklightBackend();
  settings->SetDword(kKblEnable, backlightSetter ? 1 : 0);
  ArmChangeCallback();
}

KBLOptimization::~KBLOptimization() {
  // The subscription ends first, so no handler can restart the timer while it is being stopped.
  EndChangeSubscription();
  StopTimer();
  scheduleTimer.reset();
}

bool KBLOptimization::Apply(int32_t profile) {
  std::lock_guard lock(timerLock);
  // Profile 0 stops the timer, and so does profile 2 while customValue is 0. For example, profile
  // 2 with value 2 starts it, with a limit of zero.
  if (profile != 0 && (profile != 2 || customValue != 0)) {
    if (!timerHandle) {
      HANDLE timer = nullptr;
      // Without the timer plug-in this is a timer that could not be made.
      if (scheduleTimer &&
          scheduleTimer->CreateTimer(&timer, TickCallback, this, kTickMs, kTickMs, WT_EXECUTELONGFUNCTION)) {
        timerHandle = timer;
      } else {
        if (!scheduleTimer) SetLastError(ERROR_INVALID_HANDLE);
        TYK_LOG(7, &g_tag, L"SetTimerCallback callback error: %d", static_cast<int>(GetLastError()));
      }
    }
  } else if (scheduleTimer && timerHandle) {
    // Waits for a running tick before the handle is dropped.
    scheduleTimer->DeleteTimer(timerHandle, true);
    timerHandle = nullptr;
  }
  currentProfile = profile;
  return true;
}

bool KBLOptimization::Revert() {
  StopTimer();
  return true;
}

void KBLOptimization::StopTimer() {
  std::lock_guard lock(timerLock);
  if (scheduleTimer && timerHandle) scheduleTimer->DeleteTimer(timerHandle, true);
  timerHandle = nullptr;
}

VOID CALLBACK KBLOptimization::TickCallback(PVOID context, BOOLEAN) {
  try {
    static_cast<KBLOptimization*>(context)->Tick();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"KBLOptimization::Tick exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"KBLOptimization::Tick BUG: nonstandard exception");
  }
}

void KBLOptimization::Tick() {
  if (!backlightSetter) return;
  // Example: profile 1 with maxValue 2 gives limit 0 and turns the light off. Value 1 gives 50, so
  // a backlight at 100 drops to 50 and one at 30 is left alone.
  const uint32_t value = currentProfile == 2 ? customValue.load() : maxValue.load();
  const uint32_t limit = value == kOff ? 0 : kHalf;
  backlightSetter([limit](uint32_t current) { return current < limit ? current : limit; });
}

void KBLOptimization::SettingNotificationHandler() {
  try {
    uint32_t value = customValue;
    settings->GetDword(descriptor.userDcKey.c_str(), &value);
    customValue = value;
    // Only the custom profile depends on customValue, so only then is the timer re-evaluated.
    if (currentProfile == 2) Apply(2);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"KBLOptimization::SettingNotificationHandler exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"KBLOptimization::SettingNotificationHandler BUG: nonstandard exception");
  }
}

OptimizationStatus KBLOptimization::GetStatus() {
  // Under the custom profile, customGain becomes 1 for value 0 and 3 for the off value 2;
  // otherwise the status stays as built.
  OptimizationStatus status{2, 2};
  if (currentProfile == 2) {
    if (customValue == 0)
      status.customGain = 1;
    else if (customValue == kOff)
      status.customGain = 3;
  }
  return status;
}
