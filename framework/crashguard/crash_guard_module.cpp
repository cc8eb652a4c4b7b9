#include "crash_guard_module.h"

#include <windows.h>

#include <gsl/narrow>

#include <cstdio>
#include <cwchar>
#include <string>

#include "crash_handler.h"
#include "log/line_prefix.h"

namespace tyk::crashguard {

namespace {

const tyk::log::area_tag g_tag("crashguard");

constexpr DWORD kEnvVarNotFound = 203;  // ERROR_ENVVAR_NOT_FOUND

// The process-wide instance lock, made before the program's entry runs. The executable
// never deletes it, so crashes during the destruction of globals still find it.
CRITICAL_SECTION* instance_lock() {
  static CRITICAL_SECTION* lock = [] {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
  }();
  return lock;
}
[[maybe_unused]] CRITICAL_SECTION* const g_instance_lock = instance_lock();

// This module's base address, as the environment marker holds it.
uintptr_t module_base() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&module_base), &module);
  return reinterpret_cast<uintptr_t>(module);
}

std::wstring marker_name() { return L"CrashHandlerInstalled-" + std::to_wstring(GetCurrentProcessId()); }

// The marker's value, or empty with the error (203 when it is missing).
std::wstring read_marker(DWORD& error) {
  wchar_t buffer[32] = {};
  error = ERROR_SUCCESS;
  const DWORD length = GetEnvironmentVariableW(marker_name().c_str(), buffer, 32);
  if (length == 0 || length >= 32) {
    error = length ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
    return {};
  }
  return std::wstring(buffer, length);
}

}  // namespace

// Never released in the executable: crashes while globals are destroyed still find it.
std::shared_ptr<ICrashGuardModule>& g_crashGuardModule =
    *new std::shared_ptr<ICrashGuardModule>(std::make_shared<CrashGuardModule>());

CrashGuardCallback::CrashGuardCallback(const boost::signals2::connection& connection) : connection_(connection) {}

CrashGuardCallback::~CrashGuardCallback() { connection_.disconnect(); }

CrashGuardModule::CrashGuardModule() = default;

CrashGuardModule::~CrashGuardModule() {
  crash_handler* state = handler_.exchange(nullptr);
  if (!state) return;
  if (install_count_ > 0) state->uninstall();
  delete state;
}

crash_handler& CrashGuardModule::handler() {
  crash_handler* state = handler_.load();
  if (state) return *state;
  auto* made = new crash_handler(this);
  if (handler_.compare_exchange_strong(state, made)) return *made;
  delete made;
  return *state;
}

void CrashGuardModule::fire_after_dump(bool terminating) {
  after_dump_();
  if (terminating) fatal_();
}

int CrashGuardModule::Install(const std::wstring& dump_folder, uint32_t flags, uint32_t dump_limit) {
  return Install(dump_folder, std::wstring(), flags, dump_limit);
}

int CrashGuardModule::Install(const std::wstring& dump_folder, const std::wstring& dumper_location, uint32_t flags,
                              uint32_t dump_limit) {
  if (dll_shutdown_in_progress()) return kShutdownOrNoImage;
  DWORD error = ERROR_SUCCESS;
  const std::wstring marker = read_marker(error);
  if (!marker.empty()) {
    if (install_count_++ >= 1) {
      TYK_LOG(2, &g_tag, L"Crash handler installed multiple times from this binary, ignoring additional install request");
      return kAlreadyInstalled;
    }
    TYK_LOG(2, &g_tag, L"Crash handler is already resident in this process. Enabling only manual dumping from this binary.");
    const int code = handler().install(dump_folder, dumper_location, 0, dump_limit);
    return code == kInstalledExternal || code == kInstalledInternal ? kAlreadyInstalled : code;
  }
  if (error != kEnvVarNotFound)
    TYK_LOG(7, &g_tag, L"Could not access environment variables, crash handler will be installed anyway.");
  const int code = handler().install(dump_folder, dumper_location, flags, dump_limit);
  if (code != kInstalledExternal && code != kInstalledInternal) return code;
  const uintptr_t base = module_base();
  if (reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)) != base)
    TYK_LOG(5, &g_tag, L"Installing crashguard from DLL instead of executable. Crashes in global destruction cannot be handled.");
  ++install_count_;
  SetEnvironmentVariableW(marker_name().c_str(), std::to_wstring(base).c_str());
  TYK_LOG(2, &g_tag, L"Crash handler installed successfully process-wide from module %llXh",
          static_cast<unsigned long long>(base));
  return code;
}

bool CrashGuardModule::Uninstall() {
  if (dll_shutdown_in_progress()) return false;
  // An uninstall without an install finds no marker below, rather than a count that
  // would hold off the next real uninstall.
  if (install_count_ > 0 && --install_count_ != 0) return true;
  DWORD error = ERROR_SUCCESS;
  const std::wstring marker = read_marker(error);
  if (error == kEnvVarNotFound) {
    TYK_LOG(7, &g_tag, L"Calling Uninstall when crash handler is not installed.");
    return false;
  }
  if (error != ERROR_SUCCESS) TYK_LOG(7, &g_tag, L"Uninstall failed to read from environment block. Error: %u", error);
  const std::wstring own = std::to_wstring(module_base());
  if (marker != own) {
    TYK_LOG(4, &g_tag, L"Uninstall from module %s ignored since CrashHandler was installed by module %s", own.c_str(),
            marker.c_str());
    return true;
  }
  const bool done = handler().uninstall();
  if (done) {
    SetEnvironmentVariableW(marker_name().c_str(), nullptr);
    TYK_LOG(2, &g_tag, L"CrashGuard uninstalled successfully");
  }
  install_count_ = 0;
  return done;
}

bool CrashGuardModule::IsInstalled() { return handler().installed; }

void CrashGuardModule::SetDumpFolder(const std::wstring& folder) { handler().dump_folder = folder; }

void CrashGuardModule::SetDumperFolder(const std::wstring& path) { handler().set_dumper_location(path); }

int32_t CrashGuardModule::SetFullDumpFraction(int32_t n) { return handler().full_dump_fraction.exchange(n); }

std::unique_ptr<CrashGuardCallback> CrashGuardModule::AddCallback(boost::function<void()> callback) {
  return std::make_unique<CrashGuardCallback>(after_dump_.connect(callback, boost::signals2::at_back));
}

std::unique_ptr<CrashGuardCallback> CrashGuardModule::AddFatalCallback(boost::function<void()> callback) {
  return std::make_unique<CrashGuardCallback>(fatal_.connect(callback, boost::signals2::at_back));
}

namespace {

std::wstring manual_comment(const wchar_t* comment) {
  return comment ? std::wstring(L"Cause: Manual dump - ") + comment : std::wstring(L"Cause: Manual dump");
}

}  // namespace

// Manual dumps need no installation, spend nothing of the limit and are not compared
// with the last dumped exception.
int CrashGuardModule::WriteManualDump(PEXCEPTION_POINTERS pointers, const wchar_t* file_name, const wchar_t* comment) {
  return handler().write_dump_in_process(pointers, file_name, manual_comment(comment).c_str(), kDumpManual);
}

int CrashGuardModule::WriteManualDumpExternal(PEXCEPTION_POINTERS pointers, const wchar_t* file_name,
                                              const wchar_t* comment, const wchar_t* dumper_folder) {
  return handler().write_dump_external(pointers, file_name, manual_comment(comment).c_str(), kDumpManual,
                                       dumper_folder);
}

HANDLE CrashGuardModule::StartCrashThread(int32_t delay_ms) {
  return CreateThread(nullptr, 0, CrashThreadProc, reinterpret_cast<LPVOID>(static_cast<intptr_t>(delay_ms)), 0,
                      nullptr);
}

int CrashGuardModule::WriteKernelDump(const wchar_t* file_name, bool force) {
  return handler().write_kernel_dump(file_name, force);
}

uint32_t CrashGuardModule::WatchThread(bool enter, uint32_t thread_id) {
  global_hooks& hooks = handler().hooks;
  if (hooks.foreign_watcher) return hooks.foreign_watcher->WatchThread(enter, thread_id);
  return hooks.watcher.running() ? hooks.watcher.WatchThread(enter, thread_id) : 0;
}

void CrashGuardModule::CrashNow() {
  TYK_LOG(5, &g_tag, L"User-initiated crash commencing");
  *static_cast<volatile int*>(nullptr) = 0;
  __builtin_unreachable();
}

DWORD WINAPI CrashThreadProc(LPVOID parameter) {
  const auto delay = static_cast<int32_t>(reinterpret_cast<intptr_t>(parameter));
  TYK_LOG(5, &g_tag, L"User-initiated crash in %d ms", delay);
  Sleep(gsl::narrow<DWORD>(delay));
  TYK_LOG(5, &g_tag, L"User-initiated crash commencing");
  *static_cast<volatile int*>(nullptr) = 0;
  return 0;
}

void SignalCrashEventAtExit() {
  wchar_t value[16] = {};
  if (GetEnvironmentVariableW(L"TYK_CRASH_SIGNAL_EVENT", value, 16) != 10) return;
  // Ten hexadecimal characters, "0x" allowed in front; anything else is no event.
  const wchar_t* digits = (value[0] == L'0' && (value[1] == L'x' || value[1] == L'X')) ? value + 2 : value;
  if (!*digits || std::wcsspn(digits, L"0123456789abcdefABCDEF") != std::wcslen(digits)) return;
  const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(digits, nullptr, 16)));
  // Only an event handle the process holds (one it inherited) is set.
  if (!handle || !SetEvent(handle)) return;
  for (;;) Sleep(INFINITE);
}

LONG WINAPI UnhandledFilter(PEXCEPTION_POINTERS pointers) {
  EnterCriticalSection(instance_lock());
  const std::shared_ptr<ICrashGuardModule> module = g_crashGuardModule;
  auto* guard = static_cast<CrashGuardModule*>(module.get());
  if (!guard) {
    TYK_LOG(8, &g_tag, L"Attempted to dump when CrashGuard is being destroyed");
    LeaveCriticalSection(instance_lock());
    return EXCEPTION_CONTINUE_SEARCH;
  }
  LONG answer = EXCEPTION_CONTINUE_SEARCH;
  try {
    answer = guard->handler().filter(pointers);
  } catch (...) {
  }
  LeaveCriticalSection(instance_lock());
  return answer;
}

LONG CALLBACK VectoredExceptionHandler(PEXCEPTION_POINTERS pointers) {
  static thread_local bool running = false;
  if (running) return EXCEPTION_CONTINUE_SEARCH;
  running = true;
  const std::shared_ptr<ICrashGuardModule> module = g_crashGuardModule;
  if (!module) {
    TYK_LOG(7, &g_tag, L"Processing VectoredExceptionHandler when CrashGuard is being destroyed");
  } else {
    try {
      crash_handler& state = static_cast<CrashGuardModule*>(module.get())->handler();
      std::wstring comment = L"Cause: VectoredExceptionHandler";
      bool force_full = false;
      if (state.should_dump(pointers, force_full, comment))
        state.write_dump(pointers, true, comment.c_str(), force_full ? kDumpManual | kDumpFull : kDumpManual);
    } catch (...) {
    }
  }
  running = false;
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace tyk::crashguard
