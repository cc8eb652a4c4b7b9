// The fixed table from which the mode manager builds its optimisations: one record per
// optimisation, in the order in which a profile is applied. Read-only, built before the
// service's entry code runs; any thread may read it without a lock.
#pragma once
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

// The record's `type`: which optimisation class is built for it.
enum OptimizationType : int32_t {
  OptimizationTypePowerPlan = 1,
  OptimizationTypePowerPlanSetting = 2,
  OptimizationTypeProcessorPower = 3,
  OptimizationTypeHardDiskLink = 4,
  OptimizationTypeService = 5,
  OptimizationTypeProcess = 6,
  OptimizationTypeTask = 7,
  OptimizationTypeVisualEffects = 8,
  OptimizationTypeBluetooth = 9,
  OptimizationTypeWifi = 10,
  OptimizationTypeKbl = 11,
};

struct OptimizationDescriptor {
  int32_t type;
  // A mode number whose meaning belongs to the class (process: 1 start, 2 close).
  int32_t group;
  // Power-setting records: the subgroup; the power-plan record: the product's own scheme.
  GUID subgroupGuid;
  GUID settingGuid;
  // Built-in "max" values on battery and on mains.
  uint32_t dcValue;
  uint32_t acValue;
  // Settings paths: the user's own value ("custom" profile), its AC twin (empty in every
  // record, so custom AC = custom DC), and the default-tree values that replace
  // dcValue / acValue when present. Empty when the record has none.
  std::wstring userDcKey;
  std::wstring userAcKey;
  std::wstring defaultDcKey;
  std::wstring defaultAcKey;
  // Process image name, service name, scheduled-task path or visual-effects mask.
  std::wstring target;
};

inline constexpr size_t kOptimizationDescriptorCount = 37;

extern const std::array<OptimizationDescriptor, kOptimizationDescriptorCount> OptimizationDescriptors;

// The product's own power scheme: the GUID of the power-plan record, which the
// power-setting records write into.
const GUID& OwnPowerScheme();
