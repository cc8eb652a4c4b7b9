// A runnable: something that runs once, on whichever thread runs it, with a name, a
// stored failure and run statistics. Every task of the library is one.
//
// The run protocol (run): at most once; the name is made sure of; the begin hook; the
// timing record; the body inside guards that store the first failure and report it; the
// end hook; with notify, the completion state is signalled. A failure of the body is
// stored, not thrown; the hooks and the signal run whatever happens in between.
#pragma once
#include <windows.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "tasklib/cancellation.h"
#include "tyk/tasklib/tasks_core.h"

namespace tyk::tasklib {

namespace detail {
// A line in area "tasks" with the exception's text attached, when the threshold lets it.
void log_with_exception(int level, const std::string& text, const std::exception& e);
}  // namespace detail

class runnable : public cancellation_base, public std::enable_shared_from_this<runnable> {
 public:
  ~runnable() override;
  runnable(const runnable&) = delete;
  runnable& operator=(const runnable&) = delete;

  // The one entry point through which it executes; later calls return at once.
  virtual void run(bool notify);

  const std::string& runnable_name() const { return name_; }
  uint32_t kind() const { return kind_; }

 protected:
  static constexpr uint32_t task_kind = 2;

  runnable(std::shared_ptr<task_state_ifc> state, std::string name);

  virtual void on_run_begin() {}
  virtual void on_run_end(const std::shared_ptr<runnable>& self) { (void)self; }
  virtual std::shared_ptr<keep_registered> link_outer_cancellation() { return {}; }
  virtual void body() = 0;
  virtual void before_body() {}
  virtual void after_body() {}
  virtual uint32_t after_run_check_flags() { return 0; }
  // Bit 0: the impersonation check.
  virtual void after_run_checks(uint32_t flags);
  // The class name when the name is empty.
  virtual void ensure_name();
  // Keeps the first failure and reports every one.
  virtual void set_exception(std::exception_ptr failure);

  // Adds one run, measured from `begin` to `end`, to the statistics.
  void add_run_statistics(const thread_times_sample& begin, const thread_times_sample& end);

  // The stored failure (the first one), and whether a caller has seen it.
  std::exception_ptr stored_exception();
  void mark_exception_observed() { exception_observed_.store(1, std::memory_order_release); }

  // Whether the calling thread impersonates; the check after a body that began without.
  static bool thread_is_impersonating();
  void impersonation_check();
  // Runs f; what it throws goes to the process's structured-exception report and ends
  // there.
  template <class F>
  static void report_and_swallow(F&& f) {
    try {
      f();
    } catch (...) {
      report_current_exception();
    }
  }
  static void report_current_exception();

  CRITICAL_SECTION task_lock_;
  std::shared_ptr<task_state_ifc> state_;  // under task_lock_
  bool claimed_ = false;                   // under task_lock_
  runnable_statistics statistics_{};       // under task_lock_

 private:
  void execute(bool& reached);
  void signal_completion(std::shared_ptr<runnable>& self);
  // Runs f as a body guard: a thrown failure is stored and reported and ends there;
  // when storing throws, the first failure goes on.
  template <class F>
  void guard_body(F&& f) {
    try {
      f();
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      try {
        set_exception(failure);
      } catch (...) {
        std::rethrow_exception(failure);
      }
    }
  }

  uint32_t kind_ = task_kind;
  std::string name_;
  std::atomic<uint32_t> started_{1};
  std::exception_ptr exception_;           // under task_lock_
  std::atomic<uint8_t> exception_observed_{0};
};

}  // namespace tyk::tasklib
