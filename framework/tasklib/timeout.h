// Remaining time of a universal_timeout measured from a start: infinite stays infinite;
// otherwise the time left until start + duration, in microseconds, or 0 once it passed.
#pragma once
#include <cstdint>

#include "tyk/threading/universal_timeout.h"

namespace tyk::threading {

// The steady clock in nanoseconds (the performance counter).
int64_t steady_now_ns();

// On the steady clock (nanoseconds).
class steady_deadline {
 public:
  explicit steady_deadline(universal_timeout timeout);
  universal_timeout remaining() const;

 private:
  universal_timeout timeout_;
  int64_t start_ns_;
};

// On the system clock (100-ns units, the time of day: it jumps with the clock).
class system_deadline {
 public:
  explicit system_deadline(universal_timeout timeout);
  universal_timeout remaining() const;

 private:
  universal_timeout timeout_;
  int64_t start_;
};

// True when a remaining time is finite and used up.
inline bool expired(universal_timeout remaining) { return !remaining.infinite && remaining.duration <= 0; }

}  // namespace tyk::threading
