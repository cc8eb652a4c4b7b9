// Interim: no network-environment engine yet.
#include "nevo_server.h"

#include "interim_log.h"

namespace tyk::standalone {

namespace {
const tyk::log::area_tag g_tag("NEVO");
}

void StartNEVOServer() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::StartNEVOServer"); }

}  // namespace tyk::standalone
