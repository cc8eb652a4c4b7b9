// Interim: the effects are left as they are, so none changed.
#include "visual_effects_optimization.h"

#include "interim_log.h"

namespace {
const tyk::log::area_tag g_tag("VisualEff");
}

DWORD VisualEffectsOptimization::SetSystemParameters(DWORD mask, bool on) {
  KQ_INTERIM_LOG(&g_tag, L"VisualEffectsOptimization::SetSystemParameters(0x%X, %d)", mask, on ? 1 : 0);
  return 0;
}
