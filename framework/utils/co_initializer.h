// Scope objects of one thread: COM initialised as a single-threaded apartment, and the
// base they share, which undoes the initialisation on the thread that made it.
#pragma once
#include <windows.h>

#include <functional>

namespace tyk::wrappers {

namespace detail {

class initializer {
 public:
  virtual ~initializer();
  initializer(const initializer&) = delete;
  initializer& operator=(const initializer&) = delete;

 protected:
  // `action` undoes a successful initialisation; `action_name` names it in reports.
  initializer(std::function<void()> action, const char* action_name);
  // Marks the initialisation done by the calling thread.
  void succeeded();

 private:
  std::function<void()> action_;
  const char* action_name_;
  bool succeeded_ = false;
  DWORD thread_id_ = 0;
};

}  // namespace detail

// COM on the calling thread as a single-threaded apartment. A thread that already runs
// a multithreaded apartment keeps it (no error, nothing undone at the end); any other
// failure throws tyk::exceptions::error with the HRESULT and "CoInitializeEx". Ends on
// the thread that made it: on another thread the process raises a self-dump instead of
// uninitialising.
class co_initializer : public detail::initializer {
 public:
  co_initializer();
};

}  // namespace tyk::wrappers
