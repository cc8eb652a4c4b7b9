#include "network_connectivity.h"

#include <algorithm>
#include <exception>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "log/log.h"

namespace tyk::kelvaransync {

namespace {

constexpr tyk::log::area_tag kTag("kelvsync");
constexpr char kInitialized[] = "app.nevo.initialized";
constexpr char kChanged[] = "app.nevo.global.connectivity_changed";
constexpr char kGetConnectivity[] = "app.nevo.global.get_connectivity";

// A member that is a number, as a 32-bit value; 0 otherwise.
int32_t LevelOf(const Json::Value& levels, const char* member) {
  const Json::Value& value = levels[member];
  if (!value.isNumeric() || value.isBool()) return 0;
  if (value.isInt()) return value.asInt();
  const double number = value.asDouble();
  return number >= INT32_MIN && number <= INT32_MAX ? static_cast<int32_t>(number) : 0;
}

}  // namespace

NetworkConnectivity::NetworkConnectivity() {
  try {
    Query();
  } catch (const std::exception& e) {
    tyk::log::write_at_level(7, &kTag, e.what());
  }
  LogLevel();
  for (const char* event : {kInitialized, kChanged}) {
    registrations_.add(tyk::event_routing::subscribe_event(
        event,
        [this](const std::string& name, const tyk::event_routing::data_holder& data,
               const tyk::event_routing::routing_parameters& parameters) {
          Json::Value buffer;
          if (const Json::Value* json = tyk::event_routing::data_as_json(data, buffer, parameters))
            OnEvent(name, *json);
        },
        ""));
  }
}

// The handlers end before the levels go.
NetworkConnectivity::~NetworkConnectivity() { registrations_.clear(); }

int32_t NetworkConnectivity::level() const { return std::max(ipv4_.load(), ipv6_.load()); }

void NetworkConnectivity::Query() {
  // No value goes with the request; without a responder it is simply not answered.
  const tyk::event_routing::routing_parameters routing{{tyk::event_routing::suppress_not_processed_parameter, {}}};
  tyk::event_routing::mutable_data_holder output, error;
  if (!tyk::event_routing::SendRequest(kGetConnectivity, nullptr, output, error, routing)) return;
  Json::Value buffer;
  const Json::Value* reply = tyk::event_routing::data_as_json(output, buffer, {});
  if (reply && reply->isObject()) SetLevels(*reply);
}

void NetworkConnectivity::OnEvent(const std::string& name, const Json::Value& data) {
  if (name == kInitialized) {
    try {
      Query();
    } catch (const tyk::exceptions::error& e) {
      tyk::log::write_at_level(7, &kTag, e.what());
    }
  } else if (data.isObject() && data["connectivity"].isObject()) {
    SetLevels(data["connectivity"]);
  } else {
    ipv4_ = 0;
    ipv6_ = 0;
  }
  LogLevel();
}

void NetworkConnectivity::SetLevels(const Json::Value& levels) {
  ipv4_ = LevelOf(levels, "ipv4");
  ipv6_ = LevelOf(levels, "ipv6");
}

void NetworkConnectivity::LogLevel() const {
  if (tyk::log::get_log_level() > 0) return;
  tyk::log::write_format(0, &kTag, L"Internet connectivity: %d", level());
}

}  // namespace tyk::kelvaransync
