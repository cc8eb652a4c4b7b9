/*
 * Builds the login, event-routing and power watchers through its own factory bases, subscribes
 * on_event to each, then starts it. Events that arrive while no handler is registered go into a
 * map keyed by name, so a later event of the same name replaces the earlier parameters.
 * notify_cached_events replays that map to the handlers. A watched name is offered to the watchers
 * in creation order until one accepts it.
 */
#include "opm_common_event_watcher.h"

#include <exception>

#include "exceptions/exceptions.h"

namespace tyk::opm {

std::shared_ptr<opm_common_event_watcher> opm_common_event_watcher::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger) {
  auto made = std::make_shared<opm_common_event_watcher>(std::move(logger));
  // Run after make_shared returns, not in the constructor, so the callbacks below capture a fully
  // constructed object.
  made->create_watchers();
  return made;
}

opm_common_event_watcher::opm_common_event_watcher(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "opm_events") {}

opm_common_event_watcher::~opm_common_event_watcher() {
  unregister_watching_events();
  // No watcher calls in once its registration is gone.
  watcher_registrations_.clear();
  for (auto& watcher : watchers_) watcher.reset();
}

void opm_common_event_watcher::create_watchers() {
  // Through the factory bases, so a derived class's create stands in.
  watchers_.push_back(static_cast<login_event_watcher::factory&>(*this).create(logger()));
  watchers_.push_back(static_cast<eventrouting_event_watcher::factory&>(*this).create(logger()));
  watchers_.push_back(static_cast<power_watcher::factory&>(*this).create(logger()));
  for (auto& watcher : watchers_) {
    // Subscribing before start matters: the login watcher may raise during start, and that event
    // would otherwise be lost.
    watcher_registrations_.push_back(watcher->register_callback(
        [this](const std::string& name, std::optional<Json::Value>&& params) { on_event(name, std::move(params)); }));
    watcher->start();
  }
}

void opm_common_event_watcher::on_event(const std::string& name, std::optional<Json::Value>&& params) {
  // With no handler yet, the event is kept instead; two "ac_power_changed" events before any
  // handler leave one cache entry holding the second one's parameters.
  if (handlers_.entry_count() == 0) {
    log_format("The event '%s' is cached.", tyk::log::quoted_head(name).c_str());
    std::lock_guard<std::recursive_mutex> hold(cache_lock_);
    event_cache_[name] = std::move(params);
    return;
  }
  log_format("The event '%s' is notify.", tyk::log::quoted_head(name).c_str());
  handlers_.invoke(name, std::move(params));
}

std::shared_ptr<tyk::registrator_intf> opm_common_event_watcher::register_event_handler(event_callback handler) {
  // The wrapper keeps a handler's exception from propagating out of handlers_.invoke back into the
  // watcher that raised the event.
  return register_event_callback(
      handlers_, [this, handler = std::move(handler)](const std::string& name, std::optional<Json::Value>&& params) {
        try {
          handler(name, std::move(params));
        } catch (const std::exception& e) {
          log_format_error("Call common event failed: %s", e.what());
        } catch (...) {
          log_format_error("%s", "opm_common_event_watcher::register_event_handler BUG: nonstandard exception");
        }
      });
}

void opm_common_event_watcher::notify_cached_events() {
  // The lock is held through the replay, so an event being cached meanwhile waits and lands after
  // clear instead of being wiped by it.
  std::lock_guard<std::recursive_mutex> hold(cache_lock_);
  log_format("The all cached event(s) (count: '%d') are notify.", static_cast<int>(event_cache_.size()));
  for (const auto& [name, params] : event_cache_) handlers_.invoke(name, std::optional<Json::Value>(params));
  event_cache_.clear();
}

bool opm_common_event_watcher::register_watching_event(const std::string& name) {
  for (auto& watcher : watchers_) {
    // The first watcher that accepts the name wins; later watchers are not asked.
    if (!watcher->register_watching_event(name)) continue;
    log_format("Register watching event '%s'.", tyk::log::quoted_head(name).c_str());
    return true;
  }
  return false;
}

void opm_common_event_watcher::unregister_watching_events() {
  log_text<0>("Unregister all event watcher(s).");
  for (auto& watcher : watchers_) watcher->unregister_watching_events();
}

}  // namespace tyk::opm
