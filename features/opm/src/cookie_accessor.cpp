/*
 * Keeps named JSON cookies per owner, which is this product's id or "global". Each owner is one
 * registry value under HKLM, and its parsed object is cached in cache_. Public operations log,
 * take mutex_ and go through set, valid_record or remove. Those read the owner's object through
 * owner_object (cache first, registry on a miss), change a copy, write it with store_value, and
 * only then put it in the cache. start must run after construction; on_registry_change then
 * rebuilds the cache from the key's current values. Registry failures throw
 * tyk::exceptions::error, except in delete_product_cookies, which only logs.
 */
#include "cookie_accessor.h"

#include <winreg.h>

#include <set>
#include <vector>

#include "exceptions/exceptions.h"
#include "ormela/product_env.h"
#include "shared_value.h"
#include "utils/files.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"

namespace tyk::opm {

namespace {

// Owner name of the cookies shared by all products; set_cookie, get_cookie, get_cookie_age and
// delete_cookie pass it where the product calls pass a product id.
constexpr wchar_t kGlobal[] = L"global";
// The registry calls made in this file all use the 32-bit view, so 32-bit and 64-bit processes
// reach the same key.
constexpr REGSAM kView = KEY_WOW64_32KEY;

// An owner with no cookies left (null or {}) is deleted from the registry by store_value instead
// of being written as an empty object.
bool is_empty_owner(const Json::Value& object) { return object.isNull() || (object.isObject() && object.empty()); }

}  // namespace

std::unique_ptr<cookie_accessor_intf> cookie_accessor::factory::create(const std::wstring& product,
                                                                       std::shared_ptr<tyk::log::ILogger> logger) {
  auto store = std::make_unique<cookie_accessor>(product, std::move(logger));
  // start runs only once make_unique has finished. Virtual calls made during construction resolve
  // to this class, so an override in a derived store of either factory base would otherwise be
  // skipped.
  store->start();
  return store;
}

std::wstring cookie_accessor::cookie_key_path() {
  std::wstring vendor_key = tyk::files::path_combine(L"SOFTWARE", tyk::product_env::get_product_environment().vendor);
  return tyk::files::path_combine(vendor_key, L"OPM\\data");
}

// key_path_ is computed once here, so a later change to the product environment does not move the
// store.
cookie_accessor::cookie_accessor(const std::wstring& product, std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "cookie_mgr"), product_(product), key_path_(cookie_key_path()) {}

void cookie_accessor::start() {
  // Through the bases' virtual operations, so that a derived store replaces either part.
  clock_ = static_cast<time_wrapper::factory&>(*this).create();
  watcher_ = static_cast<registry_watcher::factory&>(*this).create(logger());
  // The handler is registered before set_path, so the key is watched only once this object can
  // receive its changes.
  registration_ = watcher_->register_handler(this);
  watcher_->set_path(key_path_);
}

// Reads and decodes one owner's value without touching the cache or the lock; a read error or
// parse errors are logged and thrown, otherwise the decoded object is returned.
Json::Value cookie_accessor::read_value(const std::wstring& owner) {
  shared_value value = read_shared_value(key_path_, owner.c_str());
  if (value.read_error) {
    logger()->log_w(0, &tag(), L"Failed to read value from registry (path: '%s', value name: '%s') with error 0x%08x.",
                    key_path_.c_str(), owner.c_str(), value.read_error);
    throw tyk::exceptions::error(value.read_error, "Failed to read value from registry.");
  }
  // Parse errors arrive as text and are put, quoted, into both the log line and the exception
  // message.
  if (!value.parse_errors.empty()) {
    std::string line =
        "Fail to parse cookie data with following description '" + tyk::log::quoted_head(value.parse_errors) + "'";
    logger()->log(7, &tag(), "%s", line.c_str());
    throw tyk::exceptions::error(line.c_str());
  }
  return value.object;
}

// A miss reads the registry once and stores the result, so later calls cost no registry read until
// a write or on_registry_change replaces the entry. The right side of the assignment is evaluated
// first, so a throwing read_value leaves no entry behind.
const Json::Value& cookie_accessor::owner_object(const std::wstring& owner) {
  auto it = cache_.find(owner);
  if (it != cache_.end()) return it->second;
  return cache_[owner] = read_value(owner);
}

void cookie_accessor::store_value(const std::wstring& owner, const Json::Value& object) {
  // For example, removing the last cookie of "global" deletes the value "global" itself.
  if (is_empty_owner(object)) {
    HKEY key = nullptr;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path_.c_str(), 0, KEY_SET_VALUE | kView, &key);
    if (error == ERROR_SUCCESS) {
      error = RegDeleteValueW(key, owner.c_str());
      RegCloseKey(key);
    }
    if (error == ERROR_SUCCESS) return;
    // Nothing to remove is no failure.
    bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND, from either the open or the delete, is logged
    // at level 0 and returns normally; any other error is logged at level 7 and thrown.
    logger()->log_w(missing ? 0 : 7, &tag(),
                    L"Failed to remove value from registry (path: '%s', value name: '%s') with error 0x%08x.",
                    key_path_.c_str(), owner.c_str(), static_cast<DWORD>(error));
    if (!missing) throw tyk::exceptions::error(static_cast<unsigned>(error), "Failed to remove value from registry.");
    return;
  }
  write_shared_value(*this, key_path_, owner.c_str(), object);
}

// Example: now 1000 and "time" 940 give 60. A record without "time" counts from 0, so its age
// equals the clock's value.
int64_t cookie_accessor::seconds_since_set(const Json::Value& record) {
  return static_cast<int64_t>(clock_->now()) - record.get("time", 0).asInt64();
}

// Replaces "val" and "time" but leaves an earlier "exp" when expiration is empty, so the old
// lifetime then counts from the new time.
void cookie_accessor::set(const std::wstring& owner, const std::string& name, const Json::Value& data,
                          std::optional<int64_t> expiration) {
  // Changed on a copy: the cache takes it once the registry holds it.
  Json::Value object = owner_object(owner);
  if (object.isNull()) object = Json::Value(Json::objectValue);
  Json::Value& record = object[name];
  // A member that is not an object, such as a bare number, is replaced by a fresh record.
  if (!record.isObject()) record = Json::Value(Json::objectValue);
  if (expiration) record["exp"] = Json::Int64(*expiration);
  record["time"] = Json::Int64(clock_->now());
  record["val"] = data;
  store_value(owner, object);
  // If store_value threw, this line is never reached and the cache keeps the previous object.
  cache_[owner] = std::move(object);
}

// Returns a copy of the record, so callers keep nothing that points into the cache.
Json::Value cookie_accessor::valid_record(const std::wstring& owner, const std::string& name) {
  const Json::Value& object = owner_object(owner);
  if (!object.isObject() || !object.isMember(name) || !object[name].isObject()) return Json::Value();
  const Json::Value& record = object[name];
  // A "time" ahead of the clock (the clock was set back) has not expired.
  if (!record.isMember("exp") || seconds_since_set(record) <= record["exp"].asInt64()) return record;
  // Expired, e.g. "exp" 60 set at 940 and read at 1001 (61 > 60). The owner is rewritten without
  // the cookie, and if that was its last one store_value deletes the whole value.
  Json::Value rest = object;
  rest.removeMember(name);
  store_value(owner, rest);
  cache_[owner] = std::move(rest);
  return Json::Value();
}

// Only a missing owner (null) is logged with missing_line. An owner that lacks the named cookie is
// still written back as it is, or deleted when it is empty.
void cookie_accessor::remove(const std::wstring& owner, const std::string& name, const char* missing_line) {
  Json::Value object = owner_object(owner);
  if (object.isNull()) {
    // missing_line is a printf format with one %s, which receives the quoted cookie name.
    logger()->log(5, &tag(), missing_line, tyk::log::quoted_head(name).c_str());
    return;
  }
  object.removeMember(name);
  store_value(owner, object);
  cache_[owner] = std::move(object);
}

void cookie_accessor::set_product_cookie(const std::string& name, const Json::Value& data,
                                         std::optional<int64_t> expiration) {
  logger()->log(2, &tag(), "Set product cookie '%s' (data: '%s', expiration: %llds).",
                tyk::log::quoted_head(name).c_str(), tyk::log::quoted_head(tyk::json::to_compact_string(data)).c_str(),
                static_cast<long long>(expiration.value_or(0)));
  // The lock is taken after the log line, so formatting the line never holds up other callers.
  std::lock_guard<std::mutex> hold(mutex_);
  set(product_, name, data, expiration);
}

void cookie_accessor::set_cookie(const std::string& name, const Json::Value& data, std::optional<int64_t> expiration) {
  logger()->log(2, &tag(), "Set cookie '%s' (data: '%s', expiration: %llds)..", tyk::log::quoted_head(name).c_str(),
                tyk::log::quoted_head(tyk::json::to_compact_string(data)).c_str(),
                static_cast<long long>(expiration.value_or(0)));
  std::lock_guard<std::mutex> hold(mutex_);
  set(kGlobal, name, data, expiration);
}

// Only the lookup runs under the lock; an absent or expired cookie yields null, because get("val")
// on a null record returns the default.
Json::Value cookie_accessor::value_of(const std::wstring& owner, const std::string& name) {
  Json::Value value;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    value = valid_record(owner, name).get("val", Json::Value());
  }
  logger()->log(0, &tag(), "Get cookie value call end with result '%s'.",
                tyk::log::quoted_head(tyk::json::to_compact_string(value)).c_str());
  return value;
}

bool cookie_accessor::age_of(const std::wstring& owner, const std::string& name, uint64_t& age) {
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Json::Value record = valid_record(owner, name);
    // A negative difference (the clock was set back) is clamped: set at 1100 and read at 1000
    // reports age 0 and true.
    if ((found = !record.isNull())) age = static_cast<uint64_t>(std::max<int64_t>(seconds_since_set(record), 0));
  }
  logger()->log(0, &tag(), "Get last updated cookie value call end.");
  return found;
}

Json::Value cookie_accessor::get_product_cookie(const std::wstring& product, const std::string& name) {
  logger()->log(2, &tag(), "Get cookie value '%s' from product '%ls'.", tyk::log::quoted_head(name).c_str(),
                product.c_str());
  return value_of(product, name);
}

Json::Value cookie_accessor::get_cookie(const std::string& name) {
  logger()->log(0, &tag(), "Get cookie value '%s' call started.", tyk::log::quoted_head(name).c_str());
  return value_of(kGlobal, name);
}

bool cookie_accessor::get_product_cookie_age(const std::wstring& product, const std::string& name, uint64_t& age) {
  logger()->log(0, &tag(), "Get last updated cookie value '%s' from product '%ls' call started.",
                tyk::log::quoted_head(name).c_str(), product.c_str());
  return age_of(product, name, age);
}

bool cookie_accessor::get_cookie_age(const std::string& name, uint64_t& age) {
  logger()->log(0, &tag(), "Get last updated cookie value '%s' call started.", tyk::log::quoted_head(name).c_str());
  return age_of(kGlobal, name, age);
}

// Deletes the whole value named after this product. On success the entire cache is cleared,
// "global" included, so the next use of any owner reads the registry again.
void cookie_accessor::delete_product_cookies() {
  logger()->log_w(2, &tag(), L"Delete all cookie value(s) (product: '%s').", product_.c_str());
  std::lock_guard<std::mutex> hold(mutex_);
  HKEY key = nullptr;
  LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path_.c_str(), 0, KEY_SET_VALUE | kView, &key);
  if (error == ERROR_SUCCESS) {
    error = RegDeleteValueW(key, product_.c_str());
    RegCloseKey(key);
  }
  // Any failure, including a value that is already gone, is logged at level 7 and leaves the cache
  // as it was.
  if (error == ERROR_SUCCESS) {
    cache_.clear();
    return;
  }
  logger()->log_w(7, &tag(), L"Failed to delete registry key (path: '%s', value: '%s') filed with error 0x%08x.",
                  key_path_.c_str(), product_.c_str(), static_cast<DWORD>(error));
}

void cookie_accessor::delete_product_cookie(const std::string& name) {
  logger()->log(2, &tag(), "Delete cookie value '%s' (product: '%ls').", tyk::log::quoted_head(name).c_str(),
                product_.c_str());
  std::lock_guard<std::mutex> hold(mutex_);
  remove(product_, name, "Removing cookie value '%s' does not exist");
}

void cookie_accessor::delete_cookie(const std::string& name) {
  logger()->log(2, &tag(), "Delete cookie value '%s'.", tyk::log::quoted_head(name).c_str());
  std::lock_guard<std::mutex> hold(mutex_);
  remove(kGlobal, name, "Removing global cookie value '%s' does not exist");
}

// Runs on the watcher's thread under the same mutex as the operations, so a reload never
// interleaves with a read-modify-write.
void cookie_accessor::on_registry_change(const std::wstring&) {
  logger()->log(0, &tag(), "On registry value change arrived.");
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<tyk::registry::value_entry> values;
  if (!tyk::registry::enum_values(HKEY_LOCAL_MACHINE, key_path_.c_str(), values, kView)) {
    // Without the list every owner is read again on its next use.
    cache_.clear();
    return;
  }
  std::set<std::wstring> present;
  for (const auto& value : values) {
    present.insert(value.name);
    try {
      // A value that fails to read or parse is dropped rather than kept stale; its next use reads
      // it again and throws to the caller.
      cache_[value.name] = read_value(value.name);
    } catch (const std::exception& e) {
      logger()->log_w(7, &tag(), L"Reloading cookie value '%s' failed: %hs", tyk::log::quoted_head(value.name).c_str(),
                      e.what());
      cache_.erase(value.name);
    }
  }
  // Owners cached but no longer present are erased; erase returns the next iterator, so the loop
  // advances in both branches.
  for (auto it = cache_.begin(); it != cache_.end();) it = present.count(it->first) ? std::next(it) : cache_.erase(it);
}

}  // namespace tyk::opm
