#include "standalone/schedule_timer.h"

#include <algorithm>
#include <stdexcept>

namespace tyk::standalone {

ScheduleTimer::ScheduleTimer() : queue_(CreateTimerQueue()) {
  if (!queue_) throw std::runtime_error("cannot create timer queue");
}

ScheduleTimer::~ScheduleTimer() { DeleteTimerQueueEx(queue_, INVALID_HANDLE_VALUE); }

bool ScheduleTimer::CreateTimer(HANDLE* timer, WAITORTIMERCALLBACK callback, void* parameter, DWORD due_time,
                                DWORD period, ULONG flags) {
  std::lock_guard hold(mutex_);
  // Room first, so that recording a timer the system made cannot fail.
  if (timers_.size() == timers_.capacity()) timers_.reserve(timers_.size() + 1);
  if (!CreateTimerQueueTimer(timer, queue_, callback, parameter, due_time, period, flags)) return false;
  timers_.push_back(*timer);
  return true;
}

void ScheduleTimer::DeleteTimer(HANDLE timer, bool wait) {
  if (!timer) return;
  {
    std::lock_guard hold(mutex_);
    auto it = std::find(timers_.begin(), timers_.end(), timer);
    if (it == timers_.end()) return;
    timers_.erase(it);
  }
  // Outside the lock: a waiting delete must not hold up other timers' creations.
  DeleteTimerQueueTimer(queue_, timer, wait ? INVALID_HANDLE_VALUE : nullptr);
}

}  // namespace tyk::standalone
