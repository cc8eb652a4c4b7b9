/*
 * Implements the unbiased clock and the calls that hand one-shot tasks and repetitions to a
 * scheduler. The clock reads QueryUnbiasedInterruptTime when kernel32 exports it, and otherwise
 * the steady clock scaled to 100-ns ticks. A repetition is a task whose body replays the outcome
 * the engine stored in its shared result. Each period's function call is wrapped so that it runs
 * inside the repetition's cancellation context.
 */
#include "tasklib/schedule.h"

#include <windows.h>

#include <chrono>

namespace tyk::tasklib {

namespace {

using query_unbiased_function = BOOL(WINAPI*)(PULONGLONG);

query_unbiased_function query_unbiased() {
  // Looked up once: older systems lack it.
  static const query_unbiased_function function = [] {
    // Resolved at run time, so the binary still loads where the export is absent; the lookup
    // happens once per process.
    HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
    return kernel ? reinterpret_cast<query_unbiased_function>(GetProcAddress(kernel, "QueryUnbiasedInterruptTime"))
                  : nullptr;
  }();
  return function;
}

}  // namespace

unbiased_clock::time_point unbiased_clock::now() {
  if (query_unbiased_function query = query_unbiased()) {
    ULONGLONG ticks = 0;
    // Its ticks are already 100-ns units, matching the period of unbiased_clock.
    query(&ticks);
    return time_point(duration(static_cast<rep>(ticks)));
  }
  auto steady = std::chrono::steady_clock::now().time_since_epoch();
  // The fallback divides nanoseconds by 100; for example, 2,500 ns becomes 25 ticks.
  return time_point(duration(std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count() / 100));
}

std::shared_ptr<repetitive_task_result> make_repetitive_task_result() {
  return std::make_shared<repetitive_task_result>(&tyk::lifetime::shared_critical_section());
}

namespace detail {

repetitive_task_impl::repetitive_task_impl(const std::string& name)
    : task_with_value<bool>(name, this_module()), result_(make_repetitive_task_result()) {}

void repetitive_task_impl::body() {
  // A stored failure is rethrown, so the runnable's guard stores it as this task's failure;
  // otherwise the last value is stored and marked as stored.
  if (std::exception_ptr failure = result_->failure()) std::rethrow_exception(failure);
  store_value(result_->value());
  set_value_stored();
}

namespace {

// A period runs as part of its repetition: cancelling the repetition cancels the run in
// progress (tyk::tasklib::this_task sees it).
class period_of_repetition final : public repetitive_task_function_ifc {
 public:
  period_of_repetition(std::shared_ptr<repetitive_task_function_ifc> function,
                       const std::shared_ptr<repetitive_task_impl>& repetition)
      : function_(std::move(function)), repetition_(repetition) {}
  bool invoke() override {
    std::shared_ptr<repetitive_task_impl> repetition = repetition_.lock();
    // With no live repetition, or no cancellation context on this thread, the function runs
    // unwrapped.
    task_cancellation_context* context = repetition ? this_task_cancellation() : nullptr;
    if (!context) return function_->invoke();
    context->enter(repetition.get());
    struct leave_on_exit {
      task_cancellation_context* context;
      cancellation_ifc* task;
      ~leave_on_exit() { context->leave(task); }
    } leave{context, repetition.get()};
    return function_->invoke();
  }

 private:
  std::shared_ptr<repetitive_task_function_ifc> function_;
  // Weak, so this wrapper does not keep the repetition alive; invoke locks it for each call
  // instead.
  std::weak_ptr<repetitive_task_impl> repetition_;
};

}  // namespace

std::shared_ptr<repetitive_task_impl> create_repetitive_task(
    const std::shared_ptr<task_container>& container, const std::shared_ptr<task_scheduler_ifc>& scheduler,
    const std::string& name, std::shared_ptr<repetitive_task_function_ifc> function,
    const std::shared_ptr<task_processor_ifc>& processor,
    const std::shared_ptr<task_scheduling_params_base_ifc>& params) {
  auto repetition = std::make_shared<repetitive_task_impl>(name);
  // Added to the container before scheduling, so the container holds the task before the scheduler
  // can run it.
  repetition->submit(container ? container->low_level() : nullptr);
  scheduler->schedule_repetitive(repetition->as_task_ifc(), repetition->result(),
                                 std::make_shared<period_of_repetition>(std::move(function), repetition), processor,
                                 params, 0);
  return repetition;
}

void schedule_task(const std::shared_ptr<basic_task>& task, const std::shared_ptr<task_container>& container,
                   const std::shared_ptr<task_scheduler_ifc>& scheduler,
                   const std::shared_ptr<task_processor_ifc>& processor, universal_timeout delay) {
  task->submit(container ? container->low_level() : nullptr);
  auto params = std::make_shared<basic_single_run_sch_params<unbiased_clock::time_point>>(
      add_timeout(unbiased_clock::now(), delay));
  scheduler->schedule(task->as_task_ifc(), processor, params, 0);
}

}  // namespace detail

}  // namespace tyk::tasklib
