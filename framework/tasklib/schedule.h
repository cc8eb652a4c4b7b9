// Work for later, once or again and again, measured on the unbiased clock (which stands
// still while the machine sleeps):
//
//   auto t = tyk::tasklib::schedule_once(container, get_default_task_scheduler(), "retry",
//                                        [] { retry(); }, get_default_task_processor(),
//                                        universal_timeout::milliseconds(500));
//   auto r = tyk::tasklib::start_repetitive_task("poll", [] { return poll(); },  // false ends it
//                                                unbiased_clock::now(), universal_timeout::milliseconds(1000));
//
// A repetition keeps a fixed rate from its first run time; after a stall (or a sleep) it
// goes on one period after the late run instead of catching up.
#pragma once
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "lifetime/shared_critical_section.h"
#include "tasklib/task.h"
#include "tasklib/task_container.h"
#include "tyk/tasklib/tasks_core.h"

namespace tyk::tasklib {

// 100-ns ticks of interrupt time without sleep and hibernation.
struct unbiased_clock {
  using rep = int64_t;
  using period = std::ratio<1, 10000000>;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<unbiased_clock>;
  static constexpr bool is_steady = true;
  static time_point now();
};

namespace detail {

// The time point plus the time-out: "never" (the largest point) for an infinite one or
// when the sum does not fit.
template <class TimePoint>
TimePoint add_timeout(TimePoint point, universal_timeout timeout) {
  using rep = typename TimePoint::rep;
  constexpr rep never = std::numeric_limits<rep>::max();
  rep ticks = point.time_since_epoch().count();
  if (timeout.infinite || ticks == never) return TimePoint(typename TimePoint::duration(never));
  rep step;
  if (__builtin_mul_overflow(static_cast<rep>(timeout.duration), static_cast<rep>(10), &step) ||
      __builtin_add_overflow(ticks, step, &ticks))
    return TimePoint(typename TimePoint::duration(never));
  return TimePoint(typename TimePoint::duration(ticks));
}

template <class TimePoint>
universal_timeout time_until(TimePoint point) {
  typename TimePoint::rep ticks = point.time_since_epoch().count() - TimePoint::clock::now().time_since_epoch().count();
  return universal_timeout::microseconds(ticks / 10);
}

}  // namespace detail

// One run at a time point.
template <class TimePoint>
class basic_single_run_sch_params final
    : public tyk::sdk::implements<basic_single_run_sch_params<TimePoint>, task_scheduling_params_base_ifc> {
 public:
  explicit basic_single_run_sch_params(TimePoint run_time) : run_time_(run_time) {}
  bool catch_up_missed_runs() override { return false; }
  universal_timeout time_to_next_run() override { return detail::time_until(run_time_); }
  bool advance(bool) override { return false; }
  bool precise_timing() override { return false; }

 private:
  TimePoint run_time_;
};

// Runs every period from the first run time.
template <class TimePoint>
class basic_repetetive_sch_params final
    : public tyk::sdk::implements<basic_repetetive_sch_params<TimePoint>, task_scheduling_params_base_ifc> {
 public:
  basic_repetetive_sch_params(TimePoint first_run, universal_timeout period) : next_run_(first_run), period_(period) {}
  bool catch_up_missed_runs() override { return false; }
  universal_timeout time_to_next_run() override { return detail::time_until(next_run_); }
  bool advance(bool) override {
    TimePoint now = TimePoint::clock::now();
    next_run_ = detail::add_timeout(next_run_, period_);
    // Behind (or past the end of time): one period from now, no catching up.
    if (next_run_ < now) next_run_ = detail::add_timeout(now, period_);
    return true;
  }
  bool precise_timing() override { return false; }

 private:
  TimePoint next_run_;
  universal_timeout period_;
};

// Shared by a repetition's task and the engine, under the process's shared lock.
std::shared_ptr<repetitive_task_result> make_repetitive_task_result();

template <class F>
std::shared_ptr<repetitive_task_function_ifc> create_repetitive_task_function(F f) {
  class RepetitiveTaskFunctionImpl final : public repetitive_task_function_ifc {
   public:
    explicit RepetitiveTaskFunctionImpl(F f) : f_(std::move(f)) {}
    bool invoke() override { return f_(); }

   private:
    F f_;
  };
  return std::make_shared<RepetitiveTaskFunctionImpl>(std::move(f));
}

namespace detail {

// The task of a repetition: completes with the outcome the engine recorded (the last
// answer of the function, or the failure it threw).
class repetitive_task_impl final : public task_with_value<bool> {
 public:
  explicit repetitive_task_impl(const std::string& name);
  const std::shared_ptr<repetitive_task_result>& result() const { return result_; }

 protected:
  void body() override;

 private:
  std::shared_ptr<repetitive_task_result> result_;
};

std::shared_ptr<repetitive_task_impl> create_repetitive_task(
    const std::shared_ptr<task_container>& container, const std::shared_ptr<task_scheduler_ifc>& scheduler,
    const std::string& name, std::shared_ptr<repetitive_task_function_ifc> function,
    const std::shared_ptr<task_processor_ifc>& processor,
    const std::shared_ptr<task_scheduling_params_base_ifc>& params);

// Creates the task, adds it to the container (when given) and hands it to the scheduler.
void schedule_task(const std::shared_ptr<basic_task>& task, const std::shared_ptr<task_container>& container,
                   const std::shared_ptr<task_scheduler_ifc>& scheduler,
                   const std::shared_ptr<task_processor_ifc>& processor, universal_timeout delay);

}  // namespace detail

// Runs `f` once on the processor after the delay (unbiased time); the container, when
// given, keeps the task.
template <class F>
task<void> schedule_once(const std::shared_ptr<task_container>& container,
                         const std::shared_ptr<task_scheduler_ifc>& scheduler, const std::string& name, F f,
                         const std::shared_ptr<task_processor_ifc>& processor, universal_timeout delay) {
  auto scheduled = std::make_shared<detail::task_with_proc<void, F>>(name, detail::this_module(), std::move(f));
  detail::schedule_task(scheduled, container, scheduler, processor, delay);
  return scheduled;
}

// Calls `f` on the default processor at `first_run` and every period after, until it
// answers false (or throws, or the repetition is cancelled); kept by the module task
// container, so it ends at process exit at the latest.
template <class F>
task<bool> start_repetitive_task(const std::string& name, F f, unbiased_clock::time_point first_run,
                                 universal_timeout period) {
  return detail::create_repetitive_task(
      detail::module_task_container(), get_default_task_scheduler(), name, create_repetitive_task_function(std::move(f)),
      get_default_task_processor(),
      std::make_shared<basic_repetetive_sch_params<unbiased_clock::time_point>>(first_run, period));
}

}  // namespace tyk::tasklib
