// The notify limiter: decides whether a notification element of the product's user
// interface (named by an opaque string id) may be shown now, by the id's time limit (the
// least number of seconds between two shows) and the shows and pending reservations that
// the maker's products on the machine record in their shared state. Clients ask over
// event routing ("notify_limiter.*" requests); the rules come from the default settings
// (set_initial_cfg_data) or the event "notify_limiter.set_cfg_data".
//
// Every request that changes the shared state holds the machine-wide lock file
// "notiylimit.lock" (in the vendor's folder of the common application data) while it
// reads the state again, checks, records and writes; taking it waits as long as another
// holder keeps it. Requests arrive on event-routing threads.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/json_handlers.h"
#include "file_lock.h"
#include "log/log.h"
#include "notify_limiter/configuration.h"
#include "time_wrapper.h"

namespace tyk::notifyLimiter {

class notify_limiter_service_intf {
 public:
  // Removes the handlers, then releases the clock, the configuration and the lock file
  // (the file itself stays: it is the machine's).
  virtual ~notify_limiter_service_intf() = default;
  virtual void set_cfg_data(const Json::Value& rules) = 0;
  virtual void set_initial_cfg_data(const std::string& rules) = 0;
};

struct notify_limiter_service_factory {
  virtual std::unique_ptr<notify_limiter_service_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
};

class notify_limiter_service : public notify_limiter_service_intf,
                               public tyk::event_routing::JsonHandlers,
                               public tyk::log::logging_base,
                               public tyk::opm::time_wrapper::factory,
                               public tyk::opm::file_lock::factory,
                               public configuration::factory {
 public:
  // "<common application data>\<vendor>": the folder of the lock file.
  static std::wstring lock_folder();

  explicit notify_limiter_service(std::shared_ptr<tyk::log::ILogger> logger);
  ~notify_limiter_service() override;
  // Makes the configuration, the lock file and the clock through the factory bases
  // (overridable) and registers the handlers; the factory calls it once the object is
  // complete. Throws when the configuration cannot be made.
  void initialize();

  void set_cfg_data(const Json::Value& rules) override;
  void set_initial_cfg_data(const std::string& rules) override;

  // The request handlers.
  void reserve(const Json::Value& params, Json::Value& result, Json::Value& error);
  void reserve_with_confirm_begin(const Json::Value& params, Json::Value& result, Json::Value& error);
  void reserve_with_confirm_end(const Json::Value& params, Json::Value& result, Json::Value& error);
  void set_time_limit(const Json::Value& params, Json::Value& result, Json::Value& error);
  void get_time_limit(const Json::Value& params, Json::Value& result, Json::Value& error);
  void is_enable(const Json::Value& params, Json::Value& result, Json::Value& error);
  void enable(const Json::Value& params, Json::Value& result, Json::Value& error);

 private:
  class update_scope;

  bool can_reserve(const std::string& id);
  // With confirmation nothing is recorded for a single id, and a pending attempt for
  // each id of a list.
  bool reserve_id(const std::string& id, bool with_confirmation);
  bool reserve_ids(const std::vector<std::string>& ids, bool with_confirmation);
  void confirm_ids(const std::vector<std::string>& ids, bool confirmed);
  // reserve and reserve_with_confirm_begin.
  void reserve_request(const Json::Value& params, Json::Value& result, Json::Value& error, bool with_confirmation);

  std::unique_ptr<tyk::opm::file_lock_intf> lock_;
  std::unique_ptr<configuration_intf> configuration_;
  std::shared_ptr<tyk::opm::time_wrapper_intf> clock_;
};

}  // namespace tyk::notifyLimiter
