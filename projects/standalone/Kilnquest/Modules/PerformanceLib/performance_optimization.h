// One facility of Windows that a profile changes and profile 0 restores. The mode
// manager calls Apply on its switch thread and SessionChanged / ChangeCallbackEx from
// the service's handlers, always under its list mutex; the performance module reads
// GetStatus under the same mutex. Optimisations report failure by a false result, never
// by an exception.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "optimization_descriptor.h"

namespace tyk::standalone {
class ISettingsSvc;
}

// The optimisation's rating of its battery gain, 0 (none) to 4 (largest), under the
// "max" profile and under the "custom" profile as the user's values stand.
struct OptimizationStatus {
  int32_t maxGain;
  int32_t customGain;
};

class IPerformanceOptimization {
 public:
  // The profile the optimisation last applied (0 after construction). Written by Apply,
  // read by other threads for ratings and custom-value changes.
  std::atomic<int32_t> currentProfile{0};

  virtual int32_t GetType() = 0;
  virtual uint32_t GetGroup() = 0;
  // Restores what the optimisation changed.
  virtual bool Revert() = 0;
  // profile 0 restores, 1 "max", 2 "custom"; true when the profile is in force here.
  virtual bool Apply(int32_t profile) = 0;
  // A session has just logged on.
  virtual void SessionChanged(int32_t sessionId) = 0;
  // The name the mode manager logs the optimisation under.
  virtual std::wstring GetName() = 0;
  // The device the optimisation controls changed outside the service (1 on, 0 off,
  // -1 unknown).
  virtual void ChangeCallbackEx(int32_t value) = 0;
  virtual OptimizationStatus GetStatus() = 0;
  virtual ~IPerformanceOptimization() = default;
};

// The base of every optimisation: a copy of its record, the settings service, and the
// subscription of the class's change callback to the record's user key.
class PerformanceOptimization : public IPerformanceOptimization {
 public:
  // std::runtime_error "Could not get Settings interface" without the settings plug-in.
  // The callback (may be empty) is subscribed only when the record has a user key; it
  // runs on the settings service's notification thread, and only once the class has
  // armed it (a change before that is lost, so the class reads its values after arming).
  PerformanceOptimization(const OptimizationDescriptor& descriptor, std::function<void()> changeCallback);
  // Ends the subscription; returns once no call of the callback runs any more.
  ~PerformanceOptimization() override;
  PerformanceOptimization(const PerformanceOptimization&) = delete;
  PerformanceOptimization& operator=(const PerformanceOptimization&) = delete;

  int32_t GetType() override { return 0; }
  uint32_t GetGroup() override { return static_cast<uint32_t>(descriptor.group); }
  void SessionChanged(int32_t) override {}
  void ChangeCallbackEx(int32_t) override {}
  OptimizationStatus GetStatus() override { return {1, 1}; }

 protected:
  // The end of the class's constructor: the object can take change callbacks now.
  void ArmChangeCallback() { callbackArmed = true; }
  // The start of the class's destructor: no callback runs once it returns, so none
  // reaches members that are being destroyed. Idempotent.
  void EndChangeSubscription();

  OptimizationDescriptor descriptor;
  std::function<void()> changeCallback;
  std::shared_ptr<tyk::standalone::ISettingsSvc> settings;
  int32_t changeCookie = 0;

 private:
  std::atomic<bool> callbackArmed{false};
};
