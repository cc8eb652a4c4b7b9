/*
 * Holds the handles in a vector under a critical section, and the destructor clears them before
 * the critical section is deleted, so no handle is dropped against a deleted lock.
 */
#include "tasklib/registrations.h"

#include "utils/critical_section_lock.h"

namespace tyk::tasklib {

registrations::registrations() { InitializeCriticalSection(&lock_); }

registrations::~registrations() {
  clear();
  DeleteCriticalSection(&lock_);
}

void registrations::add(const std::shared_ptr<keep_registered>& handle) {
  if (!handle) return;
  tyk::critical_section_lock hold(&lock_);
  handles_.push_back(handle);
}

void registrations::clear() {
  for (;;) {
    std::shared_ptr<keep_registered> last;
    {
      tyk::critical_section_lock hold(&lock_);
      if (handles_.empty()) return;
      last = std::move(handles_.back());
      handles_.pop_back();
    }
    // The handle may run its unregistration here, after the lock is released; handles added
    // meanwhile are dropped too, since the loop ends only on an empty list.
    last.reset();
  }
}

size_t registrations::size() {
  tyk::critical_section_lock hold(&lock_);
  return handles_.size();
}

}  // namespace tyk::tasklib
