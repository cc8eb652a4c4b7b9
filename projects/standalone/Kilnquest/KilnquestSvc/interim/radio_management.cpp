// Interim: the product switches no radio off yet, so there is none to switch on again.
#include "radio_management.h"

#include "interim_log.h"

namespace {
const tyk::log::area_tag g_tag("Radio");
}

RadioManagement::RadioManagement() = default;
RadioManagement::~RadioManagement() = default;

bool RadioManagement::SetRadioStatus(bool on) {
  KQ_INTERIM_LOG(&g_tag, L"RadioManagement::SetRadioStatus(%d)", on ? 1 : 0);
  return true;
}
