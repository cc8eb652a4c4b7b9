// The messaging campaign engine: owns the campaign definitions, the validator, the
// per-message state file, the cookie store, the named task scheduler and the clock, and
// turns events, displays and the passing of time into the messages that are active for
// each placement of the user interface.
//
// Threads: the messaging server calls it from its action queue (pulls and repeats from
// other threads); the engine's timed work (next pass, delayed activations, postponed
// validations) runs as scheduler tasks on task-processor threads. validation_mutex_
// serialises validations and is taken before state_mutex_, never after. No handler is
// called and no task holder released while either mutex is held: a release waits for a
// run of its task in progress, and the runs take those mutexes.
#pragma once
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cookie_accessor.h"
#include "dorvak_reporter.h"
#include "engine_state.h"
#include "log/log.h"
#include "opm_collector/opm_collect_base.h"
#include "opm_common_event_watcher/event_watcher_intf.h"
#include "opm_exceptions.h"
#include "state_accessor.h"
#include "storage.h"
#include "task_scheduler.h"
#include "tasklib/reg_holder.h"
#include "time_wrapper.h"
#include "validator.h"

namespace com::zentu::analytics::payload::opm {
class OpmEnvelope;
}

namespace tyk::opm {

// One active message for a placement: its definition and the context of the event that
// triggered it.
struct msg_item {
  Json::Value message;
  std::optional<Json::Value> context;
};

using placement_messages = std::map<std::wstring, std::vector<msg_item>>;

class opm_refresh_message_handler_intf {
 public:
  virtual void on_messages_changed(const std::vector<msg_item>& messages, const std::wstring& placement) = 0;

 protected:
  ~opm_refresh_message_handler_intf() = default;
};

class opm_placements_change_handler_intf {
 public:
  virtual void on_placements_changed(const std::list<std::wstring>& placements) = 0;

 protected:
  ~opm_placements_change_handler_intf() = default;
};

// Operations that check it throw exceptions::object_is_not_initialized_error before
// the engine is initialized; framework exceptions are logged and thrown on.
class opm_base_intf {
 public:
  virtual ~opm_base_intf() = default;
  // True when a definition uses the event (any letter case); the validation pass runs.
  virtual bool set_event(const std::string& name, Json::Value&& context) = 0;
  virtual bool set_event(const std::string& name, const Json::Value& context) = 0;
  virtual bool set_event(const std::string& name) = 0;
  // Cancels the postponed validations of the event's messages; no initialized check.
  virtual void dismiss_event(const std::string& name) = 0;
  virtual void messages_shown(const std::list<std::wstring>& message_ids) = 0;
  virtual void message_shown(const std::wstring& message_id) = 0;
  // No initialized check.
  virtual void message_processed(const std::wstring& message_id) = 0;
  // Activates the message again after `seconds`; throws std::exception for a message
  // the engine does not hold. No initialized check.
  virtual void message_repeat(const std::wstring& message_id, const uint64_t& seconds) = 0;
  virtual void pull_all_active_messages(placement_messages& out) = 0;
  virtual void pull_active_messages(const std::wstring& placement, std::vector<msg_item>& out) = 0;
  virtual void refresh_validation() = 0;
  // The handler (not owned) is called while the token lives.
  virtual std::shared_ptr<tyk::registrator_intf> register_placement_callback(opm_refresh_message_handler_intf* handler,
                                                                            const std::wstring& placement) = 0;
  virtual std::shared_ptr<tyk::registrator_intf> register_messages_callback(
      opm_refresh_message_handler_intf* handler) = 0;
  virtual std::shared_ptr<tyk::registrator_intf> register_placements_callback(
      opm_placements_change_handler_intf* handler) = 0;
  virtual void set_campaign_definition_data(const Json::Value& definitions, uint32_t data_version) = 0;
  virtual void set_campaign_definition_data(Json::Value&& definitions, uint32_t data_version) = 0;
  virtual void set_campaign_definition_data(const std::string& definitions, uint32_t data_version) = 0;
  // No initialized check.
  virtual std::shared_ptr<cookie_accessor_intf> get_cookie_accessor() = 0;
};

class opm_base_factory {
 public:
  virtual ~opm_base_factory() = default;
  // Makes and initializes the engine; a failure leaves nothing behind and is thrown.
  virtual std::unique_ptr<opm_base_intf> create(const std::wstring& product_id,
                                                std::shared_ptr<opm_collector_intf> collector,
                                                std::shared_ptr<opm_common_event_watcher_intf> event_watcher,
                                                std::shared_ptr<dorvak_reporter_intf> reporter,
                                                std::shared_ptr<tyk::log::ILogger> logger);
};

class opm_base : public opm_base_intf,
                 public on_campaigndefinitions_change_handler_intf,
                 public tyk::log::logging_base,
                 public state_accessor::factory,
                 public storage::factory,
                 public validator::factory,
                 public time_wrapper::factory,
                 public cookie_accessor::factory,
                 public CTaskScheduler::Factory {
 public:
  enum class message_state : uint8_t { inactive = 0, delayed = 1, active = 2, processed = 3, shown = 4 };

  opm_base(const std::wstring& product_id, std::shared_ptr<opm_collector_intf> collector,
           std::shared_ptr<opm_common_event_watcher_intf> event_watcher,
           std::shared_ptr<dorvak_reporter_intf> reporter, std::shared_ptr<tyk::log::ILogger> logger);
  // Stops the scheduler, releases the tasks and saves the state file.
  ~opm_base() override;

  // Makes the parts through the factory bases and loads the state file; a failure
  // releases them and is thrown.
  void initialize();

  bool set_event(const std::string& name, Json::Value&& context) override;
  bool set_event(const std::string& name, const Json::Value& context) override;
  bool set_event(const std::string& name) override;
  void dismiss_event(const std::string& name) override;
  void messages_shown(const std::list<std::wstring>& message_ids) override;
  void message_shown(const std::wstring& message_id) override;
  void message_processed(const std::wstring& message_id) override;
  void message_repeat(const std::wstring& message_id, const uint64_t& seconds) override;
  void pull_all_active_messages(placement_messages& out) override;
  void pull_active_messages(const std::wstring& placement, std::vector<msg_item>& out) override;
  void refresh_validation() override;
  std::shared_ptr<tyk::registrator_intf> register_placement_callback(opm_refresh_message_handler_intf* handler,
                                                                    const std::wstring& placement) override;
  std::shared_ptr<tyk::registrator_intf> register_messages_callback(opm_refresh_message_handler_intf* handler) override;
  std::shared_ptr<tyk::registrator_intf> register_placements_callback(
      opm_placements_change_handler_intf* handler) override;
  void set_campaign_definition_data(const Json::Value& definitions, uint32_t data_version) override;
  void set_campaign_definition_data(Json::Value&& definitions, uint32_t data_version) override;
  void set_campaign_definition_data(const std::string& definitions, uint32_t data_version) override;
  std::shared_ptr<cookie_accessor_intf> get_cookie_accessor() override;

  void on_definitions_changed() override;

  // A launch option ("options"."launchOption".<item>, the item may hold a dot): false
  // when missing or null. A number or decimal text is stored in `result` (may be null);
  // another type is logged and leaves it. A message that is no object throws
  // exceptions::parse_json_error.
  bool get_launch_option_int64(const Json::Value& message, const std::string& item, int64_t* result) const;
  bool get_launch_option_uint64(const Json::Value& message, const std::string& item, uint64_t* result) const;
  // The wide message id of a delay or postponed-validation task id, else empty.
  static std::wstring message_id_of_task(const std::string& task_id);

  // Task ids: the prefixes are followed by the message id in UTF-8.
  static constexpr char kDelayTaskPrefix[] = "task_msg_delay_";
  static constexpr char kValidationTaskPrefix[] = "task_msg_validation_";
  static constexpr char kNextValidationTask[] = "task_next_validation";

 private:
  struct postpone_record {
    std::list<uint64_t> timeouts;  // seconds, front first
    std::optional<std::string> event;
  };
  struct message_status {
    std::wstring placement;
    message_state state = message_state::inactive;
  };
  // Holders taken out of the tasks map under state_mutex_ and released once the thread
  // holds neither mutex, then the tasks that had to wait for them. Declared before a
  // lock, it does its work when it goes, after the lock.
  class task_batch {
   public:
    explicit task_batch(opm_base& engine) : engine_(engine) {}
    ~task_batch() { engine_.finish(*this); }
    task_batch(const task_batch&) = delete;
    task_batch& operator=(const task_batch&) = delete;

   private:
    friend class opm_base;
    struct deferred_task {
      std::string id;
      std::chrono::milliseconds delay;
      TaskFunction function;
    };
    opm_base& engine_;
    std::vector<std::pair<std::string, TaskHolderPtr>> releases;
    std::vector<deferred_task> adds;
  };

  template <class Number>
  bool get_launch_option(const Json::Value& message, const std::string& item, Number* result) const;
  // Makes an event the current one while it lives; the validation mutex is held.
  class current_event_scope {
   public:
    current_event_scope(opm_base& engine, const std::string* event);  // null: none
    ~current_event_scope();
    current_event_scope(const current_event_scope&) = delete;
    current_event_scope& operator=(const current_event_scope&) = delete;

   private:
    opm_base& engine_;
    const bool set_;
  };

  void check_initialized() const;
  // The storage's call with the lines and the failure handling of the three overloads.
  void store_definitions(const std::function<void()>& store);
  bool set_event_body(const std::string& name, std::optional<Json::Value>&& context);
  void mark_shown(const std::wstring& message_id, task_batch& batch);
  void rollback_initialize();
  void restore_state();
  void send_report(const std::vector<int>& type, const std::string& bytes);
  void make_envelope(com::zentu::analytics::payload::opm::OpmEnvelope& envelope);
  std::optional<Json::Value> find_event_context(const std::wstring& message_id) const;  // under state_mutex_
  void purge_finished_tasks();

  // Tasks. Under state_mutex_: moves the holder of `id` into the batch.
  void take_task(const std::string& id, task_batch& batch);
  // Under state_mutex_: adds the task now, or, when a holder of its id is still in the
  // map or being released, after the batch has released it.
  void add_task(const std::string& id, std::chrono::milliseconds delay, TaskFunction function, task_batch& batch);
  void finish(task_batch& batch);

  // The validation pass.
  // `event`: the event of the pass, the current event while the pass holds the
  // validation mutex.
  void validate_all(bool from_scheduler, int64_t* next_delay, bool definitions_changed,
                    const std::string* event = nullptr);
  void run_next_validation(const std::string& task_id, std::chrono::milliseconds& next_delay);
  int64_t validate_message(const std::wstring& message_id, const Json::Value& message, task_batch& batch);
  int64_t check_message(std::wstring message_id, const Json::Value& message, task_batch& batch);
  bool check_ttl(const Json::Value& message, const std::wstring& message_id, int64_t now, bool strict);
  void schedule_delay(int64_t delay, const std::wstring& message_id, task_batch& batch);
  void run_delayed_activation(const std::string& task_id, std::chrono::milliseconds& next_delay);
  void diff_messages();
  void notify_placements(placement_messages& placements);
  void deactivate_message(const std::wstring& message_id);  // under state_mutex_

  // Postponement.
  void postpone(const std::wstring& message_id, bool persist, task_batch& batch);
  void run_postponed_validation(const std::string& task_id, std::chrono::milliseconds& next_delay);
  void store_event_context(const std::wstring& message_id, const std::optional<Json::Value>& context);
  void drop_postpone_record(const std::wstring& message_id);  // under state_mutex_
  static std::wstring join_timeouts(const postpone_record& record);
  // A delay of whole seconds, bounded so that it stays a valid number of milliseconds.
  static std::chrono::milliseconds after_seconds(uint64_t seconds);

  std::mutex state_mutex_;
  std::mutex validation_mutex_;
  engine_event_state event_state_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> state_restored_{false};
  std::map<std::wstring, postpone_record> postponed_;
  std::shared_ptr<state_accessor_intf> state_accessor_;
  std::unique_ptr<storage_intf> storage_;
  std::shared_ptr<ITaskScheduler> task_scheduler_;
  std::shared_ptr<time_wrapper_intf> clock_;
  std::shared_ptr<cookie_accessor_intf> cookie_accessor_;
  std::shared_ptr<opm_collector_intf> collector_;
  std::shared_ptr<opm_common_event_watcher_intf> event_watcher_;
  std::shared_ptr<validator_intf> validator_;
  std::shared_ptr<dorvak_reporter_intf> reporter_;
  int64_t next_validation_time_ = INT64_MAX;
  std::map<std::wstring, message_status> messages_;
  tyk::reg_holder<void, const std::list<std::wstring>&> placements_handlers_;
  tyk::reg_holder<void, const std::vector<msg_item>&, const std::wstring&> messages_handlers_;
  std::mutex placement_handlers_mutex_;
  // Shared, so that a notification calls a holder's handlers without the mutex.
  std::map<std::wstring, std::shared_ptr<tyk::reg_holder<void, const std::vector<msg_item>&, const std::wstring&>>>
      placement_handlers_;
  std::map<std::string, TaskHolderPtr> tasks_;
  // Ids whose holders are being released (a count per id); a task of such an id is added
  // only after, so that the release cannot remove it.
  std::map<std::string, int> releasing_;
  std::condition_variable released_;
  std::shared_ptr<tyk::registrator_intf> definitions_registration_;
};

}  // namespace tyk::opm
