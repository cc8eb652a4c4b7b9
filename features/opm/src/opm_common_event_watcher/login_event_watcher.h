// Raises "user_logged_in" (no parameters): at start when the process began within 20 s
// of the console session's logon (or, without a logon time, when the session's change
// record shows a logon), and on every "system.session_change.logon" and
// "system.power.resume_suspend" of event routing. Handlers run on the routing threads.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "event_routing/json_handlers.h"
#include "event_watcher_intf.h"
#include "log/log.h"
#include "time_wrapper.h"

namespace tyk::opm {

// Whole seconds since 1970 of a FILETIME's 100-ns ticks since 1601.
inline int64_t filetime_to_unix_seconds(uint64_t filetime) {
  return static_cast<int64_t>(filetime / 10000000ULL) - 11644473600LL;
}

class login_event_watcher final : public tyk::event_routing::JsonHandlers,
                                  public event_watcher_internal_intf,
                                  public tyk::log::logging_base,
                                  public time_wrapper::factory {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<event_watcher_internal_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit login_event_watcher(std::shared_ptr<tyk::log::ILogger> logger);
  ~login_event_watcher() override;

  // True for "user_logged_in" only; the event is raised whether watched or not.
  bool register_watching_event(const std::string& name) override;
  void unregister_watching_events() override {}
  void start() override { detect_logged_on_user(); }
  std::shared_ptr<tyk::registrator_intf> register_callback(event_callback callback) override;

 private:
  void initialize();
  void detect_logged_on_user();
  // The logon time of the session in seconds since 1970; 0 when it cannot be read.
  int64_t session_logon_time(DWORD session);
  void ask_session_state(DWORD session);
  void on_resume_suspend(const std::string& name, const tyk::event_routing::data_holder& data);
  void on_session_logon(const std::string& name, const tyk::event_routing::bytes& data);
  void raise();

  event_callbacks callbacks_;
};

}  // namespace tyk::opm
