#include "standalone/nevo_request_checker.h"

#include "tyk/event_routing/rpc.h"

namespace tyk::standalone {

namespace {

namespace rpc = tyk::event_routing::rpc;

// The receiving transport puts these on every message it delivers, replacing what the
// sender put there; an in-process request has none of them.
bool arrived_over_rpc(const tyk::event_routing::routing_parameters& parameters) {
  for (const char* name : {rpc::caller_pid_parameter, rpc::caller_session_parameter, rpc::caller_user_parameter,
                           rpc::caller_elevated_parameter})
    if (parameters.count(name)) return true;
  return false;
}

}  // namespace

tyk::nevo::request_checker_result NEVORequestChecker::check(tyk::nevo::request_group group, bool modifying,
                                                            const tyk::event_routing::routing_parameters& parameters) {
  // The network group's modifying requests are the category and the name change.
  if (group != tyk::nevo::request_group::network || !modifying || !arrived_over_rpc(parameters)) return {};
  auto elevated = parameters.find(rpc::caller_elevated_parameter);
  if (elevated != parameters.end() && elevated->second.number == 1) return {};
  return {tyk::nevo::request_action::abort, std::string(refusal_text)};
}

}  // namespace tyk::standalone
