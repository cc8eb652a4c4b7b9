/*
 * Runs stored tasks one at a time, in the order they were stored. Producers push tasks into a
 * deque under a critical section. A manual-reset event stays signalled while the queue holds at
 * most soft_capacity tasks. Drainers, up to max_drainers_, record their thread id, then pop and
 * execute tasks until the queue is empty. The result of store tells the producer whether a drainer
 * slot is free, so it knows to start a drainer.
 */
#include "tasklib/task_queue.h"

#include <algorithm>
#include <stdexcept>

#include "tasklib/cancellation.h"
#include "tasklib/runnable.h"
#include "utils/critical_section_lock.h"

namespace tyk::tasklib {

task_queue::task_queue(std::string name, uint32_t max_drainers)
    : name_(std::move(name)), not_full_(CreateEventW(nullptr, TRUE, TRUE, nullptr)), max_drainers_(max_drainers) {
  if (!not_full_) throw tyk::exceptions::error(GetLastError(), "task_queue: CreateEventW");
  InitializeCriticalSection(&lock_);
}

task_queue::~task_queue() {
  DeleteCriticalSection(&lock_);
  CloseHandle(not_full_);
}

int task_queue::wait_for_room() {
  // When the thread's linked outer cancellation offers a cancellable wait, waiting through it lets
  // a cancellation end the wait; that is the only path that yields -2.
  if (cancellation_ifc* target = detail::linked_outer_cancellation()) {
    if (auto* wait = static_cast<cancellable_wait_ifc*>(target->query(cancellable_wait_ifc_id)))
      return wait->wait_for_handles(&not_full_, 1, producer_wait_ms);
  }
  DWORD result = WaitForMultipleObjects(1, &not_full_, FALSE, producer_wait_ms);
  if (result == WAIT_TIMEOUT) return -1;
  if (result == WAIT_OBJECT_0) return 0;
  if (result == WAIT_ABANDONED_0) return 0;
  return -3;
}

bool task_queue::store(const std::shared_ptr<task_ifc>& task) {
  size_t length;
  {
    tyk::critical_section_lock lock(&lock_);
    length = queue_.size();
  }
  // A wait that times out or fails stores all the same: the bound is soft.
  if (length > soft_capacity && wait_for_room() == -2) throw canceled_exception();
  tyk::critical_section_lock lock(&lock_);
  queue_.push_back(task);
  if (queue_.size() > soft_capacity) ResetEvent(not_full_);
  task->set_queue(this);
  // With the default of one drainer, this is true only while no drainer is registered.
  return drainers_.size() < max_drainers_;
}

void task_queue::leave_drainers() {
  tyk::critical_section_lock lock(&lock_);
  auto mine = std::find(drainers_.begin(), drainers_.end(), GetCurrentThreadId());
  if (mine != drainers_.end()) drainers_.erase(mine);
}

void task_queue::run_all_stored_tasks(const std::shared_ptr<task_processor_ifc>& processor) {
  {
    tyk::critical_section_lock lock(&lock_);
    // The thread returns at once if all drainer slots are taken or there is nothing to run.
    if (drainers_.size() >= max_drainers_ || queue_.empty()) return;
    drainers_.push_back(GetCurrentThreadId());
  }
  // Whatever leaves this loop, the thread stops counting as a drainer: a queue with a
  // drainer that is gone would never be drained again.
  struct drainer_exit {
    task_queue* queue;
    bool done = false;
    ~drainer_exit() {
      if (!done) queue->leave_drainers();
    }
  } exit{this};
  for (;;) {
    std::shared_ptr<task_ifc> next;
    bool room_again;
    {
      tyk::critical_section_lock lock(&lock_);
      if (queue_.empty()) {
        // The thread leaves the drainers under the same lock as the empty check, so a task stored
        // afterwards sees a free slot and store returns true.
        drainers_.erase(std::find(drainers_.begin(), drainers_.end(), GetCurrentThreadId()));
        exit.done = true;
        return;
      }
      bool was_full = queue_.size() > soft_capacity;
      next = std::move(queue_.front());
      queue_.pop_front();
      // Example: 1025 tasks before the pop and 1024 after means room again, so the event is set.
      room_again = was_full && queue_.size() <= soft_capacity;
    }
    if (room_again) SetEvent(not_full_);
    // A std::exception is logged and draining goes on. Any other exception leaves the loop, and
    // drainer_exit removes the thread.
    try {
      processor->execute(next, true);
    } catch (const std::exception& e) {
      detail::log_with_exception(5, "tyk::tasklib::task_queue::run_all_stored_tasks - unexpected exception.", e);
    }
  }
}

}  // namespace tyk::tasklib
