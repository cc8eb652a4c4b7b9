// The message validator: whether one campaign message's rule ("constraints") holds now,
// and in how many milliseconds at the earliest its answer can change. The rule goes to a
// condition evaluator, and the validator answers the evaluator's variables from the
// clock, the message's state values, the cookies, the event being processed with its
// context, and the collected facts.
//
// Used by one check at a time (the engine's validation mutex); the engine's event records
// are read and extended under their guard, which is never held while the collector or
// the cookie store is asked.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cookie_accessor.h"
#include "engine_state.h"
#include "gre_condition_evaluator.h"
#include "log/log.h"
#include "opm_collector/opm_collect_base.h"
#include "state_accessor.h"
#include "time_wrapper.h"

namespace tyk::opm {

class validator_intf {
 public:
  virtual ~validator_intf() = default;
  // True when the message's rule holds. `next_time` receives the milliseconds from now
  // after which the answer can change, INT64_MAX for never. `reason` is left as it is.
  // Throws exceptions::parse_json_error for a message without an object "constraints",
  // and what the rule's evaluation throws.
  virtual bool validate(const Json::Value& message, const std::wstring& message_id, int64_t* next_time,
                        std::string* reason) = 0;
};

class validator : public validator_intf,
                  public tyk::log::logging_base,
                  public gre_variable_evaluation_handler_intf,
                  public gre_condition_evaluator::factory,
                  public time_wrapper::factory {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::shared_ptr<validator_intf> create(engine_event_state& events,
                                                   std::shared_ptr<state_accessor_intf> state,
                                                   std::shared_ptr<opm_collector_intf> collector,
                                                   std::shared_ptr<cookie_accessor_intf> cookies,
                                                   std::shared_ptr<tyk::log::ILogger> logger);
  };

  // The variables evaluated in the evaluator's first pass.
  static const params_set<9>& first_pass_variables();
  // 0 (Sunday) to 6 for the first two letters of an English day name in any case, else -1.
  static int day_index(const std::string& name);

  validator(engine_event_state& events, std::shared_ptr<state_accessor_intf> state,
            std::shared_ptr<opm_collector_intf> collector, std::shared_ptr<cookie_accessor_intf> cookies,
            std::shared_ptr<tyk::log::ILogger> logger);
  // Makes the clock through the factory base; create calls it once the object is whole.
  void start();

  bool validate(const Json::Value& message, const std::wstring& message_id, int64_t* next_time,
                std::string* reason) override;
  void evaluate_variable(const std::wstring& name, ConstrainOperator op, const Json::Value* other_operand,
                         Json::Value& value) override;

 private:
  bool check_constraints(const Json::Value& message, int64_t* next_time, std::string* reason);
  void note_next_time(int64_t candidate);
  void evaluate_date(const Json::Value* other, Json::Value& value);
  void evaluate_repeat_interval(const Json::Value* other, Json::Value& value);
  void evaluate_day_of_week(const Json::Value* other, Json::Value& value);
  void evaluate_time(const Json::Value* other, Json::Value& value);
  void evaluate_day_in_month(const Json::Value* other, Json::Value& value);
  void evaluate_month_in_year(const Json::Value* other, Json::Value& value);
  void evaluate_count_per_day(Json::Value& value);
  void evaluate_event(const Json::Value* other, Json::Value& value);
  // False when the name is no cookie variable.
  bool evaluate_cookie(const std::wstring& name, Json::Value& value);
  // False when the name has no event-data prefix.
  bool evaluate_event_data_path(const std::wstring& name, Json::Value& value);
  void evaluate_collected(const std::wstring& name, Json::Value& value);
  // The current event's context when that event names the message; else none.
  std::optional<Json::Value> current_context(bool log_missing, const std::string& path);

  int64_t next_time_ = INT64_MAX;
  engine_event_state& engine_events_;
  std::shared_ptr<state_accessor_intf> state_;
  std::shared_ptr<opm_collector_intf> collector_;
  std::shared_ptr<cookie_accessor_intf> cookies_;
  std::shared_ptr<time_wrapper_intf> clock_;
  std::wstring message_id_;
};

}  // namespace tyk::opm
