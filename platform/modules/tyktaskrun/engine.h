// The task core's parts, shared by its units: completion states, the per-thread
// cancellation context, the worker pools and the scheduler.
#pragma once
#include <windows.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tyk/sdk/section_hold.h"
#include "tyk/tasklib/tasks_core.h"

namespace taskrun {

using namespace tyk::tasklib;

using hold = tyk::sdk::section_hold;

// An event (manual reset) made on first use; the loser of a race closes its own.
HANDLE lazy_event(std::atomic<HANDLE>& slot);

// Milliseconds for a Win32 wait: INFINITE, 0 for a passed time-out, else rounded up.
DWORD wait_milliseconds(universal_timeout timeout);

// A completion state: a flag, and an event made only when somebody has to wait.
class task_state final : public task_state_ifc {
 public:
  task_state() = default;
  ~task_state() override;
  task_state(const task_state&) = delete;
  task_state& operator=(const task_state&) = delete;

  void signal() override;
  bool wait(universal_timeout timeout) override;
  bool is_signaled() override { return signaled_.load(); }
  void reset() override;
  void set_executing_thread(HANDLE thread) override { executing_.store(thread, std::memory_order_release); }
  HANDLE executing_thread() override { return executing_.load(std::memory_order_acquire); }

 private:
  HANDLE event();

  std::atomic<bool> signaled_{false};
  std::atomic<HANDLE> event_{nullptr};
  std::atomic<HANDLE> executing_{nullptr};
};

// Runs a task that nobody claimed yet on the calling thread, naming the thread in its state.
void run_claimed(const std::shared_ptr<task_ifc>& task, bool notify);

// The calling thread's context (made on first use, freed when the thread ends).
class thread_context;
thread_context& current_context();
// A handle of the calling thread, valid while the thread runs (owned by its context).
HANDLE current_thread_handle();

// The default processor's answers: up to 512 workers, two kept, others end after a
// minute idle; nothing reported.
std::shared_ptr<task_processor_thread_policy_ifc> default_thread_policy();

class worker_pool;

class processor final : public tyk::sdk::implements<processor, task_processor_ifc>,
                        public std::enable_shared_from_this<processor> {
 public:
  processor(std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name);
  ~processor() override;
  processor(const processor&) = delete;
  processor& operator=(const processor&) = delete;

  void submit(const std::shared_ptr<task_ifc>& task, bool at_front) override;
  void execute(const std::shared_ptr<task_ifc>& task, bool notify) override;
  void withdraw(const std::shared_ptr<task_ifc>& task) override;

 private:
  std::shared_ptr<worker_pool> pool_;
};

class scheduler final : public tyk::sdk::implements<scheduler, task_scheduler_ifc> {
 public:
  scheduler();
  ~scheduler() override;
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  void schedule(const std::shared_ptr<task_ifc>& task, const std::shared_ptr<task_processor_ifc>& processor,
                const std::shared_ptr<task_scheduling_params_base_ifc>& params, uint32_t flags) override;
  void schedule_repetitive(const std::shared_ptr<task_ifc>& task, const std::shared_ptr<repetitive_task_result>& result,
                           const std::shared_ptr<repetitive_task_function_ifc>& function,
                           const std::shared_ptr<task_processor_ifc>& processor,
                           const std::shared_ptr<task_scheduling_params_base_ifc>& params, uint32_t flags) override;
  // Forgets every schedule of the task.
  void withdraw(task_ifc* task);

  struct entry;
  // One period of a repetition, on a worker of its processor.
  void run_period(const std::shared_ptr<entry>& scheduled);

 private:
  void add(std::shared_ptr<entry> scheduled);
  void dispatch(const std::shared_ptr<entry>& scheduled);
  void finish(const std::shared_ptr<entry>& scheduled);
  void loop();
  static DWORD WINAPI thread_main(void* self);

  CRITICAL_SECTION lock_;
  HANDLE wake_;                 // auto-reset: the earliest run time changed
  bool thread_started_ = false;  // under lock_
  std::multimap<int64_t, std::shared_ptr<entry>> timeline_;  // unbiased time, 100 ns
};

// The engine's one scheduler (also told of withdrawn tasks by every processor).
scheduler& the_scheduler();
std::shared_ptr<scheduler> shared_scheduler();

}  // namespace taskrun
