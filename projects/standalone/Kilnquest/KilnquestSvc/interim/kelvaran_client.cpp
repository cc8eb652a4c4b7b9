// Interim: no remote configuration yet, so no client is registered.
#include "kelvaran_client.h"

#include "interim_log.h"

namespace batt {

namespace {
const tyk::log::area_tag g_tag("Kelvaran");
}

void StartKelvaranClient() { KQ_INTERIM_LOG(&g_tag, L"batt::StartKelvaranClient"); }

}  // namespace batt
