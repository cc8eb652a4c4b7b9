// The process watcher: a thread that looks at its own process every 30 seconds and
// dumps it when it seems to leak memory, threads or handles, to spin for hours or to hang
// (a hung window of the installing thread, a marked thread that makes no progress).
// One module of a process runs it; the others reach it through the process storage.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

namespace tyk::crashguard {

class CrashGuardModule;

// The process storage entry under which the running watcher publishes itself.
inline constexpr char kWatcherSingleton[] = "tyk::crashguard::ProcessWatcher::Singleton::v1";

class IProcessWatcher {
 public:
  virtual ~IProcessWatcher() = default;
  // Marks (enter) or unmarks a thread (0: the calling one); marks nest by count. Answers
  // the new count (0 for an unmark of an unmarked thread). Any thread.
  virtual uint32_t WatchThread(bool enter, uint32_t thread_id) = 0;
};

namespace detail {

struct mark_entry {
  int32_t count = 0;
  uint32_t strikes = 0;                 // consecutive checks without progress
  uint64_t creation = ~uint64_t{0};     // FILETIME of the thread's creation; all ones: not known
  uint64_t cycles = 0;                  // progress at the last check
};

// What the watcher thread and its owner share; the thread keeps it alive.
class ProcessWatcherController : public std::enable_shared_from_this<ProcessWatcherController> {
 public:
  explicit ProcessWatcherController(CrashGuardModule* module);
  ~ProcessWatcherController();
  ProcessWatcherController(const ProcessWatcherController&) = delete;
  ProcessWatcherController& operator=(const ProcessWatcherController&) = delete;

  bool running() const { return thread_id.load() != 0; }
  // Signals the stop event and waits for the thread (not from the thread itself).
  void stop_and_wait();
  // Marks or unmarks a thread (0: the calling one) under the marks lock; the new count.
  uint32_t mark(bool enter, DWORD thread_id);

  CrashGuardModule* owner;
  DWORD starter_thread = 0;
  uint32_t flags = 0;
  std::thread thread;
  std::atomic<DWORD> thread_id{0};
  HANDLE stop_event;
  CRITICAL_SECTION marks_lock;
  std::map<DWORD, mark_entry> marks;
};

}  // namespace detail

class ProcessWatcher : public IProcessWatcher {
 public:
  explicit ProcessWatcher(CrashGuardModule* module);
  // Signals the thread to stop and lets it end by itself.
  ~ProcessWatcher() override;
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

  // Starts the thread with the installation flags; throws tyk::exceptions::error 4317
  // ("Already running") when it runs.
  void Start(uint32_t flags);
  uint32_t WatchThread(bool enter, uint32_t thread_id) override;
  bool running() const { return controller_->running(); }
  // The watcher thread's id; 0 when it does not run.
  DWORD thread_id() const { return controller_->thread_id.load(); }
  // Signals the thread and waits for its end.
  void Stop();

 private:
  CrashGuardModule* owner_;
  std::shared_ptr<detail::ProcessWatcherController> controller_;
};

}  // namespace tyk::crashguard
