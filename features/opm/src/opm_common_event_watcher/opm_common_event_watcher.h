// The messaging engine's one source of named events: owns the login, event-routing path
// and power watchers, caches their events while nobody listens (one entry per name, the
// latest parameters) and hands every later event to the registered handlers, one event
// at a time. Shared by the messaging server and the engine.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_watcher_intf.h"
#include "eventrouting_watcher.h"
#include "log/log.h"
#include "login_event_watcher.h"
#include "power_watcher.h"

namespace tyk::opm {

class opm_common_event_watcher : public opm_common_event_watcher_intf,
                                       public tyk::log::logging_base,
                                       public login_event_watcher::factory,
                                       public eventrouting_event_watcher::factory,
                                       public power_watcher::factory {
 public:
  struct factory {
    virtual ~factory() = default;
    // Makes the watcher with its three watchers subscribed and started.
    virtual std::shared_ptr<opm_common_event_watcher> create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit opm_common_event_watcher(std::shared_ptr<tyk::log::ILogger> logger);
  ~opm_common_event_watcher() override;

  // Adds a handler; what it throws is logged and goes no further.
  std::shared_ptr<tyk::registrator_intf> register_event_handler(event_callback handler);
  // Delivers the events cached before any handler was registered, in byte order of
  // their names, and forgets them.
  void notify_cached_events();

  bool register_watching_event(const std::string& name) override;
  void unregister_watching_events() override;

 protected:
  // Makes, subscribes and starts the watchers through the factories (called by create).
  void create_watchers();

 private:
  void on_event(const std::string& name, std::optional<Json::Value>&& params);

  std::recursive_mutex cache_lock_;
  std::map<std::string, std::optional<Json::Value>> event_cache_;
  event_callbacks handlers_;
  std::vector<std::unique_ptr<event_watcher_internal_intf>> watchers_;
  std::vector<std::shared_ptr<tyk::registrator_intf>> watcher_registrations_;
};

}  // namespace tyk::opm
