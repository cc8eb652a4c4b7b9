// The second process of the messaging engine's cross-process tests: reads commands from
// its standard input, one a line, and answers each on its standard output.
//   lock <path>            "trying", then "locked <result>" once lock() returned
//   unlock                 "unlocked"
//   cookie <name> <json>   sets the global cookie, then "set"
//   state <name>           saves the state file over and over: 500 messages with five
//                          values each, all holding the round's number; "saved <round>"
//                          after each save (until the process is killed)
//   watch <log> <reply>    logs to <log> at debug level; answers "system.session_chage.state"
//                          with the JSON <reply> ("-": leaves it to others) and says
//                          "asked <payload> <target_session>"; makes the common event
//                          watcher, delivers its cached events, says "ready", then
//                          "event <name>" for each event
#include <windows.h>

#include <json/reader.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "cookie_accessor.h"
#include "event_routing/json_handlers.h"
#include "log/log.h"
#include "serialization/data_holders.h"
#include "tyk/serialization/json_data.h"
#include "opm_common_event_watcher/opm_common_event_watcher.h"
#include "file_lock.h"
#include "lifetime/main_at_exit.h"
#include "state_accessor.h"
#include "utils/string_conv.h"

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

void save_rounds(const std::wstring& name) {
  auto state = tyk::opm::state_accessor::factory().create(name, nullptr);
  for (int round = 1;; ++round) {
    std::wstring value = std::to_wstring(round);
    for (int message = 0; message < 500; ++message)
      for (unsigned data_id = 100; data_id < 105; ++data_id)
        state->set_value(L"message-" + std::to_wstring(message), data_id, value, data_id == 104);
    state->save();
    say("saved " + std::to_string(round));
  }
}

// Answers the session-state request as the test asked.
class session_state final : public tyk::event_routing::JsonHandlers {
 public:
  explicit session_state(Json::Value reply) : reply_(std::move(reply)) {
    AddRequestHandler(
        "system.session_chage.state",
        [this](const std::string&, const tyk::event_routing::data_holder& input,
               tyk::event_routing::mutable_data_holder& output, tyk::event_routing::mutable_data_holder&,
               const tyk::event_routing::routing_parameters& parameters) {
          auto* given = tyk::serialization::data_of<tyk::serialization::json_data_t>(input.get());
          auto target = parameters.find("target_session");
          const Json::Value* payload = given ? given->Value() : nullptr;
          say("asked " + (payload && payload->isIntegral() ? std::to_string(payload->asLargestUInt()) : std::string("?")) +
              " " + (target == parameters.end() ? std::string("none") : std::to_string(target->second.number)));
          output = tyk::serialization::make_json_data_holder(reply_);
          return true;
        },
        "opm_probe");
  }
  ~session_state() override { clear(); }

 private:
  Json::Value reply_;
};

}  // namespace

int main() {
  std::unique_ptr<tyk::opm::file_lock_intf> lock;
  std::unique_ptr<tyk::opm::cookie_accessor_intf> cookies;
  std::unique_ptr<session_state> state_reply;
  std::shared_ptr<tyk::opm::opm_common_event_watcher> watcher;
  std::shared_ptr<tyk::registrator_intf> handler;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "lock") {
      lock = tyk::opm::file_lock::factory().create(to_wide(argument), nullptr);
      say("trying");
      say("locked " + std::to_string(lock->lock()));
    } else if (command == "unlock") {
      if (lock) lock->unlock();
      say("unlocked");
    } else if (command == "cookie") {
      std::string json;
      std::getline(words >> std::ws, json);
      Json::Value data;
      std::istringstream(json) >> data;
      if (!cookies) cookies = tyk::opm::cookie_accessor::factory().create(L"zentu_probe", nullptr);
      cookies->set_cookie(argument, data, std::nullopt);
      say("set");
    } else if (command == "watch") {
      std::string reply;
      words >> reply;
      tyk::log::set_log_file(to_wide(argument).c_str());
      std::shared_ptr<tyk::log::ILogger> logger;
      tyk::log::detail::get_logger(logger);
      if (logger) logger->set_level(0);
      if (reply != "-") {
        Json::Value parsed;
        std::istringstream(reply) >> parsed;
        state_reply = std::make_unique<session_state>(parsed);
      }
      watcher = tyk::opm::opm_common_event_watcher::factory().create(nullptr);
      handler = watcher->register_event_handler(
          [](const std::string& name, std::optional<Json::Value>&&) { say("event " + name); });
      watcher->notify_cached_events();
      say("ready");
    } else if (command == "state") {
      save_rounds(to_wide(argument));
    } else {
      say("unknown command");
    }
  }
  handler.reset();
  watcher.reset();
  state_reply.reset();
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
