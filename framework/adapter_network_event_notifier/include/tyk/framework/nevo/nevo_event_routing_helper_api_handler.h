// The "app.nevo.helper_api.*" requests: the helper API's VPN judgement, a network's stored
// adapter types and the geolocation, answered on the router's threads. Registered from
// construction on (an exception leaves the constructor); may arrive before the notifier
// has started, when the helper API answers as for an engine that is not running.
#pragma once
#include <memory>
#include <vector>

#include "tyk/framework/nevo/helper_api.h"
#include "tyk/framework/nevo/nevo_event_routing_handler_base.h"

namespace tyk::nevo {

class event_routing_helper_api_handler final : public event_routing_handler_base<event_routing_helper_api_handler> {
 public:
  static constexpr request_group group = request_group::helper_api;

  event_routing_helper_api_handler(request_checker_intf& checker, std::shared_ptr<helper_api_intf> helper_api,
                                   std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  void request_is_network_vpn(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_get_network_connections_types(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_get_geo(const Json::Value& arguments, Json::Value& reply, Json::Value& error);

 private:
  std::shared_ptr<helper_api_intf> helper_api_;
  std::vector<tyk::event_routing::registration_handle> registrations_;  // last: goes first
};

}  // namespace tyk::nevo
