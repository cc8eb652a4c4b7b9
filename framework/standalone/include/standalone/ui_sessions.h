// Which Terminal Services sessions may hold the product's user interface, which of them
// are in front, and so which sessions receive what the service sends to the user
// interface. One table per process, filled from the system when the RPC service is made
// and kept current by the service's session-change notifications (control handler
// thread); read by the RPC module's delivery threads. Every answer is a copy.
//
// Routing parameter "target_session" (a number) chooses the receivers:
//   request: absent or -1 the active session; -2 is refused (tyk::exceptions::error
//            "Request cannot be sent to all sessions."); below -2 none; N session N
//   event:   absent or -2 every session; -1 the active session; below -2 none; N session N
// A message addressed to one endpoint ("rpc_receiver_endpoint_name") reaches no session
// unless it also carries "resend_to_other_connected_endpoints".
#pragma once
#include <windows.h>
#include <wtsapi32.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tyk/event_routing/rpc.h"

namespace tyk::event_routing::rpc {

class ui_sessions {
 public:
  // Rebuilds the lists from the system's sessions (session 0 never holds a user
  // interface on Vista and later). false, logged, when they cannot be listed.
  static bool refresh();
  // One WTS session-change notification (WTS_CONSOLE_CONNECT .. WTS_SESSION_UNLOCK).
  static void session_change(uint32_t event, uint32_t session);

  static void AddSession(uint32_t session, bool active);
  static void RemoveSession(uint32_t session);
  static void SetActiveSession(uint32_t session);
  static void SetInactiveSession(uint32_t session);

  // The RPC module's target-session callback of the user-interface endpoint.
  static std::vector<uint32_t> target_sessions(notification_type kind, const std::string& name,
                                               const routing_parameters& parameters);
};

}  // namespace tyk::event_routing::rpc

namespace tyk::standalone {

// The service's session-change hook: hands the change to the table; logs and swallows
// every failure.
void EventRoutingSessionChange(uint32_t event, const WTSSESSION_NOTIFICATION* notification);

}  // namespace tyk::standalone
