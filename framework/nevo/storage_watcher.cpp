#include "tyk/framework/nevo/storage_watcher.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <typeinfo>
#include <vector>

#include "exceptions/exceptions.h"
#include "mi/version_check.h"
#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/storage_manager.h"
#include "tyk/framework/nevo/thread_procedure_wrapper.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// The component identities of this part's channel object.
bxlog::message_ids storage_watcher_component;

constexpr wchar_t kCommon[] = L"Common";
constexpr wchar_t kEngineApp[] = L"Nevo";
constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
// Changes that come within this time of the first reach each handler once.
constexpr std::chrono::milliseconds kMergeWindow{300};

log_point open_attempt_point{2, 4, "storage_watcher.open_registry_for_watching.info Attempt to create storage root path."};
log_point whole_attempt_point{
    2, 4, "storage_watcher.watch_whole_storage_thread_procedure.info Attempt to create storage root path."};
log_point stopping_point{0, 5, "storage_watcher.notification_thread_procedure.stopping"};
log_point enumerate_failed_point{
    7, 2, "storage_watcher.watch_whole_storage_thread_procedure.fail to enumerate apps in storage, retrying..."};
log_point arm_failed_point{7, 2,
                           "storage_watcher.watch_whole_storage_thread_procedure.fail to register notify event, registry "
                           "has been most likely deleted between calls, retrying..."};
log_point wait_failed_point{7, 2, "storage_watcher.watch_whole_storage_thread_procedure.fail Waiting ended with error"};
log_point app_handler_failed_point{
    7, 2, "storage_watcher.register_app_storage_handler.exception during callback for [handler:'%s', app_id:'%s']"};
log_point storage_handler_failed_point{
    7, 2, "storage_watcher.register_storage_handler.exception during callback for [handler:'%s', app_id:'%s']"};

// Closes what a thread body opened, also when it leaves by an exception.
struct handle_guard {
  HANDLE handle;
  ~handle_guard() {
    if (handle) CloseHandle(handle);
  }
};
struct key_guard {
  HKEY key;
  ~key_guard() {
    if (key) RegCloseKey(key);
  }
};

HANDLE create_manual_reset_event() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) throw tyk::exceptions::error(GetLastError(), "CreateEventW failed");
  return event;
}

std::shared_ptr<tyk::registrator_intf> shared(std::unique_ptr<tyk::registrator_intf> token) {
  return std::shared_ptr<tyk::registrator_intf>(std::move(token));
}

}  // namespace

std::unique_ptr<storage_watcher_intf> storage_watcher::factory::create(const std::wstring& root_key,
                                                                       std::shared_ptr<tyk::log::ILogger> logger,
                                                                       bxlog::logger_holder channel) {
  return std::make_unique<storage_watcher>(root_key, std::move(logger), std::move(channel));
}

storage_watcher::storage_watcher(const std::wstring& root_key, std::shared_ptr<tyk::log::ILogger> logger,
                                 bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_store"),
      channel_(bxlog::channel::create(channel, storage_watcher_component)),
      root_key_(root_key) {}

storage_watcher::~storage_watcher() {
  {
    std::lock_guard<std::mutex> hold(pending_mutex_);
    stop_ = true;
  }
  {
    std::lock_guard<std::mutex> hold(whole_store_mutex_);
    if (whole_store_stop_) {
      SetEvent(whole_store_stop_);
      if (whole_store_thread_.joinable()) whole_store_thread_.join();
      CloseHandle(whole_store_stop_);
      whole_store_stop_ = nullptr;
    }
  }
  pending_changed_.notify_all();
  if (notification_thread_.joinable()) notification_thread_.join();
  std::lock_guard<std::mutex> hold(watches_mutex_);
  for (auto& [app_id, watch] : watches_) {
    SetEvent(watch.stop_event);
    if (watch.thread.joinable()) watch.thread.join();
    CloseHandle(watch.stop_event);
  }
  watches_.clear();
}

std::shared_ptr<tyk::registrator_intf> storage_watcher::register_app_storage_handler(storage_change_handler* handler,
                                                                                     const std::wstring& app_id) {
  start_watching_app(app_id);
  return shared(app_callbacks_.register_callback(
      [this, handler, app_id](const std::wstring& changed) {
        if (changed == app_id) dispatch(handler, changed, false);
      },
      [this, app_id] { stop_watching_app(app_id); }));
}

std::shared_ptr<tyk::registrator_intf> storage_watcher::register_common_storage_handler(
    storage_change_handler* handler) {
  return register_app_storage_handler(handler, kCommon);
}

std::shared_ptr<tyk::registrator_intf> storage_watcher::register_storage_handler(storage_change_handler* handler) {
  {
    std::lock_guard<std::mutex> hold(whole_store_mutex_);
    if (!whole_store_stop_) {
      whole_store_stop_ = create_manual_reset_event();
      try {
        whole_store_thread_ = std::thread([this] {
          thread_procedure_wrapper(&storage_watcher::watch_whole_storage_thread_procedure, this, channel_, logger());
        });
      } catch (...) {
        CloseHandle(whole_store_stop_);
        whole_store_stop_ = nullptr;
        throw;
      }
    }
  }
  return shared(storage_callbacks_.register_callback(
      [this, handler](const std::wstring& changed) { dispatch(handler, changed, true); }));
}

void storage_watcher::dispatch(storage_change_handler* handler, const std::wstring& app_id, bool storage_handler) {
  try {
    if (app_id == kCommon)
      handler->on_common_storage_changed();
    else
      handler->on_app_storage_changed(app_id);
  } catch (...) {
    log_point& point = storage_handler ? storage_handler_failed_point : app_handler_failed_point;
    engine_log(point, log_rule::channel_object, *this, channel_,
               tyk::mi::detail::type_name(typeid(storage_change_handler)), to_narrow(app_id));
  }
}

void storage_watcher::start_watching_app(const std::wstring& app_id) {
  std::lock_guard<std::mutex> hold(watches_mutex_);
  // A notification thread that ended after its fourth failure is not started again.
  if (!notification_thread_.joinable())
    notification_thread_ = std::thread([this] {
      thread_procedure_wrapper(&storage_watcher::notification_thread_procedure, this, channel_, logger());
    });
  auto found = watches_.find(app_id);
  if (found == watches_.end()) {
    app_watch watch;
    watch.stop_event = create_manual_reset_event();
    try {
      const HANDLE stop = watch.stop_event;
      watch.thread = std::thread([this, app_id, stop] {
        thread_procedure_wrapper(&storage_watcher::watch_app_storage_thread_procedure, this, channel_, logger(), app_id,
                                 stop);
      });
    } catch (...) {
      CloseHandle(watch.stop_event);
      throw;
    }
    found = watches_.emplace(app_id, std::move(watch)).first;
  }
  ++found->second.count;
}

void storage_watcher::stop_watching_app(const std::wstring& app_id) {
  std::lock_guard<std::mutex> hold(watches_mutex_);
  auto found = watches_.find(app_id);
  if (found == watches_.end() || --found->second.count > 0) return;
  SetEvent(found->second.stop_event);
  if (found->second.thread.joinable()) found->second.thread.join();
  CloseHandle(found->second.stop_event);
  watches_.erase(found);
}

void storage_watcher::queue(const std::wstring& app_id) {
  {
    std::lock_guard<std::mutex> hold(pending_mutex_);
    pending_.insert(app_id);
  }
  pending_changed_.notify_one();
}

HKEY storage_watcher::open_root(bool whole_store) {
  HKEY key = nullptr;
  LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, root_key_.c_str(), 0, KEY_NOTIFY, &key);
  if (result == ERROR_FILE_NOT_FOUND) {
    engine_log(whole_store ? whole_attempt_point : open_attempt_point, log_rule::channel_object, *this,
               channel_);
    HKEY created = nullptr;
    result = root_key_.empty() ? ERROR_INVALID_PARAMETER
                               : RegCreateKeyExW(HKEY_LOCAL_MACHINE, root_key_.c_str(), 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, nullptr, &created, nullptr);
    if (result != ERROR_SUCCESS)
      throw tyk::exceptions::error(static_cast<unsigned>(result),
                                   "Failed to create storage root path even though it should have existed already!");
    RegCloseKey(created);
    result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, root_key_.c_str(), 0, KEY_NOTIFY, &key);
  }
  if (result != ERROR_SUCCESS)
    throw tyk::exceptions::error(static_cast<unsigned>(result), "open_registry_for_watching: Failed to open '%s'",
                                 to_narrow(root_key_).c_str());
  return key;
}

storage_watcher::watched_key storage_watcher::open_registry_for_watching(const std::wstring& app_id) {
  const std::wstring path = storage_subkey(root_key_, app_id);
  HKEY key = nullptr;
  const LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_NOTIFY, &key);
  if (result == ERROR_SUCCESS) return {key, false};
  if (result != ERROR_FILE_NOT_FOUND)
    throw tyk::exceptions::error(static_cast<unsigned>(result), "open_registry_for_watching: Failed to open '%s'",
                                 to_narrow(path).c_str());
  return {open_root(false), true};
}

void storage_watcher::watch_app_storage_thread_procedure(std::wstring app_id, HANDLE stop_event) {
  handle_guard change{create_manual_reset_event()};
  watched_key watched = open_registry_for_watching(app_id);
  key_guard key{watched.key};
  for (bool first = true;; first = false) {
    // The key has just appeared, or the watch was renewed.
    if (!first && !watched.fallback) queue(app_id);
    for (;;) {
      ResetEvent(change.handle);
      // The application's whole subtree; the root stand-in alone, to see the key appear.
      if (RegNotifyChangeKeyValue(key.key, watched.fallback ? FALSE : TRUE, kFilter, change.handle, TRUE) !=
          ERROR_SUCCESS)
        break;
      HANDLE handles[] = {stop_event, change.handle};
      const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (result == WAIT_OBJECT_0) return;
      if (result != WAIT_OBJECT_0 + 1)
        throw tyk::exceptions::error(result == WAIT_FAILED ? GetLastError() : result, "Waiting ended with error");
      if (watched.fallback) break;
      queue(app_id);
    }
    const watched_key reopened = open_registry_for_watching(app_id);
    RegCloseKey(key.key);
    key.key = reopened.key;
    watched = reopened;
  }
}

void storage_watcher::watch_whole_storage_thread_procedure() {
  handle_guard change{create_manual_reset_event()};
  // Each followed application: its registration in the application callbacks.
  std::map<std::wstring, std::unique_ptr<tyk::registrator_intf>> follows;
  for (;;) {
    follows.clear();
    std::vector<std::wstring> previous;
    key_guard root{open_root(true)};
    for (;;) {
      std::vector<std::wstring> list;
      if (!tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, root_key_.c_str(), list)) {
        engine_log(enumerate_failed_point, log_rule::channel_object, *this, channel_);
        break;
      }
      std::sort(list.begin(), list.end());
      std::vector<std::wstring> added, removed;
      std::set_difference(list.begin(), list.end(), previous.begin(), previous.end(), std::back_inserter(added));
      std::set_difference(previous.begin(), previous.end(), list.begin(), list.end(), std::back_inserter(removed));
      for (const std::wstring& app_id : added) {
        if (app_id == kEngineApp) continue;
        start_watching_app(app_id);
        follows[app_id] = app_callbacks_.register_callback(
            [this, app_id](const std::wstring& changed) {
              if (changed == app_id) storage_callbacks_.invoke(changed);
            },
            [this, app_id] { stop_watching_app(app_id); });
        // The change that made the key came before its watch: report it here. The first
        // listing finds what was there before anyone watched.
        if (whole_store_listed_) queue(app_id);
      }
      for (const std::wstring& app_id : removed) follows.erase(app_id);
      previous = std::move(list);
      whole_store_listed_ = true;

      ResetEvent(change.handle);
      if (RegNotifyChangeKeyValue(root.key, FALSE, kFilter, change.handle, TRUE) != ERROR_SUCCESS) {
        engine_log(arm_failed_point, log_rule::channel_object, *this, channel_);
        break;
      }
      HANDLE handles[] = {whole_store_stop_, change.handle};
      const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (result == WAIT_OBJECT_0) {
        follows.clear();
        return;
      }
      if (result != WAIT_OBJECT_0 + 1) {
        engine_log(wait_failed_point, log_rule::channel_object, *this, channel_);
        follows.clear();
        throw tyk::exceptions::error(result, "Waiting ended with error");
      }
    }
  }
}

void storage_watcher::notification_thread_procedure() {
  for (;;) {
    std::set<std::wstring> due;
    {
      std::unique_lock<std::mutex> hold(pending_mutex_);
      pending_changed_.wait(hold, [this] { return stop_ || !pending_.empty(); });
      if (!stop_) pending_changed_.wait_for(hold, kMergeWindow, [this] { return stop_; });
      if (stop_) {
        engine_log(stopping_point, log_rule::channel_object, *this, channel_);
        return;
      }
      due.swap(pending_);
    }
    // Called without the pending lock: releasing a registration from another thread
    // waits for this delivery and then for a watch thread, which may be queueing.
    for (const std::wstring& app_id : due) app_callbacks_.invoke(app_id);
  }
}

}  // namespace tyk::nevo
