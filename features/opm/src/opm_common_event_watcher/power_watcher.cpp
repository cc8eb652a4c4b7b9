/*
 * One repetitive task, started by the first accepted name, polls the power status and compares it
 * with last_percent_ and last_ac_line_. Registration, unregistration and the poll share the watch
 * flags, those two values and the task handle under state_lock_. Events go from the poll to the
 * callbacks added through register_callback. unregister_watching_events, also run by the
 * destructor, cancels and awaits the task, so no poll outlives the object.
 */
#include "power_watcher.h"

#include <windows.h>

#include <cstdlib>
#include <optional>

#include "tasklib/cancellation.h"

namespace tyk::opm {

namespace {

constexpr char kBatteryChanged[] = "battery_state_changed";
constexpr char kAcChanged[] = "ac_power_changed";
constexpr char kAcUnplugged[] = "ac_power_unplugged";
// The value the Windows API reports for an unknown percentage or AC line state.
constexpr BYTE kUnknown = 255;
constexpr BYTE kNoSystemBattery = 128;
constexpr DWORD kLifeTimeUnknown = 0xFFFFFFFF;
constexpr int64_t kPollPeriodMs = 60 * 1000;

}  // namespace

std::unique_ptr<event_watcher_internal_intf> power_watcher::factory::create(std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<power_watcher>(std::move(logger));
}

power_watcher::power_watcher(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "power_events") {}

power_watcher::~power_watcher() { unregister_watching_events(); }

std::shared_ptr<tyk::registrator_intf> power_watcher::register_callback(event_callback callback) {
  return register_event_callback(callbacks_, std::move(callback));
}

bool power_watcher::register_watching_event(const std::string& name) {
  std::lock_guard<std::mutex> hold(state_lock_);
  if (name == kBatteryChanged) {
    // Starting from 0 makes the first poll report nearly any reading: 85% differs by 85 and
    // raises, while 3% differs by 3 and does not.
    last_percent_ = 0;
    watch_battery_ = true;
  } else if (name == kAcChanged || name == kAcUnplugged) {
    // The AC state is read once at registration, so the first poll raises only on a change since
    // then. If the read fails, the value stays unknown and the first known reading counts as a
    // change.
    if (last_ac_line_ == kUnknown) {
      SYSTEM_POWER_STATUS status{};
      if (GetSystemPowerStatus(&status)) last_ac_line_ = status.ACLineStatus;
    }
    (name == kAcChanged ? watch_ac_change_ : watch_ac_unplugged_) = true;
  } else {
    return false;
  }
  // One task serves all three names; later registrations only set flags.
  if (!detection_) {
    using tyk::tasklib::unbiased_clock;
    // The lambda captures this, which is why the destructor must cancel and await the task.
    detection_ = tyk::tasklib::start_repetitive_task(
        "tyk::opm::power_watcher::register_watching_event", [this] { return detect_power_state(); },
        unbiased_clock::now() + std::chrono::minutes(1), tyk::threading::universal_timeout::milliseconds(kPollPeriodMs));
  }
  return true;
}

void power_watcher::unregister_watching_events() {
  tyk::tasklib::task<bool> detection;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    watch_battery_ = watch_ac_change_ = watch_ac_unplugged_ = false;
    detection = std::move(detection_);
    detection_.reset();
  }
  // The wait happens after state_lock_ is released, because a running poll takes that lock and
  // could not finish while it is held.
  if (!detection) return;
  detection->cancel();
  detection->wait(tyk::threading::universal_timeout::never());
}

Json::Value power_watcher::make_event_params(const DWORD* life_time, const BYTE* percent, const BYTE* ac_line) const {
  Json::Value values(Json::arrayValue);
  auto add = [&values](const char* key, Json::Value value) {
    Json::Value entry(Json::objectValue);
    entry[key] = std::move(value);
    values.append(std::move(entry));
  };
  if (life_time) add("p_bat", Json::Int64(*life_time));
  if (percent) add("p_bap", Json::Int(*percent));
  if (ac_line) {
    // ACLineStatus 0 gives p_bau 1, and 1 or 2 gives 0; any other value is logged and leaves p_bau
    // out.
    if (*ac_line == 0)
      add("p_bau", Json::UInt(1));
    else if (*ac_line == 1 || *ac_line == 2)
      add("p_bau", Json::UInt(0));
    else
      log_format_error("%s", "Unsupported AC line value.");
  }
  if (values.empty()) return Json::Value();
  Json::Value params(Json::objectValue);
  params["ipm_values"] = std::move(values);
  return params;
}

void power_watcher::raise(const char* name, Json::Value&& params) {
  // A poll that overlaps a cancellation raises nothing more.
  if (tyk::tasklib::this_task::is_cancellation_requested()) return;
  callbacks_.invoke(std::string(name), std::optional<Json::Value>(std::move(params)));
}

bool power_watcher::detect_power_state() {
  log_text<0>("Executes power state detection.");
  SYSTEM_POWER_STATUS status{};
  if (!GetSystemPowerStatus(&status)) {
    log_format_error("Get power state failed with error '%d'.", static_cast<int>(GetLastError()));
    // A failed read skips this poll but keeps the task running.
    return true;
  }
  if (status.BatteryFlag == kNoSystemBattery) {
    log_text<0>("Stop detection of battery state (no system battery).");
    // False ends the repetitive task; detection_ still holds it, so a later registration does not
    // start another.
    return false;
  }
  // state_lock_ stays held while raise calls callbacks_.invoke, so a callback called from there
  // must not re-enter this watcher's registration, which takes the same lock.
  std::lock_guard<std::mutex> hold(state_lock_);
  const BYTE percent = status.BatteryLifePercent;
  const BYTE ac_line = status.ACLineStatus;
  if (watch_battery_) {
    if (percent == kUnknown) {
      log_text<0>("Skip detection of battery state (unable to read the battery information).");
    } else {
      const int difference = std::abs(static_cast<int>(percent) - static_cast<int>(last_percent_));
      // With a last value of 50, a reading of 41 differs by 9 and is skipped, while 40 raises.
      // With a last value of 32, 27 differs by 5 and raises because it is below 30.
      if (difference >= 10 || (percent < 30 && difference >= 5)) {
        const DWORD life_time = status.BatteryLifeTime;
        Json::Value params = make_event_params(life_time != kLifeTimeUnknown ? &life_time : nullptr, &percent,
                                               ac_line != kUnknown ? &ac_line : nullptr);
        if (!tyk::tasklib::this_task::is_cancellation_requested()) {
          raise(kBatteryChanged, std::move(params));
          // last_percent_ moves only when an event is raised, so small steps add up against the
          // last reported value.
          last_percent_ = percent;
        }
      }
    }
  }
  if (watch_ac_change_) {
    if (ac_line == kUnknown) {
      log_text<0>("Unable to detect AC line state.");
    } else if (ac_line != last_ac_line_) {
      const bool with_percent = ac_line == 0 && percent != kUnknown;
      raise(kAcChanged, make_event_params(nullptr, with_percent ? &percent : nullptr, &ac_line));
    }
  }
  if (watch_ac_unplugged_) {
    if (ac_line == kUnknown) {
      log_text<0>("Unable to detect AC line state.");
    } else if (ac_line != last_ac_line_) {
      // Only a change to offline raises; a change to online is just logged.
      if (ac_line == 0)
        raise(kAcUnplugged, make_event_params(nullptr, percent != kUnknown ? &percent : nullptr, nullptr));
      else
        logger()->log(0, &tag(), "AC line is not offline (state: %d, event: %s).", static_cast<int>(ac_line),
                      kAcUnplugged);
    }
  }
  // Updated on every poll, unknown included: readings of 1, then 255, then 1 raise
  // ac_power_changed again on the last poll.
  last_ac_line_ = ac_line;
  return true;
}

}  // namespace tyk::opm
