// The process's crash guard: its hooks turn crashes, self-dump requests and fatal throws
// into minidumps in the folder given at installation.
#pragma once
#include <windows.h>

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tyk::crashguard {

// Installation flags.
inline constexpr uint32_t kInstallFilter = 0x001;
inline constexpr uint32_t kWatchResources = 0x004;
inline constexpr uint32_t kWatchWindows = 0x010;
inline constexpr uint32_t kRegisterExternal = 0x020;
inline constexpr uint32_t kInstallVectored = 0x100;
inline constexpr uint32_t kSetErrorMode = 0x200;

// Results of Install.
inline constexpr int kInstalledExternal = 0;
inline constexpr int kInstalledInternal = 1;
inline constexpr int kAlreadyInstalled = 2;
inline constexpr int kNoDumpFolder = 3;
inline constexpr int kHooksFailed = 5;
inline constexpr int kShutdownOrNoImage = 6;

// Results of the dump writers.
inline constexpr int kDumpWritten = 0;
inline constexpr int kDumpInterrupted = 1;
inline constexpr int kDumpNotInstalled = 2;
inline constexpr int kDumperNotSet = 4;
inline constexpr int kDumpFileFailed = 5;
inline constexpr int kDumpAttemptsFailed = 6;
inline constexpr int kDumperFailed = 7;
inline constexpr int kDumpRefused = 8;
inline constexpr int kKernelDumpUnsupported = 9;

// Self-dump exception codes.
inline constexpr DWORD kUnregisterCode = 0x60AA0003;
inline constexpr DWORD kSelfDumpCode = 0x60AA0004;
inline constexpr DWORD kSelfDumpFullCode = 0x60AA0005;
inline constexpr DWORD kReportCode = 0x60AA0006;
inline constexpr DWORD kReportFullCode = 0x60AA0007;

// The external dumper program beside the executable.
inline constexpr wchar_t kDumperProgram[] = L"zeDump.exe";

// Removes its callback when destroyed.
class CrashGuardCallback {
 public:
  explicit CrashGuardCallback(const boost::signals2::connection& connection);
  virtual ~CrashGuardCallback();
  CrashGuardCallback(const CrashGuardCallback&) = delete;
  CrashGuardCallback& operator=(const CrashGuardCallback&) = delete;

 private:
  boost::signals2::connection connection_;
};

class ICrashGuardModule {
 public:
  virtual ~ICrashGuardModule() = default;
  virtual int Install(const std::wstring& dump_folder, uint32_t flags, uint32_t dump_limit) = 0;
  virtual int Install(const std::wstring& dump_folder, const std::wstring& dumper_location, uint32_t flags,
                      uint32_t dump_limit) = 0;
  virtual bool Uninstall() = 0;
  virtual bool IsInstalled() = 0;
  virtual void SetDumpFolder(const std::wstring& folder) = 0;
  virtual void SetDumperFolder(const std::wstring& path) = 0;
  virtual int32_t SetFullDumpFraction(int32_t n) = 0;
  virtual std::unique_ptr<CrashGuardCallback> AddCallback(boost::function<void()> callback) = 0;
  virtual std::unique_ptr<CrashGuardCallback> AddFatalCallback(boost::function<void()> callback) = 0;
  virtual int WriteManualDump(PEXCEPTION_POINTERS pointers, const wchar_t* file_name, const wchar_t* comment) = 0;
  virtual int WriteManualDumpExternal(PEXCEPTION_POINTERS pointers, const wchar_t* file_name, const wchar_t* comment,
                                      const wchar_t* dumper_folder) = 0;
  [[noreturn]] virtual void CrashNow() = 0;
  // A thread that crashes the process after the delay; the caller closes the handle.
  virtual HANDLE StartCrashThread(int32_t delay_ms) = 0;
  // Throws tyk::exceptions::error when the dump file cannot be created.
  virtual int WriteKernelDump(const wchar_t* file_name, bool force) = 0;
  // Marks (enter) or unmarks the thread (0: the calling one) for the process watcher's
  // hang check; marks nest. Answers the thread's mark count, 0 without a watcher.
  virtual uint32_t WatchThread(bool enter, uint32_t thread_id) = 0;
};

class crash_handler;

class CrashGuardModule : public ICrashGuardModule {
 public:
  CrashGuardModule();
  ~CrashGuardModule() override;

  int Install(const std::wstring& dump_folder, uint32_t flags, uint32_t dump_limit) override;
  int Install(const std::wstring& dump_folder, const std::wstring& dumper_location, uint32_t flags,
              uint32_t dump_limit) override;
  bool Uninstall() override;
  bool IsInstalled() override;
  void SetDumpFolder(const std::wstring& folder) override;
  void SetDumperFolder(const std::wstring& path) override;
  int32_t SetFullDumpFraction(int32_t n) override;
  std::unique_ptr<CrashGuardCallback> AddCallback(boost::function<void()> callback) override;
  std::unique_ptr<CrashGuardCallback> AddFatalCallback(boost::function<void()> callback) override;
  int WriteManualDump(PEXCEPTION_POINTERS pointers, const wchar_t* file_name, const wchar_t* comment) override;
  int WriteManualDumpExternal(PEXCEPTION_POINTERS pointers, const wchar_t* file_name, const wchar_t* comment,
                              const wchar_t* dumper_folder) override;
  [[noreturn]] void CrashNow() override;
  HANDLE StartCrashThread(int32_t delay_ms) override;
  int WriteKernelDump(const wchar_t* file_name, bool force) override;
  uint32_t WatchThread(bool enter, uint32_t thread_id) override;

  // The state, built on first use; throws when dbghelp cannot be bound.
  crash_handler& handler();
  void fire_after_dump(bool terminating);

 private:
  int32_t install_count_ = 0;
  std::atomic<crash_handler*> handler_{nullptr};
  boost::signals2::signal<void()> after_dump_;
  boost::signals2::signal<void()> fatal_;
};

// The process's crash guard, made during static initialisation; an empty pointer means
// the guard is being destroyed.
extern std::shared_ptr<ICrashGuardModule>& g_crashGuardModule;

// The hooks, for tests and for code that must call them directly.
LONG WINAPI UnhandledFilter(PEXCEPTION_POINTERS pointers);
LONG CALLBACK VectoredExceptionHandler(PEXCEPTION_POINTERS pointers);
// The thread of StartCrashThread: the delay (milliseconds) is its parameter.
DWORD WINAPI CrashThreadProc(LPVOID parameter);
// At exit: sets the event that "TYK_CRASH_SIGNAL_EVENT" names and never returns.
void SignalCrashEventAtExit();

}  // namespace tyk::crashguard
