// The power-plan optimisation: while a saving profile is in force the machine runs on
// the product's own scheme (the record's GUID, named "Zentu Eco", copied from Power
// saver, else Balanced, else the first scheme); profile 0 returns it to the scheme the
// user had, which is kept in "zecfg://usercfg/Performance/UserDefaultScheme" (and under
// the product's registry key for the uninstall command).
// Constructed on the service's init thread; Apply and Revert run on the switch thread.
#pragma once
#include <string>

#include "performance_optimization.h"
#include "powrprof_api.h"

class PowerPlanOptimization : public PerformanceOptimization {
 public:
  // Reads the user's scheme and creates the own scheme when the machine lacks it.
  explicit PowerPlanOptimization(const OptimizationDescriptor& descriptor);

  int32_t GetType() override { return OptimizationTypePowerPlan; }
  bool Revert() override;
  bool Apply(int32_t profile) override;
  // "POWER_PLAN_" and the record's target.
  std::wstring GetName() override { return L"POWER_PLAN_" + descriptor.target; }

  // The uninstall command's clean-up: the machine leaves any product scheme (for
  // Balanced, else another scheme) and the product schemes are deleted.
  static void RestoreDefaultPowerScheme();
  // The uninstall command's first step: the scheme the user had when the product switched
  // to its own (recorded under the product's key) is made active again, when a product
  // scheme is in force.
  static void RestoreRecordedScheme();

 private:
  bool EnsureOwnScheme();

  GUID userDefaultScheme{};
  GUID ownScheme{};
  PowrProfApi powerApi;
};
