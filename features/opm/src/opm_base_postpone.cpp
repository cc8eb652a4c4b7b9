// The engine's postponed validations, kept in the state file so that they survive a
// restart, their restore, and the dismissal of an event's postponements.
#include <limits>
#include <vector>

#include "campaign_definition.h"
#include "opm_base.h"
#include "utils/json_helpers.h"
#include "utils/split.h"
#include "utils/string_conv.h"

namespace tyk::opm {

namespace {

// Where a stored due time has passed, the postponed validation runs this long after the
// restore.
constexpr uint64_t kPassedDueDelay = 15;

// `now` + `seconds`; a time past the clock's range is the last time there is, which a
// restore reads as not yet due, ever.
__time64_t due_time(__time64_t now, uint64_t seconds) {
  // The largest __time64_t stands for "never". A seconds count above it cannot be added without
  // overflow, so it maps straight to that value.
  constexpr __time64_t kNever = std::numeric_limits<__time64_t>::max();
  if (seconds > static_cast<uint64_t>(kNever)) return kNever;
  const __time64_t delay = static_cast<__time64_t>(seconds);
  // The sum is formed only after checking now against kNever - delay, so it cannot overflow: now
  // 1000 with 60 seconds gives 1060, while a now within 60 of the maximum gives kNever.
  return now > kNever - delay ? kNever : now + delay;
}

}  // namespace

// Takes the front time-out of the message's record and schedules a postponed validation after it,
// replacing any task of the same id. With persist set, it also writes the remaining time-outs, the
// absolute due time and the triggering events' contexts to the state file. An absent message gets
// an empty record from operator[], and only the failure is logged.
void opm_base::postpone(const std::wstring& message_id, bool persist, task_batch& batch) {
  const std::string id = to_narrow(message_id);
  uint64_t timeout = 0;
  bool scheduled = false;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    postpone_record& record = postponed_[message_id];
    if (record.timeouts.empty()) {
      logger()->log(7, &tag(), "Postpone validation fail (%s), the time-out is not specified.",
                    tyk::log::quoted_head(id).c_str());
    } else {
      // The time-out being scheduled is popped, so the record keeps only those that follow;
      // run_postponed_validation takes the next one when this one fires.
      timeout = record.timeouts.front();
      record.timeouts.pop_front();
      logger()->log(2, &tag(), "Postpone validation msg name: '%s' with the time-out '%lld's.",
                    tyk::log::quoted_head(id).c_str(), static_cast<long long>(timeout));
      const std::string task_id = kValidationTaskPrefix + id;
      // Any earlier task of this id is first moved into the batch. add_task then defers the new
      // add until the batch has released the old holder, so the old release cannot remove the new
      // task.
      take_task(task_id, batch);
      add_task(
          task_id, after_seconds(timeout),
          [this](const std::string& task, std::chrono::milliseconds& next) { run_postponed_validation(task, next); },
          batch);
      scheduled = true;
    }
  }
  // restore_state passes false: it rebuilt the record from the stored values and leaves them as
  // they are.
  if (scheduled && persist) {
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      // Only a non-empty list of further time-outs is written, as comma-separated seconds.
      const std::wstring remaining = join_timeouts(postponed_[message_id]);
      if (!remaining.empty())
        state_accessor_->set_value(message_id, data_id::kPostponeTimeouts, remaining, false);
      // The due time is stored as an absolute time (now plus the time-out), so a restore can work
      // out how much of it is left.
      state_accessor_->set_value(message_id, data_id::kPostponeDue, std::to_wstring(due_time(clock_->now(), timeout)),
                                 false);
      // Each event entry that lists the message stores its own context for it in turn.
      for (const auto& [name, entry] : event_state_.events)
        if (entry.messages.count(message_id)) store_event_context(message_id, entry.context);
    }
    // The save is made after state_mutex_ is released.
    state_accessor_->save();
  }
  purge_finished_tasks();
}

// A present, non-empty context is written as compact JSON text. An absent or empty one removes any
// stored context, so restore_state does not pick up an older one.
void opm_base::store_event_context(const std::wstring& message_id, const std::optional<Json::Value>& context) {
  if (context && !context->empty()) {
    state_accessor_->set_value(message_id, data_id::kEventContext, to_wide(tyk::json::to_compact_string(*context)),
                               true);
  } else if (state_accessor_->has_value(message_id, data_id::kEventContext)) {
    state_accessor_->remove_value(message_id, data_id::kEventContext);
  }
}

// Runs under state_mutex_. It forgets the in-memory record and all three of the message's stored
// postponement values.
void opm_base::drop_postpone_record(const std::wstring& message_id) {
  postponed_.erase(message_id);
  for (unsigned id : {data_id::kPostponeTimeouts, data_id::kPostponeDue, data_id::kEventContext})
    state_accessor_->remove_value(message_id, id);
}

// Time-outs 30 and 60 give L"30,60". An empty list gives an empty string, which postpone treats as
// nothing to store.
std::wstring opm_base::join_timeouts(const postpone_record& record) {
  std::wstring joined;
  for (uint64_t timeout : record.timeouts) {
    if (!joined.empty()) joined += L",";
    joined += std::to_wstring(timeout);
  }
  return joined;
}

// Scheduler task body. It validates the message under the event that postponed it, then either
// moves to the next time-out, returned as next_delay so the same task runs again, or drops the
// record when none remains. If the message came out active, its placement is notified. next_delay
// starts at max, so every early return ends the task.
void opm_base::run_postponed_validation(const std::string& task_id, std::chrono::milliseconds& next_delay) {
  next_delay = std::chrono::milliseconds::max();
  // An id without one of the two task prefixes gives an empty message id.
  const std::wstring message_id = message_id_of_task(task_id);
  if (message_id.empty()) {
    logger()->log(7, &tag(), "The task id has bad name ('%s')", tyk::log::quoted_head(task_id).c_str());
    return;
  }
  const std::string id = to_narrow(message_id);
  try {
    logger()->log(2, &tag(), "Postpone validation msg name: '%s' started.", tyk::log::quoted_head(id).c_str());
    // The message is read before any lock is taken.
    const Json::Value message = storage_->get_message(id);
    {
      // Declared before the lock, so its destructor, which releases holders, runs after
      // validation_mutex_ is free.
      task_batch batch(*this);  // released after the validation mutex
      std::lock_guard<std::mutex> validating(validation_mutex_);
      collector_->reset();
      std::optional<std::string> event;
      {
        std::lock_guard<std::mutex> hold(state_mutex_);
        auto record = postponed_.find(message_id);
        // With no record, the event was dismissed or the record was dropped; the task ends without
        // validating.
        if (record == postponed_.end()) {
          logger()->log(7, &tag(), "%s", "Unavailable postpone validation record!");
          return;
        }
        // The event name is copied out so that the scope below can point at it after state_mutex_
        // is released.
        event = record->second.event;
      }
      // The validator's event variables see the event that postponed the message.
      current_event_scope current(*this, event ? &*event : nullptr);
      // check_message is called rather than validate_message, so the event-trigger and
      // postponement rules are not applied a second time.
      check_message(message_id, message, batch);
    }
    placement_messages placements;
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      const __time64_t now = clock_->now();
      auto record = postponed_.find(message_id);  // gone when the event was dismissed meanwhile
      // With a record of 60 and 120 left, this run returns 60 s as next_delay, stores "120", and
      // sets the due time to now + 60.
      if (record != postponed_.end() && !record->second.timeouts.empty()) {
        const uint64_t timeout = record->second.timeouts.front();
        next_delay = after_seconds(timeout);
        record->second.timeouts.pop_front();
        if (record->second.timeouts.empty())
          state_accessor_->remove_value(message_id, data_id::kPostponeTimeouts);
        else
          state_accessor_->set_value(message_id, data_id::kPostponeTimeouts, join_timeouts(record->second), false);
        state_accessor_->set_value(message_id, data_id::kPostponeDue, std::to_wstring(due_time(now, timeout)), false);
      } else {
        // The last time-out has run, or the record is gone, so all postponement state for the
        // message is removed.
        drop_postpone_record(message_id);
      }
      state_accessor_->save();
      auto status = messages_.find(message_id);
      // Only an active message is sent to its placement, stripped of its constraints and carrying
      // the stored event context.
      if (status != messages_.end() && status->second.state == message_state::active) {
        Json::Value shown = message;
        shown.removeMember(campaign_definition::kConstraints);
        placements[status->second.placement].push_back(msg_item{std::move(shown), find_event_context(message_id)});
      }
    }
    // Handlers are called only after state_mutex_ is released.
    if (!placements.empty()) notify_placements(placements);
    logger()->log(2, &tag(), "Postpone validation msg name: '%s' was finished.", tyk::log::quoted_head(id).c_str());
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Postpone message validate failed. %s", e.what());
  }
}

// For every message the event lists, whatever its trigger flag, the postponed-validation task is
// cancelled and the postponement record dropped.
void opm_base::dismiss_event(const std::string& name) {
  try {
    logger()->log(2, &tag(), "Dismiss event name: '%s' started.", tyk::log::quoted_head(name).c_str());
    {
      task_batch batch(*this);  // released after the mutex
      std::lock_guard<std::mutex> hold(state_mutex_);
      // An unknown event name leads only to the save.
      auto entry = event_state_.events.find(name);
      if (entry != event_state_.events.end()) {
        for (const auto& [message_id, trigger] : entry->second.messages) {
          take_task(kValidationTaskPrefix + to_narrow(message_id), batch);
          drop_postpone_record(message_id);
        }
      }
    }
    if (state_accessor_) state_accessor_->save();  // none before initialization
    logger()->log(2, &tag(), "Dismiss event name: '%s' was finished.", tyk::log::quoted_head(name).c_str());
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Dismiss event '%s' failed with exception, reason: %s",
                  tyk::log::quoted_head(name).c_str(), e.what());
    throw;
  }
}

// Rebuilds the postponements from the state file at initialization. For each stored message it
// re-links a stored event context to the events that trigger it, reads back the remaining
// time-outs and the due time, and schedules the next postponed validation without writing the
// file.
void opm_base::restore_state() {
  logger()->log(0, &tag(), "%s", "Restore state data.");
  task_batch batch(*this);
  const __time64_t now = clock_->now();
  for (const std::wstring& message_id : state_accessor_->get_message_ids()) {
    const std::string id = to_narrow(message_id);
    if (state_accessor_->has_value(message_id, data_id::kEventContext)) {
      std::wstring text;
      Json::Value context;
      // A context that cannot be read or parsed is only logged; the time-outs are still restored.
      if (!state_accessor_->get_value(message_id, data_id::kEventContext, text)) {
        logger()->log(5, &tag(), "%s", "Get message context failed.");
      } else if (const std::string json = to_narrow(text);
                 !tyk::json::parse_text(json.data(), json.data() + json.size(), context)) {
        logger()->log(5, &tag(), "%s", "Get message ctx failed.");
      } else {
        std::lock_guard<std::mutex> hold(state_mutex_);
        // The context goes to each event that lists the message with its trigger flag set, and
        // that event becomes the record's event. With several such events, the last one in map
        // order stays as the record's event.
        for (auto& [name, entry] : event_state_.events) {
          auto found = entry.messages.find(message_id);
          if (found == entry.messages.end() || !found->second) continue;
          entry.context = context;
          postponed_[message_id].event = name;
        }
      }
    }
    // A message with neither value has no postponement to restore.
    if (!state_accessor_->has_value(message_id, data_id::kPostponeTimeouts) &&
        !state_accessor_->has_value(message_id, data_id::kPostponeDue))
      continue;
    std::wstring text;
    if (state_accessor_->get_value(message_id, data_id::kPostponeTimeouts, text)) {
      logger()->log(0, &tag(), "Restore postponed message '%s' validation (in interval: %s s).",
                    tyk::log::quoted_head(id).c_str(), to_narrow(text).c_str());
      std::vector<std::wstring> pieces;
      split_to(text, pieces, false, false, 0, L",");
      std::lock_guard<std::mutex> hold(state_mutex_);
      // std::stoull throws on a piece it cannot read, and nothing in this method catches the
      // exception.
      for (const std::wstring& piece : pieces) postponed_[message_id].timeouts.push_back(std::stoull(piece));
    }
    if (state_accessor_->get_value(message_id, data_id::kPostponeDue, text)) {
      // The difference taken unsigned: any two times of the clock's range.
      const __time64_t due = std::stoll(text);
      // Due 1060 at now 1030 gives 30 seconds; a due time at or before now gives 0.
      const uint64_t remaining = due > now ? static_cast<uint64_t>(due) - static_cast<uint64_t>(now) : 0;
      std::lock_guard<std::mutex> hold(state_mutex_);
      // Pushed to the front, so postpone schedules this one first and the stored list follows it.
      // A message with only a due time still gets this one time-out.
      postponed_[message_id].timeouts.push_front(remaining > 0 ? remaining : kPassedDueDelay);
    }
    // persist is false: nothing is written back to the state file.
    postpone(message_id, false, batch);
  }
}

}  // namespace tyk::opm
