/*
 * Answers event-routing requests about networks using the notifier's data. The constructor
 * registers seven paths; the last flag marks set_category and set_name as modifying, so the
 * request checker can treat them apart. Each handler logs its entry, validates the JSON arguments,
 * then queries or updates the notifier. It fills either reply or error, and request_frame later
 * turns these into the router's output. A reply left null means no output is sent.
 */
#include "tyk/framework/nevo/nevo_event_routing_handler.h"

#include <algorithm>
#include <stdexcept>

#include "tyk/framework/nevo/nevo_json.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// Filled with the operation name and the quoted arguments.
constexpr const char* entry_format = "%s - [args:'%s']";
constexpr const char* not_found_text = "Network was not found.";

}  // namespace

event_routing_handler::event_routing_handler(request_checker_intf& checker,
                                             std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                                             std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : event_routing_handler_base(checker, std::move(logger), std::move(channel)), notifier_(std::move(notifier)) {
  // The handles are kept in registrations_ so each path stays registered as long as the handler
  // lives.
  registrations_.push_back(register_request("app.nevo.get_status", &event_routing_handler::request_global_get_status, false));
  registrations_.push_back(
      register_request("app.nevo.global.get_connectivity", &event_routing_handler::request_global_get_connectivity, false));
  registrations_.push_back(register_request("app.nevo.global.get_preferred_network.ipv4",
                                            &event_routing_handler::request_global_get_preferred_network_ipv4, false));
  registrations_.push_back(register_request("app.nevo.global.get_preferred_network.ipv6",
                                            &event_routing_handler::request_global_get_preferred_network_ipv6, false));
  registrations_.push_back(register_request("app.nevo.network.get", &event_routing_handler::request_network_get, false));
  registrations_.push_back(
      register_request("app.nevo.network.set_category", &event_routing_handler::request_network_category_set, true));
  registrations_.push_back(
      register_request("app.nevo.network.set_name", &event_routing_handler::request_network_name_set, true));
}

void event_routing_handler::request_global_get_status(const Json::Value& arguments, Json::Value& reply, Json::Value&) {
  static log_point entry{0, 6, entry_format};
  static log_point exit{-1, 6, "event_routing_handler.request_global_get_status [reply:%s]"};
  log_entry(entry, "tyk::nevo::event_routing_handler::request_global_get_status", arguments);
  // A text or a negative number makes asUInt throw: the guard answers with the exception.
  Json::UInt minimum = NONE;
  // The argument may be a bare number or an object with a "connectivity" member. Any other shape
  // keeps NONE.
  if (arguments.isUInt())
    minimum = arguments.asUInt();
  else if (arguments.isObject() && arguments.isMember("connectivity"))
    minimum = arguments["connectivity"].asUInt();
  // Every value above the best connectivity lists nothing (the notifier's value is signed).
  const auto floor = static_cast<connectivity_e>(std::min<Json::UInt>(minimum, INTERNET + 1));
  // Set before iterating, so no matching networks gives [] rather than null.
  reply = Json::Value(Json::arrayValue);
  notifier_->for_each_network([&reply](const network_profile& network) { reply.append(network_to_json(network)); },
                              floor);
  log_exit(exit, reply);
}

void event_routing_handler::request_global_get_connectivity(const Json::Value& arguments, Json::Value& reply,
                                                            Json::Value&) {
  static log_point entry{0, 6, entry_format};
  static log_point exit{-1, 6, "event_routing_handler.request_global_get_connectivity [reply:%s]"};
  log_entry(entry, "tyk::nevo::event_routing_handler::request_global_get_connectivity", arguments);
  // Only a bare JSON true forces a refresh; any other argument reads as false.
  const bool force = arguments.isBool() && arguments.asBool();
  reply = connectivity_to_json(notifier_->get_connectivity(force));
  log_exit(exit, reply);
}

void event_routing_handler::reply_preferred_network(locked_network network, log_point& exit, Json::Value& reply) {
  // With no preferred network the reply stays null, so no output is sent.
  if (network) reply = network_to_json(*network);
  log_exit(exit, reply);
}

void event_routing_handler::request_global_get_preferred_network_ipv4(const Json::Value& arguments, Json::Value& reply,
                                                                      Json::Value&) {
  static log_point entry{0, 6, entry_format};
  static log_point exit{-1, 6, "event_routing_handler.request_global_get_preferred_network_ipv4 [reply:%s]"};
  log_entry(entry, "tyk::nevo::event_routing_handler::request_global_get_preferred_network_ipv4", arguments);
  reply_preferred_network(notifier_->get_preferred_network_ipv4(), exit, reply);
}

void event_routing_handler::request_global_get_preferred_network_ipv6(const Json::Value& arguments, Json::Value& reply,
                                                                      Json::Value&) {
  static log_point entry{0, 6, entry_format};
  static log_point exit{-1, 6, "event_routing_handler.request_global_get_preferred_network_ipv6 [reply:%s]"};
  log_entry(entry, "tyk::nevo::event_routing_handler::request_global_get_preferred_network_ipv6", arguments);
  reply_preferred_network(notifier_->get_preferred_network_ipv6(), exit, reply);
}

void event_routing_handler::request_network_get(const Json::Value& arguments, Json::Value& reply, Json::Value& error) {
  static log_point entry{0, 5, entry_format};
  static log_point exit{-1, 6, "event_routing_handler.request_network_get [reply:%s, error:%s]"};
  log_entry(entry, "tyk::nevo::event_routing_handler::request_network_get", arguments);
  // A non-string argument or unparsable text both yield the null GUID, which is answered with the
  // format error.
  const GUID id = arguments.isString() ? parse_guid(arguments.asString()) : GUID{};
  if (is_null_guid(id)) {
    set_guid_text_expected(error);
    return;
  }
  locked_network network = notifier_->get_network(id);
  if (network)
    reply = network_to_json(*network);
  else
    tyk::json::set_error(error, ERROR_NOT_FOUND, not_found_text);
  log_exit(exit, reply, error);
}

GUID event_routing_handler::checked_network_id(const Json::Value& arguments, const char* member,
                                               bool (Json::Value::*is_type)() const, Json::Value& error) {
  // Requires an object whose "network_id" is text and whose member passes the given type test. A
  // missing member reads as null and fails. On failure the function returns the null GUID with the
  // error set, so callers only test the GUID.
  if (!arguments.isObject() || !arguments["network_id"].isString() || !(arguments[member].*is_type)()) {
    set_object_expected(error);
    return GUID{};
  }
  const GUID id = parse_guid(arguments["network_id"].asString());
  // Well-typed but unparsable id text also returns the null GUID, with the id-format error
  // instead.
  if (is_null_guid(id)) set_network_id_expected(error);
  return id;
}

void event_routing_handler::request_network_category_set(const Json::Value& arguments, Json::Value&,
                                                         Json::Value& error) {
  static log_point entry{0, 5, entry_format};
  static log_point exit{-1, 6, "event_routing_handler.request_network_category_set [error:%s]"};
  log_entry(entry, "tyk::nevo::event_routing_handler::request_network_category_set", arguments);
  const GUID id = checked_network_id(arguments, "category", &Json::Value::isUInt, error);
  if (is_null_guid(id)) return;
  try {
    // The notifier reports an unknown id by throwing std::out_of_range. Any other exception passes
    // on to the request guard.
    notifier_->set_network_category(id, static_cast<int>(arguments["category"].asUInt()));
  } catch (const std::out_of_range&) {
    tyk::json::set_error(error, ERROR_NOT_FOUND, not_found_text);
  }
  log_exit(exit, error);
}

void event_routing_handler::request_network_name_set(const Json::Value& arguments, Json::Value&, Json::Value& error) {
  static log_point entry{0, 5, entry_format};
  static log_point exit{-1, 6, "event_routing_handler.request_network_name_set [error:%s]"};
  log_entry(entry, "tyk::nevo::event_routing_handler::request_network_name_set", arguments);
  const GUID id = checked_network_id(arguments, "name", &Json::Value::isString, error);
  if (is_null_guid(id)) return;
  // The UTF-8 text from JSON is widened before the call.
  const std::wstring name = to_wide(arguments["name"].asString());
  try {
    notifier_->set_network_name(id, name);
  } catch (const std::out_of_range&) {
    tyk::json::set_error(error, ERROR_NOT_FOUND, not_found_text);
  }
  log_exit(exit, error);
}

}  // namespace tyk::nevo
