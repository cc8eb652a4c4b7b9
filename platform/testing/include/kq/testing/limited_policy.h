// A task processor policy of the test's own: at most `threads` workers that never end,
// counting the workers it started and the tasks they finished. Needs the tyk SDK.
#pragma once
#include <atomic>

#include "tyk/tasklib/tasks_core.h"

namespace kq::testing {

class limited_policy final
    : public tyk::sdk::implements<limited_policy, tyk::tasklib::task_processor_thread_policy_ifc> {
 public:
  using universal_timeout = tyk::threading::universal_timeout;
  explicit limited_policy(uint32_t threads) : threads_(threads) {}
  uint32_t max_threads() override { return threads_; }
  void on_thread_started(uint32_t) override { ++started; }
  uint32_t min_threads() override { return threads_; }
  universal_timeout idle_timeout() override { return universal_timeout::never(); }
  universal_timeout stop_timeout(bool, universal_timeout proposed) override { return proposed; }
  void on_task_done(uint32_t, uint32_t) override { ++done; }
  bool may_end_idle_thread(bool, uint32_t) override { return false; }
  bool may_start_thread(uint32_t running) override { return running < threads_; }
  int thread_priority() override { return 0; }
  uint32_t stack_size() override { return 0; }
  int priority_after_task() override { return 0; }
  universal_timeout queued_task_timeout() override { return universal_timeout::never(); }
  bool on_task_not_processed() override { return true; }
  universal_timeout busy_timeout() override { return universal_timeout::never(); }
  bool on_all_threads_busy() override { return true; }

  std::atomic<int> started{0};
  std::atomic<int> done{0};

 private:
  uint32_t threads_;
};

}  // namespace kq::testing
