// Lets a campaign trigger on any routed event, named by a path: "json_event_rout_path",
// "string_event_rout_path" or "bin_event_rout_path", a dot and the event's name. Each
// arrival raises the messaging event of the same path; only JSON events pass their data
// on as parameters. Handlers run on the routing threads, one at a time.
#pragma once
#include <memory>
#include <string>

#include "event_routing/json_handlers.h"
#include "event_watcher_intf.h"
#include "log/log.h"

namespace tyk::opm {

class eventrouting_event_watcher final : public event_watcher_internal_intf,
                                         public tyk::event_routing::JsonHandlers,
                                         public tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<event_watcher_internal_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit eventrouting_event_watcher(std::shared_ptr<tyk::log::ILogger> logger);
  ~eventrouting_event_watcher() override;

  // Subscribes to the path's event; false for a path of another form. The prefix is
  // matched without regard to case and chooses how the event's data is read.
  bool register_watching_event(const std::string& path) override;
  void unregister_watching_events() override { clear(); }
  void start() override {}
  std::shared_ptr<tyk::registrator_intf> register_callback(event_callback callback) override;

 private:
  void on_json_event(const std::string& name, const Json::Value& data, const tyk::event_routing::routing_parameters&);
  void on_string_event(const std::string& name, const std::string& text);
  void on_binary_event(const std::string& name, const tyk::event_routing::bytes& data);

  tyk::event_routing::subscription_context context_;
  event_callbacks callbacks_;
};

}  // namespace tyk::opm
