/*
 * Constructs the product's constants provider; construction only writes a log line.
 */
#include "product_params_provider.h"

#include "interim_log.h"

namespace {
const tyk::log::area_tag g_tag("ParamsProv");
}

namespace batt {

KQParamsProvider::KQParamsProvider() { KQ_INTERIM_LOG(&g_tag, L"batt::KQParamsProvider"); }

}  // namespace batt
