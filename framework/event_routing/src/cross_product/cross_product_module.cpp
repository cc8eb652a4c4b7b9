/*
 * Implements the cross-product module. InitPublicRpc records this product under the products key
 * and creates the public endpoint through the RPC module. It then adds the "public.*" and endpoint
 * patterns, builds one ProductSender per reachable product and registers the routing handlers
 * before opening the endpoint. Those handlers feed every local "public.*" event, request and
 * snowball into the Send*ToAll methods, which walk a copy of senders_ taken under lock_ so the
 * sending itself runs without the lock. Endpoint notifications rerun RefreshProducts or drop the
 * matching sender, and they run on queue_.
 */
#include "event_routing/src/cross_product/cross_product_module.h"

#include <windows.h>

#include <algorithm>

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "log/log.h"
#include "mi/module_description.h"
#include "ormela/product_env.h"
#include "utils/registry.h"
#include "utils/registry_wrapper.h"
#include "utils/string_conv.h"

namespace tyk::cross_product::detail {

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;

constexpr tyk::log::area_tag kTag("xproduct");
// The wide suffix strips endpoint names back to product ids in GetProducts. The narrow one is
// matched against the receiver endpoint text in from_other_product. Both must equal what
// MakePublicEndpointName appends.
constexpr wchar_t kPublicSuffix[] = L"-public-endpoint";
constexpr char kPublicSuffixNarrow[] = "-public-endpoint";
constexpr char kPublicPattern[] = "public.*";
constexpr char kEndpointPattern[] = "event_routing.rpc.endpoint.*";
// Each ProductSender is made with this 10000 ms limit. SendRequestToAll names a product whose
// request ran past it as late.
constexpr universal_timeout kSendTimeout = universal_timeout::milliseconds(10000);

// The owner text of a registration: the registering line of this file.
#define XPRODUCT_OWNER() ::tyk::mi::current_module_description(std::string(__FILE__ "(") + std::to_string(__LINE__) + ")")

void log_info(const std::string& text) { tyk::log::write_at_level(2, &kTag, text.c_str()); }
void log_error(const std::string& text) { tyk::log::write_at_level(7, &kTag, text.c_str()); }

// A message that came in through another product's public endpoint.
bool from_other_product(const routing_parameters& parameters) {
  // A message without the receiver-endpoint parameter counts as this process's own and is
  // forwarded.
  auto found = parameters.find(rpc::receiver_endpoint_parameter);
  if (found == parameters.end()) return false;
  const std::string& text = found->second.text;
  // sizeof counts the terminating NUL, so the -1 leaves 16 characters. For example,
  // "Foo-public-endpoint" ends with the suffix, while "public-endpoint" alone has only 15
  // characters and does not count as another product.
  constexpr size_t suffix = sizeof kPublicSuffixNarrow - 1;
  return text.size() >= suffix && text.compare(text.size() - suffix, suffix, kPublicSuffixNarrow) == 0;
}

// The endpoint name an endpoint notification carries; false for another payload.
bool endpoint_name_of(const data_holder& data, std::wstring& name) {
  namespace ser = tyk::serialization;
  // A wide string is tried first, then a narrow one converted to wide. Any other payload leaves
  // `name` untouched and returns false, so the notification is ignored.
  if (auto* wide = ser::data_of<ser::wstring_data_t>(data.get())) {
    name = *wide->Value();
    return true;
  }
  if (auto* narrow = ser::data_of<ser::string_data_t>(data.get())) {
    name = to_wide(*narrow->Value());
    return true;
  }
  return false;
}

// Built the same way as public_descr_ in InitPublicRpc, only with another product's public
// endpoint name.
endpoint_descr public_descr_of(const std::wstring& product_id) { return {MakePublicEndpointName(product_id), 0, {}}; }

// rpc_module() hands out an empty pointer once the module is gone at process end. Turning that
// into an exception makes InitPublicRpc and AddNotificationFilter fail before they dereference it.
std::shared_ptr<rpc::IModule> required_rpc_module() {
  std::shared_ptr<rpc::IModule> module = rpc::detail::rpc_module();
  if (!module) throw tyk::exceptions::error("Event routing RPC module is not available.");
  return module;
}

}  // namespace

// The queue is made once per module object and kept across repeated InitPublicRpc calls; the
// endpoint notification handlers run on it.
CrossProductModule::CrossProductModule() : queue_(std::make_shared<tyk::tasklib::task_queue>("cross_product")) {}

CrossProductModule::~CrossProductModule() {
  // No handler may run into the parts taken down below.
  registrations_.clear();
  // If InitPublicRpc never ran, product_id_ is empty and UnRegisterThisProduct only logs an error.
  UnRegisterThisProduct();
}

void CrossProductModule::InitPublicRpc(const std::wstring& product_id, std::function<bool(unsigned long)> filter) {
  log_info("CrossProductModule::InitPublicRpc");
  // An earlier call's handlers go first, so every "public.*" message is forwarded once.
  registrations_.clear();
  // The default is filled only when SetProductsKey has not set a key before. For example, a vendor
  // key K gives K\Products.
  if (products_key_.empty()) products_key_ = tyk::product_env::get_vendor_registry_key() + L"\\Products";
  product_id_ = product_id;
  // A failed registry write is only logged, so the endpoint is still created and discovery still
  // runs.
  RegisterThisProduct();
  public_name_ = MakePublicEndpointName(product_id_);
  public_descr_ = {public_name_, 0, {}};

  std::shared_ptr<IRpcEndpoint> endpoint;
  // The new endpoint comes back through the out-parameter. If this throws, endpoint_ keeps the
  // previous endpoint, but the handlers are already cleared and the registry value is already
  // written.
  required_rpc_module()->CreateEndpoint(endpoint, public_descr_, 0, static_cast<uint32_t>(-1000), 0, filter, {});
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Swapping under lock_ means a reader going through Endpoint() on another thread sees either
    // the old pointer or the new one.
    endpoint_.swap(endpoint);
  }
  endpoint.reset();  // the previous one, outside the lock
  // Read back through Endpoint(), because after the swap the local `endpoint` holds the previous
  // endpoint.
  std::shared_ptr<IRpcEndpoint> opened = Endpoint();
  // The patterns are added, the products found and the handlers registered before Open on the last
  // line, so senders and forwarding are in place when the endpoint starts accepting.
  opened->AddRequestPattern(kPublicPattern);
  opened->AddEventPattern(kPublicPattern);
  opened->AddEventPattern(kEndpointPattern);
  // Must follow the swap: RegisterEndpoint builds each sender on Endpoint(), and with no endpoint
  // it makes no sender.
  RefreshProducts();
  RegisterHandlers();
  opened->Open();
}

void CrossProductModule::UninitPublicRpc() {
  // Handlers go first, so no forwarding starts while the endpoint is being dropped.
  registrations_.clear();
  // Declared before the lock guard, so it is destroyed after the guard: the endpoint is released
  // outside lock_, as in InitPublicRpc.
  std::shared_ptr<IRpcEndpoint> released;
  std::lock_guard<std::mutex> hold(lock_);
  released.swap(endpoint_);
}

void CrossProductModule::RegisterThisProduct() {
  log_info("CrossProductModule::RegisterThisProduct : " + to_narrow(products_key_) + " : " + to_narrow(product_id_));
  const wchar_t empty[] = L"";
  // The empty string: its terminating NUL alone.
  if (!tyk::registry::set_value(HKEY_LOCAL_MACHINE, products_key_.c_str(), product_id_.c_str(), empty, sizeof(WCHAR),
                                REG_SZ,
                                KEY_WOW64_32KEY) &&
      GetLastError() != 0)
    log_error("failed to write product ID to registry");
}

// Deletes only the value named by product_id_, in the 32-bit view that RegisterThisProduct writes
// to.
void CrossProductModule::UnRegisterThisProduct() {
  log_info("CrossProductModule::UnRegisterThisProduct : " + to_narrow(products_key_) + " : " + to_narrow(product_id_));
  // Without a product id there is nothing of ours: the key's unnamed value is left alone.
  if (products_key_.empty() || product_id_.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    log_error("failed to delete product ID from registry");
    return;
  }
  // Leaves the outcome in the last error.
  if (tyk::registry::CRegistryWrapper().DeleteValue(HKEY_LOCAL_MACHINE, products_key_, product_id_, KEY_WOW64_32KEY) !=
      ERROR_SUCCESS)
    log_error("failed to delete product ID from registry");
}

void CrossProductModule::RefreshProducts() {
  // Both registry views are read, so a product written under either view is found. A product
  // present in both reaches RegisterEndpoint twice; the second call returns the existing sender.
  for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
    std::vector<tyk::registry::value_entry> values;
    tyk::registry::enum_values(HKEY_LOCAL_MACHINE, products_key_.c_str(), values, view);
    for (const tyk::registry::value_entry& value : values) {
      // The unnamed value and this product's own entry are skipped, so the registry never yields a
      // sender pointing back at this product.
      if (value.name.empty() || value.name == product_id_) continue;
      RegisterEndpoint(value.name);
    }
  }
  std::vector<std::wstring> extra;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The extras are copied under the lock and used outside it, because RegisterEndpoint takes
    // lock_ itself and std::mutex is not recursive.
    extra = extra_products_;
  }
  for (const std::wstring& product_id : extra) RegisterEndpoint(product_id);
}

std::shared_ptr<ProductSender> CrossProductModule::RegisterEndpoint(const std::wstring& product_id) {
  log_info("tyk::cross_product::detail::CrossProductModule::RegisterEndpoint: " + to_narrow(product_id));
  endpoint_descr target = public_descr_of(product_id);
  // Only reachable products get a sender. An unreachable one is tried again at the next refresh,
  // after an endpoint notification or AddExtraProduct.
  if (!rpc::CreatePublicEndpoint(0, target)) return nullptr;
  if (std::shared_ptr<ProductSender> existing = FindSender(product_id)) return existing;
  std::shared_ptr<IRpcEndpoint> endpoint = Endpoint();
  if (!endpoint) return nullptr;  // the public endpoint was released meanwhile
  // Constructed outside the lock, so another thread may have added the same product meanwhile;
  // that is checked again below.
  auto made = std::make_shared<ProductSender>(product_id, endpoint, target, 0, kSendTimeout);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Second check under the lock. If a concurrent refresh already added this product, its sender
    // wins and `made` is discarded, so each product id keeps at most one sender.
    for (const auto& sender : senders_)
      if (sender->product_id() == product_id) return sender;  // `made` goes after the lock
    senders_.push_back(made);
  }
  // The process's own endpoint notifications go to the product too, unless they came from
  // another product's public endpoint.
  endpoint->SetNotificationFilter(kEndpointPattern, target,
                                  [](rpc::notification_type, const std::string&, const routing_parameters& parameters) {
                                    // A notification that arrived at another product's public
                                    // endpoint gets no targets, which keeps notifications from
                                    // travelling on between products. Any other notification gets
                                    // the single target 0.
                                    return from_other_product(parameters) ? rpc::notification_targets{}
                                                                          : rpc::notification_targets{0};
                                  });
  return made;
}

// Matches by full endpoint name (for example L"Foo-public-endpoint") rather than by product id,
// because disconnect notifications carry endpoint names. A name without a sender removes nothing.
void CrossProductModule::UnregisterEndpoint(const std::wstring& endpoint_name) {
  std::vector<std::shared_ptr<ProductSender>> removed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // stable_partition keeps the remaining senders in their order, so SendRequestToAll still tries
    // products in the order they were found.
    auto gone = std::stable_partition(senders_.begin(), senders_.end(),
                                      [&](const auto& sender) { return sender->target().name != endpoint_name; });
    removed.assign(std::make_move_iterator(gone), std::make_move_iterator(senders_.end()));
    senders_.erase(gone, senders_.end());
  }
  // A removed sender waits for its deliveries as it goes, after the lock.
}

// Any new endpoint rescans the whole registry and the extras, not just this endpoint, so a product
// that registered while it was unreachable is picked up here.
void CrossProductModule::OnEndpointConnected(const std::wstring& endpoint_name) {
  log_info("Endpoint connected: " + to_narrow(endpoint_name));
  RefreshProducts();
}

void CrossProductModule::OnEndpointDisconnected(const std::wstring& endpoint_name) {
  log_info("Endpoint disconnected: " + to_narrow(endpoint_name));
  UnregisterEndpoint(endpoint_name);
}

void CrossProductModule::RegisterHandlers() {
  std::shared_ptr<er::IEventRouting> events = er::detail::required(er::GetEventRouting());
  std::shared_ptr<er::IRequestRouting> requests = er::detail::required(er::get_router());
  std::shared_ptr<er::ISnowballRouting> snowballs = er::detail::required(er::get_snowball_router());
  std::shared_ptr<er::IEventRouting> adhoc = er::detail::required(er::GetEventRoutingByName(rpc::adhoc_router_name));

  // One handle is reused: each Subscribe or Register call refills it, and registrations_.add keeps
  // it until registrations_ is cleared.
  er::registration_handle handle;
  // Forwards local "public.*" events. SendEventToAll drops those that came in from another
  // product, so forwarded messages are not sent on again.
  events->Subscribe(
      handle, nullptr, kPublicPattern, {},
      [this](const std::string& name, const data_holder& data, const routing_parameters& parameters) {
        SendEventToAll(name, data, parameters);
      },
      XPRODUCT_OWNER());
  registrations_.add(handle);

  // The handler's answer goes back to the router, so a local request counts as taken when any
  // product took it.
  requests->Register(
      handle, kPublicPattern, 0,
      [this](const std::string& name, const data_holder& data, mutable_data_holder& output,
             mutable_data_holder& error, const routing_parameters& parameters) {
        return SendRequestToAll(name, data, output, error, parameters);
      },
      XPRODUCT_OWNER());
  registrations_.add(handle);

  snowballs->Register(
      handle, kPublicPattern,
      [this](const std::string& name, const data_holder& data, mutable_data_holder& first,
             mutable_data_holder& second, const routing_parameters& parameters) {
        SendSnowballToAll(name, data, first, second, parameters);
      },
      XPRODUCT_OWNER());
  registrations_.add(handle);

  // Endpoint notifications, one at a time through the module's queue.
  auto on_endpoint = [this](void (CrossProductModule::*react)(const std::wstring&)) {
    return [this, react](const std::string&, const data_holder& data, const routing_parameters&) {
      std::wstring endpoint_name;
      if (endpoint_name_of(data, endpoint_name)) (this->*react)(endpoint_name);
    };
  };
  // Two adhoc-router events and the main router's connected event lead to a refresh; the
  // disconnected event leads to removal.
  adhoc->Subscribe(handle, queue_, rpc::endpoint_created_event, {}, on_endpoint(&CrossProductModule::OnEndpointConnected),
                   XPRODUCT_OWNER());
  registrations_.add(handle);
  adhoc->Subscribe(handle, queue_, rpc::endpoint_initialized_event, {},
                   on_endpoint(&CrossProductModule::OnEndpointConnected), XPRODUCT_OWNER());
  registrations_.add(handle);
  events->Subscribe(handle, queue_, er::endpoint_connected_event, {},
                    on_endpoint(&CrossProductModule::OnEndpointConnected), XPRODUCT_OWNER());
  registrations_.add(handle);
  events->Subscribe(handle, queue_, er::endpoint_disconnected_event, {},
                    on_endpoint(&CrossProductModule::OnEndpointDisconnected), XPRODUCT_OWNER());
  registrations_.add(handle);
}

void CrossProductModule::AddExtraProduct(const std::wstring& product_id) {
  log_info("tyk::cross_product::detail::CrossProductModule::AddExtraProduct: " + to_narrow(product_id));
  // Kept as a product id, so the refresh reaches the product's ordinary public endpoint.
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A duplicate id returns before the refresh, so adding the same id twice changes nothing.
    if (std::find(extra_products_.begin(), extra_products_.end(), product_id) != extra_products_.end()) return;
    extra_products_.push_back(product_id);
  }
  // The new id is tried at once. If it is unreachable it stays in extra_products_ and is tried
  // again at every later refresh.
  RefreshProducts();
}

void CrossProductModule::GetProducts(std::set<std::wstring>& products) {
  std::vector<std::shared_ptr<ProductSender>> senders = CopySenders();
  products.clear();
  for (const auto& sender : senders) {
    const std::wstring& name = sender->target().name;
    // Cuts at the first occurrence of the suffix: L"Foo-public-endpoint" gives L"Foo". A name
    // without the suffix stays whole, because find returns npos and substr then takes everything.
    products.insert(name.substr(0, name.find(kPublicSuffix)));
  }
}

// Affects only later InitPublicRpc calls, which apply the default only while the key is empty.
void CrossProductModule::SetProductsKey(const std::wstring& registry_path) {
  if (&registry_path != &products_key_) products_key_ = registry_path;
}

std::wstring CrossProductModule::GetPublicEndpointName() { return public_name_; }

endpoint_descr CrossProductModule::GetPublicEndpointDescr() { return public_descr_; }

void CrossProductModule::AddNotificationFilter(const endpoint_descr& target, notification_filter filter) {
  // The own endpoint name and the caller's filter sit in one shared object that both registered
  // copies of the lambda use.
  struct Forwarding {
    std::string own_endpoint;
    notification_filter filter;
  };
  // public_name_ is captured now, so a later InitPublicRpc with another product id does not change
  // what this filter matches.
  auto forwarding = std::make_shared<Forwarding>(Forwarding{to_narrow(public_name_), std::move(filter)});
  auto only_own = [forwarding](rpc::notification_type kind, const std::string& name,
                               const routing_parameters& parameters) -> rpc::notification_targets {
    auto found = parameters.find(rpc::receiver_endpoint_parameter);
    // Only notifications that arrived at this process's own public endpoint pass. Any other
    // notification, or an empty caller filter, gives no targets.
    if (found == parameters.end() || found->second.text != forwarding->own_endpoint || !forwarding->filter) return {};
    return forwarding->filter(kind, name, parameters);
  };
  // The filters go on the RPC module's default endpoint, not on endpoint_, and only_own narrows
  // them by receiver endpoint.
  std::shared_ptr<IRpcEndpoint> own = required_rpc_module()->GetDefaultEndpoint();
  own->SetNotificationFilter(kPublicPattern, target, only_own);
  own->SetNotificationFilter(kEndpointPattern, target, only_own);
}

// --- sending ------------------------------------------------------------------------------

std::shared_ptr<ProductSender> CrossProductModule::FindSender(const std::wstring& product_id) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& sender : senders_)
    if (sender->product_id() == product_id) return sender;
  return nullptr;
}

std::vector<std::shared_ptr<ProductSender>> CrossProductModule::CopySenders() {
  std::lock_guard<std::mutex> hold(lock_);
  // Callers iterate this copy without the lock. A sender removed meanwhile stays alive until the
  // copy is dropped.
  return senders_;
}

std::shared_ptr<IRpcEndpoint> CrossProductModule::Endpoint() {
  std::lock_guard<std::mutex> hold(lock_);
  return endpoint_;
}

void CrossProductModule::SendEventToAll(const std::string& name, const data_holder& data,
                                        routing_parameters parameters) {
  // Checked once before the loop, so a message from another product reaches none of the senders.
  if (from_other_product(parameters)) return;
  for (const auto& sender : CopySenders()) sender->SendEvent(name, data, parameters);
}

void CrossProductModule::SendEventToProduct(const std::wstring& product_id, const std::string& name,
                                            const data_holder& data, routing_parameters parameters) {
  if (std::shared_ptr<ProductSender> sender = FindSender(product_id)) sender->SendEvent(name, data, parameters);
}

bool CrossProductModule::SendRequestToAll(const std::string& name, const data_holder& data,
                                          mutable_data_holder& output, mutable_data_holder& error,
                                          routing_parameters parameters) {
  if (from_other_product(parameters)) return false;
  std::string late;
  for (const auto& sender : CopySenders()) {
    // The sender sets `dropped` when its request got no answer within kSendTimeout. For example,
    // senders A and B both late make `late` equal "A, B".
    bool dropped = false;
    // The first product that takes the request ends the walk; later products never see it.
    if (sender->SendRequest(name, data, output, error, parameters, &dropped)) return true;
    if (dropped) late += (late.empty() ? "" : ", ") + to_narrow(sender->product_id());
  }
  // A product that may have taken the request but did not answer in time: no answer is
  // not the same as nobody taking the request.
  if (!late.empty())
    throw tyk::exceptions::error(ERROR_TIMEOUT, ("Request '" + name + "' got no answer in time from: " + late).c_str());
  // Reached only when no product took the request and none ran late.
  return false;
}

bool CrossProductModule::SendRequestToProduct(const std::wstring& product_id, const std::string& name,
                                              const data_holder& data, mutable_data_holder& output,
                                              mutable_data_holder& error, routing_parameters parameters) {
  std::shared_ptr<ProductSender> sender = FindSender(product_id);
  // A missing sender gives `processed` false without sending. check_request_processed then throws
  // or returns false as cross_product.h describes.
  bool processed = sender && sender->SendRequest(name, data, output, error, parameters);
  return er::check_request_processed(name, parameters, processed, error);
}

void CrossProductModule::SendSnowballToAll(const std::string& name, const data_holder& data,
                                           mutable_data_holder& first, mutable_data_holder& second,
                                           routing_parameters parameters) {
  // As with events, a snowball from another product is not sent on, so first and second stay
  // untouched.
  if (from_other_product(parameters)) return;
  for (const auto& sender : CopySenders()) sender->SendSnowball(name, data, first, second, parameters);
}

void CrossProductModule::SendSnowballToProduct(const std::wstring& product_id, const std::string& name,
                                               const data_holder& data, mutable_data_holder& first,
                                               mutable_data_holder& second, routing_parameters parameters) {
  // Without a sender for that id nothing is sent and the holders stay untouched.
  if (std::shared_ptr<ProductSender> sender = FindSender(product_id))
    sender->SendSnowball(name, data, first, second, parameters);
}

}  // namespace tyk::cross_product::detail
