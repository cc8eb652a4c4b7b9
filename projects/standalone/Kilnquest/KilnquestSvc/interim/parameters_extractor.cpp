/*
 * Defines the product's parameters-extractor plug-in, whose construction writes one interim log
 * line.
 */
#include "parameters_extractor.h"

#include "interim_log.h"

namespace {
const tyk::log::area_tag g_tag("ParamsExtr");
}

namespace batt {

KQParametersExtractor::KQParametersExtractor() { KQ_INTERIM_LOG(&g_tag, L"batt::KQParametersExtractor"); }

}  // namespace batt
