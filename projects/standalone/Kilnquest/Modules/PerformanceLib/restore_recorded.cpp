/*
 * Calls each optimisation's own static restorer in turn; for services and tasks one restorer runs
 * for each name under that record kind, and those restorers keep any record they cannot settle.
 */
#include "restore_recorded.h"

#include "optimization_records.h"
#include "power_plan_optimization.h"
#include "process_optimization.h"
#include "service_optimization.h"
#include "task_optimization.h"
#include "visual_effects_optimization.h"

void RestoreRecordedOptimizations() {
  PowerPlanOptimization::RestoreRecordedScheme();
  ProcessOptimization::RestoreRecordedPrograms();
  VisualEffectsOptimization::RestoreRecordedEffects();
  for (const auto& name : batt::records::Names(batt::records::kServices)) ServiceOptimization::RestoreRecordedState(name);
  for (const auto& name : batt::records::Names(batt::records::kTasks)) TaskOptimization::RestoreRecordedState(name);
  // Removed even when a service or task record stayed behind.
  batt::records::RemovePass();
}
