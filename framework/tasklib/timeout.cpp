/*
 * Measures how much of a universal_timeout is left since a deadline object was built, on the
 * performance counter or on the time of day. Each deadline records its start in its clock's units;
 * remaining() hands the elapsed units to one helper, which scales the duration to match.
 */
#include "tasklib/timeout.h"

#include <windows.h>

namespace tyk::threading {

int64_t steady_now_ns() {
  // The runtime's steady clock on Windows is the performance counter.
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart) : 1;
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  int64_t ticks = static_cast<int64_t>(now.QuadPart);
  // Splits the count into whole seconds and a remainder so it is not multiplied by 10^9 all at
  // once. With a frequency of 10,000,000 and 25,000,000 ticks: 2 × 10^9 + 5,000,000 × 10^9 / 10^7
  // = 2,500,000,000 ns.
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

namespace {

int64_t system_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// Left of `duration` units after `elapsed` units, converted to microseconds by `per_us`.
universal_timeout left(universal_timeout timeout, int64_t elapsed, int64_t per_us) {
  if (timeout.infinite) return timeout;
  // The duration is taken as microseconds and scaled to the clock's units. For 5000 µs on the
  // steady clock, total is 5,000,000 ns; after 1,234,567 ns elapsed, 3,765,433 / 1000 leaves 3765
  // µs, truncated.
  int64_t total = timeout.duration * per_us;
  if (elapsed >= total) return universal_timeout::microseconds(0);
  return universal_timeout::microseconds((total - elapsed) / per_us);
}

}  // namespace

steady_deadline::steady_deadline(universal_timeout timeout) : timeout_(timeout), start_ns_(steady_now_ns()) {}

universal_timeout steady_deadline::remaining() const {
  return left(timeout_, steady_now_ns() - start_ns_, 1000);
}

system_deadline::system_deadline(universal_timeout timeout) : timeout_(timeout), start_(system_now()) {}

universal_timeout system_deadline::remaining() const { return left(timeout_, system_now() - start_, 10); }

}  // namespace tyk::threading
