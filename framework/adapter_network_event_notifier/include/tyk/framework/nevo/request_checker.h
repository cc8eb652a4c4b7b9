// The veto over the engine's requests. The engine's host supplies one checker and keeps it
// alive while the engine runs; every request handler asks it before it answers a request
// and answers a refusal with code 1235. The checker may be asked from several threads at
// once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "tyk/event_routing/routing.h"

namespace tyk::nevo {

// Any other value is an unknown action, handled as a refusal.
enum class request_action : int32_t {
  proceed = 0,
  abort = 1,
};

// The handler that asks.
enum class request_group : int32_t {
  network = 0,     // event_routing_handler
  storage = 1,     // event_routing_storage_handler
  helper_api = 2,  // event_routing_helper_api_handler
};

struct request_checker_result {
  request_action action = request_action::proceed;
  // The refusal's text; the handlers' default text when absent or empty.
  std::optional<std::string> description;
};

class request_checker_intf {
 public:
  virtual ~request_checker_intf() = default;
  // `modifying`: the request changes stored or system state (or may).
  virtual request_checker_result check(request_group group, bool modifying,
                                       const tyk::event_routing::routing_parameters& parameters) = 0;
};

// Lets every request through.
class request_checker_empty final : public request_checker_intf {
 public:
  request_checker_result check(request_group, bool, const tyk::event_routing::routing_parameters&) override {
    return {};
  }
};

}  // namespace tyk::nevo
