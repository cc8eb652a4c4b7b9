// Tells its owner when registry keys under HKEY_LOCAL_MACHINE (32-bit view) change: one
// thread per watcher arms a change notification on every watched key (its values and
// direct subkeys, not deeper) and calls the registered handlers, one at a time, with
// the path of the key that changed. Handlers run on that thread: they return promptly
// and never call set_path, set_paths, stop or destroy the watcher.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "tasklib/reg_holder.h"

namespace tyk::opm {

class registry_change_handler_intf {
 public:
  virtual void on_registry_change(const std::wstring& path) = 0;

 protected:
  ~registry_change_handler_intf() = default;
};

class registry_watcher_intf {
 public:
  // Stops and joins the watch thread.
  virtual ~registry_watcher_intf() = default;
  // Watches these keys (relative to HKEY_LOCAL_MACHINE, created when missing) instead of
  // the ones before; restarts the watch thread.
  virtual void set_paths(const std::vector<std::wstring>& paths) = 0;
  virtual void set_path(const std::wstring& path) = 0;
  virtual void stop() = 0;
  // The handler (not owned) is called while the token lives; dropping the token waits
  // for a call in progress.
  virtual std::shared_ptr<tyk::registrator_intf> register_handler(registry_change_handler_intf* handler) = 0;
};

class registry_watcher final : public registry_watcher_intf, public tyk::log::logging_base {
 public:
  struct factory {
    virtual std::unique_ptr<registry_watcher_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit registry_watcher(std::shared_ptr<tyk::log::ILogger> logger);
  ~registry_watcher() override;

  void set_paths(const std::vector<std::wstring>& paths) override;
  void set_path(const std::wstring& path) override;
  void stop() override;
  std::shared_ptr<tyk::registrator_intf> register_handler(registry_change_handler_intf* handler) override;

 private:
  void restart();
  void watch();
  // False when the stop event came during the pause after a failure.
  bool pause_after_failure();

  std::vector<std::wstring> paths_;
  std::shared_ptr<std::thread> thread_;
  std::shared_ptr<void> stop_event_;  // manual reset, CloseHandle
  tyk::reg_holder<void, const std::wstring&> handlers_;
};

}  // namespace tyk::opm
