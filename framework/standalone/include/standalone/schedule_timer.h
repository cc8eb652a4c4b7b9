// The service's one timer queue: one-shot and periodic callbacks on the thread pool,
// concurrent with each other. Only timers created through the object are deleted
// through it. A callback deleting its own timer must not wait.
#pragma once
#include <windows.h>

#include <mutex>
#include <vector>

#include "standalone/library.h"

namespace tyk::standalone {

class IScheduleTimer : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"ScheduleTimer";
  // CreateTimerQueueTimer on the object's queue: due time and period in ms (period 0:
  // once), WT_* flags. True when the timer runs; false with the last error set and
  // nothing recorded otherwise.
  virtual bool CreateTimer(HANDLE* timer, WAITORTIMERCALLBACK callback, void* parameter, DWORD due_time, DWORD period,
                           ULONG flags) = 0;
  // Deletes a timer created here; with `wait` returns after its running callback ended.
  // A null, unknown or already deleted handle does nothing.
  virtual void DeleteTimer(HANDLE timer, bool wait) = 0;
};

class ScheduleTimer final : public IScheduleTimer {
 public:
  // std::runtime_error "cannot create timer queue" when the system gives no queue.
  ScheduleTimer();
  // Deletes every remaining timer and waits for running callbacks.
  ~ScheduleTimer() override;
  ScheduleTimer(const ScheduleTimer&) = delete;
  ScheduleTimer& operator=(const ScheduleTimer&) = delete;

  std::wstring GetName() override { return plugin_name; }
  bool CreateTimer(HANDLE* timer, WAITORTIMERCALLBACK callback, void* parameter, DWORD due_time, DWORD period,
                   ULONG flags) override;
  void DeleteTimer(HANDLE timer, bool wait) override;

 private:
  HANDLE queue_;
  std::vector<HANDLE> timers_;  // created here and not deleted, in creation order
  std::mutex mutex_;
};

}  // namespace tyk::standalone
