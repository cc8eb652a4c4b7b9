// The event-routing RPC module of tykrouterrpc.dll: endpoints through which processes of
// one machine exchange events, requests and snowballs.
//
// - An endpoint is named; kind 0 is one endpoint, kind 1 one per user session, addressed
//   as name + ":" + decimal session id (a process creates the one of its own session).
// - Messages that reach an endpoint and match its patterns (none of a kind: all of that
//   kind; requests and snowballs follow the request patterns) arrive in the process's
//   routers with the routing parameters below set by the receiver (a sender cannot set
//   them): "rpc_receiver_endpoint_name", "rpc_receiver_endpoint_id" and who sent it.
//   Events that arrive are raised on the default event router and on "rpc_adhoc".
// - Forwarding: a notification filter (SetNotificationFilter, ConnectSessionEndpoint)
//   sends the process's own events, requests and snowballs whose names match its pattern
//   to a target endpoint; the filter answers the numbers to send to (sessions of a kind-1
//   target; any one value for a kind-0 target), none for no delivery. Forwarded requests
//   are offered after the process's own handlers.
// - Endpoint events carry the endpoint's name as a "string" holder:
//   "event_routing.rpc.endpoint.connected" / "...disconnected" on the default event router
//   when a peer connects to or leaves one of ours (its own endpoint's name when it sends
//   through a named one, else ours), and when a connection of ours to a target opens or
//   closes (the target's name); "event_routing.rpc.endpoint.created" and
//   "...initialized" on the router "rpc_adhoc" when an endpoint of this process is made
//   and listens, or an endpoint of another process appears.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tyk/event_routing/routing.h"
#include "tyk/sdk.h"
#include "tyk/version_check.h"

namespace tyk::event_routing::rpc {

struct endpoint_descr {
  std::wstring name;
  int32_t kind = 0;  // 0: one endpoint; 1: one per user session
  GUID uuid{};       // object UUID; nil here
};

// The kind of a notification handed to a filter.
enum notification_type : int32_t { event_notification = 0, request_notification = 1, snowball_notification = 2 };

using notification_targets = std::vector<uint32_t>;
using notification_filter =
    std::function<notification_targets(notification_type kind, const std::string& name, const routing_parameters&)>;
// Asked with the session of each peer that connects to an endpoint; false turns it away.
using accept_filter = std::function<bool(unsigned long session)>;

class IRpcEndpoint : public tyk::InterfaceBase {
 public:
  static constexpr int version = 1;
  virtual void AddEventPattern(const std::string& pattern) = 0;
  virtual void AddRequestPattern(const std::string& pattern) = 0;
  // Forwards this process's notifications matching the pattern to the target, through
  // this endpoint, to the numbers the filter answers.
  virtual void SetNotificationFilter(const std::string& pattern, endpoint_descr target, notification_filter filter) = 0;
  // Listens again when the endpoint stopped; announces it ("...initialized").
  virtual void Open() = 0;
  // `number`: the session of a kind-1 target, ignored for kind 0. An event is queued and
  // sent in order; one that cannot be delivered is dropped.
  virtual void SendEvent(const endpoint_descr& target, uint32_t number, const std::string& name,
                         const data_holder& data, const routing_parameters& parameters) = 0;
  // True when the other side took the request (its reply in output and error); false
  // when it did not or cannot be reached. A failure the other side's handler threw comes
  // back as std::runtime_error with its text.
  virtual bool SendRequest(const endpoint_descr& target, uint32_t number, const std::string& name,
                           const data_holder& data, mutable_data_holder& output, mutable_data_holder& error,
                           const routing_parameters& parameters) = 0;
  virtual void SendSnowball(const endpoint_descr& target, uint32_t number, const std::string& name,
                            const data_holder& data, mutable_data_holder& first, mutable_data_holder& second,
                            const routing_parameters& parameters) = 0;
};

class IEndpoints : public tyk::InterfaceBase {
 public:
  static constexpr int version = 1;
  // Forwards notifications matching `filter` (a name pattern) to the kind-1 endpoint of
  // each session that `target_sessions` answers.
  virtual void ConnectSessionEndpoint(const std::string& filter, const endpoint_descr& descr,
                                      notification_filter target_sessions) = 0;
  // The service endpoint of this process: the first one-endpoint (kind 0) endpoint that
  // CreateEndpoint made and CloseEndpoints has not closed; an empty name when none.
  virtual endpoint_descr GetServiceEndpoint() = 0;
};

class IModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 10;
  // The process's unnamed endpoint: it listens nowhere; it sends and forwards.
  virtual std::shared_ptr<IRpcEndpoint> GetDefaultEndpoint() = 0;
  // Makes the endpoint and listens on it; the same object when this process has it
  // already. The three numbers and `reserved` carry nothing here. Throws
  // std::runtime_error when another process has the endpoint or its socket path is too
  // long.
  virtual void CreateEndpoint(std::shared_ptr<IRpcEndpoint>& endpoint, const endpoint_descr& descr, uint32_t first,
                              uint32_t second, uint32_t third, accept_filter accept,
                              std::function<void()> reserved) = 0;
  // Closes every endpoint CreateEndpoint made and drops the session connections.
  virtual void CloseEndpoints() = 0;
  virtual std::shared_ptr<IEndpoints> GetEndpoints() = 0;
  virtual uint32_t GetPublicEndpointContext() = 0;
  // True when an endpoint so described (the session of a kind-1 one in `number`) can be
  // reached now. Opens nothing.
  virtual bool CreatePublicEndpoint(const endpoint_descr& descr, uint32_t number) = 0;
};

// Routing parameters that the receiver sets on every message that arrives.
inline constexpr const char* receiver_endpoint_parameter = "rpc_receiver_endpoint_name";
// The local RPC string binding of the receiving endpoint: "ncalrpc:[<name>]", or
// "ncalrpc:[<name>:<session>]" for a per-session one, led by "<uuid>@" when the
// endpoint's UUID is not nil.
inline constexpr const char* receiver_endpoint_id_parameter = "rpc_receiver_endpoint_id";
inline constexpr const char* caller_pid_parameter = "rpc_caller_pid";
inline constexpr const char* caller_session_parameter = "rpc_caller_session";
inline constexpr const char* caller_user_parameter = "rpc_caller_user_sid";       // text
inline constexpr const char* caller_elevated_parameter = "rpc_caller_elevated";   // 1 or 0
inline constexpr const char* caller_endpoint_parameter = "rpc_caller_endpoint_name";  // text, may be empty

inline constexpr const char* endpoint_created_event = "event_routing.rpc.endpoint.created";
inline constexpr const char* endpoint_initialized_event = "event_routing.rpc.endpoint.initialized";
inline constexpr const char* adhoc_router_name = "rpc_adhoc";

}  // namespace tyk::event_routing::rpc

// Exports of tykrouterrpc.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::event_routing::rpc::IModule> tyk_event_routing_rpc_detail_CreateRpcModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_routing_rpc_detail_GetModuleLifetimeObject();
