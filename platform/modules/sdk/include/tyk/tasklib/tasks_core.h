// The task core of tyktaskrun.dll as the program's task library sees it: the engine
// runs tasks (processors, a scheduler, completion states, the per-thread cancellation
// context) and keeps the per-run performance records; the library says what a task is.
//
// Contract the library relies on:
// - a worker claims a task (task_ifc::try_claim) before running it and runs it only
//   through task_ifc::run; the processor that accepts a task registers as its owner;
// - a state is signalled once, after a run started with notify, and a wait answers true
//   exactly when it is signalled;
// - is_cancellation_requested answers true while the task entered last on the thread is
//   cancelled;
// - a repetition's result holds its outcome before the repetitive task runs.
#pragma once
#include <windows.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "tyk/mi/module_lifetime.h"
#include "tyk/sdk.h"
#include "tyk/threading/universal_timeout.h"
#include "tyk/version_check.h"

namespace tyk::tasklib {

using tyk::threading::universal_timeout;

class cancellation_ifc;
class task_processor_ifc;
class task_queue_ifc;
class task_container_low_level_ifc;

// Interface ids answered by query().
inline constexpr GUID versioned_ifc_id = {0xEC9BB7D0, 0x2887, 0x4058, {0xAF, 0x2E, 0xC2, 0x5F, 0x84, 0xCE, 0x78, 0xD8}};
inline constexpr GUID cancellation_ifc_id = {0x69BEFB91, 0x6FC2, 0x4BF3, {0xB2, 0xBF, 0xA1, 0xF0, 0x32, 0x27, 0xBE, 0xD9}};
inline constexpr GUID cancellation_link_ifc_id = {0x1FE2FCB4, 0x59D1, 0x47F0, {0x8A, 0xBD, 0xEB, 0x4A, 0x02, 0xDD, 0x6B, 0xE0}};
inline constexpr GUID cancellable_wait_ifc_id = {0x2A24C01A, 0x4CDF, 0x4170, {0xAC, 0x1E, 0xDA, 0x11, 0x75, 0x91, 0xF9, 0x2D}};
inline constexpr GUID wait_guard_ifc_id = {0x9D0C5CD1, 0xABCA, 0x42E8, {0x8A, 0x6B, 0x63, 0xAB, 0x2D, 0xEE, 0x80, 0xEB}};

// Root of the cancellation interfaces: an interface by id, or null.
class versioned_ifc {
 public:
  virtual ~versioned_ifc() = default;
  virtual void* query(const GUID& id) = 0;
};

// Called on the cancelling thread with the object that was cancelled.
class cancellation_callback {
 public:
  virtual void on_cancel(cancellation_ifc* source) = 0;

 protected:
  ~cancellation_callback() = default;
};

class cancellation_ifc : public versioned_ifc {
 public:
  // True when it was cancelled already (nothing else happens), false when this call did it.
  virtual bool cancel() = 0;
  virtual bool is_canceled() = 0;
  // Not owned; a callback registered after the cancellation is never called.
  virtual void register_callback(cancellation_callback* callback) = 0;
  virtual void unregister_callback(cancellation_callback* callback) = 0;
};

// A task's completion state, made by the engine for each task.
class task_state_ifc {
 public:
  virtual ~task_state_ifc() = default;
  virtual void signal() = 0;
  // True when the state is (or becomes, within the time-out) signalled.
  virtual bool wait(universal_timeout timeout) = 0;
  virtual bool is_signaled() = 0;
  // The engine's own: clears the signal; names the thread that runs the task (null: none).
  virtual void reset() = 0;
  virtual void set_executing_thread(HANDLE thread) = 0;
  // The thread running the task now, not owned by the caller; null when none is known.
  virtual HANDLE executing_thread() = 0;
};

// One sample of the current thread: steady clock (ns), kernel and user time (100 ns).
struct thread_times_sample {
  int64_t steady_ns;
  uint64_t kernel_time;
  uint64_t user_time;
};

struct runnable_statistics {
  uint32_t runs;
  uint64_t kernel_time;  // 100 ns
  uint64_t user_time;    // 100 ns
  uint64_t elapsed_ns;
};

// A task as the engine drives it.
class task_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 6;
  virtual std::string name() = 0;
  virtual uint32_t creator_module() = 0;
  virtual std::shared_ptr<task_container_low_level_ifc> container() = 0;
  // Runs the task once (later calls return at once); with notify its state is signalled
  // at the end.
  virtual void run(bool notify) = 0;
  // Throws when another live processor owns the task already.
  virtual void set_owner(const std::shared_ptr<task_processor_ifc>& owner) = 0;
  virtual std::shared_ptr<task_processor_ifc> owner() = 0;
  virtual std::shared_ptr<task_processor_ifc> take_owner() = 0;
  virtual std::shared_ptr<task_state_ifc> state() = 0;
  // True for the first caller only: that caller runs the task.
  virtual bool try_claim() = 0;
  virtual void set_queue(task_queue_ifc* queue) = 0;
  virtual void add_statistics(const thread_times_sample& begin, const thread_times_sample& end) = 0;
  virtual void set_statistics(const runnable_statistics& statistics) = 0;
  virtual runnable_statistics statistics() = 0;
};

// A registration kept alive: releasing the last owner undoes it. The handle type of
// every registration that crosses a module boundary (event routing, serialization).
class keep_registered : public tyk::InterfaceBase {
 public:
  static constexpr int version = 1;
};

// Tasks run strictly one after the other, in the order they were stored, by one
// draining thread at a time (the task library's task_queue; the event router's
// subscription contexts).
class task_queue_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 2;
  // True when the caller should start a drain (fewer drainers than allowed).
  virtual bool store(const std::shared_ptr<task_ifc>& task) = 0;
  // Executes the stored tasks on this thread through the processor until none is left;
  // returns at once when enough threads drain already.
  virtual void run_all_stored_tasks(const std::shared_ptr<task_processor_ifc>& processor) = 0;
};

// A thread pool.
class task_processor_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 4;
  // Runs the task later on a worker; at_front puts it before the tasks waiting.
  virtual void submit(const std::shared_ptr<task_ifc>& task, bool at_front) = 0;
  // Runs the task on the calling thread (when nobody claimed it) and returns after the run.
  virtual void execute(const std::shared_ptr<task_ifc>& task, bool notify) = 0;
  // Forgets a task that another party claimed: it is not started here.
  virtual void withdraw(const std::shared_ptr<task_ifc>& task) = 0;
};

// How a processor made by create_processor uses its threads; the engine asks as it goes.
class task_processor_thread_policy_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 8;
  // 1. Most worker threads at once; 0: no limit.
  virtual uint32_t max_threads() = 0;
  // 2. A worker started; the number of workers now.
  virtual void on_thread_started(uint32_t threads) = 0;
  // 3. Workers kept however long they idle.
  virtual uint32_t min_threads() = 0;
  // 4. How long an idle worker waits for work before it asks may_end_idle_thread.
  virtual universal_timeout idle_timeout() = 0;
  // 5. How long stopping the processor may wait for its workers (not consulted: the
  //    workers finish their tasks and end on their own).
  virtual universal_timeout stop_timeout(bool tasks_pending, universal_timeout proposed) = 0;
  // 6. A task ended: workers busy and tasks waiting now.
  virtual void on_task_done(uint32_t busy_threads, uint32_t waiting_tasks) = 0;
  // 7. May an idle worker end: whether its idle time-out passed and how many workers run.
  virtual bool may_end_idle_thread(bool timed_out, uint32_t threads) = 0;
  // 8. May another worker start, given how many run.
  virtual bool may_start_thread(uint32_t threads) = 0;
  // 9. Workers' priority and stack size (0: the system's), and the priority a worker
  //    returns to after each task.
  virtual int thread_priority() = 0;
  virtual uint32_t stack_size() = 0;
  virtual int priority_after_task() = 0;
  // 10, 11. A task that waited longer than this before a worker took it is reported.
  virtual universal_timeout queued_task_timeout() = 0;
  virtual bool on_task_not_processed() = 0;
  // 12, 13. Every worker busy and tasks waiting for longer than this is reported.
  virtual universal_timeout busy_timeout() = 0;
  virtual bool on_all_threads_busy() = 0;
};

// When a schedule runs next. The engine asks time_to_next_run whenever it decides, and
// advance after each run: false ends the schedule. advance's argument is true for a
// period the engine passed over without running it (this engine never does: it runs a
// late period once). A schedule that catches up missed runs is paused, not ended, while
// it answers "no run": the engine asks it again every minute.
class task_scheduling_params_base_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 1;
  // Whether periods missed while the engine was held up are run late (this engine never
  // runs them in a burst; it asks advance once).
  virtual bool catch_up_missed_runs() = 0;
  // From now; negative when the run time has passed.
  virtual universal_timeout time_to_next_run() = 0;
  virtual bool advance(bool skipped) = 0;
  // Whether the run time needs better than the engine's millisecond resolution.
  virtual bool precise_timing() = 0;
};

// The outcome of a repetition, shared by the task and the engine, guarded by the lock the
// creator names (the program's shared critical section).
class repetitive_task_result : public virtual tyk::mi::IExportable {
 public:
  explicit repetitive_task_result(CRITICAL_SECTION* lock) : lock_(lock) {}
  repetitive_task_result(const repetitive_task_result&) = delete;
  repetitive_task_result& operator=(const repetitive_task_result&) = delete;

  bool value() const {
    hold h(lock_);
    return value_;
  }
  void set_value(bool value) {
    hold h(lock_);
    value_ = value;
  }
  std::exception_ptr failure() const {
    hold h(lock_);
    return failure_;
  }
  void set_failure(std::exception_ptr failure) {
    hold h(lock_);
    failure_ = std::move(failure);
  }

 private:
  struct hold {
    explicit hold(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~hold() { LeaveCriticalSection(cs_); }
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    CRITICAL_SECTION* cs_;
  };
  CRITICAL_SECTION* lock_;
  bool value_ = true;
  std::exception_ptr failure_;
};

// The work of one period: true asks for further periods.
class repetitive_task_function_ifc : public virtual tyk::mi::IExportable {
 public:
  virtual bool invoke() = 0;
};

class task_scheduler_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 9;
  // Hands the task to the processor when the params say so (once).
  virtual void schedule(const std::shared_ptr<task_ifc>& task, const std::shared_ptr<task_processor_ifc>& processor,
                        const std::shared_ptr<task_scheduling_params_base_ifc>& params, uint32_t flags) = 0;
  // Calls the function on the processor once per period until it answers false or
  // throws, or the task completes otherwise; then records the outcome in the result and
  // runs the task on the processor.
  virtual void schedule_repetitive(const std::shared_ptr<task_ifc>& task,
                                   const std::shared_ptr<repetitive_task_result>& result,
                                   const std::shared_ptr<repetitive_task_function_ifc>& function,
                                   const std::shared_ptr<task_processor_ifc>& processor,
                                   const std::shared_ptr<task_scheduling_params_base_ifc>& params, uint32_t flags) = 0;
};

// The calling thread's cancellation context (get_this_taskcancellation): the tasks the
// thread runs, innermost last. Used only on its own thread.
class task_cancellation_context : public versioned_ifc {
 public:
  virtual void enter(cancellation_ifc* task) = 0;
  virtual void leave(cancellation_ifc* task) = 0;
  virtual bool is_cancellation_requested() = 0;
  // On the innermost task; nothing without one.
  virtual void register_callback(cancellation_callback* callback) = 0;
  virtual void unregister_callback(cancellation_callback* callback) = 0;
};

// {1FE2FCB4-...} of a context: the engine's cancellation target of the innermost run,
// to be cancelled with the running task; null when the thread runs none.
class cancellation_link_ifc {
 public:
  virtual cancellation_ifc* linked_target() = 0;

 protected:
  ~cancellation_link_ifc() = default;
};

// {2A24C01A-...} of a linked target: a wait that a cancellation ends. Answers the index
// of the signalled (or abandoned) handle, -1 on time-out, -2 when cancelled, -3 when the
// wait failed.
class cancellable_wait_ifc {
 public:
  virtual int wait_for_handles(const HANDLE* handles, DWORD count, DWORD milliseconds) = 0;

 protected:
  ~cancellable_wait_ifc() = default;
};

// {9D0C5CD1-...} of a context: true when the calling thread runs that task (waiting for
// it would wait for itself).
class wait_guard_ifc {
 public:
  virtual bool must_not_wait_for(cancellation_ifc* task) = 0;

 protected:
  ~wait_guard_ifc() = default;
};

class tasks_core_module : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 6;
  virtual const char* module_name() = 0;
  virtual std::shared_ptr<task_state_ifc> create_task_state() = 0;
  virtual std::shared_ptr<task_processor_ifc> default_processor() = 0;
  virtual std::shared_ptr<task_processor_ifc> create_processor(
      const std::shared_ptr<task_processor_thread_policy_ifc>& policy, const std::string& name) = 0;
  virtual std::shared_ptr<task_scheduler_ifc> default_scheduler() = 0;
};

class performance_logger_ifc : public tyk::InterfaceBase {
 public:
  static constexpr int version = 4;
  // One run: kind, UTF-8 name, start (FILETIME), start in seconds of the performance
  // counter, elapsed and processor seconds (NaN when not measurable), and the four
  // thread-statistics deltas (null when not valid).
  virtual void log_task_run(uint32_t kind, const char* name, uint64_t start_time, double start_seconds,
                            double elapsed_seconds, double processor_seconds, const uint64_t* statistics) = 0;
};

class performance_logger_storage_module : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 3;
  virtual std::shared_ptr<performance_logger_ifc> logger() = 0;
};

// What the performance logger kept of the runs of one name (diagnostics).
struct performance_summary {
  uint64_t runs;
  uint64_t runs_with_statistics;
  double elapsed_seconds;    // sums
  double processor_seconds;
  uint32_t last_kind;
  uint64_t last_start_time;  // FILETIME
  double last_start_seconds;
  double last_elapsed_seconds;
  double last_processor_seconds;
  bool last_statistics_valid;
  uint64_t last_statistics[4];
};

}  // namespace tyk::tasklib

// Exports of tyktaskrun.dll.
TYK_SDK_EXPORT std::shared_ptr<tyk::tasklib::tasks_core_module> tyk_tasklib_detail_get_tasks_module();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_tasklib_detail_GetModuleLifetimeObject();
TYK_SDK_EXPORT std::shared_ptr<tyk::tasklib::performance_logger_storage_module>
tyk_tasklib_performance_logger_get_performance_logger_storage_module();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> tyk_tasklib_performance_logger_GetModuleLifetimeObject();
// The calling thread's cancellation context (made on first use).
TYK_SDK_EXPORT tyk::tasklib::task_cancellation_context* get_this_taskcancellation();
// Diagnostics: what the performance logger kept for `name`; false when it saw no run of it.
TYK_SDK_EXPORT bool tyk_taskrun_performance_summary(const char* name, tyk::tasklib::performance_summary* summary);
