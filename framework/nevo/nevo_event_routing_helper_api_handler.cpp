/*
 * Exposes three helper_api queries as event-routing requests; is_network_vpn and get_geo are
 * registered as modifying. Each handler logs its entry, reads a network GUID from the arguments
 * and forwards it to helper_api. It stores the result in reply, or sets an argument error. No exit
 * logging is done here.
 */
#include "tyk/framework/nevo/nevo_event_routing_helper_api_handler.h"

#include <utility>

#include "utils/json_helpers.h"

namespace tyk::nevo {

namespace {

constexpr const char* entry_format = "%s - [args:'%s']";

// The GUID the arguments name (text only), or the null GUID with the argument error set.
bool network_id_argument(const Json::Value& arguments, GUID& id, Json::Value& error) {
  // Non-string arguments leave id as the caller set it, so callers pass a value-initialised GUID
  // and get the error.
  if (arguments.isString()) id = parse_guid(arguments.asString());
  if (is_null_guid(id)) {
    detail::request_frame::set_guid_text_expected(error);
    return false;
  }
  return true;
}

}  // namespace

event_routing_helper_api_handler::event_routing_helper_api_handler(request_checker_intf& checker,
                                                                   std::shared_ptr<helper_api_intf> helper_api,
                                                                   std::shared_ptr<tyk::log::ILogger> logger,
                                                                   bxlog::logger_holder channel)
    : event_routing_handler_base(checker, std::move(logger), std::move(channel)), helper_api_(std::move(helper_api)) {
  registrations_.push_back(register_request("app.nevo.helper_api.is_network_vpn",
                                            &event_routing_helper_api_handler::request_is_network_vpn, true));
  registrations_.push_back(register_request("app.nevo.helper_api.get_network_connections_types",
                                            &event_routing_helper_api_handler::request_get_network_connections_types,
                                            false));
  registrations_.push_back(
      register_request("app.nevo.helper_api.get_geo", &event_routing_helper_api_handler::request_get_geo, true));
}

void event_routing_helper_api_handler::request_is_network_vpn(const Json::Value& arguments, Json::Value& reply,
                                                              Json::Value& error) {
  static log_point entry{0, 5, entry_format};
  log_entry(entry, "tyk::nevo::event_routing_helper_api_handler::request_is_network_vpn", arguments);
  GUID id{};
  if (!network_id_argument(arguments, id, error)) return;
  // The helper's result is stored as a signed JSON integer.
  reply = static_cast<Json::Int>(helper_api_->is_network_VPN(id));
}

void event_routing_helper_api_handler::request_get_network_connections_types(const Json::Value& arguments,
                                                                             Json::Value& reply, Json::Value& error) {
  static log_point entry{0, 5, entry_format};
  log_entry(entry, "tyk::nevo::event_routing_helper_api_handler::request_get_network_connections_types", arguments);
  GUID id{};
  if (!network_id_argument(arguments, id, error)) return;
  reply = helper_api_->get_detected_network_adapters_types(id);
}

void event_routing_helper_api_handler::request_get_geo(const Json::Value& arguments, Json::Value& reply,
                                                       Json::Value& error) {
  static log_point entry{0, 5, entry_format};
  log_entry(entry, "tyk::nevo::event_routing_helper_api_handler::request_get_geo", arguments);
  // Only the object shape is enforced here.
  if (!arguments.isObject()) {
    tyk::json::set_error(error, ERROR_INVALID_PARAMETER, "Argument must be type object");
    return;
  }
  GUID id{};
  // The key here is "network-id", with a hyphen. A missing or unparsable id is passed on as the
  // null GUID without an error.
  const Json::Value& network = arguments["network-id"];
  if (network.isString()) id = parse_guid(network.asString());
  const Json::Value& refresh = arguments["refresh"];
  // A refresh is requested only by a JSON boolean true.
  reply = helper_api_->get_geo_json(id, refresh.isBool() && refresh.asBool());
}

}  // namespace tyk::nevo
