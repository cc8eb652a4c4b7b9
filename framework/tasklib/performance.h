// The timing record of one run of a task: opened before the body, closed after it (once),
// handed to the task core's performance logger. Lives on the running thread's stack.
#pragma once
#include <cstdint>
#include <string>

#include "tyk/threadstats.h"

namespace tyk::tasklib::detail {

class runnable_timing {
 public:
  // The logger is asked for only when *reached is true at closing (the run got to its
  // body). Takes the start time, counter, cycles and thread statistics.
  runnable_timing(const bool* reached, uint32_t kind, const std::string& name);
  ~runnable_timing();
  runnable_timing(const runnable_timing&) = delete;
  runnable_timing& operator=(const runnable_timing&) = delete;

  // Measures the end and calls the logger; throws what getting the logger throws.
  void close();

 private:
  const bool* reached_;
  uint32_t kind_;
  std::string name_;
  bool closed_ = false;
  uint64_t start_time_ = 0;  // FILETIME
  uint64_t start_counter_ = 0;
  uint64_t start_cycles_ = 0;
  tyk::threadstats::Data begin_{};
};

// Process-wide calibrations: counter frequency and processor clock in Hz (NaN when
// unknown).
double counter_frequency();
double processor_hz();

}  // namespace tyk::tasklib::detail
