// Interim: the two numbers the service gives; every other fact is unknown.
#include "product_identity.h"

#include "interim_log.h"

namespace tyk::standalone {

namespace {
const tyk::log::area_tag g_tag("Identity");
}

ProductIdentity::ProductIdentity(uint32_t product_code, uint32_t product_subcode)
    : code_(product_code), subcode_(product_subcode) {
  KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::ProductIdentity(%u, %u)", product_code, product_subcode);
}

bool ProductIdentity::GetProductCode(uint32_t& code) {
  code = code_;
  return true;
}

bool ProductIdentity::GetProductSubcode(uint32_t& subcode) {
  subcode = subcode_;
  return true;
}

}  // namespace tyk::standalone
