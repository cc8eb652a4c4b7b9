// What Windows's process queries report of a process's use of the machine: processor
// times, input/output counters, working set and its pages. For a process of the machine
// they come from the host's process tables (/proc: times, I/O, resident and shared
// pages); a test may fix the figures of a process (table process_figures, keyed by pid
// and start time) so that what depends on them is deterministic.
#pragma once
#include <cstdint>
#include <optional>

#include "kq/machine/db.h"

namespace kq::machine {

struct ProcessFigures {
  uint64_t kernel_time = 0;  // 100 ns
  uint64_t user_time = 0;    // 100 ns
  uint64_t read_operations = 0, write_operations = 0, other_operations = 0;
  uint64_t read_bytes = 0, write_bytes = 0, other_bytes = 0;
  uint32_t page_faults = 0;
  uint64_t working_set = 0;       // bytes
  uint64_t peak_working_set = 0;  // bytes
  uint64_t pages = 0;             // pages of the working set
  uint64_t shared_pages = 0;      // of those, shareable
  uint64_t multi_shared_pages = 0;  // of those, mapped by more than one process
  uint64_t pagefile_usage = 0;      // committed private bytes (host: anonymous resident and swapped)
  // Fixed figures only; the host's are counted where they are asked for.
  uint64_t handle_count = 0;
  uint64_t thread_count = 0;
  bool fixed = false;  // fixed by a test
};

// Windows's page size.
inline constexpr uint64_t kPageSize = 4096;

// The figures of a process (pid, start time): fixed ones when a test fixed them, else
// the host's; nullopt when neither exists (the process is gone).
std::optional<ProcessFigures> process_figures(Connection& c, int64_t pid, int64_t start);
// Fixes the figures of a process until it ends (a later process with the pid is another).
void fix_process_figures(Connection& c, int64_t pid, int64_t start, const ProcessFigures& figures);

}  // namespace kq::machine
