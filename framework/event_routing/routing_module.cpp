/*
 * Locates the event-routing core and its RPC companion in two delay-loaded libraries and hands out
 * the module and its routers. GetModule returns the module only while it is alive, and on success
 * runs version checks of the module and of each router it offers, guarded by an atomic flag
 * through check_once. The router getters return null once the core is gone, while send_request
 * throws instead. Named event routers are version-checked on every lookup.
 */
#include "event_routing/routing_module.h"

#include <atomic>

#include "event_routing/requests.h"
#include "mi/delay_load.h"
#include "mi/module_interface.h"
#include "mi/version_check.h"

namespace tyk::event_routing {

namespace {

// constinit forces constant initialization, so these objects are ready before any dynamic
// initializer of another file could call in.
constinit tyk::mi::delay_load::library g_router("tykrouter.dll");
tyk::mi::delay_load::import g_create_module(g_router, "tyk_event_routing_detail_CreateModule");
tyk::mi::delay_load::import g_module_lifetime(g_router, "tyk_event_routing_detail_GetModuleLifetimeObject");
constinit tyk::mi::delay_load::library g_router_rpc("tykrouterrpc.dll");
tyk::mi::delay_load::import g_create_rpc(g_router_rpc, "tyk_event_routing_rpc_detail_CreateRpcModule");
tyk::mi::delay_load::import g_rpc_lifetime(g_router_rpc, "tyk_event_routing_rpc_detail_GetModuleLifetimeObject");

using routing_module_interface = tyk::mi::ModuleInterface<IModule, &detail::CreateModule,
                                                          &detail::GetModuleLifetimeObject, detail::LibraryDescriptor>;
using rpc_module_interface =
    tyk::mi::ModuleInterface<rpc::IModule, &rpc::detail::CreateRpcModule, &rpc::detail::GetModuleLifetimeObject,
                             rpc::detail::LibraryDescriptor>;

// Flags that let check_once run each set of version checks a single time.
std::atomic<bool> g_module_checked{false};
std::atomic<bool> g_rpc_checked{false};

}  // namespace

namespace detail {
// The export is called with the declared function's own type, so its signature must match what the
// library exports.
std::shared_ptr<IModule> CreateModule() { return g_create_module.call<decltype(::tyk_event_routing_detail_CreateModule)>(); }
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_module_lifetime.call<decltype(::tyk_event_routing_detail_GetModuleLifetimeObject)>();
}
}  // namespace detail

std::shared_ptr<IModule> GetModule() {
  std::shared_ptr<IModule> module = tyk::mi::alive_module<routing_module_interface>();
  // A missing module returns before check_once, so the flag stays unset and the checks run once
  // the module is found.
  if (!module) return module;
  tyk::mi::check_once(g_module_checked, [&] {
    tyk::mi::check_versions(*module);
    std::shared_ptr<IEventRouting> events;
    // Each router is checked only when the module offers it.
    module->GetEventRouting(events);
    if (events) tyk::mi::check_versions(*events);
    std::shared_ptr<IRequestRouting> requests;
    module->GetRequestRouting(requests);
    if (requests) tyk::mi::check_versions(*requests);
    std::shared_ptr<ISnowballRouting> snowballs;
    module->GetSnowballRouting(snowballs);
    if (snowballs) tyk::mi::check_versions(*snowballs);
  });
  return module;
}

std::shared_ptr<IEventRouting> GetEventRouting() {
  std::shared_ptr<IEventRouting> router;
  if (std::shared_ptr<IModule> module = GetModule()) module->GetEventRouting(router);
  return router;
}

std::shared_ptr<IRequestRouting> get_router() {
  std::shared_ptr<IRequestRouting> router;
  if (std::shared_ptr<IModule> module = GetModule()) module->GetRequestRouting(router);
  return router;
}

std::shared_ptr<ISnowballRouting> get_snowball_router() {
  std::shared_ptr<ISnowballRouting> router;
  if (std::shared_ptr<IModule> module = GetModule()) module->GetSnowballRouting(router);
  return router;
}

bool send_request(const std::string& name, const data_holder& input, mutable_data_holder& output,
                  mutable_data_holder& error, const routing_parameters& parameters) {
  // required throws "Event routing module is not available." when the router is null.
  return detail::required(get_router())->Send(name, input, output, error, parameters);
}

std::shared_ptr<IEventRouting> GetEventRoutingByName(const std::string& router_name) {
  // An empty name gives the default router, already covered by GetModule's checks.
  if (router_name.empty()) return GetEventRouting();
  std::shared_ptr<IEventRouting> router;
  if (std::shared_ptr<IModule> module = GetModule()) module->GetNamedEventRouting(router, router_name);
  // Named routers are outside check_once, so each lookup checks its router again.
  if (router) tyk::mi::check_versions(*router);
  return router;
}

void notify_rpc_service_created() {
  // With the module gone, the notification is skipped.
  if (std::shared_ptr<IModule> module = GetModule()) module->RpcServiceCreated();
}

void notify_rpc_service_destroyed() {
  if (std::shared_ptr<IModule> module = GetModule()) module->RpcServiceDestroyed();
}

namespace rpc::detail {

std::shared_ptr<IModule> CreateRpcModule() {
  return g_create_rpc.call<decltype(::tyk_event_routing_rpc_detail_CreateRpcModule)>();
}
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() {
  return g_rpc_lifetime.call<decltype(::tyk_event_routing_rpc_detail_GetModuleLifetimeObject)>();
}

std::shared_ptr<IModule> rpc_module() {
  std::shared_ptr<IModule> module = tyk::mi::alive_module<rpc_module_interface>();
  // Same pattern as GetModule: a missing module leaves g_rpc_checked unset.
  if (module) tyk::mi::check_once(g_rpc_checked, [&] { tyk::mi::check_versions(*module); });
  return module;
}

}  // namespace rpc::detail

namespace rpc {

bool CreatePublicEndpoint(uint32_t context, endpoint_descr descr) {
  std::shared_ptr<IModule> module = detail::rpc_module();
  // A missing RPC module gives false without calling anything.
  return module && module->CreatePublicEndpoint(descr, context);
}

}  // namespace rpc

}  // namespace tyk::event_routing
