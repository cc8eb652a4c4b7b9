// The names under which the maker's products reach each other: the unique product id
// (brand word and product word, e.g. "ZentuKilnquest") and the public endpoint it names.
#pragma once
#include <cstdint>
#include <string>

#include "tyk/event_routing/rpc.h"

namespace tyk::cross_product {

// The running product's id, from its product environment: computed anew at every call.
// Throws what reading the product environment throws.
std::string GetUniqueProductId();
// id + "-public-endpoint".
std::wstring MakePublicEndpointName(const std::wstring& id);

namespace detail {
// The id of a brand (1 Zentu, 2 PELLAM, 3 Orlend, any other its number) and a legacy
// product number; never empty.
std::string unique_product_id(int32_t brand, int32_t product);
}  // namespace detail

}  // namespace tyk::cross_product

namespace tyk::event_routing::rpc {

// What the RPC module answers for the descriptor and context: true when the endpoint is
// open (here: something listens there now); false means nothing was opened. Throws
// std::runtime_error when the RPC module is not available.
bool CreatePublicEndpoint(uint32_t context, endpoint_descr descriptor);

}  // namespace tyk::event_routing::rpc
