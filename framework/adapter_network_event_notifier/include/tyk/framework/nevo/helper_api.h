// The engine's helper API: whether a network is a VPN, which adapter types have ever
// connected to a network, and the geolocation of a network or of the machine's current
// network, cached per network (internal storage "geo", by gateway MAC) and machine-wide
// (common storage "geo"). It is also a change handler of the notifier: it keeps each
// network's stored "AdaptersTypes" up to date and counts the changes of the preferred
// network's gateway or connectivity that make the next geolocation request fetch again.
//
// Made by the engine module on every request for one (helper_api::factory); owned by the
// caller. Requests call the interface on their threads; the notifier's callbacks arrive on
// its threads. Storage failures of is_network_VPN reach the caller; get_geo_json reports a
// failed lookup inside its result.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>
#include <json/value.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/network_profile.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace tyk::nevo {

class app_storage_intf;
class common_storage_intf;

enum class vpn_status : int32_t {
  undecided = 0,
  not_vpn = 1,
  probably_not_vpn = 2,
  probably_vpn = 3,
  vpn = 4,
};

class helper_api_intf {
 public:
  virtual ~helper_api_intf() = default;
  virtual vpn_status is_network_VPN(const GUID& network_id) = 0;
  // `network` is held under the engine's shared lock by the caller.
  virtual vpn_status is_network_VPN(const network_profile& network) = 0;
  // The stored "AdaptersTypes" in stored order; empty when missing, corrupted or unreadable.
  virtual std::vector<DWORD> get_network_connections_types(const GUID& network_id) = 0;
  virtual Json::Value get_detected_network_adapters_types(const GUID& network_id) = 0;
  // {"result", "result-msg"?, "last-known-location", "geo"?, "last-refresh-timestamp"?};
  // the null GUID asks for the machine's current network. Never throws for a failed lookup.
  virtual Json::Value get_geo_json(const GUID& network_id, bool refresh) = 0;
};

class helper_api final : public helper_api_intf,
                         private adapter_network_change_handler,
                         private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    // Registers with the notifier, brings every network's adapter types up to date and
    // reads the last machine-wide gateway; a storage failure of that update is logged.
    virtual std::unique_ptr<helper_api_intf> create(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                                                    std::shared_ptr<common_storage_intf> common_storage,
                                                    std::unique_ptr<app_storage_intf> internal_storage,
                                                    std::shared_ptr<tyk::log::ILogger> logger,
                                                    bxlog::logger_holder channel);
  };

  helper_api(std::shared_ptr<adapter_network_event_notifier_intf> notifier,
             std::shared_ptr<common_storage_intf> common_storage, std::unique_ptr<app_storage_intf> internal_storage,
             std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  // Lets go of the notifier registration first, so that no callback arrives afterwards.
  ~helper_api() override;
  helper_api(const helper_api&) = delete;
  helper_api& operator=(const helper_api&) = delete;

  vpn_status is_network_VPN(const GUID& network_id) override;
  vpn_status is_network_VPN(const network_profile& network) override;
  std::vector<DWORD> get_network_connections_types(const GUID& network_id) override;
  Json::Value get_detected_network_adapters_types(const GUID& network_id) override;
  Json::Value get_geo_json(const GUID& network_id, bool refresh) override;

 private:
  // adapter_network_change_handler
  void on_initialized() override;
  void on_network_added(const network_profile& network) override;
  void on_network_changed(const network_profile_snapshot& previous, const network_profile& network, DWORD changes,
                          const GUID& adapter_id) override;
  void on_connectivity_changed(const connectivity_pair& connectivity) override;
  void on_ipv4_preferred_adapter_change(const network_profile& network) override;
  void on_ipv6_preferred_adapter_change(const network_profile& network) override;

  // What a geolocation request looks at.
  struct geo_target {
    connectivity_pair connectivity{NONE, NONE};
    std::string gateway_mac;
    GUID network_id{};
  };

  // A point whose text takes the network id, with the storage error attached.
  void log_with_error(log_point& point, const std::string& network_id, const tyk::exceptions::error& e);
  Json::Value load_adapters_types(const GUID& network_id);
  // Saves the array; a storage failure is logged and skips this network only.
  void save_adapters_types(const GUID& network_id, const Json::Value& types);
  void update_adapters_types(const network_profile& network);
  void refresh_adapters_types();
  void initialize_geo();
  void check_common_geo();
  bool is_not_preferred_for_family(const network_profile& network, USHORT family);
  geo_target resolve_geo_target(const GUID& network_id);
  Json::Value load_network_geo(const GUID& network_id);
  void store_network_geo(const GUID& network_id, Json::Value& record);
  bool load_common_geo(Json::Value& common);

  bxlog::logger_holder channel_;
  std::shared_ptr<adapter_network_event_notifier_intf> notifier_;
  std::shared_ptr<common_storage_intf> common_storage_;
  std::unique_ptr<app_storage_intf> internal_storage_;
  std::mutex marks_lock_;
  std::map<GUID, LONG, guid_less> m_geo_refresh_marks;  // under marks_lock_
  std::atomic<LONG> m_geo_need_refresh_counter{0};
  std::mutex last_lock_;  // the three below: construction and check_common_geo
  std::string m_last_mac;
  connectivity_pair m_last_connectivity_ipv4_network;
  connectivity_pair m_last_connectivity_ipv6_network;
  std::shared_ptr<tyk::registrator_intf> registration_;
};

}  // namespace tyk::nevo
