// The machine's monotonic clock in nanoseconds (the performance counter, which follows
// the machine's clock as Windows keeps it). Any thread.
#pragma once
#include <windows.h>

#include <cstdint>

inline int64_t SteadyNowNs() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<int64_t>(static_cast<long double>(count.QuadPart) * 1e9L / frequency.QuadPart);
}
