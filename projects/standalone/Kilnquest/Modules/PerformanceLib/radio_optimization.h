// What the Bluetooth and Wi-Fi optimisations share. Under the custom profile the radio is
// switched off at once or after it has had nothing connected for an idle time (the
// user's custom value: 0 leave it alone, 1 off after the idle time, 2 off at once);
// profile 0 puts back the state the user wants, which follows the radio changes made
// outside the service. Profile 1 leaves the radio alone.
//
// While the class holds the radio off, the state the user wants is also recorded under
// the product's key (written before the radio goes off, removed once it is back as the
// user wants it), so that a start after a crash or a shutdown puts it back; with no such
// record the state the user wants is the stored outside change, else the radio's state
// at construction.
//
// The system reports every change of the radio in turn, the class's own switches too and
// later than they happen, and may lose one. A report of a state one of the class's
// switches still awaiting its report set is that switch's own (the switches before it lost
// theirs); any other report is the user's wish, whenever it comes.
//
// Threads: Apply and Revert on the mode manager's switch thread, GetStatus and
// ChangeCallbackEx under the mode manager's list lock, the change callback on the
// settings notification thread, idle ticks on the timer queue. Apply, Revert and
// GetStatus take the state lock; ticks and outside changes only try it and give way,
// which is what lets Revert delete the idle timer (waiting for a running tick) while it
// holds the lock. A report that finds the lock taken is held and judged by whoever
// releases it next.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "performance_optimization.h"

namespace tyk::standalone {
class IScheduleTimer;
}

class RadioOptimization : public PerformanceOptimization {
 public:
  bool Apply(int32_t profile) override;
  bool Revert() override;
  // A radio change the system reported (1 on, 0 off, -1 unknown): the user's wish, unless
  // it reports the class's own switch.
  void ChangeCallbackEx(int32_t value) override;
  // Ratings 0 to 4 of the gain under "max" and "custom", from the radio's state, whether
  // something is connected, the custom value and the user's wish.
  OptimizationStatus GetStatus() override;

  static constexpr DWORD kTickMs = 30000;

 protected:
  // The keys: the idle time in seconds, and the state the user wants.
  RadioOptimization(const OptimizationDescriptor& descriptor, const wchar_t* idleKey, const wchar_t* userStateKey);
  // The class's settings, once its radio can be asked (the end of its constructor): the
  // custom value, the idle ticks, the user's wish (recorded while the radio is held off,
  // else stored, else the radio's present state) and the timer plug-in; then change
  // callbacks are taken.
  void Load(const wchar_t* noUserStateMessage);
  // The start of the class's destructor: no change callback and no tick runs afterwards.
  void Shutdown();

  // With the state lock held. Switches the radio off; true when the class switched it.
  virtual bool SwitchOffLocked() = 0;
  // Puts back the state the user wants (calling OwnSwitch when it switches the radio from
  // the other state); false when it could not.
  virtual bool RestoreLocked() = 0;
  // The radio is on; false when that cannot be read.
  virtual bool ReadRadioOn(bool& on) = 0;
  // Something is connected over the radio.
  virtual bool IsConnected() = 0;
  // The custom value changed (called before it is applied).
  virtual void OnCustomValue(uint32_t) {}
  // Names the class in its log lines and its record ("bluetooth", "wifi").
  virtual const wchar_t* RadioName() const = 0;

  // The class switched the radio to `on` now, from the other state (or, switching it off,
  // from one it could not read): the system's report of that switch is still to come. State
  // lock held.
  void OwnSwitch(bool on);
  // Records the state the user wants unless it is recorded, then switches the radio off; a
  // state that cannot be recorded leaves the radio alone. State lock held.
  void SwitchOffRecordedLocked();

  std::atomic<uint32_t> customValue{2};
  bool userState = true;  // under the state lock once constructed
  std::mutex stateMutex;

 private:
  void SettingNotificationHandler();
  bool ApplyLocked(int32_t profile);
  OptimizationStatus StatusLocked();
  // Judges the reports held while the state lock was taken, unless it is taken again (its
  // holder judges them then). Called with the state lock free.
  void JudgeHeldReports();
  // One report, in its turn. State lock held.
  void JudgeReportLocked(int32_t value);
  // Puts back the state the user wants; once it is back the record goes.
  bool RestoreRecordedLocked();
  // Writes userState as the record; false (logged) when it cannot.
  bool RecordWishLocked();
  void ReloadIdleTicks();
  void StopIdleTimerLocked();
  void OnIdleTimer();
  static VOID CALLBACK IdleTimerCallback(PVOID context, BOOLEAN fired);

  const wchar_t* idleKey;
  const wchar_t* userStateKey;
  std::shared_ptr<tyk::standalone::IScheduleTimer> scheduleTimer;
  HANDLE idleTimer = nullptr;  // under the state lock
  std::atomic<int32_t> idleTicksLeft{6};
  // The states of the class's switches whose reports are still to come, oldest first
  // (a pass may switch again before the report of its predecessor's switch has come);
  // under the state lock.
  std::deque<bool> ownSwitches;
  bool wishRecorded = false;  // userState is on record: the radio is held off; under the state lock
  // Reports that came while the state lock was taken, oldest first; under reportsMutex,
  // which is held for nothing but their hand-over.
  std::mutex reportsMutex;
  std::vector<int32_t> heldReports;
};
