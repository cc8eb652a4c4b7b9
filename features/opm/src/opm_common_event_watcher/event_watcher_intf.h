// The messaging engine's event watchers: each raises named events (a UTF-8 name and
// optional JSON parameters) through the callbacks registered with it.
#pragma once
#include <json/value.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tasklib/reg_holder.h"

namespace tyk::opm {

using event_callback = std::function<void(const std::string& name, std::optional<Json::Value>&& params)>;
using event_callbacks = tyk::reg_holder<void, const std::string&, std::optional<Json::Value>&&>;

class opm_common_event_watcher_intf {
 public:
  virtual ~opm_common_event_watcher_intf() = default;
  // Starts watching the event of that name; true when a watcher accepted it.
  virtual bool register_watching_event(const std::string& name) = 0;
  // Stops watching every event.
  virtual void unregister_watching_events() = 0;
};

// One watcher, owned by the common watcher.
class event_watcher_internal_intf : public opm_common_event_watcher_intf {
 public:
  // Called once, right after the owner's callback was registered.
  virtual void start() = 0;
  // The callback stays registered while the returned registration lives.
  virtual std::shared_ptr<tyk::registrator_intf> register_callback(event_callback callback) = 0;
};

// The registration of a callback with a watcher's holder.
inline std::shared_ptr<tyk::registrator_intf> register_event_callback(event_callbacks& holder,
                                                                      event_callback callback) {
  return holder.register_callback(std::move(callback));
}

}  // namespace tyk::opm
