// Processors: a queue of tasks and worker threads that the processor's policy sizes.
// A submit wakes an idle worker when one is free for it; else, while fewer workers run
// than twice the processors, it starts one; beyond that, when the policy allows more,
// a worker is added after a short delay if none got free meanwhile (a burst of short
// tasks does not make a thread each, while tasks that block still get threads); else
// the task waits for the next worker that finishes.
#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine.h"

namespace taskrun {

namespace {

class default_policy final : public tyk::sdk::implements<default_policy, task_processor_thread_policy_ifc> {
 public:
  uint32_t max_threads() override { return 512; }
  void on_thread_started(uint32_t) override {}
  uint32_t min_threads() override { return 2; }
  universal_timeout idle_timeout() override { return universal_timeout::milliseconds(60000); }
  universal_timeout stop_timeout(bool, universal_timeout proposed) override { return proposed; }
  void on_task_done(uint32_t, uint32_t) override {}
  bool may_end_idle_thread(bool timed_out, uint32_t threads) override { return timed_out && threads > min_threads(); }
  bool may_start_thread(uint32_t threads) override { return threads < max_threads(); }
  int thread_priority() override { return THREAD_PRIORITY_NORMAL; }
  uint32_t stack_size() override { return 0; }
  int priority_after_task() override { return thread_priority(); }
  universal_timeout queued_task_timeout() override { return universal_timeout::never(); }
  bool on_task_not_processed() override { return true; }
  universal_timeout busy_timeout() override { return universal_timeout::never(); }
  bool on_all_threads_busy() override { return true; }
};

// Workers started at once, without waiting to see whether one gets free.
uint32_t eager_threads() {
  static const uint32_t threads = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::max<uint32_t>(2, info.dwNumberOfProcessors * 2);
  }();
  return threads;
}

constexpr DWORD kInjectionDelayMs = 10;

// Milliseconds of a finite time-out, or 0 when infinite or not positive (nothing to watch).
ULONGLONG watch_milliseconds(universal_timeout timeout) {
  if (timeout.infinite || timeout.duration <= 0) return 0;
  return static_cast<ULONGLONG>((timeout.duration + 999) / 1000);
}

}  // namespace

std::shared_ptr<task_processor_thread_policy_ifc> default_thread_policy() { return std::make_shared<default_policy>(); }

// The processor's state, shared with its workers: they outlive the processor object and
// end once it is released and they found no more work.
class worker_pool : public std::enable_shared_from_this<worker_pool> {
 public:
  worker_pool(std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name)
      : policy_(std::move(policy)), name_(std::move(name)) {
    InitializeCriticalSection(&lock_);
    InitializeConditionVariable(&work_ready_);
    // Read once: the watches cost nothing when they are off.
    queued_limit_ms_ = watch_milliseconds(policy_->queued_task_timeout());
    busy_limit_ms_ = watch_milliseconds(policy_->busy_timeout());
  }
  ~worker_pool() { DeleteCriticalSection(&lock_); }
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  void submit(const std::shared_ptr<task_ifc>& task, bool at_front) {
    bool accepted = false, start = false, report_busy = false, watch_busy = false, arm = false;
    {
      hold lock(lock_);
      if (!stopping_) {
        accepted = true;
        item queued{task, GetTickCount64()};
        if (at_front) {
          queue_.push_front(std::move(queued));
        } else {
          queue_.push_back(std::move(queued));
        }
        if (idle_ >= queue_.size()) {
          WakeConditionVariable(&work_ready_);
        } else if (!policy_->may_start_thread(threads_)) {
          watch_busy = true;
        } else if (threads_ < eager_threads()) {
          ++threads_;
          start = true;
        } else if (!injection_armed_) {
          injection_armed_ = arm = true;
        }
        if (watch_busy && busy_limit_ms_) {
          ULONGLONG now = GetTickCount64();
          if (!busy_since_) busy_since_ = now;
          if (!busy_reported_ && now - busy_since_ >= busy_limit_ms_) report_busy = busy_reported_ = true;
        }
      }
    }
    if (!accepted) {
      // Nobody takes work any more: the submitter runs it.
      run_claimed(task, true);
      return;
    }
    if (start) start_thread(task.get());
    if (arm) arm_injection();
    if (report_busy) policy_->on_all_threads_busy();
  }

  void withdraw(task_ifc* task) {
    std::shared_ptr<task_ifc> dropped;
    hold lock(lock_);
    auto found = std::find_if(queue_.begin(), queue_.end(), [task](const item& i) { return i.task.get() == task; });
    if (found == queue_.end()) return;
    dropped = std::move(found->task);
    queue_.erase(found);
  }

  void stop() {
    hold lock(lock_);
    stopping_ = true;
    WakeAllConditionVariable(&work_ready_);
  }

 private:
  struct item {
    std::shared_ptr<task_ifc> task;
    ULONGLONG queued_at;
  };

  // After the count was raised under the lock. A thread that cannot start gives its
  // count back; a task nobody would run then is taken back and the failure thrown.
  void start_thread(task_ifc* submitted) {
    auto* owner = new std::shared_ptr<worker_pool>(shared_from_this());
    HANDLE thread = CreateThread(nullptr, policy_->stack_size(), thread_main, owner, 0, nullptr);
    if (thread) {
      CloseHandle(thread);
      return;
    }
    DWORD error = GetLastError();
    delete owner;
    bool orphaned;
    {
      hold lock(lock_);
      orphaned = --threads_ == 0;
    }
    if (!orphaned || !submitted) return;
    withdraw(submitted);
    throw std::runtime_error("task processor " + name_ + ": CreateThread failed with " + std::to_string(error));
  }

  // A one-shot timer that adds a worker when the backlog is still unserved.
  struct injection {
    std::weak_ptr<worker_pool> pool;
    HANDLE timer = nullptr;  // written before the timer fires
  };

  void arm_injection() {
    auto* armed = new injection{weak_from_this()};
    if (!CreateTimerQueueTimer(&armed->timer, nullptr, inject, armed, kInjectionDelayMs, 0, WT_EXECUTEONLYONCE)) {
      delete armed;
      hold lock(lock_);
      injection_armed_ = false;
    }
  }

  static void CALLBACK inject(void* parameter, BOOLEAN) {
    std::unique_ptr<injection> armed(static_cast<injection*>(parameter));
    DeleteTimerQueueTimer(nullptr, armed->timer, nullptr);
    if (std::shared_ptr<worker_pool> pool = armed->pool.lock()) pool->inject();
  }

  void inject() {
    bool start = false, again = false;
    {
      hold lock(lock_);
      injection_armed_ = false;
      if (!stopping_ && queue_.size() > idle_ && policy_->may_start_thread(threads_)) {
        ++threads_;
        start = true;
        again = injection_armed_ = queue_.size() > idle_ + 1;
      }
    }
    if (start) {
      try {
        start_thread(nullptr);
      } catch (const std::exception&) {
      }
    }
    if (again) arm_injection();
  }

  static DWORD WINAPI thread_main(void* parameter) {
    std::unique_ptr<std::shared_ptr<worker_pool>> owner(static_cast<std::shared_ptr<worker_pool>*>(parameter));
    (*owner)->work();
    return 0;
  }

  void work() {
    pthread_setname_np(pthread_self(), "kq-tasks");
    int priority = policy_->thread_priority();
    if (priority != THREAD_PRIORITY_NORMAL) SetThreadPriority(GetCurrentThread(), priority);
    uint32_t started;
    {
      hold lock(lock_);
      started = threads_;
    }
    policy_->on_thread_started(started);
    DWORD idle_ms = wait_milliseconds(policy_->idle_timeout());
    // Workers the policy keeps however long they idle wait without a time-out: an idle
    // processor wakes nobody.
    const uint32_t kept = policy_->min_threads();

    EnterCriticalSection(&lock_);
    for (;;) {
      if (!queue_.empty()) {
        item next = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        LeaveCriticalSection(&lock_);
        run(next);
        EnterCriticalSection(&lock_);
        --busy_;
        busy_since_ = 0;
        busy_reported_ = false;
        continue;
      }
      if (stopping_) break;
      ++idle_;
      BOOL woken = SleepConditionVariableCS(&work_ready_, &lock_, threads_ > kept ? idle_ms : INFINITE);
      --idle_;
      if (woken || !queue_.empty() || stopping_) continue;
      uint32_t threads = threads_;
      LeaveCriticalSection(&lock_);
      bool end = policy_->may_end_idle_thread(true, threads);
      EnterCriticalSection(&lock_);
      if (end && queue_.empty()) break;
    }
    --threads_;
    LeaveCriticalSection(&lock_);
  }

  void run(item& next) {
    if (queued_limit_ms_ && GetTickCount64() - next.queued_at >= queued_limit_ms_) policy_->on_task_not_processed();
    try {
      run_claimed(next.task, true);
    } catch (...) {
      // The task keeps what failed; nothing of a task may end a worker.
    }
    next.task.reset();
    int priority = policy_->priority_after_task();
    if (GetThreadPriority(GetCurrentThread()) != priority) SetThreadPriority(GetCurrentThread(), priority);
    uint32_t busy, waiting;
    {
      hold lock(lock_);
      busy = busy_ - 1;
      waiting = static_cast<uint32_t>(queue_.size());
    }
    policy_->on_task_done(busy, waiting);
  }

  std::shared_ptr<task_processor_thread_policy_ifc> policy_;
  std::string name_;
  ULONGLONG queued_limit_ms_ = 0;
  ULONGLONG busy_limit_ms_ = 0;
  CRITICAL_SECTION lock_;
  CONDITION_VARIABLE work_ready_;
  std::deque<item> queue_;
  uint32_t threads_ = 0;  // started and not ended
  uint32_t idle_ = 0;     // waiting for work
  uint32_t busy_ = 0;     // running a task
  bool stopping_ = false;
  bool injection_armed_ = false;
  ULONGLONG busy_since_ = 0;
  bool busy_reported_ = false;
};

processor::processor(std::shared_ptr<task_processor_thread_policy_ifc> policy, std::string name)
    : pool_(std::make_shared<worker_pool>(policy ? std::move(policy) : default_thread_policy(), std::move(name))) {}

processor::~processor() { pool_->stop(); }

void processor::submit(const std::shared_ptr<task_ifc>& task, bool at_front) {
  task->set_owner(shared_from_this());
  pool_->submit(task, at_front);
}

void processor::execute(const std::shared_ptr<task_ifc>& task, bool notify) {
  task->set_owner(shared_from_this());
  run_claimed(task, notify);
}

void processor::withdraw(const std::shared_ptr<task_ifc>& task) {
  pool_->withdraw(task.get());
  the_scheduler().withdraw(task.get());
}

}  // namespace taskrun
