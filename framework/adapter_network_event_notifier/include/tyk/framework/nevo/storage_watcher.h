// Watches the engine's registry store (storage_manager.h) with registry change
// notifications and tells registered handlers which application's values changed (never
// which value), also when another process wrote them. Changes that come within 300 ms of
// one another reach each handler once.
//
// Threads: one watch thread per watched application (while it has registrations), one
// whole-store thread (from the first storage-handler registration) that follows the
// application keys below the root, and one notification thread that calls the handlers,
// one at a time. Each runs its body through thread_procedure_wrapper (four runs at most).
//
// A handler must outlive its registration, and must not register or release
// registrations of this watcher from inside a call. Callers release their cookies before
// the watcher goes.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (storage_manager.h)
#include <windows.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/bxlog.h"

namespace tyk::nevo {

class storage_change_handler {
 public:
  virtual ~storage_change_handler() = default;
  // Something changed below the key of an application other than "Common".
  virtual void on_app_storage_changed(const std::wstring& app_id) { (void)app_id; }
  // Something changed below the key of "Common".
  virtual void on_common_storage_changed() {}
};

class storage_watcher_intf {
 public:
  virtual ~storage_watcher_intf() = default;
  // Changes below ROOT\app_id, until the cookie is released.
  virtual std::shared_ptr<tyk::registrator_intf> register_app_storage_handler(storage_change_handler* handler,
                                                                              const std::wstring& app_id) = 0;
  virtual std::shared_ptr<tyk::registrator_intf> register_common_storage_handler(storage_change_handler* handler) = 0;
  // Changes of every application below the root but the engine's own "Nevo".
  virtual std::shared_ptr<tyk::registrator_intf> register_storage_handler(storage_change_handler* handler) = 0;
};

class storage_watcher : public storage_watcher_intf, private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<storage_watcher_intf> create(const std::wstring& root_key,
                                                         std::shared_ptr<tyk::log::ILogger> logger,
                                                         bxlog::logger_holder channel);
  };

  // Starts no thread and does not touch the registry.
  storage_watcher(const std::wstring& root_key, std::shared_ptr<tyk::log::ILogger> logger,
                  bxlog::logger_holder channel);
  // Stops and joins every thread.
  ~storage_watcher() override;
  storage_watcher(const storage_watcher&) = delete;
  storage_watcher& operator=(const storage_watcher&) = delete;

  std::shared_ptr<tyk::registrator_intf> register_app_storage_handler(storage_change_handler* handler,
                                                                      const std::wstring& app_id) override;
  std::shared_ptr<tyk::registrator_intf> register_common_storage_handler(storage_change_handler* handler) override;
  std::shared_ptr<tyk::registrator_intf> register_storage_handler(storage_change_handler* handler) override;

 private:
  struct app_watch {
    std::thread thread;
    unsigned count = 0;
    HANDLE stop_event = nullptr;
  };
  // An open key, and whether it is the root standing in for a missing application key.
  struct watched_key {
    HKEY key = nullptr;
    bool fallback = false;
  };
  using callbacks = tyk::reg_holder<void, const std::wstring&>;

  void start_watching_app(const std::wstring& app_id);
  void stop_watching_app(const std::wstring& app_id);
  void queue(const std::wstring& app_id);
  void dispatch(storage_change_handler* handler, const std::wstring& app_id, bool storage_handler);
  // The root opened for KEY_NOTIFY, created first when it is missing.
  HKEY open_root(bool whole_store);
  watched_key open_registry_for_watching(const std::wstring& app_id);

  void watch_app_storage_thread_procedure(std::wstring app_id, HANDLE stop_event);
  void watch_whole_storage_thread_procedure();
  void notification_thread_procedure();

  bxlog::logger_holder channel_;
  std::wstring root_key_;
  callbacks app_callbacks_;
  callbacks storage_callbacks_;

  std::mutex watches_mutex_;
  std::map<std::wstring, app_watch> watches_;  // under watches_mutex_

  std::mutex whole_store_mutex_;
  HANDLE whole_store_stop_ = nullptr;  // under whole_store_mutex_
  std::thread whole_store_thread_;
  bool whole_store_listed_ = false;  // whole-store thread only

  std::mutex pending_mutex_;
  std::condition_variable pending_changed_;
  bool stop_ = false;                     // under pending_mutex_
  std::set<std::wstring> pending_;        // under pending_mutex_
  std::thread notification_thread_;       // started under watches_mutex_
};

}  // namespace tyk::nevo
