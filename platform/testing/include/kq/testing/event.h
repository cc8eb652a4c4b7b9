// A manual-reset event owned by a test, for handing a moment over between threads; its
// default wait is a bound a passing test never reaches. What holds a thread through a
// test step must not give up mid-step: it waits on a Hold (hold.h), or on an event that
// something tied to the test's scope sets, with wait_until_set().
#pragma once
#include <windows.h>

namespace kq::testing {

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void set() const { SetEvent(handle_); }
  void reset() const { ResetEvent(handle_); }
  bool wait(DWORD ms = 20000) const { return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }
  void wait_until_set() const { WaitForSingleObject(handle_, INFINITE); }
  bool is_set() const { return wait(0); }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace kq::testing
