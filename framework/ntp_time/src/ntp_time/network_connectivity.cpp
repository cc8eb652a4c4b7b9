#include "network_connectivity.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "event_routing/requests.h"
#include "log/log.h"

namespace tyk::ntp_time {

namespace {

constexpr tyk::log::area_tag kTag("ntp_time");
constexpr char kInitialized[] = "app.nevo.initialized";
constexpr char kChanged[] = "app.nevo.global.connectivity_changed";
constexpr char kGetConnectivity[] = "app.nevo.global.get_connectivity";

// A member that is an integral number, as an unsigned 32-bit value; 0 otherwise.
uint32_t LevelOf(const Json::Value& levels, const char* member) {
  const Json::Value& value = levels[member];
  return value.isIntegral() && value.isUInt() ? value.asUInt() : 0;
}

}  // namespace

NetworkConnectivity::NetworkConnectivity(std::function<void(uint32_t)> onChange) : onChange_(std::move(onChange)) {
  try {
    Query();
  } catch (const std::exception& e) {
    // The module works without the engine: the levels stay at internet.
    tyk::log::write_at_level(7, &kTag, e.what());
  }
  registrations_.add(tyk::event_routing::subscribe_event(
      kInitialized,
      [this](const std::string&, const tyk::event_routing::data_holder&,
             const tyk::event_routing::routing_parameters&) { OnInitialized(); },
      ""));
  registrations_.add(tyk::event_routing::subscribe_event(
      kChanged,
      [this](const std::string&, const tyk::event_routing::data_holder& data,
             const tyk::event_routing::routing_parameters& parameters) {
        Json::Value buffer;
        const Json::Value* json = tyk::event_routing::data_as_json(data, buffer, parameters);
        OnChanged(json ? *json : Json::Value());
      },
      ""));
}

// The handlers end before the levels and onChange go.
NetworkConnectivity::~NetworkConnectivity() { registrations_.clear(); }

uint32_t NetworkConnectivity::level() const { return std::max(connectivityIpv4_.load(), connectivityIpv6_.load()); }

bool NetworkConnectivity::Query() {
  // A null value goes with the request; without a responder it is simply not answered.
  const tyk::event_routing::routing_parameters routing{{tyk::event_routing::suppress_not_processed_parameter, {}}};
  Json::Value reply, error;
  if (!tyk::event_routing::SendJsonRequest(kGetConnectivity, Json::Value(), reply, error, routing)) return false;
  if (!reply.isObject()) return false;
  SetLevels(reply);
  return true;
}

void NetworkConnectivity::OnInitialized() {
  try {
    if (Query()) Notify();
  } catch (const std::exception& e) {
    tyk::log::write_at_level(7, &kTag, e.what());
  }
}

void NetworkConnectivity::OnChanged(const Json::Value& data) {
  if (data.isObject() && data["connectivity"].isObject()) {
    SetLevels(data["connectivity"]);
  } else {
    connectivityIpv4_ = 0;
    connectivityIpv6_ = 0;
  }
  if (tyk::log::get_log_level() <= 0)
    tyk::log::write_format(0, &kTag, L"Internet connectivity: %d", static_cast<int>(level()));
  Notify();
}

void NetworkConnectivity::SetLevels(const Json::Value& levels) {
  connectivityIpv4_ = LevelOf(levels, "ipv4");
  connectivityIpv6_ = LevelOf(levels, "ipv6");
}

void NetworkConnectivity::Notify() {
  if (onChange_) onChange_(level());
}

}  // namespace tyk::ntp_time
