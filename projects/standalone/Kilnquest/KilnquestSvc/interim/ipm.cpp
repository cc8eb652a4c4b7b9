// Interim: no messaging engine yet, so there is no plug-in and no request to serve.
#include "ipm.h"

#include "interim_log.h"

namespace tyk::standalone {

namespace {
const tyk::log::area_tag g_tag("IPM");
}

void InitIpm() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::InitIpm"); }

void ShutdownIpm() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::ShutdownIpm"); }

}  // namespace tyk::standalone
