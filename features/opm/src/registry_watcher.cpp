#include "registry_watcher.h"

#include <winreg.h>

#include <exception>
#include <type_traits>

namespace tyk::opm {

namespace {

constexpr DWORD kNotifyFilter =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
constexpr DWORD kFailurePauseMs = 1000;

// One watched key of the watch thread.
struct key_record {
  key_record(HKEY opened, std::wstring watched)
      : key(opened, RegCloseKey),
        path(std::move(watched)),
        changed(CreateEventW(nullptr, FALSE, FALSE, nullptr), CloseHandle) {}
  std::shared_ptr<std::remove_pointer_t<HKEY>> key;
  std::wstring path;
  std::shared_ptr<void> changed;  // auto reset
  bool armed = false;             // a notification is pending on the key
};

}  // namespace

std::unique_ptr<registry_watcher_intf> registry_watcher::factory::create(std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<registry_watcher>(std::move(logger));
}

registry_watcher::registry_watcher(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "reg_watch"),
      stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr), CloseHandle) {}

registry_watcher::~registry_watcher() { stop(); }

void registry_watcher::set_paths(const std::vector<std::wstring>& paths) {
  stop();
  paths_ = paths;
  restart();
}

void registry_watcher::set_path(const std::wstring& path) { set_paths({path}); }

void registry_watcher::stop() {
  if (!thread_ || !thread_->joinable()) return;
  SetEvent(stop_event_.get());
  thread_->join();
}

void registry_watcher::restart() {
  ResetEvent(stop_event_.get());
  thread_ = std::make_shared<std::thread>([this] {
    try {
      watch();
    } catch (const std::exception& e) {
      logger()->log(7, &tag(), "Registry watcher stopped by exception, reason: %s", e.what());
    }
  });
}

std::shared_ptr<tyk::registrator_intf> registry_watcher::register_handler(registry_change_handler_intf* handler) {
  return handlers_.register_callback([this, handler](const std::wstring& path) {
    // One failing handler neither ends the watch thread nor keeps the others uncalled.
    try {
      handler->on_registry_change(path);
    } catch (const std::exception& e) {
      logger()->log(7, &tag(), "Registry change handler failed with exception, reason: %s", e.what());
    } catch (...) {
      logger()->log(7, &tag(), "Registry change handler failed with an unknown exception.");
    }
  });
}

bool registry_watcher::pause_after_failure() {
  return WaitForSingleObject(stop_event_.get(), kFailurePauseMs) == WAIT_TIMEOUT;
}

void registry_watcher::watch() {
  std::vector<key_record> records;
  for (const std::wstring& path : paths_) {
    HKEY key = nullptr;
    LONG error = ERROR_INVALID_PARAMETER;
    if (!path.empty())
      error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) {
      logger()->log_w(7, &tag(), L"Failed to create registry path %s, with error '%d'.", path.c_str(),
                      static_cast<int>(error));
      return;
    }
    RegCloseKey(key);
    error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_NOTIFY | KEY_WOW64_32KEY, &key);
    if (error != ERROR_SUCCESS) {
      logger()->log_w(7, &tag(), L"Open registry path '%s' for watching failed with error '%ld'.", path.c_str(), error);
      return;
    }
    records.emplace_back(key, path);
  }
  bool announced = false;
  for (;;) {
    std::vector<HANDLE> handles{stop_event_.get()};
    LONG error = ERROR_SUCCESS;
    for (key_record& record : records) {
      // A key stays armed until it fires: arming it again would stack a second
      // notification on it, and one change would wake the thread twice.
      if (!record.armed) {
        error = RegNotifyChangeKeyValue(record.key.get(), FALSE, kNotifyFilter, record.changed.get(), TRUE);
        if (error != ERROR_SUCCESS) {
          logger()->log_w(7, &tag(), L"Watching registry path '%s' failed with error '%ld'.", record.path.c_str(),
                          error);
          break;
        }
        record.armed = true;
      }
      handles.push_back(record.changed.get());
    }
    // A key left unarmed is armed again after a pause, not given up.
    if (error != ERROR_SUCCESS) {
      if (!pause_after_failure()) return;
      continue;
    }
    if (!announced)
      for (const key_record& record : records)
        logger()->log_w(0, &tag(), L"Registry path '%s' is watched.", record.path.c_str());
    announced = true;
    DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return;
    if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + handles.size()) {
      key_record& fired = records[result - WAIT_OBJECT_0 - 1];
      // Armed again before the handlers read the key: a change made while they run fires
      // the next pass instead of being lost. Should this fail, the next pass arms it again
      // and says why.
      fired.armed =
          RegNotifyChangeKeyValue(fired.key.get(), FALSE, kNotifyFilter, fired.changed.get(), TRUE) == ERROR_SUCCESS;
      handlers_.invoke(fired.path);
      continue;
    }
    logger()->log(7, &tag(), "Waiting for registry changes failed with error '%lu'.", GetLastError());
    if (!pause_after_failure()) return;
  }
}

}  // namespace tyk::opm
