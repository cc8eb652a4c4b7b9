/*
 * Hands events to handlers in order through a per-subscription queue. deliver_through wraps a call
 * in a delivery_task and stores it in a subscription_queue. Only when no worker is draining that
 * queue does it post a pool job, which drains the queue through the inline processor so each task
 * runs on the draining thread. The queue's draining_ flag and its task list share one lock, so a
 * task stored during a drain is always picked up by that drain before the flag clears.
 * delivery_state gives each task a flag that other threads can wait on after the task runs.
 */
#include "delivery.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "tyk/sdk/plain_task.h"

namespace router {

namespace {

using namespace tyk::tasklib;

class delivery_state final : public task_state_ifc {
 public:
  void signal() override {
    std::lock_guard<std::mutex> hold(lock_);
    signaled_ = true;
    changed_.notify_all();
  }
  bool wait(universal_timeout timeout) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (timeout.infinite) {
      changed_.wait(hold, [this] { return signaled_; });
      return true;
    }
    // The duration is taken as microseconds; a negative one is clamped to zero, so the call then
    // only reports whether the flag is already set.
    return changed_.wait_for(hold, std::chrono::microseconds(timeout.duration > 0 ? timeout.duration : 0),
                             [this] { return signaled_; });
  }
  bool is_signaled() override {
    std::lock_guard<std::mutex> hold(lock_);
    return signaled_;
  }
  void reset() override {
    std::lock_guard<std::mutex> hold(lock_);
    signaled_ = false;
  }
  // Only stores and returns the handle; the atomic lets another thread read it while it is being
  // set.
  void set_executing_thread(HANDLE thread) override { thread_ = thread; }
  HANDLE executing_thread() override { return thread_; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool signaled_ = false;
  std::atomic<HANDLE> thread_{nullptr};
};

// One call of a queued subscription, as the queue's tasks are.
class delivery_task final : public tyk::sdk::plain_task<delivery_task> {
 public:
  delivery_task(std::string name, std::function<void()> call) : name_(std::move(name)), call_(std::move(call)) {}

  std::string name() override { return name_; }
  uint32_t creator_module() override { return 0; }
  void run(bool notify) override {
    // The exchange lets the call run at most once per task; a later run returns at once and does
    // not signal again.
    if (ran_.exchange(true)) return;
    // A handler's exception is printed and swallowed, so the drain loop that called run goes on to
    // the next task.
    try {
      call_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tykrouter: handler of %s failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "tykrouter: handler of %s failed\n", name_.c_str());
    }
    // Clearing the function frees what it captured, such as the registration and the shared
    // message, as soon as the call is done.
    call_ = nullptr;
    if (notify) state()->signal();
  }
  void set_owner(const std::shared_ptr<task_processor_ifc>& owner) override {
    std::lock_guard<std::mutex> hold(lock_);
    owner_ = owner;
  }
  std::shared_ptr<task_processor_ifc> owner() override {
    std::lock_guard<std::mutex> hold(lock_);
    return owner_;
  }
  // Moves the owner out under the lock, so a second take_owner returns an empty pointer.
  std::shared_ptr<task_processor_ifc> take_owner() override {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(owner_);
  }
  std::shared_ptr<task_state_ifc> state() override {
    std::lock_guard<std::mutex> hold(lock_);
    // The state is made on first request under the task's lock, so every caller shares the same
    // one.
    if (!state_) state_ = std::make_shared<delivery_state>();
    return state_;
  }

 private:
  std::string name_;
  std::function<void()> call_;
  std::atomic<bool> ran_{false};
  std::mutex lock_;
  std::shared_ptr<task_processor_ifc> owner_;
  std::shared_ptr<task_state_ifc> state_;
};

// Runs queued deliveries on the draining worker itself.
class inline_processor final : public tyk::sdk::implements<inline_processor, task_processor_ifc> {
 public:
  void submit(const std::shared_ptr<task_ifc>& task, bool) override {
    workers().post([task] {
      // try_claim decides whether this processor may run the task; if it is refused, nothing runs.
      if (task->try_claim()) task->run(true);
    });
  }
  void execute(const std::shared_ptr<task_ifc>& task, bool notify) override {
    if (task->try_claim()) task->run(notify);
  }
  void withdraw(const std::shared_ptr<task_ifc>&) override {}
};

const std::shared_ptr<inline_processor>& processor() {
  // The shared pointer is created on the heap and never destroyed, so it stays usable by pool jobs
  // that still run while the process's statics are torn down.
  static const auto& object = *new std::shared_ptr<inline_processor>(std::make_shared<inline_processor>());
  return object;
}

// A subscription context: one drainer at a time, in the order stored.
class subscription_queue final : public tyk::sdk::implements<subscription_queue, task_queue_ifc> {
 public:
  bool store(const std::shared_ptr<task_ifc>& task) override {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.push_back(task);
    // False means a drain is under way; that drainer will reach this task, so the caller need not
    // post another job.
    return !draining_;
  }
  void run_all_stored_tasks(const std::shared_ptr<task_processor_ifc>& runner) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // A second drainer leaves at once, which keeps calls from one queue from overlapping.
      if (draining_) return;
      draining_ = true;
    }
    for (;;) {
      std::shared_ptr<task_ifc> next;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (tasks_.empty()) {
          // The flag clears under the same lock that store takes, so no task can slip in between
          // the empty check and the clear.
          draining_ = false;
          return;
        }
        next = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The task runs outside the lock, so handlers can store more tasks in this queue without
      // blocking.
      runner->execute(next, true);
    }
  }

 private:
  std::mutex lock_;
  std::deque<std::shared_ptr<task_ifc>> tasks_;
  bool draining_ = false;
};

}  // namespace

tyk::sdk::worker_pool& workers() {
  // Created on the heap and never freed, so queued jobs can still reach the pool during process
  // teardown.
  static auto* pool = new tyk::sdk::worker_pool("tykrouter", 64, 2);
  return *pool;
}

void deliver_through(const std::shared_ptr<task_queue_ifc>& queue, const std::string& name,
                     std::function<void()> call) {
  auto task = std::make_shared<delivery_task>(name, std::move(call));
  // Only the caller that found no drain posts a job; the job holds the queue alive until the drain
  // ends.
  if (!queue->store(task)) return;
  workers().post([queue] { queue->run_all_stored_tasks(processor()); });
}

std::shared_ptr<task_queue_ifc> make_subscription_queue() { return std::make_shared<subscription_queue>(); }

}  // namespace router
