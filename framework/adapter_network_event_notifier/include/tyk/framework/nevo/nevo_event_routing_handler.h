// The engine's requests about networks: the status list, the global connectivity, the
// preferred network per family, one network, and a network's category and name. Made when
// the engine starts (before its notifier has started: requests are then answered from
// what the notifier holds) and destroyed when it stops, which ends its registrations.
#pragma once
#include <memory>
#include <vector>

#include "tyk/framework/nevo/adapter_network_event_notifier.h"
#include "tyk/framework/nevo/nevo_event_routing_handler_base.h"

namespace tyk::nevo {

class event_routing_handler : public event_routing_handler_base<event_routing_handler> {
 public:
  static constexpr request_group group = request_group::network;

  // Registers the seven requests; what a registration throws leaves the constructor.
  event_routing_handler(request_checker_intf& checker, std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                        std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  // "app.nevo.get_status": the networks whose better connectivity is at least the
  // argument (a number, or {"connectivity": n}; 100 without), in network-id order.
  void request_global_get_status(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  // "app.nevo.global.get_connectivity": the bare true forces a check first.
  void request_global_get_connectivity(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  // "app.nevo.global.get_preferred_network.ipv4" and ".ipv6": the network, or nothing.
  void request_global_get_preferred_network_ipv4(const Json::Value& arguments, Json::Value& reply,
                                                 Json::Value& error);
  void request_global_get_preferred_network_ipv6(const Json::Value& arguments, Json::Value& reply,
                                                 Json::Value& error);
  // "app.nevo.network.get": the network of the GUID text.
  void request_network_get(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  // "app.nevo.network.set_category" {"network_id", "category"} and "app.nevo.network.set_name"
  // {"network_id", "name"}: no reply on success.
  void request_network_category_set(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_network_name_set(const Json::Value& arguments, Json::Value& reply, Json::Value& error);

 private:
  // The reply of a preferred-network request; the hold is released after the exit record.
  void reply_preferred_network(locked_network network, log_point& exit, Json::Value& reply);
  // The network id of a set request's arguments, after the member checks; the null GUID,
  // with the error written, when they fail.
  GUID checked_network_id(const Json::Value& arguments, const char* member, bool (Json::Value::*is_type)() const,
                          Json::Value& error);

  std::shared_ptr<adapter_network_event_notifier_intf> notifier_;
  std::vector<tyk::event_routing::registration_handle> registrations_;  // last: ends first
};

}  // namespace tyk::nevo
