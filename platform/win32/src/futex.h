// Thin wrappers over futex(2): private words for one process, shared words for memory
// mapped from a file that several processes share.
#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace kq::win32::futex {

inline uint32_t* raw(std::atomic<uint32_t>* w) { return reinterpret_cast<uint32_t*>(w); }

// Sleeps while *w == val, until the absolute CLOCK_MONOTONIC deadline (null: no limit).
inline void wait(std::atomic<uint32_t>* w, uint32_t val, const timespec* deadline, bool shared = false) {
  syscall(SYS_futex, raw(w), shared ? FUTEX_WAIT_BITSET : FUTEX_WAIT_BITSET_PRIVATE, val, deadline, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

inline void wake(std::atomic<uint32_t>* w, int n, bool shared = false) {
  syscall(SYS_futex, raw(w), shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

inline void wake_all(std::atomic<uint32_t>* w, bool shared = false) { wake(w, INT_MAX, shared); }

inline int64_t now_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline timespec to_timespec(int64_t ns) {
  if (ns < 0) ns = 0;
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace kq::win32::futex
