// The network-environment engine's veto as this service hosts it. The engine answers every
// peer the RPC transport admits, but changing a network's category moves the machine's
// firewall profile, which Windows leaves to administrators: so a category or name change
// that arrives over RPC is answered only for an elevated caller (an administrator's
// elevated token, or LocalSystem), as the transport states it from the sending process's
// token. A request without the transport's caller identity was sent inside this process
// and proceeds; so does every other request. Any thread.
#pragma once
#include "tyk/framework/nevo/request_checker.h"

namespace tyk::standalone {

class NEVORequestChecker final : public tyk::nevo::request_checker_intf {
 public:
  // The refusal's text (answered with 1235).
  static constexpr const char* refusal_text = "Changing a network's category or name requires an administrator.";

  tyk::nevo::request_checker_result check(tyk::nevo::request_group group, bool modifying,
                                          const tyk::event_routing::routing_parameters& parameters) override;
};

}  // namespace tyk::standalone
