/*
 * Subscribes to routed events named by a prefixed path and turns each arrival into a call of every
 * registered callback. register_watching_event splits the path with a regular expression and adds
 * a JSON, string or binary handler to the shared subscription context. The handlers rebuild the
 * path from the prefix constant and the event name. clear, reached from unregister_watching_events
 * and the destructor, drops the subscriptions.
 */
#include "eventrouting_watcher.h"

#include <optional>
#include <regex>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "utils/string_conv.h"

namespace tyk::opm {

namespace {

constexpr char kJsonPrefix[] = "json_event_rout_path";
constexpr char kStringPrefix[] = "string_event_rout_path";
constexpr char kBinaryPrefix[] = "bin_event_rout_path";

bool same_prefix(const std::string& given, const char* prefix) {
  // Only given.size() characters are compared; the regex has already limited prefix to the three
  // names, in any case.
  return nocase::compare(given.c_str(), prefix, given.size()) == 0;
}

}  // namespace

std::unique_ptr<event_watcher_internal_intf> eventrouting_event_watcher::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<eventrouting_event_watcher>(std::move(logger));
}

eventrouting_event_watcher::eventrouting_event_watcher(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "er_events"), context_(tyk::event_routing::create_subscription_context()) {}

eventrouting_event_watcher::~eventrouting_event_watcher() {
  // Before the callbacks go: no routing thread calls in afterwards.
  clear();
}

std::shared_ptr<tyk::registrator_intf> eventrouting_event_watcher::register_callback(event_callback callback) {
  return register_event_callback(callbacks_, std::move(callback));
}

bool eventrouting_event_watcher::register_watching_event(const std::string& path) {
  // The regex is built once and shared by every instance. With icase, the event part accepts
  // uppercase letters too: "JSON_event_rout_path.App.Started" gives prefix "JSON_event_rout_path"
  // and event "App.Started".
  static const std::regex pattern(R"((string_event_rout_path|json_event_rout_path|bin_event_rout_path)\.([a-z0-9_\-\.]*))",
                                  std::regex::ECMAScript | std::regex::icase);
  std::smatch match;
  if (!std::regex_match(path, match, pattern)) return false;
  const std::string prefix = match[1].str();
  const std::string event = match[2].str();
  try {
    // An exception from adding a handler is logged, and the path is reported as not accepted.
    if (same_prefix(prefix, kJsonPrefix))
      AddJsonEventHandler<eventrouting_event_watcher>(event, &eventrouting_event_watcher::on_json_event, context_, "");
    else if (same_prefix(prefix, kStringPrefix))
      AddStringEventHandler<eventrouting_event_watcher>(event, &eventrouting_event_watcher::on_string_event, context_,
                                                        "");
    else
      AddBinaryEventHandler(event, &eventrouting_event_watcher::on_binary_event, context_, "");
  } catch (const tyk::exceptions::detail::base& e) {
    log_format_error("%s", e.what());
    return false;
  }
  return true;
}

void eventrouting_event_watcher::on_json_event(const std::string& name, const Json::Value& data,
                                               const tyk::event_routing::routing_parameters&) {
  // The raised name uses the lowercase prefix constant, whatever case the path was registered
  // with.
  callbacks_.invoke(std::string(kJsonPrefix) + "." + name, std::optional<Json::Value>(data));
}

void eventrouting_event_watcher::on_string_event(const std::string& name, const std::string&) {
  callbacks_.invoke(std::string(kStringPrefix) + "." + name, std::optional<Json::Value>());
}

void eventrouting_event_watcher::on_binary_event(const std::string& name, const tyk::event_routing::bytes&) {
  callbacks_.invoke(std::string(kBinaryPrefix) + "." + name, std::optional<Json::Value>());
}

}  // namespace tyk::opm
