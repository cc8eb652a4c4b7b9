// The messaging server's view of the internet connection: asks the network-environment
// engine ("app.nevo.global.get_connectivity") and follows its
// "app.nevo.global.connectivity_changed" event. Connected means the greater of the IPv4
// and IPv6 levels is 500 (INTERNET).
//
// Threads: is_connected runs on its caller's thread and waits for the reply; the event
// handler runs on an event-routing delivery thread and calls the registered handlers one
// at a time. Connectivity without numeric "ipv4" and "ipv6" is logged at level 7 and
// counts as not connected (is_connected) or is ignored (event).
#pragma once
#include <json/value.h>

#include <memory>
#include <string>
#include <utility>

#include "event_routing/json_handlers.h"
#include "log/log.h"
#include "tasklib/reg_holder.h"

namespace tyk::opm {

class opm_newtwork_change_handler_intf {
 public:
  virtual void on_network_change(bool connected) = 0;

 protected:
  ~opm_newtwork_change_handler_intf() = default;
};

class opm_network_watcher_intf {
 public:
  virtual ~opm_network_watcher_intf() = default;
  // True when the machine is connected to the internet; false also when nobody answers.
  virtual bool is_connected() = 0;
  // The handler (not owned) is called on every connectivity event while the token lives.
  virtual std::shared_ptr<tyk::registrator_intf> register_handler(opm_newtwork_change_handler_intf* handler) = 0;
};

class opm_nevo final : public opm_network_watcher_intf,
                       public tyk::event_routing::JsonHandlers,
                       public tyk::log::logging_base {
 public:
  // Subscribes to the connectivity event. `request_flag` is the payload of every
  // connectivity request.
  opm_nevo(std::shared_ptr<tyk::log::ILogger> logger, bool request_flag);
  ~opm_nevo() override;

  bool is_connected() override;
  std::shared_ptr<tyk::registrator_intf> register_handler(opm_newtwork_change_handler_intf* handler) override;

  // {"ipv4": n, "ipv6": n} → (ipv4, ipv6); std::runtime_error "Invalid data" when either is
  // missing or no number.
  static std::pair<int64_t, int64_t> parse_connectivity(const Json::Value& connectivity);

 private:
  void on_connectivity_changed(const std::string& name, const Json::Value& data,
                               const tyk::event_routing::routing_parameters& parameters);

  const bool request_flag_;
  tyk::event_routing::subscription_context context_;
  tyk::reg_holder<void, bool> handlers_;
};

class opm_nevo_factory {
 public:
  virtual ~opm_nevo_factory() = default;
  virtual std::unique_ptr<opm_network_watcher_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                           bool request_flag);
};

}  // namespace tyk::opm
