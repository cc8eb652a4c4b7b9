// The name under which the maker's products know this one: its brand word and product
// word ("ZentuKilnquest"), which also names its public endpoint.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::cross_product {

// The running product's id, from its product environment: computed anew at every call.
// Throws what reading the product environment throws.
std::string GetUniqueProductId();

namespace detail {
// The id of a brand (1 Zentu, 2 PELLAM, 3 Orlend, any other its number) and a legacy
// product number; never empty.
std::string unique_product_id(int32_t brand, int32_t product);
}  // namespace detail

}  // namespace tyk::cross_product
