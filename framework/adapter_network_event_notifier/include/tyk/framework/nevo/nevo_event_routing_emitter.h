// The notifier's changes as "app.nevo.*" events: a new, removed or identified network, a
// changed network (with its previous state), the global connectivity and the preferred
// network of each family. Each payload but that of "app.nevo.initialized" (null) carries
// a "timestamp": the performance counter in nanoseconds, not wall-clock time.
//
// Callbacks come on the notifier's threads; the emitter keeps no state of its own. What
// raising throws leaves the callback (the notifier logs it); the event is then lost.
#pragma once
#include <memory>

#include "tyk/framework/nevo/adapter_network_event_notifier.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo {

class event_routing_emitter : public adapter_network_change_handler, private tyk::log::logging_base {
 public:
  // Registers with the notifier; `channel` is the server's channel object.
  event_routing_emitter(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                        std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  // Ends the registration first: once it returns, no callback runs or comes.
  ~event_routing_emitter() override;
  event_routing_emitter(const event_routing_emitter&) = delete;
  event_routing_emitter& operator=(const event_routing_emitter&) = delete;

  void on_initialized() override;
  void on_network_added(const network_profile& network) override;
  void on_network_deleted(const network_profile& network) override;
  void on_network_identify_start(const network_profile& network) override;
  void on_network_identify_finish(const network_profile& network) override;
  // The short form stays the interface's: it raises nothing.
  using adapter_network_change_handler::on_network_changed;
  void on_network_changed(const network_profile_snapshot& previous, const network_profile& network, DWORD changes,
                          const GUID& adapter_id) override;
  void on_connectivity_changed(const connectivity_pair& connectivity) override;
  void on_ipv4_preferred_adapter_change(const network_profile& network) override;
  void on_ipv6_preferred_adapter_change(const network_profile& network) override;

 private:
  // Logs the payload at the point and raises the event.
  void emit(log_point& point, const char* event, const Json::Value& payload);
  void emit_network(log_point& point, const char* event, const network_profile& network);

  bxlog::logger_holder channel_;
  std::shared_ptr<adapter_network_event_notifier_intf> notifier_;
  std::shared_ptr<tyk::registrator_intf> registration_;
};

}  // namespace tyk::nevo
