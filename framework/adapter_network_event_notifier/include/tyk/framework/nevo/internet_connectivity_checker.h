// The internet connectivity checker: keeps, for each local source address the notifier
// asks about, the last known connectivity of that address, probes it again on a schedule
// that depends on the last result (connectivity probe: internet_connectivity_check_executor.h),
// and tells one registered handler whenever results change.
//
// Threads: the callers; one worker that runs scheduled probes (started by start); one
// notify thread that calls the handler, so neither callers nor the worker run handler
// code. One recursive lock guards the checker: held briefly by the asynchronous check,
// for the whole probe by the synchronous check and check_all, and released by the worker
// while it probes. The clock and the timed waits are the system's (the machine's test
// clock moves them).
//
// Requests within 3 s share one schedule key and are probed in one batch; no address is
// probed within 15 s of its last probe; a result that stays below CAPTIVE_PORTAL is
// probed half as often each time, down to once an hour.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/internet_connectivity_check_executor.h"
#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "tyk/framework/nevo/simple_notifier.h"

namespace tyk::nevo {

struct connectivity_check_record {
  connectivity_e m_connectivity = NONE;
  ip::addr m_source_ip;
  GUID m_adapter_name{};  // as the first caller gave it
};

class internet_connectivity_change_handler {
 public:
  // On the checker's notify thread; the pointers are valid during the call only.
  virtual void on_connectivity_changed(const std::vector<const connectivity_check_record*>& records) = 0;

 protected:
  ~internet_connectivity_change_handler() = default;
};

// The checker's steady clock: the performance counter, in nanoseconds.
struct checker_clock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<checker_clock>;
  static constexpr bool is_steady = true;
  static time_point now();
};

// The checker's recursive lock: a critical section, so that its condition waits are the
// system's.
class checker_mutex {
 public:
  checker_mutex() { InitializeCriticalSection(&section_); }
  ~checker_mutex() { DeleteCriticalSection(&section_); }
  checker_mutex(const checker_mutex&) = delete;
  checker_mutex& operator=(const checker_mutex&) = delete;
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }
  bool try_lock() { return TryEnterCriticalSection(&section_) != FALSE; }
  CRITICAL_SECTION* native() { return &section_; }

 private:
  CRITICAL_SECTION section_;
};

using checker_lock = std::unique_lock<checker_mutex>;

// Tags of the two forms of check_connectivity.
struct async_check_t {};
struct sync_check_t {};
inline constexpr async_check_t async_check{};
inline constexpr sync_check_t sync_check{};

using connectivity_change_notifier = simple_notifier<internet_connectivity_change_handler>;
// Releasing the last copy clears the handler (waiting for a running callback).
using connectivity_change_registration = std::shared_ptr<connectivity_change_notifier>;

class internet_connectivity_checker_intf {
 public:
  virtual ~internet_connectivity_checker_intf() = default;
  // Makes `handler` the one handler, replacing any earlier one.
  virtual connectivity_change_registration register_handler(internet_connectivity_change_handler* handler) = 0;
  // Starts the worker and hands over the checker's lock, already held: the worker's
  // first pass begins when the caller releases it.
  virtual checker_lock start() = 0;
  // The last known connectivity of `source` at once (for a new address, `initial`); a
  // probe of it follows on the worker. A link-local source gives NONE, untracked.
  virtual connectivity_e check_connectivity(async_check_t, const GUID& adapter_name, const ip::addr& source,
                                            connectivity_e initial) = 0;
  // The connectivity of `source` after probing it, or after waiting for the worker's
  // probe of it. The fourth argument is not used.
  virtual connectivity_e check_connectivity(sync_check_t, const GUID& adapter_name, const ip::addr& source,
                                            int unused) = 0;
  virtual connectivity_e check_connectivity(const GUID& adapter_name, const ip::addr& source) = 0;
  // Forgets the address; a probe of it that runs is neither reported nor rescheduled.
  virtual void stop_checking_connectivity_for_ip(const ip::addr& source) = 0;
  // Probes every scheduled address now, on the calling thread.
  virtual void check_all() = 0;
  // The running probe and every later one end with connectivity_check_disabled.
  virtual void disable() = 0;
};

class internet_connectivity_checker : public internet_connectivity_checker_intf,
                                      private internet_connectivity_check_executor::factory,
                                      private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    // Makes the checker with its probe and starts its notify thread.
    virtual std::unique_ptr<internet_connectivity_checker_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                                       bxlog::logger_holder channel);
  };

  internet_connectivity_checker(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  // Disables the probe, ends and joins both threads; pending notifications are dropped.
  ~internet_connectivity_checker() override;
  internet_connectivity_checker(const internet_connectivity_checker&) = delete;
  internet_connectivity_checker& operator=(const internet_connectivity_checker&) = delete;

  connectivity_change_registration register_handler(internet_connectivity_change_handler* handler) override;
  checker_lock start() override;
  connectivity_e check_connectivity(async_check_t, const GUID& adapter_name, const ip::addr& source,
                                    connectivity_e initial) override;
  connectivity_e check_connectivity(sync_check_t, const GUID& adapter_name, const ip::addr& source,
                                    int unused) override;
  connectivity_e check_connectivity(const GUID& adapter_name, const ip::addr& source) override;
  void stop_checking_connectivity_for_ip(const ip::addr& source) override;
  void check_all() override;
  void disable() override;

 private:
  struct record;
  using record_ptr = std::shared_ptr<record>;
  using schedule_map = std::multimap<checker_clock::time_point, std::weak_ptr<record>>;
  struct address_less {
    bool operator()(const ip::addr& a, const ip::addr& b) const { return ip::addr::compare(a, b) < 0; }
  };
  // A wait on the checker's lock through the system's condition variable.
  class condition {
   public:
    condition() { InitializeConditionVariable(&variable_); }
    void notify_one() { WakeConditionVariable(&variable_); }
    void notify_all() { WakeAllConditionVariable(&variable_); }
    void wait(checker_lock& lock, const std::function<bool()>& done);
    // False when the deadline passed first.
    bool wait_until(checker_lock& lock, checker_clock::time_point deadline, const std::function<bool()>& done);

   private:
    CONDITION_VARIABLE variable_;
  };

  struct record {
    connectivity_check_record visible;
    bool in_progress = false;
    std::chrono::seconds period{15};
    checker_clock::time_point last_check{};
    std::optional<schedule_map::iterator> schedule_entry;
  };

  checker_clock::time_point reference_now();
  void schedule(const record_ptr& target, checker_clock::time_point key);
  void unschedule(record& target);
  void queue_notification(std::vector<connectivity_check_record> changes);
  std::vector<bool> check_connectivity_impl(const std::vector<record_ptr>& batch);
  void check_notify_and_reschedule(checker_clock::time_point key);
  void reschedule_after(const std::vector<record_ptr>& batch, const std::vector<bool>& changed);
  void thread_procedure();
  void notify_thread_procedure();

  bxlog::logger_holder channel_;
  checker_clock::time_point reference_instant_{};
  connectivity_change_notifier change_notifier_;
  std::unique_ptr<internet_connectivity_check_executor_intf> executor_;
  std::thread worker_;
  std::thread notifier_thread_;
  checker_mutex lock_;
  bool stop_notify_ = false;
  bool stop_worker_ = false;
  bool schedule_changed_ = false;
  condition worker_wakeup_;
  condition result_ready_;
  condition notify_wakeup_;
  std::list<std::function<void(internet_connectivity_change_handler*)>> notify_queue_;
  std::map<ip::addr, record_ptr, address_less> records_;
  schedule_map schedule_;
};

}  // namespace tyk::nevo
