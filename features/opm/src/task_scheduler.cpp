/*
 * Runs named timed tasks on one scheduler thread. Run sleeps on wake_ until the earliest next_run
 * in tasks_ or until changed_ or stop_ is set, then marks every due task running and hands it to
 * the default task processor through ExecuteTask. The wrapped run calls the task function and then
 * either reschedules the task by the delay it returned and wakes the thread, or marks it finished
 * and erases it. Each TaskData has its own mutex and ended condition. Where both locks are held,
 * mutex_ is taken first. RemoveTask cancels a task, waits for its run outside mutex_, then erases
 * it.
 */
#include "task_scheduler.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "tasklib/task.h"
#include "tasklib/tasks_module.h"
#include "time_wrapper.h"

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns

// "No pending run": a task that is running or finished carries this value, and Run skips such
// tasks when it picks a sleep time.
constexpr int64_t kNoTime = INT64_MAX;
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
// Seven days in 100-ns ticks: 604,800 s × 10,000,000.
constexpr int64_t kSevenDays = 6048000000000;
// The longest single sleep; a later due time is reached by sleeping again.
constexpr int64_t kLongestSleep = 365 * 24 * 3600 * kTicksPerSecond;
// The sentinel delay: a run that ends with its delay still at this value finishes the task.
constexpr std::chrono::milliseconds kEndTask = std::chrono::milliseconds::max();

// Waiting goes to running in Run; running goes back to waiting or to finished at the end of a run;
// RemoveTask also sets finished.
enum TaskState : int32_t { kWaiting = 0, kRunning = 1, kFinished = 2 };

int64_t now_ticks() {
  // On the system clock, so changing the wall clock moves when due times arrive.
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// now + delay; a negative delay is due at once, a huge one stays short of "no time".
int64_t due_after(int64_t now, std::chrono::milliseconds delay) {
  // A negative delay is clamped to 0, so the task is due at once.
  int64_t ms = std::max<int64_t>(delay.count(), 0);
  // This is the largest number of milliseconds that still fits. The maximum delay gives kNoTime -
  // 1, which keeps the task schedulable, while 1500 ms from now = 0 gives 15,000,000 ticks.
  if (ms > (kNoTime - 1 - now) / kTicksPerMs) return kNoTime - 1;
  return now + ms * kTicksPerMs;
}

}  // namespace

struct CTaskScheduler::TaskData {
  std::mutex mutex;
  std::condition_variable ended;  // a run ended
  // Guarded by this task's mutex, like every field below it. ended is signalled whenever state
  // leaves kRunning.
  int32_t state = kWaiting;
  // Set only by RemoveTask; it keeps Run from starting the task and makes a run that has not begun
  // skip the function.
  bool cancelled = false;
  std::string id;
  TaskFunction function;
  int64_t next_run = kNoTime;
};

class CTaskScheduler::Task final : public ITaskHolder {
 public:
  Task(ITaskSchedulerDisposer* scheduler, std::string id) : scheduler_(scheduler), id_(std::move(id)) {}

  // RemoveTask blocks until a running run ends, so calling this from the task's own function would
  // wait on itself.
  void Release() override {
    scheduler_->RemoveTask(id_);
    // After AddTask returns, self_ is the only owner, so moving it into a local destroys this
    // object when the scope ends; nothing after the move touches a member.
    std::shared_ptr<Task> self = std::move(self_);  // the last owner: this goes with it
  }

  // Keeps the holder alive while the caller's TaskHolderPtr holds only a raw pointer.
  std::shared_ptr<Task> self_;

 private:
  ITaskSchedulerDisposer* scheduler_;
  std::string id_;
};

std::shared_ptr<ITaskScheduler> CTaskScheduler::Factory::Create(std::shared_ptr<tyk::log::ILogger> logger) {
  auto scheduler = std::make_shared<CTaskScheduler>(std::move(logger));
  // The thread starts only after the object is fully built and owned by the shared_ptr.
  scheduler->StartThread();
  return scheduler;
}

CTaskScheduler::CTaskScheduler(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "task_sched"), container_(tyk::tasklib::make_task_container()) {}

CTaskScheduler::~CTaskScheduler() {
  // Runs registered in the container are cancelled and awaited with no timeout, and only then is
  // the thread stopped and joined.
  container_->cancel_and_wait(tyk::threading::universal_timeout::never());
  Stop();
}

void CTaskScheduler::StartThread() {
  thread_ = std::make_shared<std::thread>([this] { Run(); });
}

TaskHolderPtr CTaskScheduler::AddTask(const std::string& id, const std::chrono::milliseconds& delay,
                                      const TaskFunction& function) {
  // Whole seconds by integer division, so a 1500 ms delay logs as 1.
  logger()->log(0, &tag(), "Add a new task '%s', it going to be triggered in '%lld' s.",
                tyk::log::quoted_head(id).c_str(), static_cast<long long>(delay.count() / 1000));
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // An id stays taken until its entry is erased, including while RemoveTask is still waiting for
    // the run to end.
    if (tasks_.count(id))
      throw std::invalid_argument("Scheduler contains this id (" + tyk::log::quoted_head(id) + ").");
    auto task = std::make_shared<TaskData>();
    task->id = id;
    task->function = function;
    task->next_run = due_after(now_ticks(), delay);
    tasks_.emplace(id, std::move(task));
    // Set under mutex_ so the wait predicate in Run cannot miss it; the notify comes after the
    // lock is released.
    changed_ = true;
  }
  wake_.notify_all();
  auto holder = std::make_shared<Task>(this, id);
  // The holder owns itself; the deleter of TaskHolderPtr calls Release instead of delete.
  holder->self_ = holder;
  return TaskHolderPtr(holder.get());
}

bool CTaskScheduler::HasTask(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  return tasks_.count(id) != 0;
}

int64_t CTaskScheduler::GetNextRunTime(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return kNoTime;
  std::lock_guard<std::mutex> hold_task(it->second->mutex);
  // Truncated to whole seconds.
  return it->second->next_run / kTicksPerSecond;
}

void CTaskScheduler::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under mutex_ for the same reason as changed_. The joinable check makes a second Stop a
    // no-op.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
}

void CTaskScheduler::RemoveTask(const std::string& id) {
  logger()->log(0, &tag(), "Remove task '%s'.", tyk::log::quoted_head(id).c_str());
  std::shared_ptr<TaskData> task;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    task = it->second;
    std::lock_guard<std::mutex> hold_task(task->mutex);
    // Marked under both locks, so a Run round that is collecting due tasks either started this
    // task already or will skip it.
    task->cancelled = true;
  }
  {
    // Without the scheduler's mutex, so that the run can end and report.
    std::unique_lock<std::mutex> hold_task(task->mutex);
    // A run in progress reports its end through ended; without this wait the entry could be erased
    // while the function still runs.
    task->ended.wait(hold_task, [&] { return task->state != kRunning; });
    task->state = kFinished;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = tasks_.find(id);
    // Only the same TaskData is erased. If the run finished, EraseTask removed it and a new task
    // took the id, that new task stays.
    if (it != tasks_.end() && it->second == task) tasks_.erase(it);
    changed_ = true;
  }
  wake_.notify_all();
}

void CTaskScheduler::WakeUp() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Makes Run recompute its wake time after a run has been rescheduled.
    changed_ = true;
  }
  wake_.notify_all();
}

void CTaskScheduler::EraseTask(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  std::lock_guard<std::mutex> hold_task(it->second->mutex);
  // A task that went back to waiting is left in place.
  if (it->second->state == kFinished) tasks_.erase(it);
}

void CTaskScheduler::LogTime(const char* format, const std::string* id, int64_t time) {
  // Whole seconds are formatted; an empty result means conversion failed, which is logged only for
  // the sleep line, where id is null.
  std::string text = tyk::opm::time_to_string<char>(static_cast<__time64_t>(time / kTicksPerSecond));
  if (!text.empty()) {
    if (id)
      logger()->log(0, &tag(), format, id->c_str(), tyk::log::quoted_head(text).c_str());
    else
      logger()->log(0, &tag(), format, tyk::log::quoted_head(text).c_str());
  } else if (!id) {
    logger()->log(7, &tag(), "Convert next lowest time '%lld' failed.", static_cast<long long>(time));
  }
}

void CTaskScheduler::Run() {
  for (;;) {
    const bool debug = logger()->get_level() == 0;
    // With nothing scheduled, the thread wakes every seven days.
    int64_t wake_at = now_ticks() + kSevenDays;
    std::unique_lock<std::mutex> hold(mutex_);
    logger()->log(0, &tag(), "Try to find task with the lowest next time, (count: %d).",
                  static_cast<int>(tasks_.size()));
    bool first = true;
    for (const auto& [id, task] : tasks_) {
      int32_t state;
      int64_t next_run;
      {
        std::lock_guard<std::mutex> hold_task(task->mutex);
        state = task->state;
        next_run = task->next_run;
      }
      if (state == kRunning) {
        logger()->log(0, &tag(), "The task '%s' is running now, skip it.", tyk::log::quoted_head(id).c_str());
        continue;
      }
      if (next_run == kNoTime) continue;
      if (debug) LogTime("The task '%s' is going to be executed at: '%s'.", &id, next_run);
      // The first due time replaces the default outright, even a later one.
      if (first || next_run <= wake_at) wake_at = next_run;
      first = false;
    }
    hold.unlock();
    if (debug) LogTime("The scheduler will be sleep until: '%s'.", nullptr, wake_at);
    hold.lock();
    // The value is negative when a task is overdue, and the wait then returns at once. The
    // one-year cap keeps the clock addition in range when wake_at is near kNoTime.
    int64_t sleep = std::min(wake_at - now_ticks(), kLongestSleep);
    wake_.wait_until(hold,
                     std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(sleep)),
                     [this] { return changed_ || stop_; });
    if (stop_) {
      logger()->log(0, &tag(), "The scheduler wakes up - cancel event arrived (stop main thread).");
      return;
    }
    logger()->log(0, &tag(),
                  changed_ ? "The scheduler wakes up." : "The scheduler wakes up - specific time is reached.");
    // Due tasks are collected and marked running while mutex_ is held, so the next round cannot
    // pick them again.
    const int64_t now = now_ticks();
    std::vector<std::shared_ptr<TaskData>> due;
    for (const auto& [id, task] : tasks_) {
      std::lock_guard<std::mutex> hold_task(task->mutex);
      if (task->cancelled || task->state != kWaiting || task->next_run > now) continue;
      // Until the run ends, GetNextRunTime reports the "running" value.
      task->next_run = kNoTime;
      task->state = kRunning;
      due.push_back(task);
    }
    // Cleared only after collection, so a change made while the round runs sets it again and
    // causes an immediate new round.
    changed_ = false;
    hold.unlock();
    // Handed over without the mutex: a run that ends at once (or runs on this thread
    // when the processor is gone) reports back through it.
    for (const auto& task : due) {
      logger()->log(0, &tag(), "Execute schedule task '%s' started.", tyk::log::quoted_head(task->id).c_str());
      std::string failure;
      try {
        ExecuteTask(task);
        continue;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      // Never to run: ended as if it had set the maximum duration.
      logger()->log(7, &tag(), "Fail to execute task. %s", failure.c_str());
      {
        std::lock_guard<std::mutex> hold_task(task->mutex);
        // Notifying lets a RemoveTask that is waiting on this task go on.
        task->state = kFinished;
        task->ended.notify_all();
      }
      EraseTask(task->id);
    }
    // A Stop that arrives during the hand-over ends the loop without another sleep.
    if (stop_) return;
  }
}

void CTaskScheduler::ExecuteTask(const std::shared_ptr<TaskData>& task) {
  // The capture keeps the TaskData alive even after its entry has left tasks_.
  auto run = tyk::tasklib::make_task(task->id, [this, task] {
    std::chrono::milliseconds delay = kEndTask;  // a function that sets nothing ends its task
    bool cancelled;
    {
      std::lock_guard<std::mutex> hold_task(task->mutex);
      // A RemoveTask that lands between the hand-over and the start makes the run finish without
      // calling the function.
      cancelled = task->cancelled;
    }
    if (!cancelled) {
      try {
        task->function(task->id, delay);
      } catch (const std::exception& e) {
        logger()->log(7, &tag(), "The task '%s' failed with exception, reason: %s; it ends.",
                      tyk::log::quoted_head(task->id).c_str(), e.what());
        delay = kEndTask;
      } catch (...) {
        logger()->log(7, &tag(), "The task '%s' failed with an unknown exception; it ends.",
                      tyk::log::quoted_head(task->id).c_str());
        delay = kEndTask;
      }
    }
    // A delay of 60,000 ms gives next_run = now + 600,000,000 ticks and the state waiting;
    // kEndTask or a cancel gives the state finished.
    bool finished = cancelled || delay == kEndTask;
    {
      std::lock_guard<std::mutex> hold_task(task->mutex);
      task->state = finished ? kFinished : kWaiting;
      task->next_run = finished ? kNoTime : due_after(now_ticks(), delay);
      task->ended.notify_all();
    }
    // Both calls take mutex_, so they come after the task mutex is released, which keeps mutex_ as
    // the outer lock.
    if (finished)
      EraseTask(task->id);
    else
      WakeUp();
  });
  // Registers the run with the scheduler's container, which the destructor cancels and awaits.
  run->submit(container_->low_level());
  tyk::tasklib::get_default_task_processor()->submit(run->as_task_ifc(), false);
}
