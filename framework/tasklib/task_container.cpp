/*
 * Keeps the tasks one owner started so they can be cancelled and awaited together. The low-level
 * container holds the running tasks in live_ and the completion states of ended tasks in pending_,
 * both under one critical section. add keeps a task unless the container is closed. task_ended
 * moves a task from live_ to pending_. close_and_cancel closes the container and cancels what it
 * holds, and wait first waits for the live tasks, then for the pending states, against one shared
 * deadline. task_container wraps a shared low-level container and does close-and-wait in its
 * destructor. The module container is built lazily and drained by an at-exit node.
 */
#include "tasklib/task_container.h"

#include <algorithm>

#include "lifetime/at_exit.h"
#include "lifetime/lifetime_object.h"
#include "tasklib/cancellation.h"
#include "tasklib/task.h"
#include "tasklib/timeout.h"
#include "utils/critical_section_lock.h"

namespace tyk::tasklib {

namespace {

// The task's own cancellation, when it is one of this library's tasks.
cancellation_ifc* cancellation_of(task_ifc* task) { return dynamic_cast<cancellation_ifc*>(task); }

}  // namespace

low_level_task_container::low_level_task_container(std::string name) : name_(std::move(name)) {
  InitializeCriticalSection(&lock_);
}

low_level_task_container::~low_level_task_container() { DeleteCriticalSection(&lock_); }

void low_level_task_container::add(const std::shared_ptr<task_ifc>& task) {
  {
    tyk::critical_section_lock lock(&lock_);
    if (!closed_) {
      live_.push_back(task);
      return;
    }
  }
  // The cancel runs after the lock is released, so a cancellation that runs the task at once on
  // this thread does so without holding the container's lock. A task that is not one of this
  // library's cancellations is dropped without being kept or cancelled.
  if (cancellation_ifc* cancellation = cancellation_of(task.get())) cancellation->cancel();
}

void low_level_task_container::task_ended(const std::shared_ptr<task_ifc>& task) {
  // The state is fetched before locking, so the task is not called while the lock is held.
  std::shared_ptr<task_state_ifc> state = task->state();
  tyk::critical_section_lock lock(&lock_);
  // States that are already signalled are pruned first, so pending_ only grows with unfinished
  // states. Example: pending_ [A signalled, B not]; ending C leaves [B, C].
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [](const std::shared_ptr<task_state_ifc>& s) { return s->is_signaled(); }),
                 pending_.end());
  pending_.push_back(std::move(state));
  remove_live(task.get());
}

void low_level_task_container::remove_live(task_ifc* task) {
  // Removal swaps the last task into the found slot and pops, so the order of live_ is not kept. A
  // task that is absent is ignored, because both task_ended and wait remove tasks.
  auto found = std::find_if(live_.begin(), live_.end(), [task](const auto& t) { return t.get() == task; });
  if (found == live_.end()) return;
  *found = std::move(live_.back());
  live_.pop_back();
}

void low_level_task_container::close_and_cancel() {
  std::vector<std::shared_ptr<task_ifc>> tasks;
  {
    tyk::critical_section_lock lock(&lock_);
    // Only the first call cancels; later calls return here.
    if (closed_) return;
    closed_ = true;
    // The tasks are copied so that each cancel runs outside the lock.
    tasks = live_;
  }
  for (const auto& task : tasks)
    if (cancellation_ifc* cancellation = cancellation_of(task.get())) cancellation->cancel();
}

std::shared_ptr<task_ifc> low_level_task_container::next_to_wait_for() {
  // The guard comes from the calling thread's task cancellation context; it is null on a thread
  // that has no context.
  auto* guard = [] () -> wait_guard_ifc* {
    task_cancellation_context* context = detail::this_task_cancellation();
    return context ? static_cast<wait_guard_ifc*>(context->query(wait_guard_ifc_id)) : nullptr;
  }();
  tyk::critical_section_lock lock(&lock_);
  for (const auto& task : live_) {
    cancellation_ifc* cancellation = cancellation_of(task.get());
    // A task the guard forbids this thread to wait for is skipped. A task with no cancellation is
    // never skipped.
    if (guard && cancellation && guard->must_not_wait_for(cancellation)) continue;
    return task;
  }
  return nullptr;
}

bool low_level_task_container::wait(universal_timeout timeout) {
  // One deadline covers every wait below, so the timeout bounds the whole call rather than each
  // task.
  tyk::threading::system_deadline deadline(timeout);
  // The next task is looked up again each round because live_ changes. The loop ends when only
  // skipped tasks are left.
  while (std::shared_ptr<task_ifc> task = next_to_wait_for()) {
    // On a timeout, the task stays in live_ for a later wait.
    if (!detail::wait_for_task(*task, deadline.remaining())) return false;
    tyk::critical_section_lock lock(&lock_);
    // The task is removed here too, in case task_ended has not run yet.
    remove_live(task.get());
  }
  for (;;) {
    std::shared_ptr<task_state_ifc> state;
    {
      tyk::critical_section_lock lock(&lock_);
      if (pending_.empty()) return true;
      state = pending_.back();
    }
    if (!state->wait(deadline.remaining())) return false;
    tyk::critical_section_lock lock(&lock_);
    // Every copy of the awaited state is erased.
    pending_.erase(std::remove(pending_.begin(), pending_.end(), state), pending_.end());
  }
}

task_container::task_container(std::string name)
    : container_(std::make_shared<low_level_task_container>(std::move(name))) {}

task_container::~task_container() {
  container_->close_and_cancel();
  // This wait has no limit, so the destructor blocks until every kept task has ended.
  container_->wait(universal_timeout::never());
}

bool task_container::cancel_and_wait(universal_timeout timeout) {
  container_->close_and_cancel();
  return container_->wait(timeout);
}

std::shared_ptr<task_container> make_task_container() { return std::make_shared<task_container>(); }

namespace detail {

namespace {

// Cancels and awaits the module task container before the modules go.
class module_container_exit_node final : public tyk::lifetime::at_exit_action_node_base {
 public:
  explicit module_container_exit_node(std::weak_ptr<task_container> container) : container_(std::move(container)) {}
  uint32_t order() const override { return tyk::lifetime::order::module_task_container; }
  void run() override {
    if (std::shared_ptr<task_container> container = container_.lock())
      container->cancel_and_wait(universal_timeout::never());
  }

 private:
  std::weak_ptr<task_container> container_;
};

tyk::lifetime::lifetime_object<std::shared_ptr<task_container>> g_module_task_container;

}  // namespace

// The container is created on first use. The exit node holds only a weak_ptr, so the node does not
// keep the container alive.
std::shared_ptr<task_container> module_task_container() {
  return *g_module_task_container.get(
      [] {
        auto container = std::make_unique<std::shared_ptr<task_container>>(
            std::make_shared<task_container>("module_task_container"));
        tyk::lifetime::impl::register_at_exit_node(new module_container_exit_node(*container));
        return container.release();
      },
      [](std::shared_ptr<task_container>* container) { delete container; }, tyk::lifetime::order::default_order);
}

}  // namespace detail

}  // namespace tyk::tasklib
