#include "radio_optimization.h"

#include <algorithm>
#include <exception>

#include "log/line_prefix.h"
#include "optimization_records.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr int32_t kDefaultIdleTicks = 6;
constexpr int32_t kTickSeconds = 30;
// The class's own switches awaiting their reports, at most.
constexpr size_t kOwnSwitchesKept = 4;
// Reports held while the state lock is taken, at most.
constexpr size_t kReportsHeld = 16;

}  // namespace

RadioOptimization::RadioOptimization(const OptimizationDescriptor& descriptor, const wchar_t* idleKey,
                                     const wchar_t* userStateKey)
    : PerformanceOptimization(descriptor, [this] { SettingNotificationHandler(); }),
      idleKey(idleKey),
      userStateKey(userStateKey) {}

void RadioOptimization::Load(const wchar_t* noUserStateMessage) {
  uint32_t value = customValue;
  settings->GetDword(descriptor.userDcKey.c_str(), &value);
  customValue = value;
  ReloadIdleTicks();
  bool wanted = userState;
  std::wstring recorded;
  if (batt::records::Read(batt::records::kRadios, RadioName(), recorded)) {
    // An earlier run ended while it held the radio off.
    userState = recorded == L"1";
    wishRecorded = true;
  } else if (settings->GetBool(userStateKey, &wanted) == 0) {
    userState = wanted;
  } else {
    TYK_LOG(2, &g_tag, L"%s", noUserStateMessage);
    bool on = false;
    ReadRadioOn(on);
    userState = on;
  }
  scheduleTimer = tyk::standalone::GetPlugin<tyk::standalone::IScheduleTimer>(tyk::standalone::GetPluginManager());
  ArmChangeCallback();
}

void RadioOptimization::Shutdown() {
  EndChangeSubscription();
  std::lock_guard lock(stateMutex);
  StopIdleTimerLocked();
  scheduleTimer.reset();
}

void RadioOptimization::ReloadIdleTicks() {
  uint32_t stored = 180;
  settings->GetDword(idleKey, &stored);
  const int32_t seconds = static_cast<int32_t>(stored);
  idleTicksLeft = seconds >= 1 ? std::max(seconds / kTickSeconds, 1) : kDefaultIdleTicks;
}

void RadioOptimization::OwnSwitch(bool on) {
  ownSwitches.push_back(on);
  if (ownSwitches.size() > kOwnSwitchesKept) ownSwitches.pop_front();
}

void RadioOptimization::SwitchOffRecordedLocked() {
  // The state the user wants is on record before the radio goes off: a start after a
  // shutdown or a crash would otherwise take "off" for the user's wish.
  if (!wishRecorded) {
    if (!RecordWishLocked()) return;
    wishRecorded = true;
  }
  bool on = true;
  const bool read = ReadRadioOn(on);
  // A radio that is off already reports nothing of this switch.
  if (SwitchOffLocked() && (!read || on)) OwnSwitch(false);
}

bool RadioOptimization::RecordWishLocked() {
  if (batt::records::Write(batt::records::kRadios, RadioName(), userState ? L"1" : L"0")) return true;
  TYK_LOG(7, &g_tag, L"Cannot record the %s state the user wants, error: %u", RadioName(),
          static_cast<unsigned>(GetLastError()));
  return false;
}

bool RadioOptimization::RestoreRecordedLocked() {
  if (!RestoreLocked()) return false;
  // The radio is as the user wants it: a later choice made while no run holds it off (the
  // service stopped, say) is the user's wish again, not this record.
  if (wishRecorded) {
    batt::records::Remove(batt::records::kRadios, RadioName());
    wishRecorded = false;
  }
  return true;
}

bool RadioOptimization::Apply(int32_t profile) {
  bool applied;
  {
    std::lock_guard lock(stateMutex);
    applied = ApplyLocked(profile);
  }
  JudgeHeldReports();
  return applied;
}

bool RadioOptimization::ApplyLocked(int32_t profile) {
  if (profile == 0) {
    StopIdleTimerLocked();
    RestoreRecordedLocked();
  } else if (profile == 2) {
    switch (customValue) {
      case 2:
        SwitchOffRecordedLocked();
        break;
      case 1:
        ReloadIdleTicks();
        if (!idleTimer && scheduleTimer) {
          HANDLE timer = nullptr;
          if (scheduleTimer->CreateTimer(&timer, IdleTimerCallback, this, kTickMs, kTickMs, WT_EXECUTELONGFUNCTION))
            idleTimer = timer;
          else
            TYK_LOG(7, &g_tag, L"SetTimerCallback callback error: %d", static_cast<int>(GetLastError()));
        }
        break;
      case 0:
        // The user chose to leave the radio alone: an idle count under way ends.
        StopIdleTimerLocked();
        break;
      default:
        break;
    }
  }
  currentProfile = profile;
  return true;
}

bool RadioOptimization::Revert() {
  bool restored;
  {
    std::lock_guard lock(stateMutex);
    StopIdleTimerLocked();
    restored = RestoreRecordedLocked();
  }
  JudgeHeldReports();
  return restored;
}

void RadioOptimization::StopIdleTimerLocked() {
  if (!idleTimer) return;
  // A tick under way only tries the state lock, so it ends and the wait with it.
  if (scheduleTimer) scheduleTimer->DeleteTimer(idleTimer, true);
  idleTimer = nullptr;
  ReloadIdleTicks();
}

VOID CALLBACK RadioOptimization::IdleTimerCallback(PVOID context, BOOLEAN) {
  try {
    static_cast<RadioOptimization*>(context)->OnIdleTimer();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"RadioOptimization::IdleTimerCallback exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"RadioOptimization::IdleTimerCallback BUG: nonstandard exception");
  }
}

void RadioOptimization::OnIdleTimer() {
  if (IsConnected()) {
    ReloadIdleTicks();
    TYK_LOG(0, &g_tag, L"Idle %s tick: connected, %d ticks left", RadioName(), static_cast<int>(idleTicksLeft));
    return;
  }
  const int32_t left = --idleTicksLeft;
  TYK_LOG(0, &g_tag, L"Idle %s tick: %d ticks left", RadioName(), static_cast<int>(left));
  if (left > 0) return;
  {
    std::unique_lock lock(stateMutex, std::try_to_lock);
    if (lock.owns_lock()) SwitchOffRecordedLocked();
  }
  JudgeHeldReports();
  ReloadIdleTicks();
}

void RadioOptimization::SettingNotificationHandler() {
  try {
    uint32_t value = customValue;
    settings->GetDword(descriptor.userDcKey.c_str(), &value);
    OnCustomValue(value);
    customValue = value;
    if (currentProfile == 2) Apply(2);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"RadioOptimization::SettingNotificationHandler exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"RadioOptimization::SettingNotificationHandler BUG: nonstandard exception");
  }
}

void RadioOptimization::ChangeCallbackEx(int32_t value) {
  {
    std::lock_guard hold(reportsMutex);
    // Past the bound the oldest but the first go, two at a time: a change and the one that
    // undid it.
    if (heldReports.size() >= kReportsHeld) heldReports.erase(heldReports.begin() + 1, heldReports.begin() + 3);
    heldReports.push_back(value);
  }
  JudgeHeldReports();
}

void RadioOptimization::JudgeHeldReports() {
  for (;;) {
    // Only tried: a holder judges what comes meanwhile once it is done.
    std::unique_lock lock(stateMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::vector<int32_t> reports;
    {
      std::lock_guard hold(reportsMutex);
      reports.swap(heldReports);
    }
    if (reports.empty()) return;
    for (int32_t value : reports) JudgeReportLocked(value);
  }
}

void RadioOptimization::JudgeReportLocked(int32_t value) {
  const bool on = value == 1;
  auto own = std::find(ownSwitches.begin(), ownSwitches.end(), on);
  if (own != ownSwitches.end()) {
    // The report of that switch; those before it lost theirs.
    ownSwitches.erase(ownSwitches.begin(), own + 1);
    return;
  }
  // The user's change. Once the radio is as the user set it, whatever the class switched
  // is overtaken: its report, lost, would not come.
  bool now = false;
  if (!ownSwitches.empty() && (!ReadRadioOn(now) || now == on)) ownSwitches.clear();
  TYK_LOG(2, &g_tag, L"Detected external change in %s state, %d", RadioName(), static_cast<int>(value));
  userState = on;
  settings->SetDword(userStateKey, userState ? 1 : 0);
  // While the radio is held off the record follows the user's wish.
  if (wishRecorded) RecordWishLocked();
}

OptimizationStatus RadioOptimization::GetStatus() {
  OptimizationStatus status{};
  {
    std::lock_guard lock(stateMutex);
    status = StatusLocked();
  }
  JudgeHeldReports();
  return status;
}

OptimizationStatus RadioOptimization::StatusLocked() {
  const bool connected = IsConnected();
  bool on = false;
  if (!ReadRadioOn(on)) on = false;
  OptimizationStatus status{2, 2};
  if (currentProfile == 2) {
    if (!on)
      status.customGain = 4;
    else if (connected)
      status.customGain = customValue == 1 ? 3 : 0;
    status.maxGain = userState ? (connected ? 0 : 1) : 4;
  } else if (on) {
    status.maxGain = status.customGain = connected ? 0 : 1;
    if (customValue == 2)
      status.customGain = 4;
    else if (customValue == 1)
      status.customGain = 3;
  } else {
    status = {4, 4};
  }
  return status;
}
