/*
 * Tracks the connectivity of each source address and probes due addresses in batches on a worker
 * thread. Changes are handed to a separate notifier thread, which calls the registered handlers.
 * records_ owns one record per address, and schedule_ is a multimap from due time to weak record
 * pointers. Each record keeps an iterator to its own entry so it can be unscheduled. All of this
 * state is guarded by lock_, which is released around worker probes and handler calls;
 * `in_progress` marks records under probe, and result_ready_ wakes synchronous callers waiting on
 * them. The notifier runs from construction, and the worker runs only after start().
 */
#include "tyk/framework/nevo/internet_connectivity_checker.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/thread_procedure_wrapper.h"

namespace tyk::nevo {

namespace {

using std::chrono::seconds;

constexpr seconds kMinPeriod{15};
constexpr seconds kMaxPeriod{3600};
constexpr checker_clock::duration kCoalescing = std::chrono::seconds(3);

// Starting period for a result. Example: LOCAL_NETWORK is rechecked after 15 s, while results
// without a case here wait 600 s.
seconds period_of(connectivity_e connectivity) {
  switch (connectivity) {
    case DISCONNECTED:
    case NONE:
      return seconds(3600);
    case LOCAL_NETWORK:
      return seconds(15);
    case INTERNET_NO_DNS:
    case CAPTIVE_PORTAL:
      return seconds(60);
    default:
      return seconds(600);
  }
}

// 169.254.1.0 to 169.254.254.255, and fe80::/10.
bool is_link_local(const ip::addr& source) {
  if (source.family == AF_INET)
    return source.bytes[0] == 169 && source.bytes[1] == 254 && source.bytes[2] >= 1 && source.bytes[2] <= 254;
  // The mask 0xC0 keeps the top two bits of the second byte, which must be 10 for fe80::/10.
  return source.family == AF_INET6 && source.bytes[0] == 0xFE && (source.bytes[1] & 0xC0) == 0x80;
}

}  // namespace

checker_clock::time_point checker_clock::now() {
  LARGE_INTEGER counter{}, frequency{};
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const int64_t ticks = counter.QuadPart, rate = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  return time_point(duration(ticks / rate * 1000000000 + ticks % rate * 1000000000 / rate));
}

// The loop absorbs spurious wakeups.
void internet_connectivity_checker::condition::wait(checker_lock& lock, const std::function<bool()>& done) {
  while (!done()) SleepConditionVariableCS(&variable_, lock.mutex()->native(), INFINITE);
}

bool internet_connectivity_checker::condition::wait_until(checker_lock& lock, checker_clock::time_point deadline,
                                                          const std::function<bool()>& done) {
  while (!done()) {
    const checker_clock::duration left = deadline - checker_clock::now();
    // At the deadline, the predicate is checked once more, so a change that comes exactly then
    // still counts.
    if (left <= checker_clock::duration::zero()) return done();
    // Rounded up, so that a wake at the time-out finds the deadline reached.
    const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The timeout is capped below INFINITE so that a very long wait does not turn into an endless
    // one. Example: 2.3 ms left sleeps 3 ms.
    SleepConditionVariableCS(&variable_, lock.mutex()->native(),
                             static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1)));
  }
  return true;
}

std::unique_ptr<internet_connectivity_checker_intf> internet_connectivity_checker::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel) {
  return std::make_unique<internet_connectivity_checker>(std::move(logger), std::move(channel));
}

internet_connectivity_checker::internet_connectivity_checker(std::shared_ptr<tyk::log::ILogger> logger,
                                                             bxlog::logger_holder channel)
    : logging_base(logger, "nevo_traits"), channel_(channel), change_notifier_(logger, channel) {
  executor_ = internet_connectivity_check_executor::factory::create(std::move(logger), std::move(channel));
  // The notifier thread starts last, after the executor and change_notifier_ it uses already
  // exist.
  notifier_thread_ = std::thread([this] {
    thread_procedure_wrapper(&internet_connectivity_checker::notify_thread_procedure, this, channel_,
                             logging_base::logger());
  });
}

internet_connectivity_checker::~internet_connectivity_checker() {
  // The executor is disabled before the threads are told to stop. A probe that then reports
  // "disabled" is caught in thread_procedure's loop, which goes on to see stop_worker_.
  executor_->disable();
  {
    checker_lock hold(lock_);
    // The flags are set under lock_ so that each thread sees them when it rechecks its predicate
    // after the wakeups below.
    stop_notify_ = true;
    stop_worker_ = true;
  }
  notify_wakeup_.notify_all();
  if (notifier_thread_.joinable()) notifier_thread_.join();
  worker_wakeup_.notify_all();
  if (worker_.joinable()) worker_.join();
}

connectivity_change_registration internet_connectivity_checker::register_handler(
    internet_connectivity_change_handler* handler) {
  return change_notifier_.register_handler(handler);
}

// Returns lock_ still held. The new worker blocks on its first lock until the caller releases it,
// and only then rebuilds the schedule.
checker_lock internet_connectivity_checker::start() {
  checker_lock hold(lock_);
  worker_ = std::thread([this] {
    thread_procedure_wrapper(&internet_connectivity_checker::thread_procedure, this, channel_, logging_base::logger());
  });
  return hold;
}

// Calls within 3 s of the current reference share its instant, so nearby requests get equal keys
// and go out in one batch. Example: with a reference at 10 s, a call at 12 s returns 10 s, and a
// call at 13.5 s returns 13.5 s and becomes the new reference.
checker_clock::time_point internet_connectivity_checker::reference_now() {
  const checker_clock::time_point now = checker_clock::now();
  if (now - reference_instant_ >= kCoalescing) reference_instant_ = now;
  return reference_instant_;
}

void internet_connectivity_checker::schedule(const record_ptr& target, checker_clock::time_point key) {
  // Multimap iterators stay valid across other insertions and erasures, so the stored iterator can
  // be erased later.
  target->schedule_entry = schedule_.emplace(key, target);
}

void internet_connectivity_checker::unschedule(record& target) {
  if (!target.schedule_entry) return;
  schedule_.erase(*target.schedule_entry);
  target.schedule_entry.reset();
}

// Callers hold lock_, since notify_queue_ is shared with the notifier thread. The pointers handed
// to each handler point into the lambda's own vector and are valid only during the call.
void internet_connectivity_checker::queue_notification(std::vector<connectivity_check_record> changes) {
  notify_queue_.push_back([changes = std::move(changes)](internet_connectivity_change_handler* handler) {
    std::vector<const connectivity_check_record*> pointers;
    for (const auto& change : changes) pointers.push_back(&change);
    handler->on_connectivity_changed(pointers);
  });
  notify_wakeup_.notify_one();
}

// Returns the last known value at once and asks the worker to probe the address now. A record
// already under probe is left alone; otherwise its entry moves to the current reference time.
connectivity_e internet_connectivity_checker::check_connectivity(async_check_t, const GUID& adapter_name,
                                                                 const ip::addr& source, connectivity_e initial) {
  static log_point started{0, 5,
                           "internet_connectivity_checker.check_connectivity.start async [adapter_name:%s, "
                           "source_addr:'%s']"};
  engine_log(started, log_rule::logger_holder, *this, channel_, guid_to_string(adapter_name), source.to_string());
  if (is_link_local(source)) return NONE;

  checker_lock hold(lock_);
  // operator[] inserts an empty pointer for an unseen address, which is filled just below.
  record_ptr& found = records_[source];
  connectivity_e known;
  if (!found) {
    found = std::make_shared<record>();
    found->visible = {initial, source, adapter_name};
    found->period = period_of(initial);
    known = initial;
  } else {
    known = found->visible.m_connectivity;
    if (found->in_progress) return known;
    unschedule(*found);
  }
  schedule(found, reference_now());
  schedule_changed_ = true;
  worker_wakeup_.notify_one();
  return known;
}

// Probes on the calling thread with lock_ held, so the worker, the notifier and other calls wait
// meanwhile. If the worker is already probing this address, the call waits for that result
// instead.
connectivity_e internet_connectivity_checker::check_connectivity(sync_check_t, const GUID& adapter_name,
                                                                 const ip::addr& source, int) {
  static log_point started{0, 5,
                           "internet_connectivity_checker.check_connectivity.start sync [adapter_name:%s, "
                           "source_addr:'%s']"};
  static log_point waiting{0, 5,
                           "internet_connectivity_checker.check_connectivity.info connectivity check is in progress "
                           "in working thread, waiting for result"};
  static log_point waited{0, 5, "internet_connectivity_checker.check_connectivity.succes for wait on result"};
  static log_point disabled{5, 3,
                            "internet_connectivity_checker.check_connectivity.exception connectivity checks has been "
                            "disabled, returning what has been detected in the past"};
  engine_log(started, log_rule::logger_holder, *this, channel_, guid_to_string(adapter_name), source.to_string());
  if (is_link_local(source)) return NONE;

  checker_lock hold(lock_);
  record_ptr& slot = records_[source];
  // A new record starts as NONE and is not notified, since it has no earlier value to change from.
  const bool is_new = !slot;
  if (is_new) {
    slot = std::make_shared<record>();
    slot->visible = {NONE, source, adapter_name};
  }
  const record_ptr target = slot;
  if (target->in_progress) {
    engine_log(waiting, log_rule::logger_holder, *this, channel_);
    result_ready_.wait(hold, [&] { return !target->in_progress; });
    engine_log(waited, log_rule::logger_holder, *this, channel_);
    return target->visible.m_connectivity;
  }
  std::vector<bool> changed;
  try {
    changed = check_connectivity_impl({target});
  } catch (const connectivity_check_disabled&) {
    engine_log(disabled, log_rule::logger_holder, *this, channel_);
    return target->visible.m_connectivity;
  }
  // An existing record whose result did not change keeps its schedule. This includes a record
  // skipped for having been checked under 15 s ago.
  if (!is_new && !changed[0]) return target->visible.m_connectivity;
  if (!is_new) {
    unschedule(*target);
    queue_notification({target->visible});
  }
  // A probed record gets the period of its new result and is due one full period from now.
  target->period = period_of(target->visible.m_connectivity);
  schedule(target, reference_now() + target->period);
  schedule_changed_ = true;
  worker_wakeup_.notify_one();
  return target->visible.m_connectivity;
}

connectivity_e internet_connectivity_checker::check_connectivity(const GUID& adapter_name, const ip::addr& source) {
  return check_connectivity(sync_check, adapter_name, source, NONE);
}

void internet_connectivity_checker::stop_checking_connectivity_for_ip(const ip::addr& source) {
  static log_point unknown{0, 5,
                           "internet_connectivity_checker.stop_checking_connectivity_for_ip.stop it's not checked, "
                           "for [ip:'%s']"};
  checker_lock hold(lock_);
  const auto found = records_.find(source);
  // An unknown address is only logged.
  if (found == records_.end()) {
    engine_log(unknown, log_rule::logger_holder, *this, channel_, source.to_string());
    return;
  }
  // A record under probe is already out of the schedule. Its batch keeps it alive, and
  // reschedule_after drops it because it is no longer in records_.
  if (!found->second->in_progress) unschedule(*found->second);
  records_.erase(found);
}

// Makes every live scheduled record due at one shared key and probes them all on the caller's
// thread, holding lock_. Records under probe are not in schedule_ and so are not included; entries
// whose records are gone are dropped.
void internet_connectivity_checker::check_all() {
  static log_point started{0, 5, "internet_connectivity_checker.check_all.start"};
  static log_point disabled{5, 3,
                            "internet_connectivity_checker.check_notify_and_reschedule.info Connectivity check has "
                            "been disabled"};
  engine_log(started, log_rule::logger_holder, *this, channel_);
  checker_lock hold(lock_);
  const checker_clock::time_point key = reference_now();
  schedule_map moved;
  for (auto& [due, entry] : schedule_) {
    if (record_ptr target = entry.lock()) target->schedule_entry = moved.emplace(key, target);
  }
  schedule_.swap(moved);
  try {
    check_notify_and_reschedule(key);
  } catch (const connectivity_check_disabled&) {
    engine_log(disabled, log_rule::logger_holder, *this, channel_);
  }
}

void internet_connectivity_checker::check_notify_and_reschedule(checker_clock::time_point key) {
  static log_point started{0, 5, "internet_connectivity_checker.check_notify_and_reschedule.start"};
  static log_point nothing{0, 5, "internet_connectivity_checker.check_notify_and_reschedule.stop nothing to check"};
  engine_log(started, log_rule::logger_holder, *this, channel_);
  if (schedule_.empty()) {
    engine_log(nothing, log_rule::logger_holder, *this, channel_);
    return;
  }
  std::vector<record_ptr> batch;
  for (auto& [due, entry] : schedule_)
    if (record_ptr target = entry.lock()) batch.push_back(target);
  // connectivity_check_disabled from here goes to check_all's handler before reschedule_after
  // runs, so the records keep their moved entries.
  const std::vector<bool> changed = check_connectivity_impl(batch);
  // The new entries come after `key`'s, so the old ones are the range of `key`.
  const auto [first, last] = schedule_.equal_range(key);
  std::vector<schedule_map::iterator> old;
  for (auto at = first; at != last; ++at) old.push_back(at);
  reschedule_after(batch, changed);
  // The old entries can be erased only after reschedule_after, which needs them gone from no
  // lookup and only overwrites each record's stored iterator.
  for (auto at : old) schedule_.erase(at);
}

void internet_connectivity_checker::disable() { executor_->disable(); }

// Probes only records not checked within the last 15 s; the rest report unchanged. `probed` maps
// each result back to its batch index. Example: in a batch of three where the middle record was
// checked 5 s ago, `probed` is {0, 2}. A curl init failure reports all unchanged and leaves
// last_check alone.
std::vector<bool> internet_connectivity_checker::check_connectivity_impl(const std::vector<record_ptr>& batch) {
  static log_point started{0, 5, "internet_connectivity_checker.check_connectivity_impl.start for [source_ip:'%s']"};
  static log_point skipped{0, 5,
                           "internet_connectivity_checker.check_connectivity_impl.skip (checked less then "
                           "MIN_PERIOD ago) for [source_ip:'%s']"};
  static log_point no_curl{7, 2,
                           "internet_connectivity_checker.check_connectivity_impl.exception Initialization of CURL "
                           "failed. Therefore connectivity detected by NEVO is very likely invalid"};
  std::vector<bool> changed(batch.size(), false);
  std::vector<ip::addr> sources;
  std::vector<size_t> probed;
  const checker_clock::time_point now = checker_clock::now();
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::string text = batch[i]->visible.m_source_ip.to_string();
    engine_log(started, log_rule::logger_holder, *this, channel_, text);
    if (now - batch[i]->last_check < kMinPeriod) {
      engine_log(skipped, log_rule::logger_holder, *this, channel_, text);
      continue;
    }
    sources.push_back(batch[i]->visible.m_source_ip);
    probed.push_back(i);
  }
  std::vector<connectivity_e> results;
  try {
    executor_->check_internet_connectivity(results, sources);
  } catch (const curl_initialization_failed&) {
    engine_log(no_curl, log_rule::logger_holder, *this, channel_);
    return std::vector<bool>(batch.size(), false);
  }
  const checker_clock::time_point t = checker_clock::now();
  // Bounded by both sizes, so a short result list leaves the remaining records unchanged.
  for (size_t k = 0; k < probed.size() && k < results.size(); ++k) {
    record& target = *batch[probed[k]];
    target.last_check = t;
    changed[probed[k]] = results[k] != target.visible.m_connectivity;
    target.visible.m_connectivity = results[k];
  }
  return changed;
}

// Records removed from or replaced in records_ while the lock was released are dropped. A changed
// record resets its period to match the new result and joins a single notification. An unchanged
// record below CAPTIVE_PORTAL doubles its period up to 3600 s, for example 600 to 1200 to 2400 to
// 3600. Every surviving record is due at now plus its period.
void internet_connectivity_checker::reschedule_after(const std::vector<record_ptr>& batch,
                                                     const std::vector<bool>& changed) {
  const checker_clock::time_point t = checker_clock::now();
  std::vector<connectivity_check_record> changes;
  for (size_t i = 0; i < batch.size(); ++i) {
    record& target = *batch[i];
    const auto found = records_.find(target.visible.m_source_ip);
    if (found == records_.end() || found->second != batch[i]) continue;  // forgotten meanwhile
    if (changed[i]) {
      changes.push_back(target.visible);
      target.period = period_of(target.visible.m_connectivity);
    } else if (target.visible.m_connectivity < CAPTIVE_PORTAL) {
      target.period = std::min(target.period * 2, kMaxPeriod);
    }
    schedule(batch[i], t + target.period);
  }
  if (!changes.empty()) queue_notification(std::move(changes));
}

void internet_connectivity_checker::thread_procedure() {
  static log_point started{2, 4, "internet_connectivity_checker.thread_procedure.start"};
  static log_point stopped{2, 4, "internet_connectivity_checker.thread_procedure.stop"};
  static log_point disabled{5, 3,
                            "internet_connectivity_checker.thread_procedure.info connectivity check has been disabled"};
  engine_log(started, log_rule::logger_holder, *this, channel_);
  checker_lock hold(lock_);
  // Rebuilds the schedule from records_, making every record not under probe due at once, so all
  // known addresses are probed first.
  schedule_.clear();
  const checker_clock::time_point now = checker_clock::now();
  for (auto& [address, target] : records_) {
    target->schedule_entry.reset();
    if (!target->in_progress) schedule(target, now);
  }
  schedule_changed_ = false;
  for (;;) {
    const auto woken = [&] { return schedule_changed_ || stop_worker_; };
    // Wakes on a schedule change, on stop, or when the earliest entry falls due.
    if (schedule_.empty()) worker_wakeup_.wait(hold, woken);
    else worker_wakeup_.wait_until(hold, schedule_.begin()->first, woken);
    if (stop_worker_) {
      engine_log(stopped, log_rule::logger_holder, *this, channel_);
      return;
    }
    // After a change, the loop restarts so the wait uses the new earliest deadline.
    if (schedule_changed_) {
      schedule_changed_ = false;
      continue;
    }
    // A timed wake can come slightly early; nothing is due yet then.
    if (schedule_.empty() || schedule_.begin()->first > checker_clock::now()) continue;
    std::vector<record_ptr> batch;
    while (!schedule_.empty() && schedule_.begin()->first <= checker_clock::now()) {
      if (record_ptr target = schedule_.begin()->second.lock()) {
        // Taken out of the schedule and marked under probe, so check_connectivity waits for the
        // record or leaves it alone.
        target->in_progress = true;
        target->schedule_entry.reset();
        batch.push_back(std::move(target));
      }
      schedule_.erase(schedule_.begin());
    }
    const auto finish = [&] {
      for (const auto& target : batch) target->in_progress = false;
      result_ready_.notify_all();
    };
    try {
      // Unlocked during the probe so that other calls can proceed.
      hold.unlock();
      std::vector<bool> changed;
      try {
        changed = check_connectivity_impl(batch);
      } catch (...) {
        // Relocked before rethrowing so that `finish` and the handlers below always run with lock_
        // held.
        hold.lock();
        throw;
      }
      hold.lock();
      reschedule_after(batch, changed);
      finish();
    } catch (const connectivity_check_disabled&) {
      engine_log(disabled, log_rule::logger_holder, *this, channel_);
      // On "disabled", the batch is not rescheduled. It stays out of the schedule until a
      // check_connectivity call schedules it again.
      finish();
    } catch (...) {
      finish();
      throw;
    }
  }
}

void internet_connectivity_checker::notify_thread_procedure() {
  static log_point started{0, 5, "internet_connectivity_checker.notify_thread_procedure.start"};
  engine_log(started, log_rule::logger_holder, *this, channel_);
  checker_lock hold(lock_);
  for (;;) {
    // Stop wins over pending work: notifications still queued at stop are never delivered.
    notify_wakeup_.wait(hold, [&] { return stop_notify_ || !notify_queue_.empty(); });
    if (stop_notify_) return;
    auto pending = std::move(notify_queue_);
    // A moved-from vector is valid but unspecified, so it is cleared before reuse.
    notify_queue_.clear();
    // Handlers run without lock_, so a handler that calls into the checker's locking methods does
    // not deadlock on it.
    hold.unlock();
    for (auto& notification : pending) change_notifier_.notify(notification);
    hold.lock();
  }
}

}  // namespace tyk::nevo
