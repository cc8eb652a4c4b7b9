// The cross-product module: the maker's products installed on one machine register
// under HKLM\SOFTWARE\<vendor>\Products, each opens a public endpoint
// "<unique product id>-public-endpoint", and every "public.*" event, request and
// snowball raised inside a process is forwarded to the other products (one sender per
// product whose endpoint can be reached). The module is compiled into the program and
// reached through its module-interface instance:
//
//   tyk::cross_product::ICrossProduct* module = tyk::cross_product::detail::cross_product_module();
//   module->InitPublicRpc(L"ZentuKilnquest", [](unsigned long) { return true; });
//   ...
//   module->UninitPublicRpc();
//
// The module object lives until the process ends (at-exit order 201012), where it
// removes the product's registration value.
#pragma once
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tyk/event_routing/routing.h"
#include "tyk/event_routing/rpc.h"
#include "tyk/mi/exportable.h"
#include "tyk/mi/module_lifetime.h"

namespace tyk::cross_product {

class ICrossProduct : public virtual tyk::mi::IModule,
                      public virtual tyk::mi::IExportable,
                      public virtual tyk::mi::InterfaceObjectReference {
 public:
  using data_holder = tyk::event_routing::data_holder;
  using mutable_data_holder = tyk::event_routing::mutable_data_holder;
  using routing_parameters = tyk::event_routing::routing_parameters;
  using endpoint_descr = tyk::event_routing::rpc::endpoint_descr;
  using notification_filter = tyk::event_routing::rpc::notification_filter;

  // Registers the product in the registry (a failure is logged), opens its public
  // endpoint with `filter` as the accept callback, finds the other products and forwards
  // "public.*" messages to them. A second call replaces the first one's handlers, so a
  // message is forwarded once. Throws what the RPC module or the routing core throws.
  // Not to run concurrently with UninitPublicRpc or SetProductsKey.
  virtual void InitPublicRpc(const std::wstring& product_id, std::function<bool(unsigned long)> filter) = 0;
  // Stops forwarding and releases the public endpoint; the senders, the extra products
  // and the registry value stay.
  virtual void UninitPublicRpc() = 0;
  // The ids of the products that have a sender now.
  virtual void GetProducts(std::set<std::wstring>& products) = 0;
  // The products key below HKLM, before InitPublicRpc (default "SOFTWARE\<vendor>\Products").
  virtual void SetProductsKey(const std::wstring& registry_path) = 0;
  // A product that is not registered but is tried at every refresh.
  virtual void AddExtraProduct(const std::wstring& product_id) = 0;
  virtual std::wstring GetPublicEndpointName() = 0;
  virtual endpoint_descr GetPublicEndpointDescr() = 0;
  // Forwards this process's "public.*" and endpoint notifications that arrived at the own
  // public endpoint to `target`, to the numbers `filter` answers.
  virtual void AddNotificationFilter(const endpoint_descr& target, notification_filter filter) = 0;

  // To every product, one after another on the calling thread; a message that came in
  // through another product's public endpoint is not sent on. A request stops at the
  // first product that takes it (false when none did); when none did and a product gave
  // no answer within the time-out, tyk::exceptions::error ERROR_TIMEOUT naming it.
  virtual void SendEventToAll(const std::string& name, const data_holder& data, routing_parameters parameters) = 0;
  virtual void SendEventToProduct(const std::wstring& product_id, const std::string& name, const data_holder& data,
                                  routing_parameters parameters) = 0;
  virtual bool SendRequestToAll(const std::string& name, const data_holder& data, mutable_data_holder& output,
                                mutable_data_holder& error, routing_parameters parameters) = 0;
  // A product without a sender, or one that did not take the request in 10 s:
  // tyk::event_routing::request_was_not_processed, unless the parameters hold
  // "supress_not_processed_exception" (then false).
  virtual bool SendRequestToProduct(const std::wstring& product_id, const std::string& name, const data_holder& data,
                                    mutable_data_holder& output, mutable_data_holder& error,
                                    routing_parameters parameters) = 0;
  virtual void SendSnowballToAll(const std::string& name, const data_holder& data, mutable_data_holder& first,
                                 mutable_data_holder& second, routing_parameters parameters) = 0;
  virtual void SendSnowballToProduct(const std::wstring& product_id, const std::string& name, const data_holder& data,
                                     mutable_data_holder& first, mutable_data_holder& second,
                                     routing_parameters parameters) = 0;
};

// The product id followed by "-public-endpoint".
std::wstring MakePublicEndpointName(const std::wstring& product_id);

namespace detail {

// The module has no library of its own.
struct CrossProductLibraryDescriptor {
  static constexpr const char* name = nullptr;
};

// The process-wide module object, made on first use and registered with the process-wide
// module lifetime; tyk::lifetime::object_already_destroyed after it ended at exit.
std::shared_ptr<ICrossProduct> AcquireCrossProductModule();
// The process-wide lifetime object of the in-process modules.
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();

// The module of the process-wide holder, acquired on first use; null once it ended at
// process exit. No version is checked.
ICrossProduct* cross_product_module();

}  // namespace detail

}  // namespace tyk::cross_product
