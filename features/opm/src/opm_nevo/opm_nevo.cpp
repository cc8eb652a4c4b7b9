/*
 * Answers whether the machine reaches the internet in two ways. is_connected sends a blocking
 * connectivity request and reads the reply. The constructor subscribes on_connectivity_changed to
 * the change event, and that handler forwards each result to the handlers added through
 * register_handler. Both paths reduce an {"ipv4","ipv6"} object to one bool through connected_of,
 * so they agree on what connected means. A bad payload ends in false or a dropped event, never in
 * an exception reaching the caller.
 */
#include "opm_nevo.h"

#include <json/writer.h>

#include <algorithm>
#include <stdexcept>

#include "event_routing/requests.h"

namespace tyk::opm {

namespace {

constexpr char kConnectivityRequest[] = "app.nevo.global.get_connectivity";
constexpr char kConnectivityChanged[] = "app.nevo.global.connectivity_changed";
constexpr int64_t kInternet = 500;

// Only the higher level counts: ipv4 500 with ipv6 0 gives max 500 and true, while 400 with 300
// gives 400 and false. Any throw from parse_connectivity passes through.
bool connected_of(const Json::Value& connectivity) {
  auto [ipv4, ipv6] = opm_nevo::parse_connectivity(connectivity);
  return std::max(ipv4, ipv6) == kInternet;
}

}  // namespace

std::unique_ptr<opm_network_watcher_intf> opm_nevo_factory::create(std::shared_ptr<tyk::log::ILogger> logger,
                                                                   bool request_flag) {
  return std::make_unique<opm_nevo>(std::move(logger), request_flag);
}

opm_nevo::opm_nevo(std::shared_ptr<tyk::log::ILogger> logger, bool request_flag)
    : logging_base(std::move(logger), "opm_nevo"),
      request_flag_(request_flag),
      context_(tyk::event_routing::create_subscription_context()) {
  // Events can arrive as soon as this returns. Nothing stores them, so an event that comes before
  // register_handler is not replayed to handlers registered later.
  AddJsonEventHandler<opm_nevo>(kConnectivityChanged, &opm_nevo::on_connectivity_changed, context_, "");
}

// The subscription ends before the handlers holder goes.
opm_nevo::~opm_nevo() { clear(); }

std::pair<int64_t, int64_t> opm_nevo::parse_connectivity(const Json::Value& connectivity) {
  // find takes the key as a character range, and "ipv4" + 4 points just past its four letters. A
  // missing member gives nullptr and adds no member.
  const Json::Value* ipv4 = connectivity.find("ipv4", "ipv4" + 4);
  const Json::Value* ipv6 = connectivity.find("ipv6", "ipv6" + 4);
  // A string or bool level is rejected here, so a reply that only looks like a level never counts
  // as connected.
  if (!ipv4 || !ipv6 || !ipv4->isNumeric() || !ipv6->isNumeric()) throw std::runtime_error("Invalid data");
  // Levels are small integers; anything else is no level either.
  if (!ipv4->isConvertibleTo(Json::intValue) || !ipv6->isConvertibleTo(Json::intValue))
    throw std::runtime_error("Invalid data");
  // Both values passed the int check, so they are in int range and asInt64 cannot fail on them.
  return {ipv4->asInt64(), ipv6->asInt64()};
}

bool opm_nevo::is_connected() {
  try {
    Json::Value result, error;
    // The payload is request_flag_ as a JSON bool. Failure means either a false return or a filled
    // error; the log shows the serialized error, which is "null" when none came back.
    if (!tyk::event_routing::SendJsonRequest(kConnectivityRequest, Json::Value(request_flag_), result, error, {}) ||
        !error.isNull()) {
      logger()->log(7, &tag(), "Get connection state fail with '%s'.",
                    tyk::log::quoted_head(Json::writeString(Json::StreamWriterBuilder(), error)).c_str());
      return false;
    }
    // A reply that is not an object gives false without a log line, unlike the failures around it.
    if (!result.isObject()) return false;
    bool connected = connected_of(result);
    log_text<0>(connected ? "Machine is connected to internet." : "Machine is not connected to internet.");
    return connected;
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Get connection state fail with exception. %s", e.what());
    return false;
  }
}

std::shared_ptr<tyk::registrator_intf> opm_nevo::register_handler(opm_newtwork_change_handler_intf* handler) {
  // The raw handler pointer is captured, so the handler must outlive the returned token; events
  // call it on the delivery thread.
  return handlers_.register_callback([handler](bool connected) { handler->on_network_change(connected); });
}

void opm_nevo::on_connectivity_changed(const std::string&, const Json::Value& data,
                                       const tyk::event_routing::routing_parameters&) {
  log_text<0>("On connection change arrived.");
  // Only data.connectivity is read; any other payload shape is dropped after the arrival line.
  if (!data.isObject()) return;
  const Json::Value* connectivity = data.find("connectivity", "connectivity" + 12);
  if (!connectivity || !connectivity->isObject()) return;
  bool connected;
  try {
    connected = connected_of(*connectivity);
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "On connection change failed. %s", e.what());
    return;
  }
  // Every event reaches the handlers, even when the state equals the previous one; repeats are not
  // filtered here.
  handlers_.invoke(connected);
}

}  // namespace tyk::opm
