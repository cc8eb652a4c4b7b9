// What the event-routing core of Windows machines tells its subscribers about the
// machine: "system.session_change.logon" (bytes: the session id, 4 bytes little-endian)
// when a user logs on, "system.power.resume_suspend" when the machine wakes, and the
// answer to "system.session_chage.state" (payload: a session id) with that session's
// change codes as the machine's change log holds them (5 logon, 6 logoff, 7 lock,
// 8 unlock). The answer has the lowest priority, so a handler of a program or test
// takes precedence.
#pragma once
#include <functional>
#include <string>

#include "tyk/event_routing/routing.h"

namespace router {

// Starts following the machine (called once per process; nothing without a machine).
// `raise` raises an event through the default router.
void start_system_events(std::function<void(const std::string&, const tyk::event_routing::data_holder&)> raise,
                         const std::shared_ptr<tyk::event_routing::IRequestRouting>& requests);

}  // namespace router
