/*
 * Builds the running product's id by joining a word for the brand number to a word for the legacy
 * product number. GetUniqueProductId reads both numbers from the product environment on each call.
 */
#include "event_routing/unique_product_id.h"

#include "ormela/product_env.h"

namespace tyk::cross_product {

namespace detail {

namespace {

std::string brand_word(int32_t brand) {
  switch (brand) {
    case 1: return "Zentu";
    case 2: return "PELLAM";
    case 3: return "Orlend";
    // Any other brand gives its decimal digits, so the brand word is never empty.
    default: return std::to_string(brand);
  }
}

std::string product_word(int32_t brand, int32_t product) {
  switch (product) {
    case 0: return "Bastide";
    case 1: return "Quillfen";
    case 2: return brand == 2 ? "Veilgate" : brand == 3 ? "RUXProVPN" : "Tunnelmark";
    case 3: return "HVBrowser";
    case 4: return "Tidewell";
    case 5: return "Revlane";
    case 6: return "6";
    case 8: return "Guardora";
    case 9: return "Ledgerly";
    case 10: return "Kilnquest";
    case 11: return "Leakwatch";
    case 13: return "Patchmill";
    default: return {};
  }
}

}  // namespace

// An unknown product number gives an empty word, so the id is the brand word alone: brand 7 with
// product 12 gives "7".
std::string unique_product_id(int32_t brand, int32_t product) { return brand_word(brand) + product_word(brand, product); }

}  // namespace detail

std::string GetUniqueProductId() {
  return detail::unique_product_id(tyk::product_env::get_product_environment().brand,
                                   tyk::product_env::get_legacy_product_enumeration());
}

}  // namespace tyk::cross_product
