#include "process_watcher.h"

#include <windows.h>

#include "exceptions/exceptions.h"
#include "lifetime/at_exit.h"
#include "log/line_prefix.h"
#include "process_monitor.h"
#include "utils/process_storage.h"

namespace tyk::crashguard {

namespace {

const tyk::log::area_tag g_tag("crashguard");

constexpr DWORD kAlreadyRunning = 4317;  // ERROR_INVALID_OPERATION

// Stops the watcher before the modules it dumps through go.
class watcher_exit_node final : public tyk::lifetime::at_exit_action_node_base {
 public:
  explicit watcher_exit_node(std::weak_ptr<detail::ProcessWatcherController> controller)
      : controller_(std::move(controller)) {}
  uint32_t order() const override { return tyk::lifetime::order::process_watcher; }
  void run() override {
    if (auto controller = controller_.lock(); controller && controller->running()) controller->stop_and_wait();
  }

 private:
  std::weak_ptr<detail::ProcessWatcherController> controller_;
};

void watcher_thread(std::shared_ptr<detail::ProcessWatcherController> controller) {
  try {
    ProcessMonitor monitor(controller->owner, controller);
    monitor.run();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"Process watcher ended with exception: %hs", e.what());
  }
  controller->thread_id = 0;
}

}  // namespace

namespace detail {

ProcessWatcherController::ProcessWatcherController(CrashGuardModule* module)
    : owner(module), stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  InitializeCriticalSection(&marks_lock);
}

ProcessWatcherController::~ProcessWatcherController() {
  // The last owner may be the watcher thread itself, on its way out.
  if (thread.joinable()) thread.detach();
  DeleteCriticalSection(&marks_lock);
  if (stop_event) CloseHandle(stop_event);
}

void ProcessWatcherController::stop_and_wait() {
  SetEvent(stop_event);
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

uint32_t ProcessWatcherController::mark(bool enter, DWORD id) {
  if (!id) id = GetCurrentThreadId();
  EnterCriticalSection(&marks_lock);
  uint32_t count = 0;
  if (enter) {
    count = static_cast<uint32_t>(++marks[id].count);
  } else if (auto entry = marks.find(id); entry != marks.end()) {
    if (--entry->second.count <= 0)
      marks.erase(entry);
    else
      count = static_cast<uint32_t>(entry->second.count);
  }
  LeaveCriticalSection(&marks_lock);
  return count;
}

}  // namespace detail

ProcessWatcher::ProcessWatcher(CrashGuardModule* module)
    : owner_(module), controller_(std::make_shared<detail::ProcessWatcherController>(module)) {}

ProcessWatcher::~ProcessWatcher() {
  if (controller_->running()) SetEvent(controller_->stop_event);
  if (tyk::storage::get<IProcessWatcher*>(kWatcherSingleton) == this)
    tyk::storage::set<IProcessWatcher*>(kWatcherSingleton, nullptr);
}

void ProcessWatcher::Start(uint32_t flags) {
  detail::ProcessWatcherController& controller = *controller_;
  if (controller.running()) throw tyk::exceptions::error(kAlreadyRunning, "Already running");
  tyk::storage::set<IProcessWatcher*>(kWatcherSingleton, this);
  controller.starter_thread = GetCurrentThreadId();
  controller.flags = flags;
  ResetEvent(controller.stop_event);
  if (controller.thread.joinable()) controller.thread.join();
  controller.thread_id = ~DWORD{0};  // running from here; the thread sets its own id
  controller.thread = std::thread([shared = controller_] {
    shared->thread_id = GetCurrentThreadId();
    watcher_thread(shared);
  });
  tyk::lifetime::impl::register_at_exit_node(new watcher_exit_node(controller_));
}

void ProcessWatcher::Stop() {
  if (controller_->running() || controller_->thread.joinable()) controller_->stop_and_wait();
}

uint32_t ProcessWatcher::WatchThread(bool enter, uint32_t thread_id) { return controller_->mark(enter, thread_id); }

}  // namespace tyk::crashguard
