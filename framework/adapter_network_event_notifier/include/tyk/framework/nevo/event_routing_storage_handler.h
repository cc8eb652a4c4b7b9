// The engine's store over event routing: the fifteen "app.nevo.storage.*" requests that
// set, read and remove applications' values and the adapters' common VPN flag, and the
// "app.nevo.storage.changed.<application>" / ".common" events raised when the watcher
// sees a change.
//
// "app_id" comes from other processes and becomes the name of one registry key below the
// root, so a request that writes or removes takes 1 to 255 characters without a backslash
// or control character ("/" is a plain character of the name) and never the engine's own
// "Common" or "Nevo" (in any letter case); a read takes the same or the empty id, which
// reads the common values. Requests make keys for at most 64 applications besides the
// engine's own two.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>
#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/app_storage.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/nevo_event_routing_handler_base.h"

namespace tyk::nevo {

namespace detail {
struct storage_request;
}

// Applications whose keys requests may make below the storage root ("Common" and "Nevo",
// the engine's own, are not counted).
inline constexpr size_t max_stored_applications = 64;

class event_routing_storage_handler : public event_routing_handler_base<event_routing_storage_handler> {
 public:
  static constexpr request_group group = request_group::storage;
  // The application storage of (vendor name, application id): the engine module's.
  using app_storage_source =
      std::function<std::shared_ptr<app_storage_intf>(const std::wstring& vendor, const std::wstring& app_id)>;

  // Registers the fifteen requests.
  event_routing_storage_handler(request_checker_intf& checker, const std::wstring& vendor,
                                std::shared_ptr<common_storage_intf> common, std::shared_ptr<tyk::log::ILogger> logger,
                                bxlog::logger_holder channel, app_storage_source app_storages);

  void request_app_storage_set(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_app_storage_get(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_app_storage_remove(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_app_storage_preferred_network_set(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_app_storage_preferred_network_get(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_app_storage_preferred_network_remove(const Json::Value& arguments, Json::Value& reply,
                                                    Json::Value& error);
  void request_app_storage_adapter_set(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_app_storage_adapter_get(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_app_storage_adapter_remove(const Json::Value& arguments, Json::Value& reply, Json::Value& error);
  void request_common_storage_set(const std::string& path, const Json::Value& arguments, Json::Value& reply,
                                  Json::Value& error);
  void request_common_storage_get(const std::string& path, const Json::Value& arguments, Json::Value& reply,
                                  Json::Value& error);
  void request_common_storage_remove(const std::string& path, const Json::Value& arguments, Json::Value& reply,
                                     Json::Value& error);
  void request_common_storage_adapter_set(const std::string& path, const Json::Value& arguments, Json::Value& reply,
                                          Json::Value& error);
  void request_common_storage_adapter_get(const std::string& path, const Json::Value& arguments, Json::Value& reply,
                                          Json::Value& error);
  void request_common_storage_adapter_remove(const std::string& path, const Json::Value& arguments,
                                             Json::Value& reply, Json::Value& error);

 private:
  struct parsed;
  // Reads and checks the request's members; false with the error written.
  bool parse(const detail::storage_request& r, const Json::Value& arguments, Json::Value& error, parsed& out);
  // Makes the storage call; its expected failures become the error.
  template <class Call>
  void storage_call(const detail::storage_request& r, Json::Value& error, Call&& call);
  bool has_key(const std::wstring& app_id) const;
  // Under the mutex: the application's storage, made once and kept.
  std::shared_ptr<app_storage_intf> kept_app_storage(const std::wstring& app_id);
  // The storage call on the application's storage. A write that would make a key once the
  // root holds the most applications writes nothing and answers 1450.
  template <class Call>
  void app_storage_call(const detail::storage_request& r, const std::wstring& app_id, bool writes, Json::Value& error,
                        Call&& call);
  void common_value(const detail::storage_request& r, const Json::Value& arguments, Json::Value& error);

  std::wstring vendor_;
  std::wstring root_key_;
  std::shared_ptr<common_storage_intf> common_;
  app_storage_source app_storages_;
  std::mutex mutex_;
  std::map<std::wstring, std::shared_ptr<app_storage_intf>> storages_;  // under mutex_
  std::mutex creating_mutex_;  // held by a write that makes an application's key
  std::vector<tyk::event_routing::registration_handle> registrations_;  // last: goes first
};

// Raises "app.nevo.storage.changed.<application>" and "app.nevo.storage.changed.common"
// (null payload) on the storage watcher's notification thread.
class event_routing_storage_emitter : public storage_change_handler, private tyk::log::logging_base {
 public:
  event_routing_storage_emitter(const std::wstring& vendor, std::shared_ptr<common_storage_intf> common,
                                std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  ~event_routing_storage_emitter() override;
  event_routing_storage_emitter(const event_routing_storage_emitter&) = delete;
  event_routing_storage_emitter& operator=(const event_routing_storage_emitter&) = delete;

  void on_app_storage_changed(const std::wstring& app_id) override;
  void on_common_storage_changed() override;

 private:
  bxlog::logger_holder channel_;
  std::shared_ptr<common_storage_intf> common_;
  std::shared_ptr<tyk::registrator_intf> registration_;
};

}  // namespace tyk::nevo
