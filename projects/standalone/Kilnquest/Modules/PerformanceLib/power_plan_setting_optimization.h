// Optimisations of one value of the product's own power scheme (the scheme of the
// power-plan record): the AC and DC value indexes of the record's subgroup and setting.
// Profile 1 writes the "max" values (the default configuration's, else the record's),
// profile 2 the user's "custom" values, profile 0 leaves the scheme alone (the power-plan
// optimisation moves the machine off the scheme). A change of the user's value while
// profile 2 is in force is written at once, on the settings notification thread.
//
// Apply, the change callbacks and GetStatus take the object's own mutex, so values and
// writes from the switch thread and from the notification thread never interleave (lock
// order: the mode manager's list mutex, then this one).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "performance_optimization.h"
#include "powrprof_api.h"

class PowerPlanSettingOptimization : public PerformanceOptimization {
 public:
  explicit PowerPlanSettingOptimization(const OptimizationDescriptor& descriptor);
  ~PowerPlanSettingOptimization() override;

  int32_t GetType() override { return OptimizationTypePowerPlanSetting; }
  bool Revert() override { return true; }
  bool Apply(int32_t profile) override;
  // "POWER_PLAN_SETTING" and the setting GUID in registry form.
  std::wstring GetName() override;
  OptimizationStatus GetStatus() override;

  // Refreshes maxDc / maxAc from the default configuration.
  virtual void ReloadMaximumSettings();
  // The change callback of the user key: refreshes customDc / customAc and re-applies
  // profile 2 when it is in force.
  void SettingNotificationHandler();

 protected:
  std::recursive_mutex valuesMutex;
  GUID subgroupGuid;
  GUID settingGuid;
  // 0xFFFFFFFF: unknown, never written.
  DWORD currentDc = 0xFFFFFFFF;
  DWORD currentAc = 0xFFFFFFFF;
  uint32_t maxDc = 0xFFFFFFFF;
  uint32_t maxAc = 0xFFFFFFFF;
  uint32_t customDc = 0xFFFFFFFF;
  uint32_t customAc = 0xFFFFFFFF;
  PowrProfApi powerApi;
};

// Processor power: the user's one processor-performance level becomes four custom values
// of other records (maximum state, minimum parked cores, energy policy, boost mode). Its
// own Apply writes nothing.
class ProcessorPowerOptimization : public PowerPlanSettingOptimization {
 public:
  explicit ProcessorPowerOptimization(const OptimizationDescriptor& descriptor);
  ~ProcessorPowerOptimization() override;

  int32_t GetType() override { return OptimizationTypeProcessorPower; }
  bool Apply(int32_t profile) override;
  OptimizationStatus GetStatus() override;

 private:
  void LevelChanged();

  int32_t levelCookie = 0;
};

// AHCI link power: the logical levels 0-4 (Active, HIPM, HIPM+DIPM, DIPM, Lowest) of the
// "max" values are translated into the option indexes the machine's registry lists.
class PowerPlanSettingHardDiskLink : public PowerPlanSettingOptimization {
 public:
  explicit PowerPlanSettingHardDiskLink(const OptimizationDescriptor& descriptor);
  ~PowerPlanSettingHardDiskLink() override;

  int32_t GetType() override { return OptimizationTypeHardDiskLink; }
  void ReloadMaximumSettings() override;
};
