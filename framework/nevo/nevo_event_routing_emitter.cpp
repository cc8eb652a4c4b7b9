/*
 * Observes the network notifier and republishes each network event. It builds a JSON payload, logs
 * it to the classic logger and/or the bxlog channel, and raises it as a named event-routing event.
 * The constructor registers this object as the notifier's handler; the destructor releases that
 * registration. Network events share one path: stamped() adds the timestamp, emit_network() adds
 * the network, and emit() logs and raises.
 */
#include "tyk/framework/nevo/nevo_event_routing_emitter.h"

#include <json/value.h>

#include "event_routing/requests.h"
#include "tyk/framework/nevo/internet_connectivity_checker.h"
#include "tyk/framework/nevo/nevo_json.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace tyk::nevo {

namespace {

// A payload with the moment it is built: the performance counter in nanoseconds (the
// checker's clock).
Json::Value stamped() {
  Json::Value payload(Json::objectValue);
  payload["timestamp"] = Json::Int64(checker_clock::now().time_since_epoch().count());
  return payload;
}

}  // namespace

event_routing_emitter::event_routing_emitter(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                                             std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_events"), channel_(std::move(channel)), notifier_(std::move(notifier)) {
  // The notifier holds `this`, so the registration must not outlive the object.
  registration_ = notifier_->register_handler(this);
}

// Runs before any member is destroyed, so the registration ends while channel_ and notifier_ still
// exist.
event_routing_emitter::~event_routing_emitter() { registration_.reset(); }

void event_routing_emitter::emit(log_point& point, const char* event, const Json::Value& payload) {
  // Classic output needs both the channel rule and a logger level at or below the point's classic
  // level. Either that or an enabled bxlog variant triggers a single engine_log call.
  const bool classic = writes_classic(log_rule::channel_object, channel_) && logger()->get_level() <= point.classic_level;
  if (classic || bxlog::enabled_variant(channel_, point.channel_level, 0, 0))
    engine_log(point, log_rule::channel_object, *this, channel_, to_compact_json_string(payload));
  // The event is raised whether or not anything was logged.
  tyk::event_routing::RaiseJsonEvent(event, payload, {});
}

void event_routing_emitter::emit_network(log_point& point, const char* event, const network_profile& network) {
  Json::Value payload = stamped();
  payload["network"] = network_to_json(network);
  emit(point, event, payload);
}

void event_routing_emitter::on_initialized() {
  // This event alone carries a null payload and no timestamp.
  tyk::event_routing::RaiseJsonEvent("app.nevo.initialized", Json::Value(Json::nullValue), {});
}

void event_routing_emitter::on_network_added(const network_profile& network) {
  // The first number is the classic level and the second the channel level. The static log_point
  // is built once per call site.
  static log_point point{0, 5, "event_routing_emitter.on_network_added [message:%s]"};
  emit_network(point, "app.nevo.network.added", network);
}

void event_routing_emitter::on_network_deleted(const network_profile& network) {
  static log_point point{0, 5, "event_routing_emitter.on_network_deleted [message:%s]"};
  emit_network(point, "app.nevo.network.deleted", network);
}

void event_routing_emitter::on_network_identify_start(const network_profile& network) {
  static log_point point{0, 5, "event_routing_emitter.on_network_identify_start [message:%s]"};
  emit_network(point, "app.nevo.network.identify.started", network);
}

void event_routing_emitter::on_network_identify_finish(const network_profile& network) {
  static log_point point{0, 5, "event_routing_emitter.on_network_identify_finish [message:%s]"};
  emit_network(point, "app.nevo.network.identify.finished", network);
}

void event_routing_emitter::on_network_changed(const network_profile_snapshot& previous, const network_profile& network,
                                               DWORD changes, const GUID& adapter_id) {
  static log_point point{0, 5, "event_routing_emitter.on_network_changed [message:%s]"};
  Json::Value payload = stamped();
  payload["changes"] = Json::UInt(changes);
  // A value-initialised GUID is sent as JSON null rather than as text.
  payload["adapter_name"] = adapter_id == GUID{} ? Json::Value(Json::nullValue) : Json::Value(guid_to_string(adapter_id));
  // The prior state comes from the snapshot, and the current one from the live profile.
  payload["network_previous_state"] = network_state_to_json(previous);
  payload["network"] = network_to_json(network);
  emit(point, "app.nevo.network.changed", payload);
}

void event_routing_emitter::on_connectivity_changed(const connectivity_pair& connectivity) {
  static log_point point{0, 5, "event_routing_emitter.on_connectivity_changed [message:%s]"};
  Json::Value payload = stamped();
  payload["connectivity"] = connectivity_to_json(connectivity);
  // Connectivity changes carry no network object, so they take this path instead of emit_network.
  emit(point, "app.nevo.global.connectivity_changed", payload);
}

void event_routing_emitter::on_ipv4_preferred_adapter_change(const network_profile& network) {
  static log_point point{0, 5, "event_routing_emitter.on_ipv4_preferred_adapter_change [message:%s]"};
  emit_network(point, "app.nevo.global.ipv4.preferred_adapter_changed", network);
}

void event_routing_emitter::on_ipv6_preferred_adapter_change(const network_profile& network) {
  static log_point point{0, 5, "event_routing_emitter.on_ipv6_preferred_adapter_change [message:%s]"};
  emit_network(point, "app.nevo.global.ipv6.preferred_adapter_changed", network);
}

}  // namespace tyk::nevo
