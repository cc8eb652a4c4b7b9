// The scheduler: one thread keeps the schedules in order of their next run on unbiased
// interrupt time (which stands still while the machine sleeps) and sleeps until the
// earliest; a due single run goes to its processor, a due period runs the repetition's
// function on its processor.
#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "engine.h"
#include "tyk/sdk/plain_task.h"

namespace taskrun {

namespace {

constexpr int64_t kNever = INT64_MAX;

int64_t unbiased_now() {
  ULONGLONG now = 0;
  QueryUnbiasedInterruptTime(&now);
  return static_cast<int64_t>(now);
}

// Run times further off than this (some 14,000 years) are never.
constexpr int64_t kHorizonMicroseconds = (int64_t(1) << 62) / 10;

// A schedule that catches up missed runs and answers "no run" for now is asked again
// after this long (unbiased time, 100-ns units).
constexpr int64_t kAskAgain = 60 * int64_t(10000000);

// The run time the params name, on unbiased time; kNever when it lies beyond reach.
int64_t due_time(task_scheduling_params_base_ifc& params) {
  universal_timeout wait = params.time_to_next_run();
  int64_t now = unbiased_now();
  if (wait.infinite && params.catch_up_missed_runs()) return now + kAskAgain;
  if (wait.infinite || wait.duration >= kHorizonMicroseconds) return kNever;
  if (wait.duration <= 0) return now;
  return now + wait.duration * 10;
}

bool completed(task_ifc& task) {
  std::shared_ptr<task_state_ifc> state = task.state();
  return state && state->is_signaled();
}

}  // namespace

struct scheduler::entry {
  std::shared_ptr<task_ifc> task;
  std::shared_ptr<task_processor_ifc> processor;
  std::shared_ptr<task_scheduling_params_base_ifc> params;
  std::shared_ptr<repetitive_task_result> result;            // repetitions only
  std::shared_ptr<repetitive_task_function_ifc> function;  // repetitions only
};

namespace {

// One period of a repetition as a task of the processor that runs it.
class period_task final : public tyk::sdk::plain_task<period_task> {
 public:
  explicit period_task(std::shared_ptr<scheduler::entry> scheduled) : scheduled_(std::move(scheduled)) {}

  std::string name() override { return scheduled_->task->name(); }
  uint32_t creator_module() override { return scheduled_->task->creator_module(); }
  void run(bool notify) override {
    if (started_.exchange(true)) return;
    the_scheduler().run_period(scheduled_);
    if (notify) state_->signal();
  }
  void set_owner(const std::shared_ptr<task_processor_ifc>&) override {}
  std::shared_ptr<task_processor_ifc> owner() override { return scheduled_->processor; }
  std::shared_ptr<task_processor_ifc> take_owner() override { return scheduled_->processor; }
  std::shared_ptr<task_state_ifc> state() override { return state_; }

 private:
  std::shared_ptr<scheduler::entry> scheduled_;
  std::shared_ptr<task_state_ifc> state_ = std::make_shared<task_state>();
  std::atomic<bool> started_{false};
};

}  // namespace

scheduler::scheduler() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) { InitializeCriticalSection(&lock_); }

scheduler::~scheduler() {
  // The engine keeps its scheduler for the life of the process; nothing ends the thread.
  CloseHandle(wake_);
  DeleteCriticalSection(&lock_);
}

void scheduler::schedule(const std::shared_ptr<task_ifc>& task, const std::shared_ptr<task_processor_ifc>& processor,
                         const std::shared_ptr<task_scheduling_params_base_ifc>& params, uint32_t) {
  // The processor owns the task from now on, so a cancellation withdraws it here too.
  task->set_owner(processor);
  add(std::make_shared<entry>(entry{task, processor, params, nullptr, nullptr}));
}

void scheduler::schedule_repetitive(const std::shared_ptr<task_ifc>& task,
                                    const std::shared_ptr<repetitive_task_result>& result,
                                    const std::shared_ptr<repetitive_task_function_ifc>& function,
                                    const std::shared_ptr<task_processor_ifc>& processor,
                                    const std::shared_ptr<task_scheduling_params_base_ifc>& params, uint32_t) {
  task->set_owner(processor);
  add(std::make_shared<entry>(entry{task, processor, params, result, function}));
}

void scheduler::withdraw(task_ifc* task) {
  std::vector<std::shared_ptr<entry>> dropped;
  hold lock(lock_);
  for (auto i = timeline_.begin(); i != timeline_.end();) {
    if (i->second->task.get() == task) {
      dropped.push_back(std::move(i->second));
      i = timeline_.erase(i);
    } else {
      ++i;
    }
  }
}

void scheduler::add(std::shared_ptr<entry> scheduled) {
  int64_t due = due_time(*scheduled->params);
  bool start = false, earliest;
  {
    hold lock(lock_);
    auto placed = timeline_.emplace(due, std::move(scheduled));
    earliest = placed == timeline_.begin();
    if (!thread_started_) start = thread_started_ = true;
  }
  if (start) {
    HANDLE thread = CreateThread(nullptr, 0, thread_main, this, 0, nullptr);
    if (thread) {
      CloseHandle(thread);
    } else {
      hold lock(lock_);
      thread_started_ = false;
    }
  }
  if (earliest) SetEvent(wake_);
}

DWORD WINAPI scheduler::thread_main(void* self) {
  pthread_setname_np(pthread_self(), "kq-schedules");
  static_cast<scheduler*>(self)->loop();
  return 0;
}

void scheduler::loop() {
  for (;;) {
    std::vector<std::shared_ptr<entry>> due;
    DWORD wait = INFINITE;
    {
      hold lock(lock_);
      int64_t now = unbiased_now();
      while (!timeline_.empty() && timeline_.begin()->first <= now) {
        due.push_back(std::move(timeline_.begin()->second));
        timeline_.erase(timeline_.begin());
      }
      if (!timeline_.empty() && timeline_.begin()->first != kNever) {
        int64_t ticks = timeline_.begin()->first - now;
        wait = static_cast<DWORD>(std::min<int64_t>((ticks + 9999) / 10000, INFINITE - 1));
      }
    }
    if (!due.empty()) {
      for (const auto& scheduled : due) dispatch(scheduled);
      continue;
    }
    WaitForSingleObject(wake_, wait);
  }
}

void scheduler::dispatch(const std::shared_ptr<entry>& scheduled) {
  try {
    if (completed(*scheduled->task)) return;
    // The params measure on their own: a run time that our rounding reached early waits on.
    universal_timeout left = scheduled->params->time_to_next_run();
    if (left.infinite || left.duration > 0) {
      add(scheduled);
      return;
    }
    if (!scheduled->function) {
      scheduled->processor->submit(scheduled->task, false);
    } else {
      scheduled->processor->submit(std::make_shared<period_task>(scheduled), false);
    }
  } catch (...) {
    // The processor refused: the schedule's task completes here rather than never.
    try {
      run_claimed(scheduled->task, true);
    } catch (...) {
    }
  }
}

void scheduler::run_period(const std::shared_ptr<entry>& scheduled) {
  if (completed(*scheduled->task)) return;
  bool again;
  try {
    again = scheduled->function->invoke();
  } catch (...) {
    scheduled->result->set_failure(std::current_exception());
    finish(scheduled);
    return;
  }
  if (!again) {
    scheduled->result->set_value(false);
    finish(scheduled);
    return;
  }
  // The period ran, none was skipped. A period that ends the repetition (an infinite
  // one) completes it now.
  if (!scheduled->params->advance(false) || due_time(*scheduled->params) == kNever) {
    finish(scheduled);
    return;
  }
  if (!completed(*scheduled->task)) add(scheduled);
}

void scheduler::finish(const std::shared_ptr<entry>& scheduled) { run_claimed(scheduled->task, true); }

}  // namespace taskrun
