#include "crash_handler.h"

#include <windows.h>
#include <dbghelp.h>
#include <objbase.h>
#include <sddl.h>
#include <winioctl.h>
#include <winuser.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crash_guard_module.h"
#include "exceptions/exceptions.h"
#include "log/line_prefix.h"
#include "ormela/product_env.h"
#include "standalone/settings_module.h"
#include "tyk/zedump/zedump_rpc.h"
#include "utils/accounts.h"
#include "utils/files.h"
#include "utils/loader_lock.h"
#include "utils/os_version.h"
#include "utils/process_storage.h"
#include "utils/registry.h"
#include "utils/split.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

// The memory functions of the dumper interface's stub: zero-filled blocks of the process
// heap.
extern "C" void* __RPC_USER MIDL_user_allocate(size_t size) {
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

extern "C" void __RPC_USER MIDL_user_free(void* memory) { HeapFree(GetProcessHeap(), 0, memory); }

namespace tyk::crashguard {

namespace {

const tyk::log::area_tag g_tag("crashguard");

constexpr DWORD kCppExceptionCode = 0xE06D7363;
constexpr DWORD kCallbackReturnedWhileImpersonating = 0xC0000710;
constexpr DWORD kThreadpoolHandleException = 0xC000070A;
constexpr UINT kGuardErrorMode = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
constexpr DWORD kBaseDumpType = 0xC1962;
constexpr DWORD kFirstReduction = 0xC1800;
constexpr DWORD kSecondReduction = 0x162;
// Dumps hold process memory: LocalSystem and Administrators only (owner-only on the host).
constexpr wchar_t kDumpDescriptor[] = L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)";
constexpr char kFatalTypeName[] = "class tyk::exceptions::fatal";

// The context of the last exception passed to a writer.
CONTEXT g_last_context;
// Set by the first unhandled exception that reaches the dump.
std::atomic<bool> g_unhandled_once{false};

// "xor eax, eax; ret 4", then padding: the filter setter answers null and does nothing.
constexpr BYTE kReturnNull[8] = {0x31, 0xC0, 0xC2, 0x04, 0x00, 0x90, 0x90, 0x90};

BYTE* filter_entry() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<BYTE*>(GetProcAddress(kernel32, "SetUnhandledExceptionFilter")) : nullptr;
}

// The instruction and stack pointers of a thread context.
#if defined(__i386__) || defined(_M_IX86)
DWORD& instruction_pointer(CONTEXT& context) { return context.Eip; }
DWORD& stack_pointer(CONTEXT& context) { return context.Esp; }
#else
ULONG_PTR& instruction_pointer(CONTEXT& context) { return context.Rip; }
ULONG_PTR& stack_pointer(CONTEXT& context) { return context.Rsp; }
#endif

// One word of this process's memory, without faulting on a bad address.
bool read_own(ULONG_PTR address, ULONG_PTR& word) {
  SIZE_T read = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), &word, sizeof word, &read) &&
         read == sizeof word;
}

bool holds_loader_lock() {
  try {
    return tyk::systools::ensure_ntdll_functions();
  } catch (...) {
    return false;
  }
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The thrown type's name from a C++ throw record, as the runtime's type descriptor holds
// it (image-relative offsets from the image base in parameter 3); null when a pointer on
// the way is null.
const char* thrown_type_name(const EXCEPTION_RECORD& record) {
  if (record.NumberParameters < 4) return nullptr;
  const auto base = static_cast<uintptr_t>(record.ExceptionInformation[3]);
  const auto* throw_info = reinterpret_cast<const DWORD*>(record.ExceptionInformation[2]);
  if (!base || !throw_info || !throw_info[3]) return nullptr;
  const auto* catchables = reinterpret_cast<const DWORD*>(base + throw_info[3]);
  if (catchables[0] == 0 || !catchables[1]) return nullptr;
  const auto* catchable = reinterpret_cast<const DWORD*>(base + catchables[1]);
  if (!catchable[1]) return nullptr;
  // The type descriptor: virtual table pointer, spare pointer, then the name.
  return reinterpret_cast<const char*>(base + catchable[1]) + 2 * sizeof(void*);
}

// Python hosts and the executables the product's key names run no process watcher.
bool watcher_excluded(const std::wstring& image_name) {
  std::wstring list = L"python.exe;pythonw.exe;";
  try {
    std::wstring configured;
    if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, tyk::product_env::get_product_registry_subkey().c_str(),
                                  L"CrashGuardProcessWatcherExclusions", configured, KEY_WOW64_32KEY))
      list += configured;
  } catch (const std::exception& e) {
    TYK_LOG(5, &g_tag, L"Could not read the process watcher exclusions: %hs", e.what());
  }
  for (const std::wstring& entry : split(list, L";"))
    if (CompareStringOrdinal(entry.c_str(), -1, image_name.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  return false;
}

}  // namespace

bool dll_shutdown_in_progress() {
  try {
    const auto shutdown = tyk::systools::ntdll_loader_functions().RtlDllShutdownInProgress;
    return shutdown && shutdown();
  } catch (...) {
    return false;
  }
}

crash_handler::crash_handler(CrashGuardModule* module) : owner(module), hooks(module) {
  try {
    service_account = RunningUnderServiceAccount();
  } catch (...) {
    service_account = false;
  }
  prepare_attribute_list();
  ConvertStringSecurityDescriptorToSecurityDescriptorW(kDumpDescriptor, SDDL_REVISION_1, &dump_descriptor, nullptr);
  dump_attributes = {sizeof dump_attributes, dump_descriptor, FALSE};
  InitializeCriticalSection(&dump_lock);
  GUID id{};
  CoCreateGuid(&id);
  dump_id = id.Data1;
  wchar_t system[261] = {};
  const UINT length = GetSystemDirectoryW(system, 261);
  if (length == 0 || length > 261) {
    const DWORD error = GetLastError();
    DeleteCriticalSection(&dump_lock);
    throw tyk::exceptions::fatal(error, "Could not retrieve system directory");
  }
  dbghelp = LoadLibraryW((std::wstring(system) + L"\\dbghelp.dll").c_str());
  if (dbghelp) write_minidump = reinterpret_cast<MiniDumpWriteDumpFn>(GetProcAddress(dbghelp, "MiniDumpWriteDump"));
  if (!write_minidump) {
    if (dbghelp) FreeLibrary(dbghelp);
    DeleteCriticalSection(&dump_lock);
    throw tyk::exceptions::error(127, "Failed to bind with dbghelp!MiniDumpWriteDump");
  }
}

crash_handler::~crash_handler() {
  if (!attribute_list.empty())
    DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_list.data()));
  if (dbghelp) FreeLibrary(dbghelp);
  if (dump_descriptor) LocalFree(dump_descriptor);
  DeleteCriticalSection(&dump_lock);
}

void crash_handler::create_dump_folder() {
  if (!dump_folder.empty()) tyk::files::create_directory_chain(dump_folder, dump_security());
}

// A protected service starts its dumper at its own protection level, or the dumper could
// not read it.
void crash_handler::prepare_attribute_list() {
  PROCESS_PROTECTION_LEVEL_INFORMATION protection{PROTECTION_LEVEL_NONE};
  bool windows10 = false;
  try {
    windows10 = tyk::environment::os_version::detail::get_instance()->version.dwMajorVersion >= 10;
  } catch (const std::exception&) {
  }
  if (!windows10 || !GetProcessInformation(GetCurrentProcess(), ProcessProtectionLevelInfo, &protection,
                                           sizeof protection) ||
      protection.ProtectionLevel == PROTECTION_LEVEL_NONE)
    return;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<BYTE> list(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  static DWORD same_level = PROTECTION_LEVEL_SAME;
  if (!size || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return;
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL, &same_level,
                                 sizeof same_level, nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    return;
  }
  attribute_list = std::move(list);
}

void crash_handler::set_dumper_location(const std::wstring& location) {
  if (is_file(location)) {
    dumper_path = location;
    return;
  }
  dumper_path = tyk::files::path_combine(location, kDumperProgram);
  if (!is_file(dumper_path))
    TYK_LOG(5, &g_tag, L"Process dumper doesn't exist in path '%s'.", location.c_str());
}

int crash_handler::install(const std::wstring& folder, const std::wstring& dumper_location, uint32_t flags,
                           uint32_t limit) {
  if (installed) {
    TYK_LOG(5, &g_tag, L"Attempting to install crashguard twice, ignored.");
    return kAlreadyInstalled;
  }
  installed = true;
  dump_folder = folder;
  remaining_dumps.exchange(static_cast<int32_t>(limit));
  int code = kInstalledInternal;
  if (!is_directory(folder)) {
    TYK_LOG(7, &g_tag, L"Dump path '%s' does not exist. Directory should be already created.", folder.c_str());
    code = kNoDumpFolder;
  }
  wchar_t image[261] = {};
  if (code == kInstalledInternal) {
    const DWORD length = GetModuleFileNameW(nullptr, image, 260);
    if (length == 0 || length >= 260) {
      TYK_LOG(7, &g_tag, L"Install failed: cannot get filename of current process due to error: %d",
              static_cast<int>(GetLastError()));
      code = kShutdownOrNoImage;
    }
  }
  if (code == kInstalledInternal) {
    std::wstring location = dumper_location;
    if (location.empty()) location = tyk::files::get_parent_folder(image);
    set_dumper_location(location);
    // Each installation that gets this far adds it; the handler runs once per process
    // at most (it does not return).
    std::atexit(SignalCrashEventAtExit);
    // Read before the registration with the external dumper, so that it gets them.
    read_settings();
    // The filter stays once registered: while the dumper is attached the system gives it
    // the unhandled exceptions and never asks the filter, so the filter writes the dump
    // only when the dumper cannot be reached or could not write it.
    if ((flags & kInstallFilter) && (flags & kRegisterExternal)) register_with_dumper();
    if ((flags & (kWatchResources | kWatchWindows)) && watcher_excluded(tyk::files::get_file_name(image)))
      flags &= ~(kWatchResources | kWatchWindows);
    if (!hooks.install(flags)) {
      TYK_LOG(7, &g_tag, L"Failed to install crash hooks");
      code = kHooksFailed;
    } else if (registered) {
      TYK_LOG(2, &g_tag, L"CrashGuard initialized successfully, external debugger attached");
      code = kInstalledExternal;
    } else if (is_file(dumper_path)) {
      TYK_LOG(2, &g_tag, L"CrashGuard initialized successfully, external dumping enabled");
      code = kInstalledExternal;
    } else {
      TYK_LOG(2, &g_tag, L"CrashGuard initialized successfully, only internal dumping available");
    }
  }
  // A failed installation can be tried again.
  if (code != kInstalledExternal && code != kInstalledInternal) installed = false;
  return code;
}

// The dump settings of the configuration; an absent key (or no settings module) leaves
// the value.
void crash_handler::read_settings() {
  try {
    tyk::settings::ISettingsModule* settings = tyk::settings::detail::settings_module();
    if (!settings) return;
    uint32_t fraction = 0;
    if (settings->GetDword(L"zedef://config/Common/FullDumpFraction", &fraction) == 0)
      full_dump_fraction = static_cast<int32_t>(fraction);
    bool first_chance = false;
    if (settings->GetBool(L"zedef://config/Common/DumpFirstChance", &first_chance) == 0)
      dump_first_chance = first_chance;
  } catch (const std::exception& e) {
    TYK_LOG(5, &g_tag, L"Could not read the dump settings: %hs", e.what());
  }
}

bool crash_handler::uninstall() {
  if (!installed) {
    TYK_LOG(7, &g_tag, L"CrashGuard uninstallation failed.");
    return false;
  }
  installed = false;
  if (hooks.vectored && !RemoveVectoredExceptionHandler(hooks.vectored))
    TYK_LOG(7, &g_tag, L"Failed to uninstall vectored handler.");
  hooks.vectored = nullptr;
  if (hooks.filter_installed && !hooks.uninstall_filter()) {
    TYK_LOG(7, &g_tag, L"Failed to uninstall crash hooks");
    TYK_LOG(7, &g_tag, L"CrashGuard uninstallation failed.");
    return false;
  }
  if (hooks.error_mode_set) SetErrorMode(hooks.previous_error_mode);
  hooks.error_mode_set = false;
  hooks.watcher.Stop();
  if (registered) unregister_from_dumper();
  if (zeDumpRpc_IfHandle) RpcBindingFree(&zeDumpRpc_IfHandle);
  return true;
}

bool global_hooks::install(uint32_t flags) {
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) ctrl_routine = GetProcAddress(kernel32, "CtrlRoutine");
  bool ok = true;
  if (flags & (kWatchResources | kWatchWindows)) {
    try {
      watcher.Start(flags);
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"Failed to start the process watcher: %hs", e.what());
      return false;
    }
  } else {
    foreign_watcher = tyk::storage::get<IProcessWatcher*>(kWatcherSingleton);
  }
  if (flags & kInstallFilter) {
    if (filter_installed) {
      TYK_LOG(7, &g_tag, L"Call to InstallGlobalHandler while being already installed.");
      TYK_LOG(7, &g_tag, L"Failed to install global crashhandler.");
      return false;
    }
    previous_filter = SetUnhandledExceptionFilter(UnhandledFilter);
    filter_installed = true;
    // No later caller replaces this filter: kernel32's entry answers null from now on.
    if (BYTE* entry = filter_entry()) {
      DWORD protect = 0;
      if (VirtualProtect(entry, sizeof saved_bytes, PAGE_EXECUTE_READWRITE, &protect)) {
        std::memcpy(saved_bytes, entry, sizeof saved_bytes);
        std::memcpy(entry, kReturnNull, sizeof kReturnNull);
        bytes_saved = true;
        VirtualProtect(entry, sizeof saved_bytes, protect, &protect);
      }
    }
    TYK_LOG(2, &g_tag, L"CrashGuard global exception handler installed");
  }
  if (flags & kInstallVectored) {
    vectored = AddVectoredExceptionHandler(0, VectoredExceptionHandler);
    if (!vectored) {
      TYK_LOG(7, &g_tag, L"Failed to install vectored handler.");
      ok = false;
    }
  }
  if (flags & kSetErrorMode) {
    previous_error_mode = SetErrorMode(kGuardErrorMode);
    error_mode_set = true;
  }
  return ok;
}

bool global_hooks::uninstall_filter() {
  if (!filter_installed) {
    TYK_LOG(7, &g_tag, L"Call to UninstallGlobalHandler without being installed first");
    return false;
  }
  if (BYTE* entry = bytes_saved ? filter_entry() : nullptr) {
    DWORD protect = 0;
    if (VirtualProtect(entry, sizeof saved_bytes, PAGE_EXECUTE_READWRITE, &protect)) {
      std::memcpy(entry, saved_bytes, sizeof saved_bytes);
      bytes_saved = false;
      VirtualProtect(entry, sizeof saved_bytes, protect, &protect);
    }
  }
  SetUnhandledExceptionFilter(previous_filter);
  previous_filter = nullptr;
  filter_installed = false;
  TYK_LOG(2, &g_tag, L"CrashGuard global exception handler uninstalled");
  return true;
}

// A console control thread started at a stale CtrlRoutine address (kernel32 relocated
// after the address was handed out) is sent to the real one.
bool crash_handler::HandleKernel32RelocBug(PEXCEPTION_POINTERS pointers) {
  const auto ctrl_routine = reinterpret_cast<ULONG_PTR>(hooks.ctrl_routine);
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (!ctrl_routine || record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
      (reinterpret_cast<ULONG_PTR>(record->ExceptionAddress) & 0xFFFF) != (ctrl_routine & 0xFFFF))
    return false;
  // The thread's first argument, just above the return address.
  ULONG_PTR argument = 0;
  if (!read_own(stack_pointer(*pointers->ContextRecord) + sizeof(ULONG_PTR), argument)) {
    TYK_LOG(7, &g_tag, L"Error: access violated when intercepting stack addresses in HandleKernel32RelocBug");
    return false;
  }
  if (argument < 0x80000000 || argument > 0x80000008) return false;
  TYK_LOG(5, &g_tag, L"Warning: Relocated kernel32 detected.");
  instruction_pointer(*pointers->ContextRecord) = ctrl_routine;
  return true;
}

LONG crash_handler::filter(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
  const DWORD code = record ? record->ExceptionCode : 0;
  if (record && pointers->ContextRecord) {
    if (HandleKernel32RelocBug(pointers)) return EXCEPTION_CONTINUE_EXECUTION;
    // A call through a null function pointer made by COM returns to its caller.
    if (code == EXCEPTION_ACCESS_VIOLATION && !record->ExceptionAddress && record->NumberParameters == 2 &&
        (record->ExceptionInformation[0] == 8 || record->ExceptionInformation[0] == 0)) {
      ULONG_PTR return_address = 0;
      HMODULE base = nullptr;
      if (read_own(stack_pointer(*pointers->ContextRecord), return_address) &&
          GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(return_address), &base)) {
        if (base == GetModuleHandleW(L"ole32.dll") || base == GetModuleHandleW(L"combase.dll")) {
          instruction_pointer(*pointers->ContextRecord) = return_address;
          stack_pointer(*pointers->ContextRecord) += 8;
          return EXCEPTION_CONTINUE_EXECUTION;
        }
      }
    }
  }
  if (code == kCallbackReturnedWhileImpersonating && RevertToSelf()) {
    TYK_LOG(5, &g_tag, L"Warning: STATUS_CALLBACK_RETURNED_WHILE_IMPERSONATING exception was dispatched.");
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (code == kThreadpoolHandleException) {
    TYK_LOG(5, &g_tag, L"Warning: STATUS_THREADPOOL_HANDLE_EXCEPTION exception was dispatched.");
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  bool expected = false;
  if (!g_unhandled_once.compare_exchange_strong(expected, true)) return EXCEPTION_CONTINUE_SEARCH;
  terminating = true;
  write_dump(pointers, false, nullptr, 0);
  if (GetSystemMetrics(SM_SHUTTINGDOWN)) {
    TYK_LOG(2, &g_tag, L"Saved a crash when system is shutting down.");
  } else {
    bool service = false;
    try {
      service = RunningUnderServiceAccount();
    } catch (...) {
    }
    if (!service) return EXCEPTION_CONTINUE_SEARCH;
    TYK_LOG(4, &g_tag, L"Terminating process after unhandled exception.");
  }
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool crash_handler::should_dump(PEXCEPTION_POINTERS& pointers, bool& force_full, std::wstring& comment) {
  const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
  if (!record) return false;
  // Under the loader lock, an exception of ntdll itself is the loader's own business. (The
  // loader's guard record is found on 32-bit x86 only, through the thread's registration
  // chain; x64 has no such chain, so no exception is dumped for it here.)
  if (!dll_shutdown_in_progress() && holds_loader_lock()) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    HMODULE owner_module = nullptr;
    if (ntdll &&
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(record->ExceptionAddress), &owner_module) &&
        owner_module == ntdll)
      TYK_LOG(5, &g_tag, L"Ignoring ntdll.dll exception: 0x%08X, ntdll.dll offset 0x%08X.", record->ExceptionCode,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(record->ExceptionAddress) -
                                    reinterpret_cast<uintptr_t>(ntdll)));
  }
  switch (record->ExceptionCode) {
    case kCppExceptionCode: {
      const char* name = thrown_type_name(*record);
      return name && std::strcmp(name, kFatalTypeName) == 0;
    }
    case kSelfDumpFullCode:
      force_full = true;
      [[fallthrough]];
    case kSelfDumpCode:
      if (registered) return false;
      if (record->NumberParameters >= 2 && record->ExceptionInformation[0] && record->ExceptionInformation[1]) {
        char text[260];
        SIZE_T read = 0;
        const SIZE_T wanted = std::min<SIZE_T>(record->ExceptionInformation[0], sizeof text);
        ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(record->ExceptionInformation[1]), text,
                          wanted, &read);
        if (read) comment += L" - Cause: " + to_wide(text, static_cast<int>(read));
      }
      return true;
    case kReportFullCode:
      force_full = true;
      [[fallthrough]];
    case kReportCode:
      if (registered) return false;
      if (record->NumberParameters >= 1 && record->ExceptionInformation[0])
        pointers = reinterpret_cast<PEXCEPTION_POINTERS>(record->ExceptionInformation[0]);
      return true;
    default:
      return false;
  }
}

int crash_handler::write_dump(PEXCEPTION_POINTERS pointers, bool counted, const wchar_t* comment, DWORD flags) {
  if (!installed) {
    TYK_LOG(7, &g_tag, L"CrashHandler not installed.");
    return kDumpNotInstalled;
  }
  // An exception already dumped spends nothing of the limit.
  if (pointers && pointers->ContextRecord) {
    if (std::memcmp(pointers->ContextRecord, &g_last_context, sizeof(CONTEXT)) == 0) {
      TYK_LOG(4, &g_tag, L"Exception was already dumped, ignoring...");
      return kDumpRefused;
    }
  }
  if (counted && remaining_dumps.fetch_sub(1) <= 0) {
    TYK_LOG(4, &g_tag, L"CrashHandler dump limit reached.");
    return kDumpRefused;
  }
  if (pointers && pointers->ContextRecord) g_last_context = *pointers->ContextRecord;
  const int external = write_dump_external(pointers, nullptr, comment, flags, nullptr);
  if (external != kDumpWritten) {
    const int internal = write_dump_in_process(pointers, nullptr, comment, flags);
    TYK_LOG(8, &g_tag, L"Minidump generation via zeDump failed with error %d, retried in-process.", external);
    if (internal != kDumpWritten) {
      TYK_LOG(8, &g_tag, L"In-process minidump generation failed with error %d.", internal);
      return internal;
    }
  }
  const DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
  TYK_LOG(4, &g_tag, L"Minidump created successfully. Exception code is: %x", code);
  return kDumpWritten;
}

namespace {

constexpr DWORD kDumperWaitMs = 120000;
constexpr wchar_t kIllegalComment[] = L"Comment contained illegal characters and was removed.";
constexpr wchar_t kLongComment[] = L"Comment exceeded maximum size and was removed.";
constexpr size_t kCommentLimit = 2048;

// The comment as it may stand inside the command line's quotes: a double quote would end
// it and a final backslash would escape the closing quote.
const wchar_t* checked_comment(const wchar_t* comment) {
  if (!comment) return L"";
  const size_t length = std::wcslen(comment);
  if (std::wcschr(comment, L'"') || (length && comment[length - 1] == L'\\')) comment = kIllegalComment;
  if (std::wcslen(comment) > kCommentLimit) comment = kLongComment;
  return comment;
}

}  // namespace

bool crash_handler::full_memory(DWORD flags) const {
  const int32_t fraction = full_dump_fraction;
  return (flags & kDumpFull) || (fraction != 0 && static_cast<int32_t>(dump_id) % fraction == 0);
}

int crash_handler::begin_dump(bool& handle_data) {
  EnterCriticalSection(&dump_lock);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GetVersionExW(&version);
#pragma GCC diagnostic pop
  handle_data = version.dwMajorVersion > 5 || !service_account;
  if (dump_in_progress.exchange(true)) {
    TYK_LOG(7, &g_tag, L"Attempted to WriteDump while another operation is already in progress");
    LeaveCriticalSection(&dump_lock);
    return kDumpRefused;
  }
  if (dump_folder.empty())
    TYK_LOG(7, &g_tag, L"Attempted to dump without setting dump directory. Root will be used...");
  return kDumpWritten;
}

void crash_handler::end_dump() {
  dump_in_progress.exchange(false);
  LeaveCriticalSection(&dump_lock);
}

void crash_handler::build_dump_path(const wchar_t* file_name, const wchar_t* pattern) {
  if (file_name) {
    swprintf(dump_name_buffer, 261, L"%ls", file_name);
  } else {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    swprintf(dump_name_buffer, 261, pattern, now.dwHighDateTime, now.dwLowDateTime);
  }
  if (dump_folder.empty())
    swprintf(dump_path_buffer, 261, L"%ls", dump_name_buffer);
  else
    swprintf(dump_path_buffer, 261, L"%ls\\%ls", dump_folder.c_str(), dump_name_buffer);
}


int crash_handler::write_dump_external(PEXCEPTION_POINTERS pointers, const wchar_t* file_name,
                                       const wchar_t* comment, DWORD flags, const wchar_t* dumper_folder) {
  bool handle_data = false;
  if (begin_dump(handle_data) != kDumpWritten) return kDumpRefused;
  build_dump_path(file_name, (flags & kDumpManual) ? L"unp%u%ux-manual.mdmp" : L"unp%u%ux-unhandled.mdmp");
  create_dump_folder();
  comment = checked_comment(comment);
  int result = kDumpWritten;
  if (dumper_folder) {
    const size_t length = std::wcslen(dumper_folder);
    swprintf(dumper_path_buffer, 261, (length && dumper_folder[length - 1] == L'\\') ? L"%ls%ls" : L"%ls\\%ls",
             dumper_folder, kDumperProgram);
  } else if (dumper_path.empty()) {
    TYK_LOG(7, &g_tag, L"Process dumper filename was not set");
    result = kDumperNotSet;
  } else {
    swprintf(dumper_path_buffer, 261, L"%ls", dumper_path.c_str());
  }
  if (result == kDumpWritten) {
    swprintf_s(command_line_buffer, 3072,
               L"\"%s\" --pid %d --exception_ptr %p --thread_id %d --dump_level %d --handle_data %d --dump_file \"%s\" "
               L"--comment \"%s\"",
               dumper_path_buffer, static_cast<int>(GetCurrentProcessId()), static_cast<void*>(pointers),
               static_cast<int>(GetCurrentThreadId()), full_memory(flags) ? 1 : 0, handle_data ? 1 : 0,
               dump_path_buffer, comment);
    dumper_startup = {};
    dumper_startup.StartupInfo.cb = sizeof dumper_startup;
    DWORD creation = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    if (!attribute_list.empty()) {
      dumper_startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_list.data());
      creation |= CREATE_PROTECTED_PROCESS;
    }
    dumper_process = {};
    if (!CreateProcessW(dumper_path_buffer, command_line_buffer, nullptr, nullptr, FALSE, creation, nullptr, nullptr,
                        &dumper_startup.StartupInfo, &dumper_process)) {
      TYK_LOG(7, &g_tag, L"Failed to start process dumper at '%s' due to error: %d", dumper_path_buffer,
              static_cast<int>(GetLastError()));
      result = kDumperFailed;
    } else {
      // A dumper that hangs must not hold the crashing thread, and the dump lock, for ever.
      if (WaitForSingleObject(dumper_process.hProcess, kDumperWaitMs) == WAIT_TIMEOUT) {
        TYK_LOG(7, &g_tag, L"Process dumper did not finish within %u ms and was terminated",
                static_cast<unsigned>(kDumperWaitMs));
        TerminateProcess(dumper_process.hProcess, ERROR_TIMEOUT);
        WaitForSingleObject(dumper_process.hProcess, INFINITE);
      }
      owner->fire_after_dump(terminating);
      DWORD code = 0;
      if (!GetExitCodeProcess(dumper_process.hProcess, &code)) {
        TYK_LOG(7, &g_tag, L"Failed to get exit code from dumper process, error: %d",
                static_cast<int>(GetLastError()));
        result = kDumperFailed;
      } else {
        result = static_cast<int>(code);
      }
      CloseHandle(dumper_process.hThread);
      CloseHandle(dumper_process.hProcess);
    }
  }
  end_dump();
  return result;
}

int crash_handler::write_kernel_dump(const wchar_t* file_name, bool force) {
  if (!tyk::environment::os_version::is_windows8_1_or_greater()) return kKernelDumpUnsupported;
  EnterCriticalSection(&dump_lock);
  if (dump_folder.empty())
    TYK_LOG(7, &g_tag, L"Attempted to dump without setting dump directory. Root will be used...");
  if (!force) {
    const std::wstring pattern = tyk::files::path_combine(dump_folder, file_name ? file_name : L"*-kernel-manual.*");
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      LeaveCriticalSection(&dump_lock);
      return kDumpWritten;
    }
  }
  if (dump_in_progress.exchange(true)) {
    TYK_LOG(7, &g_tag, L"Attempted to WriteDump while another operation is already in progress");
    LeaveCriticalSection(&dump_lock);
    return kDumpRefused;
  }
  build_dump_path(file_name, L"unp%u%ux-kernel-manual.dmp");
  create_dump_folder();
  HANDLE file = CreateFileW(dump_path_buffer, GENERIC_READ | GENERIC_WRITE, 0, dump_security(), CREATE_ALWAYS,
                            FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    end_dump();
    std::string text;
    string_format(text, "Dump file '%ls' could not be created, error code: %d", dump_path_buffer,
                  static_cast<int>(error));
    throw tyk::exceptions::error(error, text.c_str());
  }
  // The live dump control record as the kernel reads it.
  struct {
    ULONG version;
    ULONG bug_check_code;
    ULONG_PTR bug_check_parameters[4];
    HANDLE dump_file;
    HANDLE cancel_event;
    ULONG flags;
    ULONG add_pages;
  } control{};
  control.dump_file = file;
  if (tyk::environment::os_version::detail::get_instance()->version.dwMajorVersion >= 10) control.flags = 1;
  using debug_control_fn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto debug_control =
      ntdll ? reinterpret_cast<debug_control_fn>(GetProcAddress(ntdll, "NtSystemDebugControl")) : nullptr;
  ULONG returned = 0;
  const LONG status = debug_control ? debug_control(37, &control, sizeof control, nullptr, 0, &returned)
                                    : static_cast<LONG>(0xC0000002);
  CloseHandle(file);
  int result = kDumpWritten;
  if (status < 0) {
    DeleteFileW(dump_path_buffer);
    result = kDumpAttemptsFailed;
  } else {
    owner->fire_after_dump(false);
  }
  end_dump();
  return result;
}

namespace {

// The attached dumper is no debugger the process should see: kernel32's
// IsDebuggerPresent (past a leading short jump) answers zero from now on.
void hide_debugger() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto* entry = kernel32 ? reinterpret_cast<BYTE*>(GetProcAddress(kernel32, "IsDebuggerPresent")) : nullptr;
  if (!entry) return;
  if (entry[0] == 0xEB) entry += 2 + static_cast<signed char>(entry[1]);
  static constexpr BYTE kReturnZero[3] = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
  DWORD protect = 0;
  if (!VirtualProtect(entry, sizeof kReturnZero, PAGE_EXECUTE_READWRITE, &protect)) return;
  std::memcpy(entry, kReturnZero, sizeof kReturnZero);
  VirtualProtect(entry, sizeof kReturnZero, protect, &protect);
  FlushInstructionCache(GetCurrentProcess(), entry, sizeof kReturnZero);
}

}  // namespace

bool crash_handler::register_with_dumper() {
  std::wstring endpoint;
  try {
    endpoint = L"[" + tyk::product_env::get_product_environment().brand_word + L"ZeDumper32]";
  } catch (const std::exception& e) {
    TYK_LOG(5, &g_tag, L"No endpoint of the external dumper: %hs", e.what());
    return false;
  }
  if (zeDumpRpc_IfHandle) RpcBindingFree(&zeDumpRpc_IfHandle);
  RPC_WSTR binding_text = nullptr;
  wchar_t protocol[] = L"ncalrpc";
  if (RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(protocol), nullptr,
                               reinterpret_cast<RPC_WSTR>(endpoint.data()), nullptr, &binding_text) != RPC_S_OK)
    return false;
  const RPC_STATUS bound = RpcBindingFromStringBindingW(binding_text, &zeDumpRpc_IfHandle);
  RpcStringFreeW(&binding_text);
  if (bound != RPC_S_OK) return false;
  BOOL debugged = FALSE;
  if (CheckRemoteDebuggerPresent(GetCurrentProcess(), &debugged) && debugged) return false;
  const bool full = full_memory(0) || static_cast<int32_t>(dump_id) % 16 == 0;
  // A transport failure is raised by the stub; the guard goes on with its status, which
  // registers nothing.
  const long status = zeDumpRegisterProcess(dump_folder.c_str(), dump_first_chance, TRUE, TRUE, full);
  const bool done = status == 0 || status == ERROR_ALREADY_EXISTS;
  if (done) hide_debugger();
  registered = done;
  return done;
}

void crash_handler::unregister_from_dumper() {
  BOOL debugged = FALSE;
  // The attached dumper takes this exception as the notice that the process leaves.
  if (CheckRemoteDebuggerPresent(GetCurrentProcess(), &debugged) && debugged)
    RaiseException(kUnregisterCode, 0, 0, nullptr);
  registered = false;
}


int crash_handler::write_dump_in_process(PEXCEPTION_POINTERS pointers, const wchar_t* file_name,
                                         const wchar_t* comment, DWORD flags) {
  bool handle_data = false;
  if (begin_dump(handle_data) != kDumpWritten) return kDumpRefused;
  build_dump_path(file_name, (flags & kDumpManual) ? L"unp%u%ui-manual.mdmp" : L"unp%u%ui-unhandled.mdmp");

  int result = kDumpFileFailed;
  HANDLE file = INVALID_HANDLE_VALUE;
  create_dump_folder();
  file = CreateFileW(dump_path_buffer, GENERIC_ALL, FILE_SHARE_READ, dump_security(), CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    // Dumps are large and compress well; where the volume cannot, they stay as they are.
    USHORT compression = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    DeviceIoControl(file, FSCTL_SET_COMPRESSION, &compression, sizeof compression, nullptr, 0, &returned, nullptr);
    DWORD type = kBaseDumpType | (handle_data ? MiniDumpWithHandleData : 0);
    if (!full_memory(flags)) type &= ~static_cast<DWORD>(MiniDumpWithFullMemory);
    std::wstring text = L"Dumped by CrashHandler";
    if (comment) text += std::wstring(L"\r\n") + comment;
    MINIDUMP_USER_STREAM stream{CommentStreamW, static_cast<ULONG>((text.size() + 1) * sizeof(wchar_t)),
                                const_cast<wchar_t*>(text.c_str())};
    MINIDUMP_USER_STREAM_INFORMATION streams{1, &stream};
    MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), pointers, FALSE};
    result = kDumpAttemptsFailed;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (write_minidump(GetCurrentProcess(), GetCurrentProcessId(), file, static_cast<MINIDUMP_TYPE>(type),
                         pointers ? &exception : nullptr, &streams, nullptr)) {
        OutputDebugStringW(L"Dumped successfully in-process.");
        result = kDumpWritten;
        break;
      }
      if (attempt == 1) {
        type &= ~kFirstReduction;
        OutputDebugStringW(L"Failed to dump in-process on attempt #1.");
      } else if (attempt == 2) {
        type &= ~kSecondReduction;
        OutputDebugStringW(L"Failed to dump in-process on attempt #2.");
      } else {
        OutputDebugStringW(L"Failed to dump in-process on attempt #3.");
      }
    }
    CloseHandle(file);
    if (result != kDumpWritten) DeleteFileW(dump_path_buffer);
  }
  owner->fire_after_dump(terminating);
  end_dump();
  return result;
}

}  // namespace tyk::crashguard
