// The keyboard-backlight optimisation (type 11): while a saving profile is in force the
// keyboard backlight is kept at most at half its brightness, or off, by applying the
// limit every 30 seconds through the back-end chosen at construction. The user can still
// raise it; the next tick lowers it again. Whether the machine has a backlight the
// service can drive is published in "zecfg://usercfg/Performance/KblEnable".
//
// Threads: Apply and Revert on the switch thread, the change callback on the settings
// notification thread, ticks on the timer queue. The timer is started and stopped under
// a lock of its own that ticks never take; stopping waits for a running tick.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "keyboard_backlight.h"
#include "performance_optimization.h"

namespace tyk::standalone {
class IScheduleTimer;
}

class KBLOptimization final : public PerformanceOptimization {
 public:
  // Probes the backlight (as long as the WMI calls take). Throws what the base throws.
  explicit KBLOptimization(const OptimizationDescriptor& descriptor);
  ~KBLOptimization() override;

  int32_t GetType() override { return OptimizationTypeKbl; }
  std::wstring GetName() override { return L"KBL optimization"; }
  // Starts the 30-second timer under a saving profile (not for the custom profile with
  // the custom value 0), stops it otherwise; always true.
  bool Apply(int32_t profile) override;
  // Stops the timer; the backlight keeps its brightness. Always true.
  bool Revert() override;
  OptimizationStatus GetStatus() override;

  static constexpr DWORD kTickMs = 30000;

 private:
  void SettingNotificationHandler();
  void StopTimer();
  void Tick();
  static VOID CALLBACK TickCallback(PVOID context, BOOLEAN fired);

  // 2 off, 0 (custom only) no limit, anything else at most 50 percent.
  std::atomic<uint32_t> customValue{1};
  std::atomic<uint32_t> maxValue{1};
  std::shared_ptr<tyk::standalone::IScheduleTimer> scheduleTimer;
  std::mutex timerLock;
  HANDLE timerHandle = nullptr;  // under timerLock
  KeyboardBacklightSetter backlightSetter;
};
