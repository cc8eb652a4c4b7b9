/*
 * Implements the cancellation record and the per-thread queries of the task library. cancel flips
 * an atomic flag once, and only the first caller runs the callbacks, under the same critical
 * section that register_callback and unregister_callback take. Callbacks run from a snapshot, each
 * checked again against the live list. The free functions look up the calling thread's task
 * context and answer null or false without one.
 */
#include "tasklib/cancellation.h"

#include <algorithm>

#include "utils/critical_section_lock.h"

namespace tyk::tasklib {

return_value_not_stored_yet::return_value_not_stored_yet()
    : error(tyk::exceptions::no_code, "Return value of task has not been stored yet.") {}

task_is_already_submitted::task_is_already_submitted()
    : error(tyk::exceptions::no_code, "The task was already submitted.") {}

cancellation_base::cancellation_base() { InitializeCriticalSection(&lock_); }

cancellation_base::~cancellation_base() { DeleteCriticalSection(&lock_); }

void* cancellation_base::query(const GUID& id) {
  // Both interface ids yield the same cancellation_ifc pointer; any other id gives null.
  if (id == cancellation_ifc_id || id == versioned_ifc_id) return static_cast<cancellation_ifc*>(this);
  return nullptr;
}

bool cancellation_base::cancel() {
  // The exchange lets exactly one caller through to the callbacks; later calls return true at
  // once.
  if (canceled_.exchange(1, std::memory_order_acq_rel)) return true;
  tyk::critical_section_lock lock(&lock_);
  // The loop walks a copy, so callbacks that unregister during it do not invalidate the iteration;
  // the find skips any already removed.
  std::vector<cancellation_callback*> callbacks = callbacks_;
  for (cancellation_callback* callback : callbacks)
    if (std::find(callbacks_.begin(), callbacks_.end(), callback) != callbacks_.end()) callback->on_cancel(this);
  return false;
}

void cancellation_base::register_callback(cancellation_callback* callback) {
  tyk::critical_section_lock lock(&lock_);
  callbacks_.push_back(callback);
}

void cancellation_base::unregister_callback(cancellation_callback* callback) {
  tyk::critical_section_lock lock(&lock_);
  auto found = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (found != callbacks_.end()) callbacks_.erase(found);
}

namespace detail {

cancellation_ifc* linked_outer_cancellation() {
  task_cancellation_context* context = this_task_cancellation();
  if (!context) return nullptr;
  // A context that offers no link means there is no outer cancellation.
  auto* link = static_cast<cancellation_link_ifc*>(context->query(cancellation_link_ifc_id));
  return link ? link->linked_target() : nullptr;
}

}  // namespace detail

namespace this_task {

bool is_cancellation_requested() {
  task_cancellation_context* context = detail::this_task_cancellation();
  return context && context->is_cancellation_requested();
}

}  // namespace this_task

}  // namespace tyk::tasklib
