#include "notify_limiter/notify_limter_service.h"

#include <shlobj.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "ormela/product_env.h"
#include "utils/files.h"
#include "utils/json_helpers.h"

namespace tyk::notifyLimiter {

namespace {

constexpr char kOwner[] = "notify_limiter";
constexpr int64_t kPendingSeconds = 300;  // an unfinished reservation blocks the id this long

// A parameter; null when it is missing or the parameters are no object.
const Json::Value& member(const Json::Value& params, const char* name) {
  static const Json::Value none;
  return params.isObject() ? params[name] : none;
}

using tyk::json::set_error;

// A time limit: a JSON number from 0 up to (not including) 2^64, its fraction cut off.
std::optional<uint64_t> whole_seconds(const Json::Value& value) {
  if (value.isUInt64()) return value.asUInt64();
  if (!value.isDouble()) return std::nullopt;
  double seconds = value.asDouble();
  if (!(seconds >= 0 && seconds < 18446744073709551616.0)) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

// now - then, held to the signed range (a stored time may be anything).
int64_t age_of(int64_t now, int64_t then) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  if (then < 0 && now > kMost + then) return kMost;
  if (then > 0 && now < kLeast + then) return kLeast;
  return now - then;
}

std::vector<std::string> id_list(const Json::Value& ids) {
  std::vector<std::string> list;
  for (const Json::Value& id : ids) {
    if (!id.isString()) throw std::invalid_argument("Serialize Id list is invalid (it is not string type).");
    list.push_back(id.asString());
  }
  return list;
}

std::string serialize_ids(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
  return joined;
}

const char* true_false(bool value) { return value ? "true" : "false"; }

}  // namespace

// Holds the lock file for one request and keeps the state copy what the store holds
// meanwhile; releases both however the request ends.
class notify_limiter_service::update_scope {
 public:
  update_scope(tyk::opm::file_lock_intf& lock, configuration_intf& configuration)
      : lock_(lock), configuration_(configuration), error_(lock.lock()) {
    if (error_) return;
    try {
      configuration_.begin_update();
    } catch (...) {
      release();
      throw;
    }
  }
  ~update_scope() {
    if (!error_) release();
  }
  update_scope(const update_scope&) = delete;
  update_scope& operator=(const update_scope&) = delete;
  // 0 when the lock is held, else the Windows error of taking it.
  DWORD error() const { return error_; }

 private:
  void release() {
    configuration_.end_update();
    lock_.unlock();
  }

  tyk::opm::file_lock_intf& lock_;
  configuration_intf& configuration_;
  DWORD error_;
};

std::unique_ptr<notify_limiter_service_intf> notify_limiter_service_factory::create(
    std::shared_ptr<tyk::log::ILogger> logger) {
  auto service = std::make_unique<notify_limiter_service>(std::move(logger));
  service->initialize();
  return service;
}

notify_limiter_service::notify_limiter_service(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "nl_svc") {}

notify_limiter_service::~notify_limiter_service() {
  // No request may reach the members that go next.
  clear();
}

std::wstring notify_limiter_service::lock_folder() {
  return tyk::files::path_combine(tyk::files::get_known_folder(CSIDL_COMMON_APPDATA),
                                  tyk::product_env::get_product_environment().vendor);
}

void notify_limiter_service::initialize() {
  configuration_ = static_cast<configuration::factory&>(*this).create(logger());
  std::wstring folder = lock_folder();
  // The folder belongs to the maker's installation; it is not made here.
  std::wstring lock_path;
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    lock_path = tyk::files::path_combine(folder, L"notiylimit.lock");
  else
    logger()->log_w(7, &tag(), L"This path '%s' does not exist!", folder.c_str());
  lock_ = static_cast<tyk::opm::file_lock::factory&>(*this).create(lock_path, logger());
  clock_ = static_cast<tyk::opm::time_wrapper::factory&>(*this).create();

  using self = notify_limiter_service;
  AddJsonRequestHandler("notify_limiter.reserve", &self::reserve, kOwner);
  AddJsonRequestHandler("notify_limiter.reserve_with_confirm_begin", &self::reserve_with_confirm_begin, kOwner);
  AddJsonRequestHandler("notify_limiter.reserve_with_confirm_end", &self::reserve_with_confirm_end, kOwner);
  AddJsonRequestHandler("notify_limiter.set_time_limit", &self::set_time_limit, kOwner);
  AddJsonRequestHandler("notify_limiter.get_time_limit", &self::get_time_limit, kOwner);
  AddJsonRequestHandler("notify_limiter.is_enable", &self::is_enable, kOwner);
  AddJsonRequestHandler("notify_limiter.enable", &self::enable, kOwner);
  AddJsonEventHandler<self>("notify_limiter.set_cfg_data", &self::set_cfg_data,
                            tyk::event_routing::create_subscription_context(), kOwner);
}

void notify_limiter_service::set_cfg_data(const Json::Value& rules) { configuration_->set_cfg_data(rules); }

void notify_limiter_service::set_initial_cfg_data(const std::string& rules) {
  configuration_->set_initial_cfg_data(rules);
}

bool notify_limiter_service::can_reserve(const std::string& id) {
  if (!configuration_->is_enabled()) {
    logger()->log(5, &tag(), "The NL feature is disabled.");
    return false;
  }
  reserve_record record = configuration_->get_reserve_record(id);
  std::optional<uint64_t> limit = configuration_->get_time_limit(id);
  if (!limit) {
    logger()->log(0, &tag(), "The time limit is not specified (%s).", tyk::log::quoted_head(id).c_str());
    return true;
  }
  if (record.last_attempt) {
    long long age = age_of(clock_->now(), *record.last_attempt);
    if (age <= kPendingSeconds) {
      logger()->log(0, &tag(),
                    "The reservation of NL id has not been finished yet, it can not be locked again at this time.");
      return false;
    }
    logger()->log(5, &tag(),
                  "This id can be reserved because the last confirmation state was missed (time difference '%lld's >= "
                  "'%llu's).",
                  age, static_cast<unsigned long long>(kPendingSeconds));
    return true;
  }
  if (record.last_time) {
    long long age = age_of(clock_->now(), *record.last_time);
    logger()->log(0, &tag(),
                  "Time difference is equal to '%lld's, last show time: '%s', time limit: '%llu's, id: '%s').", age,
                  tyk::opm::time_to_string<char>(*record.last_time).c_str(), static_cast<unsigned long long>(*limit),
                  tyk::log::quoted_head(id).c_str());
    // A limit beyond the signed range is never reached.
    return age >= 0 && static_cast<uint64_t>(age) >= *limit;
  }
  logger()->log(0, &tag(), "First reservation of element with time limit '%llu's, id: '%s'.",
                static_cast<unsigned long long>(*limit), tyk::log::quoted_head(id).c_str());
  return true;
}

bool notify_limiter_service::reserve_id(const std::string& id, bool with_confirmation) {
  bool passed = can_reserve(id);
  if (passed && !with_confirmation) {
    configuration_->add_reserve_record(id, clock_->now());
    configuration_->persist();
  }
  return passed;
}

bool notify_limiter_service::reserve_ids(const std::vector<std::string>& ids, bool with_confirmation) {
  bool passed = true;
  for (const std::string& id : ids) {
    if (can_reserve(id)) continue;
    logger()->log(2, &tag(), "The element id '%s' can not be reserved.", tyk::log::quoted_head(id).c_str());
    passed = false;
  }
  if (!passed) return false;
  int64_t now = clock_->now();
  for (const std::string& id : ids) {
    if (with_confirmation)
      configuration_->add_reserve_attempt(id, now);
    else
      configuration_->add_reserve_record(id, now);
  }
  configuration_->persist();
  return true;
}

void notify_limiter_service::confirm_ids(const std::vector<std::string>& ids, bool confirmed) {
  int64_t now = clock_->now();
  for (const std::string& id : ids) {
    if (confirmed)
      configuration_->add_reserve_record(id, now);
    else
      configuration_->remove_reserve_attempt(id);
  }
  configuration_->persist();
}

void notify_limiter_service::reserve_request(const Json::Value& params, Json::Value& result, Json::Value& error,
                                             bool with_confirmation) {
  update_scope update(*lock_, *configuration_);
  if (DWORD code = update.error()) {
    set_error(error, code,
              with_confirmation ? "Reserve_with_confirm_begin - lock storage fail" : "Reserve available - lock storage fail");
    return;
  }
  try {
    const Json::Value& id = member(params, "id");
    const Json::Value& ids = member(params, "ids");
    std::string subject;
    bool answer = false;
    if (id.isString()) {
      subject = id.asString();
      logger()->log(0, &tag(),
                    with_confirmation ? "Reserve_with_confirm_begin action called (id:'%s')."
                                      : "Reserve action called (id:'%s').",
                    tyk::log::quoted_head(subject).c_str());
      answer = reserve_id(subject, with_confirmation);
    } else if (ids.isArray() && (with_confirmation || !ids.empty())) {
      std::vector<std::string> list = id_list(ids);
      subject = serialize_ids(list);
      logger()->log(0, &tag(),
                    with_confirmation ? "Reserve_with_confirm_begin action called (ids:'%s')."
                                      : "Reserve action called (id:'%s').",
                    tyk::log::quoted_head(subject).c_str());
      answer = reserve_ids(list, with_confirmation);
    } else {
      set_error(error, ERROR_INVALID_DATA,
                with_confirmation ? "Reserve_with_confirm_begin action - invalid data" : "Reserve action - invalid data");
      return;
    }
    logger()->log(2, &tag(),
                  answer ? "Reserve action was acknowledged ('%s')." : "Reserve action was not acknowledged ('%s').",
                  tyk::log::quoted_head(subject).c_str());
    result["is_reserve"] = answer;
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Reserve action failed with exception '%s'.", e.what());
    if (e.code() != 0) set_error(error, e.code(), e.what());
  }
}

void notify_limiter_service::reserve(const Json::Value& params, Json::Value& result, Json::Value& error) {
  reserve_request(params, result, error, false);
}

void notify_limiter_service::reserve_with_confirm_begin(const Json::Value& params, Json::Value& result,
                                                        Json::Value& error) {
  reserve_request(params, result, error, true);
}

void notify_limiter_service::reserve_with_confirm_end(const Json::Value& params, Json::Value&, Json::Value& error) {
  const Json::Value& id = member(params, "id");
  const Json::Value& ids = member(params, "ids");
  const Json::Value& confirm = member(params, "confirm_result");
  if (!(id.isString() || ids.isArray()) || !confirm.isBool()) {
    set_error(error, ERROR_INVALID_DATA, "Reserve_with_confirm_end - invalid data");
    return;
  }
  update_scope update(*lock_, *configuration_);
  if (DWORD code = update.error()) {
    set_error(error, code, "Reserve_with_confirm_end - lock storage fail");
    return;
  }
  try {
    std::vector<std::string> list = id.isString() ? std::vector<std::string>{id.asString()} : id_list(ids);
    bool confirmed = confirm.asBool();
    logger()->log(0, &tag(), "Reserve_with_confirm_end action called (id:'%s', confirmation state:'%s').",
                  tyk::log::quoted_head(serialize_ids(list)).c_str(), true_false(confirmed));
    confirm_ids(list, confirmed);
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Reserve action end - failed with exception '%s'.", e.what());
    if (e.code() != 0) set_error(error, e.code(), e.what());
  }
}

void notify_limiter_service::set_time_limit(const Json::Value& params, Json::Value&, Json::Value& error) {
  const Json::Value& id = member(params, "id");
  // Checked here, before the lock: a negative or too large number is invalid data.
  std::optional<uint64_t> seconds = whole_seconds(member(params, "time_limit"));
  if (!seconds || !id.isString()) {
    set_error(error, ERROR_INVALID_DATA, "Set time limit - invalid data");
    return;
  }
  std::string name = id.asString();
  auto limit = static_cast<unsigned long long>(*seconds);
  logger()->log(0, &tag(), "Set time limit action called (id:'%s', time limit: '%llu's).",
                tyk::log::quoted_head(name).c_str(), limit);
  update_scope update(*lock_, *configuration_);
  if (DWORD code = update.error()) {
    set_error(error, code, "Set time limit - lock storage fail");
    return;
  }
  try {
    configuration_->set_time_limit(name, *seconds);
    configuration_->persist();
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Set new time limit '%llu' action (id:'%s') failed with exception: '%s'.", limit,
                  tyk::log::quoted_head(name).c_str(), e.what());
    if (e.code() != 0) set_error(error, e.code(), e.what());
  }
}

void notify_limiter_service::get_time_limit(const Json::Value& params, Json::Value& result, Json::Value& error) {
  const Json::Value& id = member(params, "id");
  if (!id.isString()) {
    set_error(error, ERROR_INVALID_DATA, "Get time limit - invalid data");
    return;
  }
  std::string name = id.asString();
  try {
    logger()->log(0, &tag(), "Get time limit action called (id:'%s').", tyk::log::quoted_head(name).c_str());
    std::optional<uint64_t> limit = configuration_->get_time_limit(name);
    if (!limit)
      logger()->log(0, &tag(), "Time limit is not specified for id:'%s'.", tyk::log::quoted_head(name).c_str());
    result["time_limit"] = Json::UInt64(limit.value_or(0));
    logger()->log(0, &tag(), "Get time limit returns '%llu's.", static_cast<unsigned long long>(limit.value_or(0)));
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Get time limit action (id:'%s') failed with exception: '%s'.",
                  tyk::log::quoted_head(name).c_str(), e.what());
    if (e.code() != 0) set_error(error, e.code(), e.what());
  }
}

void notify_limiter_service::is_enable(const Json::Value&, Json::Value& result, Json::Value& error) {
  try {
    logger()->log(0, &tag(), "Is enable action called.");
    bool enabled = configuration_->is_enabled();
    result["enable"] = enabled;
    logger()->log(0, &tag(), "The NL feature is %s.", enabled ? "ENABLED" : "DISABLED");
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "IsEnable action failed with exception: '%s'.", e.what());
    if (e.code() != 0) set_error(error, e.code(), e.what());
  }
}

void notify_limiter_service::enable(const Json::Value& params, Json::Value&, Json::Value& error) {
  const Json::Value& value = member(params, "enable");
  if (!value.isBool()) {
    set_error(error, ERROR_INVALID_DATA, "Enable - invalid data");
    return;
  }
  bool enabled = value.asBool();
  logger()->log(0, &tag(), "Set notify limiter %s enable action called.", enabled ? "ENABLE" : "DISABLE");
  update_scope update(*lock_, *configuration_);
  if (DWORD code = update.error()) {
    set_error(error, code, "Enable - lock storage fail");
    return;
  }
  try {
    configuration_->set_enabled(enabled);
    configuration_->persist();
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Change notify limiter enabled action '%s' failed with exception: '%s'.",
                  true_false(enabled), e.what());
    if (e.code() != 0) set_error(error, e.code(), e.what());
  }
}

}  // namespace tyk::notifyLimiter
