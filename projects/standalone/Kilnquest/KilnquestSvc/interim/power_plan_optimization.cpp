// Interim: the product makes no schemes yet, so there is none to remove.
#include "power_plan_optimization.h"

#include "interim_log.h"

namespace {
const tyk::log::area_tag g_tag("PowerPlan");
}

void PowerPlanOptimization::RestoreDefaultPowerScheme() {
  KQ_INTERIM_LOG(&g_tag, L"PowerPlanOptimization::RestoreDefaultPowerScheme");
}
