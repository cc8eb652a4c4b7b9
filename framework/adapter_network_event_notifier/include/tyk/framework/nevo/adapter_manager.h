// The engine's table of network adapters: one record per adapter the IP Helper lists,
// keyed by LUID, with its addresses, gateways (and their hardware addresses from the MAC
// resolver), Wi-Fi connection and whether it is virtual or a company VPN's adapter. It
// follows the IP Helper's interface and address notifications and tells its one handler
// when an adapter is added, removed, or changed in a field that counts, one at a time, in
// order.
//
// start() returns the manager lock held: the caller builds its first state before any
// change is applied. A failed registration (or an unreadable adapter list) does not fail
// start: a recovery thread retries every 60 seconds and then resynchronises the table.
// Handlers are called with the table lock released, so they may look records up.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/ip_helper_api_loader.h"
#include "tyk/framework/nevo/mac_resolver.h"
#include "tyk/framework/nevo/recovery_worker.h"
#include "tyk/framework/nevo/rw_recursive_mutex.h"
#include "tyk/framework/nevo/simple_notifier.h"
#include "tyk/framework/nevo/wireless_lan_api_loader.h"

namespace tyk::nevo {

struct adapter_address {
  ip::addr address;
  ip::addr net_mask;
  ip::addr subnet;
  ip::addr broadcast;  // IPv4 only
};
struct adapter_address_less {
  bool operator()(const adapter_address& a, const adapter_address& b) const {
    return ip::addr::compare(a.address, b.address) < 0;
  }
};

struct gateway {
  ip::addr address;
  ip::macaddr_lite mac;  // empty while unresolved
};
struct gateway_less {
  bool operator()(const gateway& a, const gateway& b) const { return ip::addr::compare(a.address, b.address) < 0; }
};

struct adapter_family {
  ULONG index = 0;
  ULONG metric = 0xFFFFFFFF;
  std::set<adapter_address, adapter_address_less> addresses;
};

struct adapter {
  bool is_wireless = false;
  bool is_connected = false;
  bool is_virtual = false;
  bool is_company_vpn = false;
  std::string adapter_name;
  GUID adapter_guid{};
  std::wstring friendly_name;
  ULONG adapter_type = 1;
  ULONG64 luid = 0;
  std::wstring dns_suffix;
  std::wstring description;
  std::string ssid;
  ULONG auth_algorithm = 0;
  ULONG phy_standard = 0;
  ip::macaddr_lite mac_address;
  adapter_family ipv4;
  adapter_family ipv6;
  std::set<gateway, gateway_less> gateways;
};

// Equal in every field that counts (not the friendly name, description, GUID or own MAC).
bool adapters_equal(const adapter& a, const adapter& b);
// The same gateway addresses with the same hardware addresses.
bool gateways_equal(const std::set<gateway, gateway_less>& a, const std::set<gateway, gateway_less>& b);

class adapter_change_handler {
 public:
  virtual ~adapter_change_handler() = default;
  virtual void on_adapter_changed(const adapter& previous, const adapter& current) = 0;
  virtual void on_adapter_added(const adapter& record) = 0;
  virtual void on_adapter_deleted(const adapter& record) = 0;
};

struct adapter_luid_less {
  using is_transparent = void;
  bool operator()(const adapter& a, const adapter& b) const { return a.luid < b.luid; }
  bool operator()(const adapter& a, ULONG64 b) const { return a.luid < b; }
  bool operator()(ULONG64 a, const adapter& b) const { return a < b.luid; }
};
using adapter_table = std::set<adapter, adapter_luid_less>;

// One stored record with a shared hold of the table lock; empty without a hold.
using locked_adapter = locked_record<adapter>;

class adapter_manager_intf {
 public:
  virtual ~adapter_manager_intf() = default;
  virtual std::unique_lock<std::mutex> start() = 0;
  virtual std::shared_ptr<void> register_handler(adapter_change_handler* handler) = 0;
  virtual locked_adapter find_adapter_by_luid(const NET_LUID& luid) = 0;
  // The zero GUID finds nothing.
  virtual locked_adapter find_adapter_by_guid(const GUID& guid) = 0;
};

class adapter_manager final : public adapter_manager_intf,
                              public mac_resolution_handler,
                              private ip_helper_api_loader::factory,
                              private wireless_lan_api_loader::factory,
                              private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<adapter_manager_intf> create(std::shared_ptr<mac_resolver_intf> resolver,
                                                         std::shared_ptr<tyk::log::ILogger> logger,
                                                         bxlog::logger_holder channel);
  };

  adapter_manager(std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<tyk::log::ILogger> logger,
                  bxlog::logger_holder channel);
  // Stops and joins a recovery thread, then cancels the notifications.
  ~adapter_manager() override;

  std::unique_lock<std::mutex> start() override;
  std::shared_ptr<void> register_handler(adapter_change_handler* handler) override;
  locked_adapter find_adapter_by_luid(const NET_LUID& luid) override;
  locked_adapter find_adapter_by_guid(const GUID& guid) override;
  void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid, const ip::macaddr_lite& mac) override;

  // The VPN adapter descriptions of a brand (1 to 4): the registry's list, else the
  // brand's built-in one.
  static std::vector<std::wstring> get_vpn_adapter_descriptions(int brand);

 private:
  void initialize();
  adapter make_adapter(const IP_ADAPTER_ADDRESSES& entry);
  bool is_virtual_adapter(const std::string& adapter_name);
  bool is_company_vpn_adapter(const std::wstring& description);
  void read_wifi(adapter& record);
  void register_for_changes();
  void start_recovery();
  void resync_adapters();
  void universal_change_handler(const NET_LUID& luid);
  void dump_records(BYTE channel_level);

  static VOID WINAPI ip_interface_change_handler(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type);
  static VOID WINAPI unicast_ip_address_change_handler(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                                                       MIB_NOTIFICATION_TYPE type);

  bxlog::logger_holder channel_;
  std::mutex manager_lock_;
  recovery_worker recovery_;  // joined by the destructor
  rw_recursive_mutex table_lock_;
  adapter_table table_;
  simple_notifier<adapter_change_handler> notifier_;
  std::shared_ptr<mac_resolver_intf> resolver_;
  std::unique_ptr<wireless_lan_api_loader_intf> wlan_;
  std::unique_ptr<ip_helper_api_loader_intf> loader_;
  std::shared_ptr<tyk::registrator_intf> resolver_token_;
  std::shared_ptr<void> interface_token_;
  std::shared_ptr<void> address_token_;
};

}  // namespace tyk::nevo
