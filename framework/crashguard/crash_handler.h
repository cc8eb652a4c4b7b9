// The crash handler state shared by the guard's hooks and dump writers: allocated in one
// piece with fixed buffers so that the dump paths allocate little at crash time.
#pragma once
#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "process_watcher.h"

namespace tyk::crashguard {

class CrashGuardModule;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// Dump flags.
inline constexpr DWORD kDumpManual = 1;
inline constexpr DWORD kDumpFull = 2;

// ntdll's RtlDllShutdownInProgress: the process runs its exit hooks.
bool dll_shutdown_in_progress();

struct global_hooks {
  CrashGuardModule* owner;
  UINT previous_error_mode = 0;
  PVOID vectored = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
  bool filter_installed = false;
  BYTE saved_bytes[8] = {};
  bool bytes_saved = false;
  bool error_mode_set = false;
  // Another module's watcher, when that module runs the process's one.
  IProcessWatcher* foreign_watcher = nullptr;
  ProcessWatcher watcher;
  FARPROC ctrl_routine = nullptr;

  explicit global_hooks(CrashGuardModule* module) : owner(module), watcher(module) {}

  bool install(uint32_t flags);
  bool uninstall_filter();
};

class crash_handler {
 public:
  // Binds dbghelp from the system folder; throws when it cannot.
  explicit crash_handler(CrashGuardModule* owner);
  ~crash_handler();
  crash_handler(const crash_handler&) = delete;
  crash_handler& operator=(const crash_handler&) = delete;

  int install(const std::wstring& dump_folder, const std::wstring& dumper_location, uint32_t flags, uint32_t limit);
  bool uninstall();

  bool should_dump(PEXCEPTION_POINTERS& pointers, bool& force_full, std::wstring& comment);
  int write_dump(PEXCEPTION_POINTERS pointers, bool counted, const wchar_t* comment, DWORD flags);
  int write_dump_external(PEXCEPTION_POINTERS pointers, const wchar_t* file_name, const wchar_t* comment,
                          DWORD flags, const wchar_t* dumper_folder);
  int write_dump_in_process(PEXCEPTION_POINTERS pointers, const wchar_t* file_name, const wchar_t* comment,
                            DWORD flags);
  int write_kernel_dump(const wchar_t* file_name, bool force);
  void set_dumper_location(const std::wstring& location);
  // Binds to the external dumper and registers the process with it; true when registered.
  bool register_with_dumper();
  void unregister_from_dumper();
  void read_settings();
  bool HandleKernel32RelocBug(PEXCEPTION_POINTERS pointers);
  // The unhandled-exception filter's work, under the instance lock.
  LONG filter(PEXCEPTION_POINTERS pointers);

  CrashGuardModule* owner;
  global_hooks hooks;
  bool installed = false;
  std::atomic<bool> terminating{false};
  std::atomic<int32_t> full_dump_fraction{256};
  bool dump_first_chance = false;
  bool service_account = false;
  std::atomic<bool> registered{false};
  std::atomic<bool> dump_in_progress{false};
  std::atomic<int32_t> remaining_dumps{0};
  uint32_t dump_id = 0;
  std::wstring dumper_path;
  std::wstring dump_folder;
  HMODULE dbghelp = nullptr;
  MiniDumpWriteDumpFn write_minidump = nullptr;
  CRITICAL_SECTION dump_lock;
  // For a protected process: the dumper starts at its protection level.
  std::vector<BYTE> attribute_list;
  STARTUPINFOEXW dumper_startup{};
  PROCESS_INFORMATION dumper_process{};
  wchar_t dump_path_buffer[261] = {};
  wchar_t dump_name_buffer[261] = {};
  wchar_t dumper_path_buffer[261] = {};
  wchar_t command_line_buffer[3072] = {};
  // Dumps hold process (or kernel) memory: their files, and the folder the guard makes for
  // them, are LocalSystem's and Administrators'. Built once, so a crash allocates nothing
  // for it; null when it could not be built.
  PSECURITY_DESCRIPTOR dump_descriptor = nullptr;
  SECURITY_ATTRIBUTES dump_attributes{};

 private:
  SECURITY_ATTRIBUTES* dump_security() { return dump_descriptor ? &dump_attributes : nullptr; }
  void create_dump_folder();
  // Under the dump lock: the handle-data rule, then the dump-in-progress check (8 when
  // another dump runs).
  int begin_dump(bool& handle_data);
  void end_dump();
  bool full_memory(DWORD flags) const;
  // The dump folder joined with the file name, or with the name made from `pattern` and
  // the time; the folder is created.
  void build_dump_path(const wchar_t* file_name, const wchar_t* pattern);
  void prepare_attribute_list();
};

}  // namespace tyk::crashguard
