// Interim: the product disables no adapter yet, so there is none to enable again.
#include "wireless_adapters.h"

#include "interim_log.h"

namespace {
const tyk::log::area_tag g_tag("Adapters");
}

bool EnableWirelessAdapters() {
  KQ_INTERIM_LOG(&g_tag, L"EnableWirelessAdapters");
  return true;
}
