// The engine's validation pass: which messages are active, delayed, postponed or
// inactive, when the next pass is due, and the delayed activations.
#include <json/writer.h>

#include <set>

#include "campaign_definition.h"
#include "opm_base.h"
#include "tyk/framework/gpb/opm/opm_reports.pb.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::opm {

namespace {

// Stands for "no next time". validate_all's minimum starts at this value and only smaller positive
// times replace it.
constexpr int64_t kNever = INT64_MAX;

// A member of "options"."triggerOption"."eventOption"; null when absent.
const Json::Value& event_option(const Json::Value& message, const char* item) {
  std::string path;
  string_format(path, campaign_definition::kEventOptionPathFormat, campaign_definition::kOptions,
                campaign_definition::kTriggerOption, campaign_definition::kEventOption, item);
  return Json::Path(path).resolve(message);
}

// delay_ms is in milliseconds, so whole seconds are added for the log: now 1000 with 90500 ms logs
// the time 1090.
std::string time_to_log(__time64_t now, int64_t delay_ms) { return time_to_string<char>(now + delay_ms / 1000); }

// A postpone interval in seconds. A number beyond the unsigned 64-bit range (the reader
// keeps it as a real) is as far off as the largest one, never: its conversion would give
// 0, "check now".
uint64_t postpone_seconds(const Json::Value& item) {
  constexpr double kBeyond = 18446744073709551616.0;  // 2^64
  // isUInt64 holds for reals that fit the range, and asUInt64 converts those directly.
  if (item.isDouble() && !item.isUInt64() && item.asDouble() >= kBeyond) return UINT64_MAX;
  return item.asUInt64();
}

}  // namespace

// set_ records whether an event was given, so only a scope that set the current event clears it
// again.
opm_base::current_event_scope::current_event_scope(opm_base& engine, const std::string* event)
    : engine_(engine), set_(event != nullptr) {
  if (!set_) return;
  // current_event lives in event_state_ and is guarded by state_mutex_. The caller already holds
  // validation_mutex_, which keeps the lock order.
  std::lock_guard<std::mutex> hold(engine_.state_mutex_);
  engine_.event_state_.current_event = *event;
}

opm_base::current_event_scope::~current_event_scope() {
  if (!set_) return;
  std::lock_guard<std::mutex> hold(engine_.state_mutex_);
  // Cleared to empty, the value validate_message reads as "no current event".
  engine_.event_state_.current_event.clear();
}

// Validates every stored message under validation_mutex_ and takes the soonest positive next time
// they report. When the definitions changed, it first rebuilds the event map and the watched
// events, and afterwards marks messages no longer defined as inactive. An ordinary pass schedules
// the next-validation task when its time is below next_validation_time_; a scheduler pass only
// returns the time through next_delay. diff_messages then publishes the active set once both
// mutexes are free.
void opm_base::validate_all(bool from_scheduler, int64_t* next_delay, bool definitions_changed,
                            const std::string* event) {
  logger()->log(2, &tag(), "%s",
                from_scheduler ? "Validate all campaign/message(s) started , called from scheduler."
                               : "Validate all campaign/message(s) started.");
  {
    task_batch batch(*this);  // released after the validation mutex
    std::lock_guard<std::mutex> validating(validation_mutex_);
    current_event_scope current(*this, event);
    // With new definitions, the event entries, the watched events and the pending next-validation
    // task are all dropped, and next_validation_time_ is reset so that this pass can schedule
    // afresh.
    if (definitions_changed) {
      std::lock_guard<std::mutex> hold(state_mutex_);
      event_state_.events.clear();
      if (event_watcher_) event_watcher_->unregister_watching_events();
      take_task(kNextValidationTask, batch);
      next_validation_time_ = kNever;
    }
    const Json::Value messages = storage_->get_messages();
    // An empty store returns before diff_messages, so the placements keep what they were last
    // given and no task is scheduled.
    if (messages.empty()) {
      if (next_delay) *next_delay = kNever;
      logger()->log(2, &tag(), "%s", "Validation skip - no campaign/message(s) data available.");
      return;
    }
    collector_->reset();
    int64_t minimum = kNever;
    std::set<std::wstring> seen;
    for (const Json::Value& message : messages) {
      if (!message.isObject() || !message[campaign_definition::kId].isString()) {
        logger()->log(7, &tag(), "%s", "Invalid json data, message id item, skip it.");
        continue;
      }
      const std::wstring id = to_wide(message[campaign_definition::kId].asString());
      if (definitions_changed) {
        // Each message whose eventOption names a non-empty event is listed under that event with
        // its trigger flag set; validate_message reads this map below.
        const Json::Value& trigger = event_option(message, campaign_definition::kEvent);
        if (trigger.isString() && !trigger.asString().empty()) {
          std::lock_guard<std::mutex> hold(state_mutex_);
          event_state_.events[trigger.asString()].messages.emplace(id, true);
        }
      }
      const int64_t next = validate_message(id, message, batch);
      // Only positive times count: results of 0, 3000 and kNever give a minimum of 3000.
      if (next > 0 && next < minimum) minimum = next;
      seen.insert(id);
    }
    if (definitions_changed) {
      std::lock_guard<std::mutex> hold(state_mutex_);
      if (event_watcher_)
        for (const auto& [name, entry] : event_state_.events) event_watcher_->register_watching_event(name);
      state_accessor_->retain_messages(seen);
      // Messages absent from the new definitions become inactive, so diff_messages erases them.
      for (auto& [id, status] : messages_)
        if (!seen.count(id)) status.state = message_state::inactive;
    }
    state_accessor_->save();
    if (next_delay) *next_delay = minimum;
    std::lock_guard<std::mutex> hold(state_mutex_);
    // A scheduler pass leaves the timing to run_next_validation. An ordinary pass replaces the
    // task only when it is due sooner, for example 3000 against a pending 60000.
    if (!from_scheduler && minimum < next_validation_time_) {
      // The old task goes when the validation mutex is free: a run of it may wait for it.
      take_task(kNextValidationTask, batch);
      add_task(
          kNextValidationTask, std::chrono::milliseconds(minimum),
          [this](const std::string& id, std::chrono::milliseconds& next) { run_next_validation(id, next); }, batch);
      next_validation_time_ = minimum;
      logger()->log(0, &tag(), "Schedule new task wakeup time: '%s'.", time_to_log(clock_->now(), minimum).c_str());
    }
  }
  // Runs after the batch has released its holders and both mutexes are free, because it calls
  // handlers.
  diff_messages();
  logger()->log(2, &tag(), "%s", "Validate all campaign/message(s) finished.");
}

// Scheduler body of kNextValidationTask. It runs a pass with from_scheduler set, and the pass's
// minimum becomes this task's next run; kNever ends the task.
void opm_base::run_next_validation(const std::string&, std::chrono::milliseconds& next_delay) {
  try {
    int64_t own = kNever;
    validate_all(true, &own, false);
    if (own == kNever) {
      next_delay = std::chrono::milliseconds::max();
      logger()->log(0, &tag(), "%s", "Scheduler task end, do not wakeup again (Cancel scheduler task).");
    } else {
      next_delay = std::chrono::milliseconds(own);
      logger()->log(0, &tag(), "Scheduler task end, next wakeup time: '%s'.", time_to_log(clock_->now(), own).c_str());
    }
    std::lock_guard<std::mutex> hold(state_mutex_);
    // Records the pending delay, so that an ordinary pass replaces the task only with a sooner
    // one.
    next_validation_time_ = own;
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Scheduler task, validate failed. %s", e.what());
    // The task ends; the next ordinary pass schedules a new one.
    next_delay = std::chrono::milliseconds::max();
    std::lock_guard<std::mutex> hold(state_mutex_);
    next_validation_time_ = kNever;
  }
}

// Decides how one message is handled, based on its state and the event map. A delayed message, or
// an active one still within its time to live, is skipped. With no current event, a message that
// any event triggers is deactivated. With a current event, a message that event triggers is
// postponed by its postpone list, and one triggered only by other events is deactivated.
// Everything else goes to check_message. Any std::exception is logged and gives kNever.
int64_t opm_base::validate_message(const std::wstring& message_id, const Json::Value& message, task_batch& batch) {
  const std::string id = to_narrow(message_id);
  try {
    const int64_t now = clock_->now();
    std::unique_lock<std::mutex> hold(state_mutex_);
    auto status = messages_.find(message_id);
    // check_ttl is called in strict mode, so an active message without a TTL option counts as
    // expired and is checked again.
    if (status != messages_.end() &&
        (status->second.state == message_state::delayed ||
         (status->second.state == message_state::active && check_ttl(message, message_id, now, true)))) {
      logger()->log(2, &tag(), "End validate message '%s'. It is valid but it has not been processed yet, skip.",
                    tyk::log::quoted_head(id).c_str());
      return kNever;
    }
    // The message counts as triggered by an event only when that event's list holds it with the
    // flag true.
    auto triggers = [&message_id](const event_entry& entry) {
      auto found = entry.messages.find(message_id);
      return found != entry.messages.end() && found->second;
    };
    const std::string& current = event_state_.current_event;
    if (current.empty()) {
      for (const auto& [name, entry] : event_state_.events) {
        if (!triggers(entry)) continue;
        deactivate_message(message_id);
        logger()->log(0, &tag(),
                      "End validate message '%s' (valid: '0', nextTime: 'undefined_timeout'). It must be triggered by "
                      "the specific event.",
                      tyk::log::quoted_head(id).c_str());
        return kNever;
      }
    } else {
      auto entry = event_state_.events.find(current);
      const bool triggered_here = entry != event_state_.events.end() && triggers(entry->second);
      // A message that is already postponed stays inactive when its event comes again; only its
      // stored context is refreshed.
      if (triggered_here && postponed_.count(message_id)) {
        deactivate_message(message_id);
        store_event_context(message_id, entry->second.context);
        logger()->log(0, &tag(),
                      "End validate message '%s' (valid: '0', nextTime: 'undefined_timeout'). It has been already "
                      "postponed the same event arrived again.",
                      tyk::log::quoted_head(id).c_str());
        return kNever;
      }
      const Json::Value& postpone_items = event_option(message, campaign_definition::kPostpone);
      if (triggered_here && postpone_items.isArray() && !postpone_items.empty()) {
        postpone_record record;
        record.event = current;
        bool check_now = false;
        // Postpone [0, 30, 0, 60] gives check_now and time-outs 30 and 60, with the second 0
        // logged. [30, "x", 60] stops at the text and keeps only 30.
        for (Json::ArrayIndex i = 0; i < postpone_items.size(); ++i) {
          const Json::Value& item = postpone_items[i];
          if (!item.isNumeric()) {
            logger()->log(7, &tag(), "%s", "Invalid json data, event postpone.");
            break;
          }
          const uint64_t timeout = postpone_seconds(item);
          // A 0 in first place means "validate now as well"; a 0 anywhere later is skipped.
          if (timeout == 0) {
            if (i == 0)
              check_now = true;
            else
              logger()->log(5, &tag(), "Event postpone contains invalid value (%s)", tyk::log::quoted_head(id).c_str());
            continue;
          }
          record.timeouts.push_back(timeout);
        }
        const bool has_timeouts = !record.timeouts.empty();
        // The new record replaces any older one. With no time-outs, it keeps only the event.
        postponed_[message_id] = std::move(record);
        if (has_timeouts) {
          // An active message is made inactive while it waits for its postponed validation.
          if (status != messages_.end() && status->second.state == message_state::active)
            status->second.state = message_state::inactive;
          // postpone takes state_mutex_ itself, so the lock is released first.
          hold.unlock();
          postpone(message_id, true, batch);
        }
        if (!check_now) return kNever;
        // The lock is released here unless postpone already released it, because check_message
        // takes state_mutex_.
        if (hold.owns_lock()) hold.unlock();
        return check_message(message_id, message, batch);
      }
      if (!triggered_here) {
        for (const auto& [name, other] : event_state_.events) {
          // Another event counts only when its name differs from the current one ignoring letter
          // case.
          if (!triggers(other) ||
              nocase::compare(name.c_str(), current.c_str(), name.size(), current.size()) == 0)
            continue;
          deactivate_message(message_id);
          logger()->log(0, &tag(), "End validate message '%s' (valid: '0', nextTime: 'undefined_timeout').",
                        tyk::log::quoted_head(id).c_str());
          return kNever;
        }
      }
    }
    hold.unlock();
    return check_message(message_id, message, batch);
  } catch (const std::exception& e) {
    // The whole message is logged as JSON text.
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), message);
    logger()->log(7, &tag(), "Validate rule '%s' failed with the following reason: '%s'.",
                  tyk::log::quoted_head(text).c_str(), e.what());
    return kNever;
  }
}

// Asks the validator about the message. A valid message records its placement; it becomes delayed,
// with a delay task, when its delay launch option is positive, and otherwise active, with its
// activation times stored. An invalid message is deactivated. A validation report is sent when a
// reporter exists. The return value is the validator's next time.
int64_t opm_base::check_message(std::wstring message_id, const Json::Value& message, task_batch& batch) {
  int64_t next = kNever;
  std::string reason;
  const bool valid = validator_->validate(message, message_id, &next, &reason);
  const std::string id = to_narrow(message_id);
  if (valid) {
    const Json::Value& placement_value =
        message.isObject() ? message[campaign_definition::kPlacement] : Json::Value::nullSingleton();
    // A valid message without a string placement throws to the caller.
    if (!placement_value.isString()) throw exceptions::parse_json_error("Invalid json data, placement item.");
    const std::wstring placement = to_wide(placement_value.asString());
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      messages_[message_id].placement = placement;
    }
    int64_t delay = 0;
    if (get_launch_option_int64(message, campaign_definition::kDelay, &delay)) {
      // A zero or negative delay is logged, and the message is activated at once.
      if (delay > 0) {
        {
          std::lock_guard<std::mutex> hold(state_mutex_);
          messages_[message_id].state = message_state::delayed;
        }
        logger()->log(2, &tag(),
                      "Delay defined - the message '%s' is valid for placement '%s', but it is going to be activated "
                      "after %lld s.",
                      tyk::log::quoted_head(id).c_str(), tyk::log::quoted_head(placement_value.asString()).c_str(),
                      static_cast<long long>(delay));
        schedule_delay(delay, message_id, batch);
        // This return skips the activation times and the report.
        return next;
      }
      logger()->log(7, &tag(), "Message '%s', target '%s', invalid delay option '%lld'.",
                    tyk::log::quoted_head(id).c_str(), tyk::log::quoted_head(placement_value.asString()).c_str(),
                    static_cast<long long>(delay));
    }
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      messages_[message_id].state = message_state::active;
    }
    const std::wstring now = std::to_wstring(clock_->now());
    // kLastActivation is refreshed on each activation, while kFirstActivation is written only when
    // absent.
    state_accessor_->set_value(message_id, data_id::kLastActivation, now, false);
    std::wstring first;
    if (!state_accessor_->get_value(message_id, data_id::kFirstActivation, first))
      state_accessor_->set_value(message_id, data_id::kFirstActivation, now, false);
  } else {
    std::lock_guard<std::mutex> hold(state_mutex_);
    deactivate_message(message_id);
  }
  if (reporter_) {
    com::zentu::analytics::payload::opm::OpmValidation report;
    make_envelope(*report.mutable_envelope());
    report.set_message_id(id);
    // The failure reason is set only for an invalid message.
    if (!valid) report.set_failure_reason(reason);
    send_report(opm_validation_report_type, report.SerializeAsString());
  } else {
    logger()->log(5, &tag(), "%s", "Dorvak reporting is not supported.");
  }
  return next;
}

// True while the message is within its time to live since its last activation: activated at 1000
// with a ttl of 600, a now of 1600 is within it and 1601 is not. A missing TTL option gives
// !strict, a missing activation time gives true, and a clock earlier than the activation gives
// false.
bool opm_base::check_ttl(const Json::Value& message, const std::wstring& message_id, int64_t now, bool strict) {
  if (message.isNull() || (message.isObject() && message.empty())) {
    logger()->log(5, &tag(), "TTL check - no data for msg '%s'.", tyk::log::quoted_head(to_narrow(message_id)).c_str());
    return false;
  }
  std::string item;
  string_format(item, campaign_definition::kRepeaterItemFormat, campaign_definition::kRepeater,
                campaign_definition::kTimeToLiveActiveMsg);
  uint64_t ttl = 0;
  if (!get_launch_option_uint64(message, item, &ttl)) return !strict;
  std::wstring activated;
  if (!state_accessor_->get_value(message_id, data_id::kLastActivation, activated)) return true;
  // std::stoll throws on stored text it cannot read.
  const int64_t elapsed = now - std::stoll(activated);
  if (elapsed < 0) {
    logger()->log(5, &tag(),
                  "Check msg TTL failed - time is shifted to the future, time difference is negative (%lld seconds).",
                  static_cast<long long>(elapsed));
    return false;
  }
  return static_cast<uint64_t>(elapsed) <= ttl;
}

// A task this id already holds in the scheduler is kept, so a message validated again while
// delayed keeps its first activation time.
void opm_base::schedule_delay(int64_t delay, const std::wstring& message_id, task_batch& batch) {
  const std::string task_id = kDelayTaskPrefix + to_narrow(message_id);
  if (task_scheduler_->HasTask(task_id)) {
    logger()->log(0, &tag(), "Task '%s' has been already scheduled, skip.", tyk::log::quoted_head(task_id).c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    take_task(task_id, batch);
    // check_message passes only a delay above 0, so the unsigned cast keeps its value.
    add_task(
        task_id, after_seconds(static_cast<uint64_t>(delay)),
        [this](const std::string& id, std::chrono::milliseconds& next) { run_delayed_activation(id, next); }, batch);
  }
  purge_finished_tasks();
}

// Delay task body. It runs once, since next_delay is max, and turns a delayed or still-active
// message active, sends it to its placement and refreshes its last activation time.
void opm_base::run_delayed_activation(const std::string& task_id, std::chrono::milliseconds& next_delay) {
  next_delay = std::chrono::milliseconds::max();
  try {
    const std::wstring message_id = message_id_of_task(task_id);
    if (message_id.empty()) return;
    const std::string id = to_narrow(message_id);
    placement_messages placements;
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      auto status = messages_.find(message_id);
      if (status == messages_.end()) {
        logger()->log(5, &tag(), "The message '%s' does not exist, it can not be triggered.",
                      tyk::log::quoted_head(id).c_str());
        return;
      }
      // A message deactivated, shown or processed in the meantime is not activated.
      if (status->second.state != message_state::delayed && status->second.state != message_state::active) {
        logger()->log(5, &tag(), "The message '%s' isn\u00B4t in correct state, it can not be triggered.",
                      tyk::log::quoted_head(id).c_str());
        return;
      }
      logger()->log(2, &tag(), "The message '%s' is triggered.", tyk::log::quoted_head(id).c_str());
      status->second.state = message_state::active;
      Json::Value message = storage_->get_message(id);
      if (message.isNull()) {
        logger()->log(5, &tag(), "The message is not available '%s', probably has been removed.",
                      tyk::log::quoted_head(id).c_str());
        return;
      }
      message.removeMember(campaign_definition::kConstraints);
      placements[status->second.placement].push_back(msg_item{std::move(message), find_event_context(message_id)});
    }
    // Handlers are called after state_mutex_ is released; the state file is written afterwards.
    notify_placements(placements);
    state_accessor_->set_value(message_id, data_id::kLastActivation, std::to_wstring(clock_->now()), false);
    state_accessor_->save();
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Postpone message notify failed. %s", e.what());
  }
}

// Sends every active message to its placement's handlers and erases inactive entries from
// messages_. Delayed, processed and shown entries stay.
void opm_base::diff_messages() {
  logger()->log(0, &tag(), "%s", "Diff of active/inactive message(s) started.");
  placement_messages placements;
  unsigned active = 0, inactive = 0;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    for (const auto& [id, status] : messages_) {
      if (status.state != message_state::active) continue;
      Json::Value message = storage_->get_message(to_narrow(id));
      if (message.isObject()) message.removeMember(campaign_definition::kConstraints);
      // A message missing from storage, or left empty once its constraints are removed, is not
      // sent and is not counted.
      if (message.empty()) continue;
      placements[status.placement].push_back(msg_item{std::move(message), find_event_context(id)});
      ++active;
    }
    for (auto status = messages_.begin(); status != messages_.end();) {
      if (status->second.state != message_state::inactive) {
        ++status;
        continue;
      }
      logger()->log(0, &tag(), "Refresh the following inactive msg: '%s', placement: '%s'.",
                    to_narrow(status->first).c_str(), to_narrow(status->second.placement).c_str());
      // An erased entry has no status, so the next validation starts it from scratch.
      status = messages_.erase(status);
      ++inactive;
    }
  }
  logger()->log(2, &tag(), "Last validation results - active message(s): %u, inactive message(s): %u.", active,
                inactive);
  notify_placements(placements);
  logger()->log(0, &tag(), "%s", "Diff of active/inactive message(s) finished.");
}

// Runs under state_mutex_. An unknown id stays unknown rather than getting an entry.
void opm_base::deactivate_message(const std::wstring& message_id) {
  auto status = messages_.find(message_id);
  if (status != messages_.end() && status->second.state != message_state::inactive)
    status->second.state = message_state::inactive;
}

}  // namespace tyk::opm
