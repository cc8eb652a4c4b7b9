// A list of registration handles (event-routing handlers, serialization factories and
// converters): each stays registered while the list holds its handle; clearing or
// destroying the list ends them all. The last reference of a handle is dropped outside
// the list's lock, so an unregistration that calls back into the list cannot lock
// against itself. Any thread.
#pragma once
#include <windows.h>

#include <memory>
#include <vector>

#include "tyk/tasklib/tasks_core.h"

namespace tyk::tasklib {

class registrations {
 public:
  registrations();
  virtual ~registrations();
  registrations(const registrations&) = delete;
  registrations& operator=(const registrations&) = delete;

  // An empty handle is ignored.
  void add(const std::shared_ptr<keep_registered>& handle);
  // Drops the handles, newest first, one at a time outside the lock.
  void clear();
  size_t size();

 private:
  CRITICAL_SECTION lock_;
  std::vector<std::shared_ptr<keep_registered>> handles_;
};

}  // namespace tyk::tasklib
