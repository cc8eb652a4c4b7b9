// The event-routing core of tykrouter.dll: named events, requests and snowballs between
// the components of a process.
//
// - A handler registered under a name that ends with "*" takes the messages whose names
//   start with the part before the "*" ("*" alone takes every message).
// - A registration stays in force while any reference to its handle lives. Dropping the
//   last one ends it: no new call starts, and calls of it that run on other threads are
//   waited for (a handler may drop its own handle).
// - Events are delivered on the core's threads, never on the raiser's. A subscription
//   with a task queue is called through that queue, one call at a time in the order of
//   arrival; others may run in parallel.
// - A request is offered to the handlers of its name, highest priority first, then the
//   more specific name (exact before "*", longer prefix first), then the older
//   registration; the first that answers true took it. Send answers false when none did
//   (the program's helpers turn that into their "not processed" error); what a handler
//   throws reaches the sender.
// - A snowball is handed to every handler of its name in that order, each reading and
//   replacing the two holders.
// - Core events: "event_routing.request_handler.registered" (a "string" holder with the
//   name of a new request registration), "event_routing.rpc.endpoint.connected" and
//   "event_routing.rpc.endpoint.disconnected" (raised by the RPC module).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tyk/sdk.h"
#include "tyk/serialization/data.h"
#include "tyk/tasklib/tasks_core.h"
#include "tyk/version_check.h"

namespace tyk::event_routing {

// One routing parameter: a number and a text. An absent parameter reads as 0 and "".
struct routing_parameter_value {
  int64_t number = 0;
  std::string text;
};
using routing_parameters = std::map<std::string, routing_parameter_value>;

using data_holder = std::shared_ptr<const tyk::serialization::IDataHolder>;
using mutable_data_holder = std::shared_ptr<tyk::serialization::IDataHolder>;
using registration_handle = std::shared_ptr<tyk::tasklib::keep_registered>;

using request_handler = std::function<bool(const std::string& name, const data_holder& input,
                                           mutable_data_holder& output, mutable_data_holder& error,
                                           const routing_parameters& parameters)>;
using event_handler =
    std::function<void(const std::string& name, const data_holder& data, const routing_parameters& parameters)>;
using snowball_handler =
    std::function<void(const std::string& name, const data_holder& data, mutable_data_holder& first,
                       mutable_data_holder& second, const routing_parameters& parameters)>;
// An event subscription's filter: the handler is called only when it answers true.
using event_filter = std::function<bool(const std::string& name, const routing_parameters& parameters)>;

class IEventRouting : public tyk::InterfaceBase {
 public:
  static constexpr int version = 15;
  // A new subscription context: a task queue a subscriber passes with its subscriptions,
  // so its handlers run one at a time in the order of arrival.
  virtual std::shared_ptr<tyk::tasklib::task_queue_ifc> CreateSubscriptionContext() = 0;
  // Hands the event to every subscriber of its name; returns before they run.
  // `reserved` is empty.
  virtual void Raise(const std::string& name, const data_holder& data, const routing_parameters& parameters,
                     const std::shared_ptr<void>& reserved) = 0;
  virtual void Subscribe(registration_handle& registration, const std::shared_ptr<tyk::tasklib::task_queue_ifc>& queue,
                         const std::string& name, event_filter filter, event_handler handler,
                         const std::string& owner) = 0;
};

class IRequestRouting : public tyk::InterfaceBase {
 public:
  static constexpr int version = 10;
  // True when a handler took the request; output and error are then its reply.
  virtual bool Send(const std::string& name, const data_holder& input, mutable_data_holder& output,
                    mutable_data_holder& error, const routing_parameters& parameters) = 0;
  // `priority`: higher is offered first (0 for ordinary handlers).
  virtual void Register(registration_handle& registration, const std::string& name, int32_t priority,
                        request_handler handler, const std::string& owner) = 0;
};

class ISnowballRouting : public tyk::InterfaceBase {
 public:
  static constexpr int version = 4;
  // Passes the two holders through every handler of the name, on the calling thread;
  // true when there was one.
  virtual bool Send(const std::string& name, const data_holder& data, mutable_data_holder& first,
                    mutable_data_holder& second, const routing_parameters& parameters) = 0;
  virtual void Register(registration_handle& registration, const std::string& name, snowball_handler handler,
                        const std::string& owner) = 0;
};

class IModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 16;
  // The product framework's RPC service was built, and is gone (counted; diagnostics).
  virtual void RpcServiceCreated() = 0;
  virtual void RpcServiceDestroyed() = 0;
  virtual void GetEventRouting(std::shared_ptr<IEventRouting>& router) = 0;
  // One router per name, made on first request; "" is the default one.
  virtual void GetNamedEventRouting(std::shared_ptr<IEventRouting>& router, const std::string& name) = 0;
  virtual void GetRequestRouting(std::shared_ptr<IRequestRouting>& router) = 0;
  virtual void GetSnowballRouting(std::shared_ptr<ISnowballRouting>& router) = 0;
};

// Names of the core's events.
inline constexpr const char* request_handler_registered_event = "event_routing.request_handler.registered";
inline constexpr const char* endpoint_connected_event = "event_routing.rpc.endpoint.connected";
inline constexpr const char* endpoint_disconnected_event = "event_routing.rpc.endpoint.disconnected";

}  // namespace tyk::event_routing

// Exports of tykrouter.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::event_routing::IModule> tyk_event_routing_detail_CreateModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_routing_detail_GetModuleLifetimeObject();
// Diagnostics: how often the RPC service was created and destroyed in this process.
TYK_SDK_EXPORT void tyk_event_routing_rpc_service_counts(int* created, int* destroyed);
// Diagnostics: from now on the module, its event routers, its request router and its
// snowball router report these interface versions (0: their own); and how often any of
// them was asked for its interface version in this process.
TYK_SDK_EXPORT void tyk_event_routing_report_versions(int module, int events, int requests, int snowballs);
TYK_SDK_EXPORT int tyk_event_routing_version_queries();
