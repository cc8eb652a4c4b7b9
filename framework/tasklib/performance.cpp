/*
 * Measures one task run and passes the numbers to the task library's performance logger. A
 * runnable_timing reads wall-clock time, the performance counter, the thread's cycle count and the
 * thread statistics when constructed. close takes the same readings again and hands over the
 * differences; it runs once, called directly or from the destructor. The run is logged only if
 * *reached_ is true at close and a logger is returned. Counter frequency and processor rate are
 * read once per process; each is NaN when unavailable, which turns derived seconds into NaN.
 * Cycles and statistics are per thread, so construction and close belong on one thread.
 */
#include "tasklib/performance.h"

#include <windows.h>

#include <limits>
#include <memory>

#include "mi/delay_load.h"
#include "tasklib/tasks_module.h"

namespace tyk::tasklib::detail {

namespace {

// NaN marks an unknown rate; dividing by it gives NaN durations rather than infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The maker's thread-statistics library, called directly.
constinit tyk::mi::delay_load::library g_threadstats("tykthreadstats.dll");
tyk::mi::delay_load::import g_begin_statistics(g_threadstats, "tyk_threadstats_begin_thread_statistics");
tyk::mi::delay_load::import g_end_statistics(g_threadstats, "tyk_threadstats_end_thread_statistics");

uint64_t counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

uint64_t cycles() {
  ULONG64 value = 0;
  QueryThreadCycleTime(GetCurrentThread(), &value);
  return value;
}

}  // namespace

double counter_frequency() {
  static const double frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    // A zero frequency becomes NaN, so the divisions in close never divide by zero.
    return value.QuadPart ? static_cast<double>(value.QuadPart) : kNaN;
  }();
  return frequency;
}

double processor_hz() {
  static const double hz = [] {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return kNaN;
    DWORD type = 0, mhz = 0, size = sizeof(mhz);
    LSTATUS read = RegQueryValueExW(key, L"~MHz", nullptr, &type, reinterpret_cast<BYTE*>(&mhz), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_DWORD) return kNaN;
    // The registry value is in megahertz; for example, 3000 becomes 3.0e9 cycles per second.
    return static_cast<double>(mhz) * 1000000.0;
  }();
  return hz;
}

runnable_timing::runnable_timing(const bool* reached, uint32_t kind, const std::string& name)
    : reached_(reached), kind_(kind), name_(name) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The FILETIME halves are joined into one 64-bit count of 100-nanosecond intervals.
  start_time_ = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  start_counter_ = counter();
  start_cycles_ = cycles();
  // begin_.valid records whether the statistics library answered; close asks for the end only if
  // it did.
  begin_ = g_begin_statistics.call<decltype(::tyk_threadstats_begin_thread_statistics)>(
      static_cast<uint32_t>(GetCurrentThreadId()));
}

runnable_timing::~runnable_timing() {
  // closed_ is set before anything in close can throw, so the destructor after an explicit close
  // does nothing.
  if (closed_) return;
  try {
    close();
  } catch (...) {
    // On unwinding the run's own failure goes on.
  }
}

void runnable_timing::close() {
  if (closed_) return;
  closed_ = true;
  // Asked before the end is measured: the first run of the process includes loading it.
  std::shared_ptr<performance_logger_ifc> logger = *reached_ ? get_performance_logger() : nullptr;
  if (!logger) return;
  uint64_t end_counter = counter();
  uint64_t end_cycles = cycles();
  // Ticks divided by ticks per second give seconds; for example, 5,000,000 ticks at 10 MHz is 0.5.
  double elapsed = static_cast<double>(end_counter - start_counter_) / counter_frequency();
  // Thread cycles divided by the processor rate estimate processor seconds.
  double processor = static_cast<double>(end_cycles - start_cycles_) / processor_hz();
  uint64_t deltas[4];
  bool valid = false;
  if (begin_.valid) {
    tyk::threadstats::Data end = g_end_statistics.call<decltype(::tyk_threadstats_end_thread_statistics)>(
        static_cast<uint32_t>(GetCurrentThreadId()));
    if (end.valid) {
      // Each delta is unsigned and assumes the end value is not below the begin value.
      deltas[0] = end.user_time - begin_.user_time;
      deltas[1] = end.kernel_time - begin_.kernel_time;
      deltas[2] = end.voluntary_switches - begin_.voluntary_switches;
      deltas[3] = end.involuntary_switches - begin_.involuntary_switches;
      valid = true;
    }
  }
  // The start counter is also converted to seconds. The statistics deltas are passed only when
  // both readings were valid, otherwise null.
  logger->log_task_run(kind_, name_.c_str(), start_time_, static_cast<double>(start_counter_) / counter_frequency(),
                       elapsed, processor, valid ? deltas : nullptr);
}

}  // namespace tyk::tasklib::detail
