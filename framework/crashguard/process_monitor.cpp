#include "process_monitor.h"

#include <windows.h>
#include <powrprof.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winioctl.h>
#include <winuser.h>

#include <cstdio>
#include <map>

#include "crash_guard_module.h"
#include "log/line_prefix.h"
#include "process_watcher.h"
#include "utils/accounts.h"
#include "utils/files.h"
#include "utils/os_version.h"
#include "utils/privilege_token.h"
#include "utils/registry.h"

namespace tyk::crashguard {

namespace {

const tyk::log::area_tag g_tag("crashguard");

constexpr DWORD kSampleSpacingMs = 500;
constexpr DWORD kCheckPeriodMs = 30000;
constexpr wchar_t kOptionsRoot[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
constexpr wchar_t kPartmgrKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Partmgr";
constexpr DWORD kStackTraceDatabase = 0x1000;   // FLG_USER_STACK_TRACE_DB
constexpr ULONG kPageHeap = 0x02000000;         // FLG_HEAP_PAGE_ALLOCS
constexpr DWORD kStackTraceDatabaseMb = 24;
constexpr uint64_t kStackTracesOffAfter = 1728000000000ull;   // 48 hours, 100 ns
constexpr uint64_t kStackTracesOnEvery = 12096000000000ull;   // 14 days, 100 ns
constexpr SIZE_T kLeakCommitted = 0x60000000;     // 1.5 GiB
constexpr SIZE_T kLeakWorkingSet = 0x8000000;     // 128 MiB
constexpr uint32_t kStrikesToReport = 10;         // reported at the check after these
constexpr uint32_t kProcessorStrikes = 100;
constexpr ULONGLONG kProcessorStreakMs = 10800000;  // 3 hours
constexpr uint32_t kHangStrikes = 3;
constexpr ULONGLONG kAfterWakeMs = 60000;
constexpr wchar_t kWatcherComment[] = L"Cause: Process watcher";

uint64_t value_of(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

uint64_t utc_now() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return value_of(now);
}

// Last sleep or wake, in milliseconds since boot; all ones when it cannot be read.
ULONGLONG power_time(POWER_INFORMATION_LEVEL level) {
  ULONGLONG value = 0;
  if (CallNtPowerInformation(level, nullptr, 0, &value, sizeof value) != 0) return ~ULONGLONG{0};
  return value / 10000;
}

}  // namespace

CpuCounters::CpuCounters() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  processors = info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  take_sample();
}

CpuCounters::~CpuCounters() {
  if (process) CloseHandle(process);
}

void CpuCounters::take_sample() {
  const ULONGLONG tick = GetTickCount64();
  if (current.tick && tick - current.tick < kSampleSpacingMs) return;
  FILETIME idle{}, kernel{}, user{}, created{}, exited{}, process_kernel{}, process_user{};
  if (!GetSystemTimes(&idle, &kernel, &user) ||
      !GetProcessTimes(process, &created, &exited, &process_kernel, &process_user))
    return;
  previous = current;
  current = {tick, value_of(idle), value_of(kernel), value_of(user), value_of(process_kernel), value_of(process_user)};
}

double CpuCounters::process_usage() const {
  if (!two_samples()) return 0;
  const double system = static_cast<double>((current.kernel + current.user) - (previous.kernel + previous.user));
  const double own = static_cast<double>((current.process_kernel + current.process_user) -
                                         (previous.process_kernel + previous.process_user));
  return system > 0 ? own / (system / processors) : 0;
}

double CpuCounters::system_idle_ratio() const {
  const double system = static_cast<double>((current.kernel + current.user) - (previous.kernel + previous.user));
  return system > 0 ? static_cast<double>(current.idle - previous.idle) / system : 1;
}

DiskCounters::DiskCounters(wchar_t drive_letter) : letter(drive_letter) {
  if (!letter) return;
  wchar_t path[16];
  swprintf(path, 16, L"\\\\.\\%c:", letter);
  HANDLE volume = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  VOLUME_DISK_EXTENTS extents{};
  DWORD returned = 0;
  if (volume == INVALID_HANDLE_VALUE ||
      !DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof extents, &returned,
                       nullptr) ||
      extents.NumberOfDiskExtents != 1) {
    error = ERROR_INVALID_DRIVE;
    if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
    return;
  }
  swprintf(path, 16, L"\\\\.\\PhysicalDrive%u", static_cast<unsigned>(extents.Extents[0].DiskNumber));
  drive = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                      nullptr);
  // Windows counts disk performance only while asked to; only an administrator may ask.
  bool administrator = false;
  try {
    administrator = RunningUnderAdminAccount();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"Process watcher could not test for an administrator: %hs", e.what());
  }
  if (administrator) {
    DWORD enabled = 0;
    if (!tyk::registry::get_dword(HKEY_LOCAL_MACHINE, kPartmgrKey, L"EnableCounterForIoctl", &enabled) || !enabled) {
      enabled = 1;
      tyk::registry::set_value(HKEY_LOCAL_MACHINE, kPartmgrKey, L"EnableCounterForIoctl", &enabled, sizeof enabled,
                               REG_DWORD);
    }
  }
  take_sample();
  CloseHandle(volume);
}

DiskCounters::~DiskCounters() {
  if (drive == INVALID_HANDLE_VALUE) return;
  DWORD returned = 0;
  DeviceIoControl(drive, IOCTL_DISK_PERFORMANCE_OFF, nullptr, 0, nullptr, 0, &returned, nullptr);
  CloseHandle(drive);
}

void DiskCounters::take_sample() {
  if (drive == INVALID_HANDLE_VALUE) return;
  const ULONGLONG tick = GetTickCount64();
  if (current.tick && tick - current.tick < kSampleSpacingMs) return;
  DISK_PERFORMANCE performance{};
  DWORD returned = 0;
  if (!DeviceIoControl(drive, IOCTL_DISK_PERFORMANCE, nullptr, 0, &performance, sizeof performance, &returned,
                       nullptr))
    return;
  previous = current;
  current = {tick, static_cast<uint64_t>(performance.ReadTime.QuadPart),
             static_cast<uint64_t>(performance.WriteTime.QuadPart), static_cast<uint64_t>(performance.QueryTime.QuadPart),
             static_cast<uint64_t>(performance.IdleTime.QuadPart)};
}

double DiskCounters::busy_fraction() const {
  if (!previous.tick || current.query_time == previous.query_time) return 0;
  const double query = static_cast<double>(current.query_time - previous.query_time);
  const double busy = (query - static_cast<double>(current.idle_time - previous.idle_time)) / query;
  return busy > 0 ? busy : 0;
}

namespace {

// The drive letter of the executable's full path; 0 when it has none.
wchar_t image_drive() {
  wchar_t path[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &size) || size < 2 || path[1] != L':') return 0;
  return path[0];
}

std::wstring image_options_key() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring name = length && length < MAX_PATH ? tyk::files::get_file_name(path) : std::wstring();
  return kOptionsRoot + name;
}

}  // namespace

ProcessMonitor::ProcessMonitor(CrashGuardModule* module, std::shared_ptr<detail::ProcessWatcherController> controller)
    : owner_(module), controller_(std::move(controller)) {
  disk_ = std::make_unique<DiskCounters>(image_drive());
  options_key_ = image_options_key();
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll"))
    cycle_time_ = reinterpret_cast<cycle_time_fn>(GetProcAddress(kernel32, "QueryThreadCycleTime"));
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    next_thread_ = reinterpret_cast<next_thread_fn>(GetProcAddress(ntdll, "NtGetNextThread"));
    global_flags_ = reinterpret_cast<global_flags_fn>(GetProcAddress(ntdll, "RtlGetNtGlobalFlags"));
  }
}

ProcessMonitor::~ProcessMonitor() = default;

void ProcessMonitor::run() {
  TYK_LOG(4, &g_tag, L"Process monitoring installed.");
  // Kernel dumps need the debug privilege; it is put back when the thread ends.
  tyk::systools::privilege_token token;
  try {
    tyk::systools::open_thread_token_for_privileges(token);
    tyk::systools::adjust_privilege(token, true, SE_DEBUG_NAME);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"Process watcher could not enable the debug privilege: %hs", e.what());
  }
  try {
    switch_stack_traces_off();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"Process watcher check failed: %hs", e.what());
  }
  verifier_ = GetModuleHandleW(L"verifier.dll") != nullptr;
  const uint32_t flags = controller_->flags;
  uint32_t reported = 0;
  do {
    // Nothing thrown here may end the process: it is logged, and the next check comes.
    try {
      if (!(reported & kReportedWindow) && (flags & kWatchWindows) && check_hung_window())
        reported |= kReportedWindow;
      if (flags & kWatchResources) reported |= CheckResources(reported);
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"Process watcher check failed: %hs", e.what());
    }
  } while (WaitForSingleObject(controller_->stop_event, kCheckPeriodMs) == WAIT_TIMEOUT);
  try {
    tyk::systools::restore_privileges(token);
  } catch (const std::exception&) {
    tyk::systools::close_privilege_token(token);
  }
  disk_.reset();
}

bool ProcessMonitor::check_hung_window() {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(controller_->starter_thread, &info) || !info.hwndActive || !IsHungAppWindow(info.hwndActive))
    return false;
  TYK_LOG(7, &g_tag, L"Detected a hang in GUI thread through IsHungAppWindow. Attempting to dump process...");
  dump_process(nullptr, false);
  return true;
}

uint32_t ProcessMonitor::CheckResources(uint32_t reported) {
  cpu_.take_sample();
  disk_->take_sample();
  uint32_t added = check_memory(reported);
  added |= check_processor(reported);
  const DWORD threads = CountThreads();
  added |= check_threads(reported, threads);
  added |= check_handles(reported, threads);
  added |= check_hangs(reported);
  return added;
}

uint32_t ProcessMonitor::check_memory(uint32_t reported) {
  const bool page_heap = global_flags_ && (global_flags_() & kPageHeap);
  if ((reported & kReportedMemory) || page_heap) return 0;
  memory_ = {};
  memory_.cb = sizeof memory_;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &memory_, sizeof memory_)) return 0;
  if (memory_.PagefileUsage < kLeakCommitted || memory_.WorkingSetSize >= kLeakWorkingSet) {
    memory_strikes_ = 0;
    return 0;
  }
  if (++memory_strikes_ <= kStrikesToReport) return 0;
  switch_stack_traces_on();
  const ULONG_PTR parameters[] = {reinterpret_cast<ULONG_PTR>(&memory_)};
  report(1, parameters, false);
  return kReportedMemory;
}

uint32_t ProcessMonitor::check_processor(uint32_t reported) {
  if (reported & kReportedProcessor) return 0;
  if (cpu_.process_usage() <= 0.9) {
    processor_strikes_ = 0;
    return 0;
  }
  const ULONGLONG now = GetTickCount64();
  if (processor_strikes_ == 0) streak_start_ = now;
  if (streak_start_ > now) streak_start_ = 0;
  if (++processor_strikes_ <= kProcessorStrikes || now - streak_start_ <= kProcessorStreakMs) return 0;
  const ULONG_PTR parameters[] = {reinterpret_cast<ULONG_PTR>(&cpu_)};
  report(1, parameters, cpu_.current.process_kernel > cpu_.current.process_user);
  return kReportedProcessor;
}

uint32_t ProcessMonitor::check_threads(uint32_t reported, DWORD threads) {
  if ((reported & kReportedThreads) || !threads) return 0;
  const DWORD maximum = 5 * (cpu_.processors + 60);
  if (threads <= maximum) {
    thread_strikes_ = 0;
    return 0;
  }
  if (++thread_strikes_ <= kStrikesToReport) {
    TYK_LOG(7, &g_tag, L"Thread count is %u, expected maximum is %u !", static_cast<unsigned>(threads),
            static_cast<unsigned>(maximum));
    return 0;
  }
  const ULONG_PTR parameters[] = {threads, maximum};
  report(2, parameters, false);
  return kReportedThreads;
}

uint32_t ProcessMonitor::check_handles(uint32_t reported, DWORD threads) {
  if ((reported & kReportedHandles) || !threads) return 0;
  DWORD handles = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) return 0;
  const DWORD maximum = (verifier_ ? 7000 : 30000) + 50 * threads;
  if (handles <= maximum) {
    handle_strikes_ = 0;
    return 0;
  }
  if (++handle_strikes_ <= kStrikesToReport) {
    TYK_LOG(7, &g_tag, L"Handle count is %u, expected maximum is %u !", static_cast<unsigned>(handles),
            static_cast<unsigned>(maximum));
    return 0;
  }
  const ULONG_PTR parameters[] = {handles};
  report(1, parameters, false);
  return kReportedHandles;
}

uint32_t ProcessMonitor::check_hangs(uint32_t reported) {
  if ((reported & kReportedHang) || !cpu_.two_samples() || cpu_.system_idle_ratio() < 0.1) return 0;
  if (disk_->usable() && disk_->busy_fraction() > 0.8) return 0;
  detail::ProcessWatcherController& controller = *controller_;
  EnterCriticalSection(&controller.marks_lock);
  const std::map<DWORD, detail::mark_entry> marks = controller.marks;
  LeaveCriticalSection(&controller.marks_lock);
  const DWORD access =
      tyk::environment::os_version::is_windows_vista_or_greater() ? THREAD_QUERY_LIMITED_INFORMATION
                                                                  : THREAD_QUERY_INFORMATION;
  for (const auto& [id, copied] : marks) {
    HANDLE thread = OpenThread(access, FALSE, id);
    if (!thread) {
      EnterCriticalSection(&controller.marks_lock);
      controller.marks.erase(id);
      LeaveCriticalSection(&controller.marks_lock);
      continue;
    }
    const int priority = GetThreadPriority(thread);
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool timed = priority != THREAD_PRIORITY_ERROR_RETURN && priority >= THREAD_PRIORITY_NORMAL &&
                       GetThreadTimes(thread, &created, &exited, &kernel, &user);
    ULONG64 progress = 0;
    if (timed && !(cycle_time_ && cycle_time_(thread, &progress))) progress = value_of(kernel) + value_of(user);
    CloseHandle(thread);
    // Another thread may have the id now.
    if (!timed || (copied.creation != ~uint64_t{0} && copied.creation != value_of(created))) continue;
    bool hangs = false;
    EnterCriticalSection(&controller.marks_lock);
    if (auto live = controller.marks.find(id); live != controller.marks.end()) {
      detail::mark_entry& entry = live->second;
      if (entry.creation == ~uint64_t{0}) {
        entry.creation = value_of(created);
        entry.cycles = progress;
      } else if (entry.cycles == progress) {
        hangs = ++entry.strikes > kHangStrikes;
      } else {
        entry.strikes = 0;
        entry.cycles = progress;
      }
    }
    LeaveCriticalSection(&controller.marks_lock);
    if (!hangs) continue;
    const ULONGLONG last_sleep = power_time(LastSleepTime);
    const ULONGLONG last_wake = power_time(LastWakeTime);
    const ULONGLONG now = GetTickCount64();
    const bool unknown = last_sleep == ~ULONGLONG{0} || last_wake == ~ULONGLONG{0};
    // Just after a wake threads catch up; a thread that looks stuck then is no hang.
    const bool woke_lately = last_sleep != 0 && (now <= last_wake || now - last_wake <= kAfterWakeMs);
    if (unknown || woke_lately) return 0;
    const ULONG_PTR parameters[] = {id, static_cast<ULONG_PTR>(now), static_cast<ULONG_PTR>(last_sleep),
                                    static_cast<ULONG_PTR>(last_wake)};
    report(4, parameters, true);
    return kReportedHang;
  }
  return 0;
}

DWORD ProcessMonitor::CountThreads() {
  if (next_thread_) {
    DWORD running = 0;
    HANDLE thread = nullptr;
    HANDLE next = nullptr;
    while (next_thread_(GetCurrentProcess(), thread, SYNCHRONIZE, 0, 0, &next) >= 0) {
      if (thread) CloseHandle(thread);
      thread = next;
      if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) ++running;
    }
    if (thread) CloseHandle(thread);
    return running;
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD threads = 0;
  const DWORD own = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == own) {
      threads = entry.cntThreads;
      break;
    }
  CloseHandle(snapshot);
  return threads;
}

void ProcessMonitor::switch_stack_traces_off() {
  uint64_t switched_on = 0;
  DWORD flags = 0;
  if (!tyk::registry::get_qword(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"CrashGuardUms", &switched_on,
                                KEY_WOW64_32KEY) ||
      !tyk::registry::get_dword(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"GlobalFlag", &flags, KEY_WOW64_32KEY) ||
      !(flags & kStackTraceDatabase))
    return;
  const uint64_t now = utc_now();
  if (now <= switched_on || now - switched_on <= kStackTracesOffAfter) return;
  flags &= ~kStackTraceDatabase;
  tyk::registry::set_value(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"GlobalFlag", &flags, sizeof flags, REG_DWORD,
                           KEY_WOW64_32KEY);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, options_key_.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) ==
      ERROR_SUCCESS) {
    RegDeleteValueW(key, L"StackTraceDatabaseSizeInMB");
    RegCloseKey(key);
  }
}

void ProcessMonitor::switch_stack_traces_on() {
  DWORD flags = 0;
  const bool readable =
      tyk::registry::get_dword(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"GlobalFlag", &flags, KEY_WOW64_32KEY);
  if (readable && (flags & kStackTraceDatabase)) return;
  uint64_t switched_on = 0;
  tyk::registry::get_qword(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"CrashGuardUms", &switched_on, KEY_WOW64_32KEY);
  const uint64_t now = utc_now();
  if (switched_on >= now || now - switched_on <= kStackTracesOnEvery) return;
  flags = (readable ? flags : 0) | kStackTraceDatabase;
  if (!tyk::registry::set_value(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"GlobalFlag", &flags, sizeof flags,
                                REG_DWORD, KEY_WOW64_32KEY))
    return;
  const DWORD size = kStackTraceDatabaseMb;
  tyk::registry::set_value(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"StackTraceDatabaseSizeInMB", &size, sizeof size,
                           REG_DWORD, KEY_WOW64_32KEY);
  tyk::registry::set_value(HKEY_LOCAL_MACHINE, options_key_.c_str(), L"CrashGuardUms", &now, sizeof now, REG_QWORD,
                           KEY_WOW64_32KEY);
}

void ProcessMonitor::report(DWORD count, const ULONG_PTR* parameters, bool kernel_dump) {
  // The raise shows the report to the vectored handlers and an attached debugger; the
  // guard around it then dumps the process from the same record and handles it.
  RaiseException(kWatcherReportCode, 0, count, parameters);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = kWatcherReportCode;
  record.NumberParameters = count;
  for (DWORD i = 0; i < count; ++i) record.ExceptionInformation[i] = parameters[i];
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers{&record, &context};
  dump_process(&pointers, true);
  if (!kernel_dump) return;
  const int result = owner_->WriteKernelDump(nullptr, false);
  if (result != kDumpWritten && result != kKernelDumpUnsupported)
    TYK_LOG(7, &g_tag, L"Kernel dump unsuccessful, error code %d", result);
}

void ProcessMonitor::dump_process(PEXCEPTION_POINTERS pointers, bool full) {
  // A report's dump has full memory whatever the fraction (not synchronised with other
  // dumps, which may see the changed fraction meanwhile).
  const int32_t fraction = full ? owner_->SetFullDumpFraction(1) : 0;
  int result = owner_->WriteManualDumpExternal(pointers, nullptr, kWatcherComment, nullptr);
  if (result != kDumpWritten) result = owner_->WriteManualDump(pointers, nullptr, kWatcherComment);
  if (result != kDumpWritten) TYK_LOG(7, &g_tag, L"Process dump unsuccessful, error code %d", result);
  if (full) owner_->SetFullDumpFraction(fraction);
}

}  // namespace tyk::crashguard
