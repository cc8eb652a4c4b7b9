// Messaging cookies: small named JSON values, optionally with a lifetime, shared by the
// maker's products through the registry. Each product's cookies are one REG_BINARY value
// named after the product, the shared ones the value "global", under
// HKLM\SOFTWARE\<vendor>\OPM\data (32-bit view); a value is the Base64 of the owner's
// compact JSON object {name: {"val": data, "time": set at, "exp": lifetime in s}}.
//
// The store caches what it read, writes every change through, drops expired cookies
// when they are read, and reloads its cache when the key changes (another process's
// write). Operations throw tyk::exceptions::error for registry failures and unreadable
// values; a change enters the cache only once it is in the registry. Any thread.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.h"
#include "registry_watcher.h"
#include "time_wrapper.h"

namespace tyk::opm {

class cookie_accessor_intf {
 public:
  virtual ~cookie_accessor_intf() = default;
  // Sets a cookie of this product / a global one; `expiration` in seconds from now, else
  // the cookie keeps the lifetime it had (none for a new one).
  virtual void set_product_cookie(const std::string& name, const Json::Value& data,
                                  std::optional<int64_t> expiration) = 0;
  virtual void set_cookie(const std::string& name, const Json::Value& data, std::optional<int64_t> expiration) = 0;
  // The data; null when absent or expired. Any product's cookies can be read.
  virtual Json::Value get_product_cookie(const std::wstring& product, const std::string& name) = 0;
  virtual Json::Value get_cookie(const std::string& name) = 0;
  // Seconds since the cookie was last set (0 when that lies ahead of the clock); false
  // when absent or expired.
  virtual bool get_product_cookie_age(const std::wstring& product, const std::string& name, uint64_t& age) = 0;
  virtual bool get_cookie_age(const std::string& name, uint64_t& age) = 0;
  // Deletes this product's value; failures are logged, not thrown.
  virtual void delete_product_cookies() = 0;
  virtual void delete_product_cookie(const std::string& name) = 0;
  virtual void delete_cookie(const std::string& name) = 0;
};

class cookie_accessor : public cookie_accessor_intf,
                        public tyk::log::logging_base,
                        public registry_change_handler_intf,
                        public registry_watcher::factory,
                        public time_wrapper::factory {
 public:
  struct factory {
    // `product` is the product's short id: the value name of its cookies.
    virtual std::unique_ptr<cookie_accessor_intf> create(const std::wstring& product,
                                                         std::shared_ptr<tyk::log::ILogger> logger);
  };

  // "SOFTWARE\<vendor>\OPM\data".
  static std::wstring cookie_key_path();

  cookie_accessor(const std::wstring& product, std::shared_ptr<tyk::log::ILogger> logger);
  // Makes the clock and the watcher through the factory bases (overridable) and starts
  // watching the cookie key; the factory calls it once the object is complete.
  void start();

  void set_product_cookie(const std::string& name, const Json::Value& data, std::optional<int64_t> expiration) override;
  void set_cookie(const std::string& name, const Json::Value& data, std::optional<int64_t> expiration) override;
  Json::Value get_product_cookie(const std::wstring& product, const std::string& name) override;
  Json::Value get_cookie(const std::string& name) override;
  bool get_product_cookie_age(const std::wstring& product, const std::string& name, uint64_t& age) override;
  bool get_cookie_age(const std::string& name, uint64_t& age) override;
  void delete_product_cookies() override;
  void delete_product_cookie(const std::string& name) override;
  void delete_cookie(const std::string& name) override;

  // On the watcher's thread: reloads every value of the key.
  void on_registry_change(const std::wstring& path) override;

 private:
  // Under mutex_.
  const Json::Value& owner_object(const std::wstring& owner);
  Json::Value read_value(const std::wstring& owner);
  void store_value(const std::wstring& owner, const Json::Value& object);
  void set(const std::wstring& owner, const std::string& name, const Json::Value& data,
           std::optional<int64_t> expiration);
  // The record of a valid cookie, else null (an expired one is deleted).
  Json::Value valid_record(const std::wstring& owner, const std::string& name);
  void remove(const std::wstring& owner, const std::string& name, const char* missing_line);
  // Now less the record's "time": negative when the clock was set back.
  int64_t seconds_since_set(const Json::Value& record);
  // The get and age operations after their first log line; they take the mutex.
  Json::Value value_of(const std::wstring& owner, const std::string& name);
  bool age_of(const std::wstring& owner, const std::string& name, uint64_t& age);

  std::mutex mutex_;
  const std::wstring product_;
  const std::wstring key_path_;
  std::shared_ptr<time_wrapper_intf> clock_;
  std::unique_ptr<registry_watcher_intf> watcher_;
  std::map<std::wstring, Json::Value> cache_;  // owner → object; null: no value
  std::shared_ptr<tyk::registrator_intf> registration_;
};

}  // namespace tyk::opm
