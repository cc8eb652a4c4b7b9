// The notify limiter's shared state: one JSON document that every product of the maker
// on the machine keeps in the registry value HKLM\SOFTWARE\<vendor>\NotifyLimit
// "settings" (32-bit view), as REG_BINARY bytes of the Base64 text of its compact JSON.
// The store reads and writes the whole value and tells its handlers whenever the key
// changes, whoever changed it (its own writes too).
//
// Reads and writes take no lock of their own: callers order them (between processes,
// with the limiter's lock file). Handlers run on the watcher's thread, one at a time.
#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "registry_watcher.h"
#include "tasklib/reg_holder.h"

namespace tyk::notifyLimiter {

class configuration_change_handler_intf {
 public:
  // On the watcher's thread, after the stored state changed.
  virtual void on_configuration_change() = 0;

 protected:
  ~configuration_change_handler_intf() = default;
};

class storage_intf {
 public:
  // Stops the watcher (waits for a handler call in progress).
  virtual ~storage_intf() = default;
  // Replaces the stored value; throws tyk::exceptions::error with the Windows code,
  // "Failed to write value to registry.".
  virtual void persist(const Json::Value& state) = 0;
  // The stored document; null when no value is stored. Throws tyk::exceptions::error
  // when the value cannot be read (the Windows code) or is no Base64 of a JSON object
  // (no code).
  virtual Json::Value get_value() = 0;
  // Deletes the key with its subkeys; failures are logged, not thrown.
  virtual void delete_all() = 0;
  // The handler (not owned) is called after each change of the key while the token
  // lives; dropping the token waits for a call in progress.
  virtual std::shared_ptr<tyk::registrator_intf> register_change_handler(configuration_change_handler_intf* handler) = 0;
};

class storage final : public storage_intf,
                      public tyk::log::logging_base,
                      public tyk::opm::registry_watcher::factory,
                      public tyk::opm::registry_change_handler_intf {
 public:
  struct factory {
    // Watching starts at once (the key is created when missing).
    virtual std::unique_ptr<storage_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  // "SOFTWARE\<vendor>\NotifyLimit".
  static std::wstring key_path();

  explicit storage(std::shared_ptr<tyk::log::ILogger> logger);
  // Makes the watcher through the factory base and starts watching; the factory calls it
  // once the object is complete.
  void start();

  void persist(const Json::Value& state) override;
  Json::Value get_value() override;
  void delete_all() override;
  std::shared_ptr<tyk::registrator_intf> register_change_handler(configuration_change_handler_intf* handler) override;

  void on_registry_change(const std::wstring& path) override;

 private:
  Json::Value read();

  const std::wstring key_path_;
  std::unique_ptr<tyk::opm::registry_watcher_intf> watcher_;
  tyk::reg_holder<void> handlers_;
  std::shared_ptr<tyk::registrator_intf> registration_;
};

}  // namespace tyk::notifyLimiter
