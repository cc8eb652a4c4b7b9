/*
 * Keeps actions in a binary heap built with push_heap and pop_heap, where runs_later is the
 * less-than order and a growing sequence number breaks priority ties. One worker thread sleeps on
 * wake_ until a push or a stop. It then takes the top action and runs it with the queue lock
 * released, repeating until the heap is empty; actions that asked to run again are re-added only
 * after that pass.
 */
#include "action_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tyk::opm {

action_queue::action_queue(std::shared_ptr<tyk::log::ILogger> logger) : log_(std::move(logger), "act_queue") {}

action_queue::~action_queue() { stop(); }

bool action_queue::runs_later(const entry& left, const entry& right) {
  // With equal priorities and sequences 3 and 7, 7 runs later, so 3 stays on top.
  if (left.priority != right.priority) return left.priority < right.priority;
  return left.sequence > right.sequence;
}

void action_queue::add_locked(std::shared_ptr<task_intf> action) {
  // A null action is queued at priority 0 and only logged when it comes up.
  int32_t priority = action ? action->priority() : 0;
  heap_.push_back({std::move(action), priority, next_sequence_++});
  std::push_heap(heap_.begin(), heap_.end(), &action_queue::runs_later);
}

void action_queue::push(std::unique_ptr<task_intf> action) {
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    add_locked(std::shared_ptr<task_intf>(std::move(action)));
    wake_flag_ = true;
  }
  wake_.notify_one();
}

void action_queue::start() {
  std::lock_guard<std::mutex> hold(thread_mutex_);
  if (worker_.joinable()) {
    log_.logger()->log(5, &log_.tag(), "%s", "The action queue has been already started.");
    return;
  }
  {
    std::lock_guard<std::mutex> queue_hold(queue_mutex_);
    // Cleared so the queue can start again after a stop.
    stop_flag_ = false;
  }
  worker_ = std::thread(&action_queue::run, this);
}

void action_queue::stop() {
  std::lock_guard<std::mutex> hold(thread_mutex_);
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> queue_hold(queue_mutex_);
    stop_flag_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void action_queue::clear() {
  std::vector<entry> dropped;
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    // The dropped actions are destroyed after the lock is released, since a destructor may push
    // and would then block on queue_mutex_ held by this same thread.
    dropped.swap(heap_);
  }
}

void action_queue::run_one(const std::shared_ptr<task_intf>& action, std::vector<std::shared_ptr<task_intf>>& retry) {
  if (!action) {
    log_.logger()->log(5, &log_.tag(), "%s", "Task does not exist!");
    return;
  }
  try {
    // Collected rather than re-added at once; otherwise an action returning false would run again
    // in the same pass without end.
    if (!action->run()) retry.push_back(action);
  } catch (const std::exception& e) {
    log_.logger()->log(7, &log_.tag(), "tyk::opm::action_queue::run exception: %s", e.what());
  } catch (...) {
    log_.logger()->log(7, &log_.tag(), "%s", "tyk::opm::action_queue::run BUG: nonstandard exception");
  }
}

void action_queue::run() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return wake_flag_ || stop_flag_; });
    if (stop_flag_) {
      log_.logger()->log(0, &log_.tag(), "%s", "Stop event arrived (stop main thread).");
      return;
    }
    log_.logger()->log(0, &log_.tag(), "%s", "The thread wakes up.");
    std::vector<std::shared_ptr<task_intf>> retry;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), &action_queue::runs_later);
      std::shared_ptr<task_intf> action = std::move(heap_.back().action);
      heap_.pop_back();
      lock.unlock();
      run_one(action, retry);
      action.reset();  // released outside the lock: its destructor may push
      lock.lock();
    }
    // Retries go back without setting wake_flag_, so they run only after the next push.
    wake_flag_ = false;
    for (auto& action : retry) add_locked(std::move(action));
  }
}

}  // namespace tyk::opm
