/*
 * Ties the in-process cross-product module into the module-interface machinery. One static holder
 * makes the CrossProductModule on first acquisition, at the cross_product_module at-exit order.
 * The interface alias joins that acquirer to the shared lifetime object and to a descriptor
 * without a library. cross_product_module() asks the alias for the module while it lives.
 */
#include "event_routing/src/cross_product/cross_product.h"

#include "event_routing/src/cross_product/cross_product_module.h"
#include "lifetime/at_exit.h"
#include "mi/in_process_module.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"

namespace tyk::cross_product {

namespace {

tyk::mi::in_process_module<detail::CrossProductModule> g_module;

using cross_product_interface =
    tyk::mi::ModuleInterface<ICrossProduct, &detail::AcquireCrossProductModule, &detail::GetModuleLifetimeObject,
                             detail::CrossProductLibraryDescriptor>;

}  // namespace

// For example, L"Foo" gives L"Foo-public-endpoint".
std::wstring MakePublicEndpointName(const std::wstring& product_id) { return product_id + L"-public-endpoint"; }

namespace detail {

std::shared_ptr<ICrossProduct> AcquireCrossProductModule() {
  return g_module.acquire<ICrossProduct>(tyk::lifetime::order::cross_product_module);
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() { return tyk::mi::GetModuleLifetimeObject(); }

ICrossProduct* cross_product_module() { return tyk::mi::alive_module<cross_product_interface>().get(); }

}  // namespace detail

}  // namespace tyk::cross_product
