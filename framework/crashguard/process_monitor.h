// The process watcher thread's state: processor and disk samples, strike counters and
// the resource check that turns them into reports. Only the watcher thread uses it.
#pragma once
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tyk::crashguard {

class CrashGuardModule;
namespace detail {
class ProcessWatcherController;
}

// Report bits: each kind is reported at most once per watcher run.
inline constexpr uint32_t kReportedMemory = 0x1;
inline constexpr uint32_t kReportedProcessor = 0x2;
inline constexpr uint32_t kReportedThreads = 0x4;
inline constexpr uint32_t kReportedHandles = 0x8;
inline constexpr uint32_t kReportedHang = 0x10;
inline constexpr uint32_t kReportedWindow = 0x20;

// The exception the watcher's reports are raised with.
inline constexpr DWORD kWatcherReportCode = 0xE06D7777;

// Processor times of the system and of the own process, at most one sample per 500 ms.
class CpuCounters {
 public:
  CpuCounters();
  ~CpuCounters();
  CpuCounters(const CpuCounters&) = delete;
  CpuCounters& operator=(const CpuCounters&) = delete;

  struct sample {
    ULONGLONG tick = 0;
    uint64_t idle = 0, kernel = 0, user = 0;  // system, 100 ns
    uint64_t process_kernel = 0, process_user = 0;
  };

  void take_sample();
  bool two_samples() const { return previous.tick != 0; }
  // The process's share of the machine between the samples (1 = every processor busy
  // with it); 0 without two samples.
  double process_usage() const;
  // The system's idle time over its busy time between the samples.
  double system_idle_ratio() const;

  DWORD processors = 1;
  HANDLE process = nullptr;
  sample previous, current;
};

// The disk of the executable's drive: its busy fraction from the disk's performance
// counters, at most one sample per 500 ms.
class DiskCounters {
 public:
  explicit DiskCounters(wchar_t drive_letter);
  ~DiskCounters();
  DiskCounters(const DiskCounters&) = delete;
  DiskCounters& operator=(const DiskCounters&) = delete;

  struct sample {
    ULONGLONG tick = 0;
    uint64_t read_time = 0, write_time = 0, query_time = 0, idle_time = 0;
  };

  void take_sample();
  bool usable() const { return error == 0 && drive != INVALID_HANDLE_VALUE; }
  // (query time - idle time) / query time between the samples; 0 without two samples.
  double busy_fraction() const;

  sample previous, current;
  HANDLE drive = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  wchar_t letter;
};

class ProcessMonitor {
 public:
  ProcessMonitor(CrashGuardModule* module, std::shared_ptr<detail::ProcessWatcherController> controller);
  ~ProcessMonitor();
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // The watcher thread's work until its stop event is set.
  void run();
  // One resource check; answers the report bits it set.
  uint32_t CheckResources(uint32_t reported);
  // The running threads of the process; 0 when they cannot be counted.
  DWORD CountThreads();

 private:
  using cycle_time_fn = BOOL(WINAPI*)(HANDLE, PULONG64);
  using next_thread_fn = LONG(WINAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);
  using global_flags_fn = ULONG(WINAPI*)();

  uint32_t check_memory(uint32_t reported);
  uint32_t check_processor(uint32_t reported);
  uint32_t check_threads(uint32_t reported, DWORD threads);
  uint32_t check_handles(uint32_t reported, DWORD threads);
  uint32_t check_hangs(uint32_t reported);
  bool check_hung_window();
  void switch_stack_traces_off();
  void switch_stack_traces_on();
  // Raises the report and dumps the process under its filter.
  void report(DWORD count, const ULONG_PTR* parameters, bool kernel_dump);
  void dump_process(PEXCEPTION_POINTERS pointers, bool full);

  CrashGuardModule* owner_;
  std::shared_ptr<detail::ProcessWatcherController> controller_;
  bool verifier_ = false;
  std::wstring options_key_;
  uint32_t memory_strikes_ = 0, processor_strikes_ = 0, thread_strikes_ = 0, handle_strikes_ = 0;
  ULONGLONG streak_start_ = 0;
  CpuCounters cpu_;
  std::unique_ptr<DiskCounters> disk_;
  cycle_time_fn cycle_time_ = nullptr;
  next_thread_fn next_thread_ = nullptr;
  global_flags_fn global_flags_ = nullptr;
  PROCESS_MEMORY_COUNTERS memory_{};
};

}  // namespace tyk::crashguard
