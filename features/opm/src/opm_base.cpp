/*
 * Runs an in-product messaging engine: it records events and message displays in a state accessor,
 * keeps campaign definitions in a storage object, reports events through an optional reporter,
 * schedules delayed work on a task scheduler and tells registered handlers when placements change.
 * The factory constructs the engine and calls initialize, which every public entry point checks
 * through check_initialized. Event contexts, message statuses and the task map are shared under
 * state_mutex_. Tasks are never freed under that mutex: take_task moves a holder into a task_batch
 * and counts it in releasing_, and finish later drops it, waits for the count to clear and
 * schedules any deferred add.
 */
#include "opm_base.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "campaign_definition.h"
#include "tyk/framework/gpb/opm/opm_reports.pb.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::opm {

namespace {

// Joins the ids with commas for log lines only; an empty list gives an empty string.
std::string join_ids(const std::list<std::wstring>& ids) {
  std::string joined;
  for (const std::wstring& id : ids) {
    if (!joined.empty()) joined += ",";
    joined += to_narrow(id);
  }
  return joined;
}

}  // namespace

std::unique_ptr<opm_base_intf> opm_base_factory::create(const std::wstring& product_id,
                                                        std::shared_ptr<opm_collector_intf> collector,
                                                        std::shared_ptr<opm_common_event_watcher_intf> event_watcher,
                                                        std::shared_ptr<dorvak_reporter_intf> reporter,
                                                        std::shared_ptr<tyk::log::ILogger> logger) {
  // If initialize throws, it has already rolled back, and the unique_ptr destroys the half-built
  // engine on the way out; the destructor then sees null scheduler and accessor pointers and skips
  // Stop and save.
  auto engine = std::make_unique<opm_base>(product_id, std::move(collector), std::move(event_watcher),
                                           std::move(reporter), std::move(logger));
  engine->initialize();
  return engine;
}

opm_base::opm_base(const std::wstring& product_id, std::shared_ptr<opm_collector_intf> collector,
                   std::shared_ptr<opm_common_event_watcher_intf> event_watcher,
                   std::shared_ptr<dorvak_reporter_intf> reporter, std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "opm"),
      event_state_{product_id, {}, {}, state_mutex_},
      collector_(std::move(collector)),
      event_watcher_(std::move(event_watcher)),
      reporter_(std::move(reporter)) {}

// Runs the teardown inside a try so that no exception leaves the destructor; a failure is only
// logged at level 7.
opm_base::~opm_base() {
  logger()->log(2, &tag(), "%s", "Stopping OPM.");
  try {
    // Stopping first keeps the scheduler from starting new runs while the task map is drained
    // below.
    if (task_scheduler_) task_scheduler_->Stop();
    // A run in progress may still add a task: release until none is left.
    for (;;) {
      // The batch is declared before the lock guard, so the guard is destroyed first and whatever
      // the batch does at its end runs without state_mutex_, which finish takes for itself.
      task_batch batch(*this);
      std::lock_guard<std::mutex> hold(state_mutex_);
      if (tasks_.empty()) break;
      while (!tasks_.empty()) take_task(tasks_.begin()->first, batch);
    }
    // Saved after the tasks are gone, so a task that ran during the drain has its changes written
    // too.
    if (state_accessor_) state_accessor_->save();
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Stopping OPM failed. %s", e.what());
  }
}

void opm_base::initialize() {
  try {
    // The reference points into event_state_, which lives as long as the engine, so it stays valid
    // for every create call below.
    const std::wstring& product_id = event_state_.product_id;
    // Through the factory bases, so that a derived class's create stands in.
    state_accessor_ = static_cast<state_accessor::factory&>(*this).create(product_id, logger());
    storage_ = static_cast<storage::factory&>(*this).create(product_id, logger());
    task_scheduler_ = static_cast<CTaskScheduler::Factory&>(*this).Create(logger());
    clock_ = static_cast<time_wrapper::factory&>(*this).create();
    cookie_accessor_ = static_cast<cookie_accessor::factory&>(*this).create(product_id, logger());
    // Created last because it takes the state accessor, collector and cookie accessor, which must
    // already exist.
    validator_ = static_cast<validator::factory&>(*this).create(event_state_, state_accessor_, collector_,
                                                                cookie_accessor_, logger());
    // The handler is registered before load, and initialized_ becomes true only once every step
    // has passed.
    definitions_registration_ = storage_->register_change_handler(this);
    state_accessor_->load();
    initialized_ = true;
  } catch (...) {
    // Any failure, including one from load, undoes every member set so far before the exception
    // goes on to the caller.
    rollback_initialize();
    throw;
  }
}

void opm_base::rollback_initialize() {
  // The storage registration goes first, so no change notification can reach this object while the
  // members it uses are being reset.
  definitions_registration_.reset();
  validator_.reset();
  state_accessor_.reset();
  storage_.reset();
  task_scheduler_.reset();
  clock_.reset();
  cookie_accessor_.reset();
  initialized_ = false;
}

void opm_base::check_initialized() const {
  // Every public call except message_processed and message_repeat checks this before its try
  // block, so this error is thrown without a log line of its own.
  if (!initialized_) throw exceptions::object_is_not_initialized_error();
}

// Events.

bool opm_base::set_event(const std::string& name, Json::Value&& context) {
  // Moves the context in; the const overload below copies it instead.
  return set_event_body(name, std::optional<Json::Value>(std::move(context)));
}

bool opm_base::set_event(const std::string& name, const Json::Value& context) {
  return set_event_body(name, std::optional<Json::Value>(context));
}

// Passing nullopt stores an empty context, which clears any context an earlier call left for this
// event.
bool opm_base::set_event(const std::string& name) { return set_event_body(name, std::nullopt); }

bool opm_base::set_event_body(const std::string& name, std::optional<Json::Value>&& context) {
  // Only tyk::exceptions::detail::base errors are logged before rethrow; other exceptions pass
  // through unlogged.
  check_initialized();
  try {
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      auto entry = event_state_.events.find(name);
      // A name no definition uses returns false with no report sent and no validation run.
      if (entry == event_state_.events.end()) {
        logger()->log(0, &tag(), "This event type '%s' is not used in any message definition - skipped.",
                      tyk::log::quoted_head(name).c_str());
        return false;
      }
      logger()->log(2, &tag(), "Set event name: '%s' started.", tyk::log::quoted_head(name).c_str());
      if (reporter_) {
        com::zentu::analytics::payload::opm::OpmEvent report;
        make_envelope(*report.mutable_envelope());
        report.set_event_name(name);
        // The report is built and sent while state_mutex_ is held.
        send_report(opm_event_report_type, report.SerializeAsString());
      } else {
        logger()->log(5, &tag(), "%s", "Dorvak reporting is not supported.");
      }
      // The context is turned into compact JSON only when the log level is 0, so that text is
      // never built at other levels.
      if (context && logger()->get_level() == 0)
        logger()->log(0, &tag(), "Event ctx: '%s'.",
                      tyk::log::quoted_head(tyk::json::to_compact_string(*context)).c_str());
      entry->second.context = std::move(context);
    }
    // The pass makes it the current event once it holds the validation mutex, so that a
    // postponed validation neither sees nor clears it.
    validate_all(false, nullptr, false, &name);
    logger()->log(2, &tag(), "%s", "Set event type was finished.");
    return true;
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Set event '%s' failed with exception, reason: %s", tyk::log::quoted_head(name).c_str(),
                  e.what());
    throw;
  }
}

void opm_base::make_envelope(com::zentu::analytics::payload::opm::OpmEnvelope& envelope) {
  // Each envelope carries the storage's current definitions version and the clock's time at the
  // moment the report is built.
  envelope.set_definitions_version(storage_->get_data_version());
  envelope.set_report_time(clock_->now());
}

void opm_base::send_report(const std::vector<int>& type, const std::string& bytes) {
  // Copies the serialized bytes into an unsigned-char vector for the reporter; it is only called
  // after reporter_ has been checked.
  reporter_->send_report(type, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Displays.

void opm_base::messages_shown(const std::list<std::wstring>& message_ids) {
  check_initialized();
  const std::string joined = join_ids(message_ids);
  try {
    logger()->log(2, &tag(), "Message shown '%s' started.", tyk::log::quoted_head(joined).c_str());
    {
      // All ids share one batch, and its scope closes before validate_all, so cancelled tasks are
      // settled before validation runs.
      task_batch batch(*this);
      for (const std::wstring& id : message_ids) mark_shown(id, batch);
    }
    validate_all(false, nullptr, false);
    logger()->log(2, &tag(), "%s", "Message shown was finished.");
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Set messages shown '%s' failed with exception, reason: %s",
                  tyk::log::quoted_head(joined).c_str(), e.what());
    throw;
  }
}

void opm_base::message_shown(const std::wstring& message_id) {
  check_initialized();
  const std::string id = to_narrow(message_id);
  try {
    logger()->log(2, &tag(), "Message shown id '%s' started.", tyk::log::quoted_head(id).c_str());
    {
      task_batch batch(*this);
      mark_shown(message_id, batch);
    }
    validate_all(false, nullptr, false);
    logger()->log(2, &tag(), "%s", "Message shown was finished.");
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Set message shown for id '%s' failed with exception, reason: %s",
                  tyk::log::quoted_head(id).c_str(), e.what());
    throw;
  }
}

void opm_base::mark_shown(const std::wstring& message_id, task_batch& batch) {
  std::wstring text;
  // The stored count is parsed and raised by one, so "4" gives 5; text wcstoul cannot parse reads
  // as 0 and gives 1, and no stored value also gives 1.
  const unsigned count =
      state_accessor_->get_value(message_id, data_id::kDisplayCount, text) ? std::wcstoul(text.c_str(), nullptr, 10) + 1
                                                                           : 1;
  state_accessor_->set_value(message_id, data_id::kDisplayCount, std::to_wstring(count), false);
  const __time64_t now = clock_->now();
  unsigned today = 0;
  // The daily count restarts when the last display was on another UTC day: with 3 stored and a
  // last display yesterday, 1 is written.
  if (state_accessor_->has_value(message_id, data_id::kShownToday)) {
    today = get_shown_today(*state_accessor_, message_id);
    if (!same_utc_day(get_state_int64(*state_accessor_, message_id, data_id::kLastDisplay), now)) today = 0;
  }
  state_accessor_->set_value(message_id, data_id::kShownToday, std::to_wstring(today + 1), false);
  state_accessor_->set_value(message_id, data_id::kLastDisplay, std::to_wstring(now), false);
  // The state is saved before state_mutex_ is taken, so the display is counted even for a message
  // that is no longer in messages_.
  state_accessor_->save();

  std::lock_guard<std::mutex> hold(state_mutex_);
  auto status = messages_.find(message_id);
  if (status == messages_.end()) {
    logger()->log(2, &tag(), "%s", "The message has been already (probably) selected as inactive.");
    return;
  }
  // A pending delay task for this message is dropped, since showing it makes the postponed
  // activation pointless.
  const std::string task_id = kDelayTaskPrefix + to_narrow(message_id);
  if (tasks_.count(task_id)) {
    logger()->log(2, &tag(), "The postponed message '%s' is canceled, because it has been already shown.",
                  tyk::log::quoted_head(to_narrow(message_id)).c_str());
    take_task(task_id, batch);
  }
  status->second.state = message_state::shown;
}

void opm_base::message_processed(const std::wstring& message_id) {
  // Has no initialization check, and an unknown id is ignored silently.
  logger()->log(2, &tag(), "Message processed id '%s'.", tyk::log::quoted_head(to_narrow(message_id)).c_str());
  std::lock_guard<std::mutex> hold(state_mutex_);
  auto status = messages_.find(message_id);
  if (status != messages_.end()) status->second.state = message_state::processed;
}

void opm_base::message_repeat(const std::wstring& message_id, const uint64_t& seconds) {
  const std::string id = to_narrow(message_id);
  logger()->log(2, &tag(), "Set message repeat (message '%s' is going to by activated again after: '%llu' sec).",
                tyk::log::quoted_head(id).c_str(), static_cast<unsigned long long>(seconds));
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    // An unknown message throws std::runtime_error, which is logged at level 5 before being
    // thrown.
    if (!messages_.count(message_id)) {
      std::string text;
      string_format(text, "The message '%s' is not available.", id.c_str());
      logger()->log(5, &tag(), "%s", tyk::log::quoted_head(text).c_str());
      throw std::runtime_error(text);
    }
  }
  {
    task_batch batch(*this);
    // Seconds above INT64_MAX are clamped so that the conversion to a signed count cannot wrap to
    // a negative delay.
    schedule_delay(static_cast<int64_t>(std::min<uint64_t>(seconds, INT64_MAX)), message_id, batch);
  }
  logger()->log(2, &tag(), "%s", "Message repeat finished.");
}

// Pulls.

void opm_base::pull_active_messages(const std::wstring& placement, std::vector<msg_item>& out) {
  check_initialized();
  const std::string name = to_narrow(placement);
  try {
    logger()->log(2, &tag(), "Pull active message(s) for placement '%s' started.", tyk::log::quoted_head(name).c_str());
    // The whole pass runs under state_mutex_, which find_event_context relies on while it reads
    // event_state_.
    std::lock_guard<std::mutex> hold(state_mutex_);
    const int64_t now = clock_->now();
    // Only active or processed messages of the asked placement qualify, and each one is reread
    // from storage and checked against one shared now.
    for (const auto& [id, status] : messages_) {
      if (status.placement != placement ||
          (status.state != message_state::active && status.state != message_state::processed))
        continue;
      Json::Value message = storage_->get_message(to_narrow(id));
      if (check_ttl(message, id, now, false))
        out.push_back(msg_item{std::move(message), find_event_context(id)});
      else
        logger()->log(2, &tag(), "The message '%s' is not active any more (TTL is expired).",
                      tyk::log::quoted_head(to_narrow(id)).c_str());
    }
    // Results are appended, so the logged count is out's whole size, including any entries it
    // already held.
    logger()->log(2, &tag(), "Pull active message(s) was finished, count: '%lu'.",
                  static_cast<unsigned long>(out.size()));
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Pull active message(s) for placement name '%s' failed with exception, reason: %s",
                  tyk::log::quoted_head(name).c_str(), e.what());
    throw;
  }
}

void opm_base::pull_all_active_messages(placement_messages& out) {
  check_initialized();
  try {
    logger()->log(2, &tag(), "%s", "Pull all active message(s) started.");
    std::lock_guard<std::mutex> hold(state_mutex_);
    const int64_t now = clock_->now();
    // Unlike out's size, this counts only what this call added across all placements.
    unsigned added = 0;
    for (const auto& [id, status] : messages_) {
      if (status.state != message_state::active && status.state != message_state::processed) continue;
      Json::Value message = storage_->get_message(to_narrow(id));
      if (check_ttl(message, id, now, false)) {
        out[status.placement].push_back(msg_item{std::move(message), find_event_context(id)});
        ++added;
      } else {
        logger()->log(2, &tag(), "The message '%s' is not active any more (TTL is expired).",
                      tyk::log::quoted_head(to_narrow(id)).c_str());
      }
    }
    logger()->log(2, &tag(), "Pull all active message(s) (count: '%u') was finished.", added);
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Pull all active message(s) failed with exception, reason: %s", e.what());
    throw;
  }
}

void opm_base::refresh_validation() {
  check_initialized();
  try {
    logger()->log(2, &tag(), "%s", "Refresh validation started.");
    validate_all(false, nullptr, false);
    logger()->log(2, &tag(), "%s", "Refresh validation finished.");
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Initialize object - call validate message(s) failed with exception, reason: %s",
                  e.what());
    throw;
  }
}

// Callbacks.

std::shared_ptr<tyk::registrator_intf> opm_base::register_placement_callback(opm_refresh_message_handler_intf* handler,
                                                                            const std::wstring& placement) {
  check_initialized();
  // An empty placement is rejected before the try block, so it is thrown without being logged.
  if (placement.empty()) throw std::invalid_argument("Invalid parameter, placement is empty.");
  try {
    std::lock_guard<std::mutex> hold(placement_handlers_mutex_);
    // Holders whose registrations are all gone are pruned on each new registration, which keeps
    // the map from growing with dead placements.
    for (auto holder = placement_handlers_.begin(); holder != placement_handlers_.end();) {
      if (holder->second->has_registrations())
        ++holder;
      else
        holder = placement_handlers_.erase(holder);
    }
    auto& holder = placement_handlers_[placement];
    if (!holder) holder = std::make_shared<std::remove_reference_t<decltype(*holder)>>();
    // The handler is captured as a raw pointer, so it must outlive the returned registration.
    return holder->register_callback(
        [handler](const std::vector<msg_item>& messages, const std::wstring& name) {
          handler->on_messages_changed(messages, name);
        });
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Register callback failed with exception, reason: %s", e.what());
    throw;
  }
}

std::shared_ptr<tyk::registrator_intf> opm_base::register_messages_callback(opm_refresh_message_handler_intf* handler) {
  check_initialized();
  try {
    return messages_handlers_.register_callback(
        [handler](const std::vector<msg_item>& messages, const std::wstring& placement) {
          handler->on_messages_changed(messages, placement);
        });
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Register callback failed with exception, reason: %s", e.what());
    throw;
  }
}

std::shared_ptr<tyk::registrator_intf> opm_base::register_placements_callback(
    opm_placements_change_handler_intf* handler) {
  check_initialized();
  try {
    return placements_handlers_.register_callback(
        [handler](const std::list<std::wstring>& placements) { handler->on_placements_changed(placements); });
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Register callback failed with exception, reason: %s", e.what());
    throw;
  }
}

void opm_base::notify_placements(placement_messages& placements) {
  std::list<std::wstring> changed;
  for (auto& [placement, items] : placements) {
    logger()->log(0, &tag(), "Active placement '%s' was changed (message(s) count: %lu).",
                  tyk::log::quoted_head(to_narrow(placement)).c_str(), static_cast<unsigned long>(items.size()));
    for (msg_item& item : items)
      if (item.message.isObject()) item.message.removeMember(campaign_definition::kConstraints);
    messages_handlers_.invoke(items, placement);
    // The holder is copied out under placement_handlers_mutex_ and invoked after the lock is
    // released, so a handler can call register_placement_callback, which takes the same
    // std::mutex, without deadlocking.
    std::shared_ptr<tyk::reg_holder<void, const std::vector<msg_item>&, const std::wstring&>> holder;
    {
      std::lock_guard<std::mutex> hold(placement_handlers_mutex_);
      auto found = placement_handlers_.find(placement);
      if (found != placement_handlers_.end()) holder = found->second;
    }
    if (holder) holder->invoke(items, placement);
    changed.push_back(placement);
  }
  // Placement handlers get one call listing every placement in the map, and no call when the map
  // is empty.
  if (!changed.empty()) placements_handlers_.invoke(changed);
}

// Definitions.

void opm_base::set_campaign_definition_data(const Json::Value& definitions, uint32_t data_version) {
  // All three overloads funnel through store_definitions, which holds the shared initialization
  // check and logging.
  store_definitions([&] { storage_->set_data(definitions, data_version); });
}

void opm_base::set_campaign_definition_data(Json::Value&& definitions, uint32_t data_version) {
  store_definitions([&] { storage_->set_data(std::move(definitions), data_version); });
}

void opm_base::set_campaign_definition_data(const std::string& definitions, uint32_t data_version) {
  store_definitions([&] { storage_->set_data_from_json(definitions, data_version); });
}

void opm_base::store_definitions(const std::function<void()>& store) {
  check_initialized();
  try {
    logger()->log(2, &tag(), "%s", "Set campaign definition data started.");
    store();
    logger()->log(2, &tag(), "%s", "Set campaign definition data finished.");
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Set campaign definition data failed with exception, reason: %s", e.what());
    throw;
  }
}

void opm_base::on_definitions_changed() {
  logger()->log(0, &tag(), "%s", "Definitions (JSON) change arrived.");
  // Passes true as the third argument, unlike the user-driven calls, which pass false.
  validate_all(false, nullptr, true);
  // exchange returns the old flag, so only the first change to arrive restores state; if the
  // restore throws, the flag is set back so that a later change tries again.
  if (state_restored_.exchange(true)) return;
  try {
    restore_state();
  } catch (...) {
    state_restored_ = false;
    throw;
  }
}

std::shared_ptr<cookie_accessor_intf> opm_base::get_cookie_accessor() { return cookie_accessor_; }

// Helpers.

template <class Number>
bool opm_base::get_launch_option(const Json::Value& message, const std::string& item, Number* result) const {
  // A non-object message throws parse_json_error rather than returning false.
  if (!message.isObject()) throw exceptions::parse_json_error("Invalid json data, message is not object.");
  std::string path;
  string_format(path, campaign_definition::kLaunchOptionPathFormat, campaign_definition::kOptions,
                campaign_definition::kLaunchOption, item.c_str());
  const Json::Value& value = Json::Path(path).resolve(message);
  if (value.isNull()) return false;
  // With a null result the call only tests that the option is present.
  if (!result) return true;
  if (value.isNumeric()) {
    if constexpr (std::is_signed_v<Number>)
      *result = value.asInt64();
    else
      *result = value.asUInt64();
  } else if (value.isString()) {
    // A string such as "30" is parsed to 30; a string that is not a number makes stoll or stoull
    // throw std::invalid_argument or std::out_of_range.
    if constexpr (std::is_signed_v<Number>)
      *result = std::stoll(to_wide(value.asString()));
    else
      *result = std::stoull(to_wide(value.asString()));
  } else {
    // Any other JSON type is logged, and true is still returned with result left unchanged.
    logger()->log(7, &tag(), "Try to convert unsupported type for launch option item '%s'.", item.c_str());
  }
  return true;
}

bool opm_base::get_launch_option_int64(const Json::Value& message, const std::string& item, int64_t* result) const {
  return get_launch_option(message, item, result);
}

bool opm_base::get_launch_option_uint64(const Json::Value& message, const std::string& item, uint64_t* result) const {
  return get_launch_option(message, item, result);
}

std::wstring opm_base::message_id_of_task(const std::string& task_id) {
  // The delay prefix is tried first; a task id with neither prefix maps to an empty id.
  for (std::string_view prefix : {std::string_view(kDelayTaskPrefix), std::string_view(kValidationTaskPrefix)})
    if (task_id.compare(0, prefix.size(), prefix) == 0) return to_wide(task_id.substr(prefix.size()));
  return {};
}

std::chrono::milliseconds opm_base::after_seconds(uint64_t seconds) {
  // The seconds are clamped before they are multiplied by 1000 so the product fits int64:
  // UINT64_MAX becomes 9223372036854775 s, or 9223372036854775000 ms.
  constexpr uint64_t kLongest = INT64_MAX / 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, kLongest)) * 1000);
}

std::optional<Json::Value> opm_base::find_event_context(const std::wstring& message_id) const {
  // Returns the context of the first event whose message set holds the id, which may itself be
  // empty; the callers shown hold state_mutex_ here.
  for (const auto& [name, entry] : event_state_.events)
    if (entry.messages.count(message_id)) return entry.context;
  return std::nullopt;
}

// Tasks.

void opm_base::take_task(const std::string& id, task_batch& batch) {
  // An id with no task is a no-op; the caller must hold state_mutex_.
  auto found = tasks_.find(id);
  if (found == tasks_.end()) return;
  // The count marks the id as still being released, so add_task defers any new add for it until
  // finish has dropped the holder.
  ++releasing_[id];
  batch.releases.emplace_back(id, std::move(found->second));
  tasks_.erase(found);
}

void opm_base::add_task(const std::string& id, std::chrono::milliseconds delay, TaskFunction function,
                        task_batch& batch) {
  // Adding an id that is live or still being released replaces the old task: the old holder is
  // taken, and only the latest pending add for that id is kept.
  if (tasks_.count(id) || releasing_.count(id)) {
    take_task(id, batch);
    // One add per id: a batch never waits for its own release.
    auto same = std::find_if(batch.adds.begin(), batch.adds.end(),
                             [&id](const task_batch::deferred_task& add) { return add.id == id; });
    if (same != batch.adds.end()) batch.adds.erase(same);
    batch.adds.push_back(task_batch::deferred_task{id, delay, std::move(function)});
    return;
  }
  // Only when nothing for the id is live or pending is the task handed straight to the scheduler,
  // under the caller's state_mutex_.
  tasks_[id] = task_scheduler_->AddTask(id, delay, function);
}

void opm_base::finish(task_batch& batch) {
  try {
    while (!batch.releases.empty() || !batch.adds.empty()) {
      auto releases = std::move(batch.releases);
      // A moved-from vector is only guaranteed valid, so clear makes it surely empty before the
      // loop tests it again.
      batch.releases.clear();
      // Holders are dropped before state_mutex_ is taken, so whatever their release does runs
      // outside the lock.
      for (auto& [id, holder] : releases) holder.reset();
      std::unique_lock<std::mutex> hold(state_mutex_);
      for (auto& [id, holder] : releases)
        if (--releasing_[id] == 0) releasing_.erase(id);
      // Wakes every finish waiting in another batch for one of these ids.
      released_.notify_all();
      auto adds = std::move(batch.adds);
      batch.adds.clear();
      for (auto add = adds.begin(); add != adds.end(); ++add) {
        // Waits only while this batch holds no release of its own.
        if (!batch.releases.empty()) {
          // Such adds move to the next pass of the outer loop, after this batch's new releases are
          // dropped.
          batch.adds.push_back(std::move(*add));
          continue;
        }
        released_.wait(hold, [&] { return !releasing_.count(add->id); });
        // A holder added meanwhile goes first: this batch releases it and adds again.
        add_task(add->id, add->delay, std::move(add->function), batch);
      }
    }
  } catch (const std::exception& e) {
    // Failures are logged and swallowed here.
    logger()->log(7, &tag(), "Scheduling of the engine's tasks failed. %s", e.what());
  }
}

void opm_base::purge_finished_tasks() {
  task_batch batch(*this);
  std::lock_guard<std::mutex> hold(state_mutex_);
  for (auto task = tasks_.begin(); task != tasks_.end();) {
    // The next iterator is taken before take_task, which erases the current entry and would
    // invalidate task.
    auto next = std::next(task);
    // Tasks the scheduler no longer holds are taken out, so their holders are released when the
    // batch finishes.
    if (!task_scheduler_->HasTask(task->first)) take_task(task->first, batch);
    task = next;
  }
}

}  // namespace tyk::opm
