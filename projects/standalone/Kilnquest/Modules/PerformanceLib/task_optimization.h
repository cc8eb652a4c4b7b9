// The scheduled-task optimisation: while a saving profile is in force one scheduled task
// of Windows is disabled (a running instance is stopped first), when the default
// configuration asks for it on the power source in force; profile 0 enables it again.
// The task's original state is recorded under the product's key before it is disabled,
// so a start after a crash or the uninstall command enables it again.
// Apply and Revert run on the mode manager's switch thread.
#pragma once
#include <string>

#include "performance_optimization.h"

class TaskOptimization : public PerformanceOptimization {
 public:
  // Reads the DC and AC switches of the default configuration; restores the task when an
  // earlier run left a record of it.
  explicit TaskOptimization(const OptimizationDescriptor& descriptor);

  int32_t GetType() override { return OptimizationTypeTask; }
  bool Revert() override;
  bool Apply(int32_t profile) override;
  std::wstring GetName() override { return L"TASK_" + taskPath; }

  // Enables the recorded task again when it is still disabled, and forgets the record
  // once the task is found enabled. True when no record of the task remains.
  static bool RestoreRecordedState(const std::wstring& taskPath);

 private:
  int32_t oldState = -1;  // 1: enabled before this optimisation disabled it; -1: nothing changed
  int32_t newState = -1;  // 0: disabled by this optimisation; -1: nothing set
  uint32_t disableOnBattery = 1;
  uint32_t disableOnMains = 0;
  std::wstring taskPath;
};
