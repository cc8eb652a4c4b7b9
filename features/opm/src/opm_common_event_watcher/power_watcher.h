// Raises "battery_state_changed", "ac_power_changed" and "ac_power_unplugged" with the
// power facts as "ipm_values". Polls GetSystemPowerStatus a minute after the first
// watched name and then every 60 s on the task library's pool, only while one of its
// names is watched; a machine without battery ends the polling.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "event_watcher_intf.h"
#include "log/log.h"
#include "tasklib/schedule.h"

namespace tyk::opm {

class power_watcher final : public event_watcher_internal_intf, public tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<event_watcher_internal_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit power_watcher(std::shared_ptr<tyk::log::ILogger> logger);
  ~power_watcher() override;

  bool register_watching_event(const std::string& name) override;
  // Clears the watched names, then cancels and awaits the poll (outside the state lock).
  void unregister_watching_events() override;
  void start() override {}
  std::shared_ptr<tyk::registrator_intf> register_callback(event_callback callback) override;

  // {"ipm_values": [{"p_bat": n}, {"p_bap": n}, {"p_bau": n}]} with the facts given;
  // null when none is.
  Json::Value make_event_params(const DWORD* life_time, const BYTE* percent, const BYTE* ac_line) const;

 private:
  // One poll; false ends the task.
  bool detect_power_state();
  void raise(const char* name, Json::Value&& params);

  std::mutex state_lock_;
  tyk::tasklib::task<bool> detection_;
  uint8_t last_percent_ = 0;
  uint8_t last_ac_line_ = 255;
  bool watch_battery_ = false;
  bool watch_ac_change_ = false;
  bool watch_ac_unplugged_ = false;
  event_callbacks callbacks_;
};

}  // namespace tyk::opm
