// The service's way into the event-routing core (tykrouter.dll) and its RPC module
// (tykrouterrpc.dll), both loaded on first use.
//
// GetModule and rpc_module hand out an empty pointer once the module is gone at the
// process's end; the routers derived from them are then empty too, and the helpers of
// requests.h report or skip (see there). A library that cannot be loaded throws
// tyk::exceptions::delay_load_failed on every call.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "tyk/event_routing/routing.h"
#include "tyk/event_routing/rpc.h"
#include "tyk/mi/module_lifetime.h"

namespace tyk::event_routing {

namespace detail {
struct LibraryDescriptor {
  static constexpr const char* name = "tykrouter.dll";
};
std::shared_ptr<IModule> CreateModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();
}  // namespace detail

// The core module. On the first success its version (16) and its three routers' versions
// (15, 10, 4) are checked (tyk::WrongIfcVersion, and checked again next time).
std::shared_ptr<IModule> GetModule();
// The module's routers, asked anew on every call (empty when the module is gone).
std::shared_ptr<IEventRouting> GetEventRouting();
std::shared_ptr<IRequestRouting> get_router();
std::shared_ptr<ISnowballRouting> get_snowball_router();
// The request router's Send with these arguments, its answer (true when a handler took
// the request) and its exceptions unchanged; tyk::exceptions::error "Event routing module
// is not available." once the core is gone.
bool send_request(const std::string& name, const data_holder& input, mutable_data_holder& output,
                  mutable_data_holder& error, const routing_parameters& parameters);
// The event router of that name ("" is GetEventRouting), its versions checked on every
// call.
std::shared_ptr<IEventRouting> GetEventRoutingByName(const std::string& router_name);
inline std::shared_ptr<IEventRouting> get_named_event_router(const std::string& router_name) {
  return GetEventRoutingByName(router_name);
}
inline std::shared_ptr<IEventRouting> register_with_router(const std::string& router_name) {
  return GetEventRoutingByName(router_name);
}
// The RPC service tells the core it was made, and that it is gone (no effect when the
// module is gone).
void notify_rpc_service_created();
void notify_rpc_service_destroyed();
// The same under the names the RPC service calls them by; the answer is always 0.
inline int32_t module_call_slot5() {
  notify_rpc_service_created();
  return 0;
}
inline int32_t module_call_slot6() {
  notify_rpc_service_destroyed();
  return 0;
}

namespace rpc::detail {
struct LibraryDescriptor {
  static constexpr const char* name = "tykrouterrpc.dll";
};
std::shared_ptr<IModule> CreateRpcModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();
// The RPC module; its version (10) checked on the first success.
std::shared_ptr<IModule> rpc_module();
}  // namespace rpc::detail

namespace rpc {
// Whether an endpoint so described (a kind-1 one of the session `context`) can be
// reached now, as the RPC module answers; false once the module is gone. Opens nothing.
bool CreatePublicEndpoint(uint32_t context, endpoint_descr descr);
}  // namespace rpc

}  // namespace tyk::event_routing
