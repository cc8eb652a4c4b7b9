// The IP Helper API of the network-environment engine, loaded from "Iphlpapi.dll" at run
// time. Expected negative answers (no such route or interface, a neighbour that is
// unreachable or no longer valid) are results; other failures throw
// tyk::exceptions::error with the system code, after a log line. Any thread.
#pragma once
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/ip_addr.h"

namespace tyk::nevo {

struct log_point;

struct adapter_list_deleter {
  void operator()(IP_ADAPTER_ADDRESSES* list) const { std::free(list); }
};
// The adapter list in its buffer; empty on failure.
using adapter_list = std::unique_ptr<IP_ADAPTER_ADDRESSES, adapter_list_deleter>;

typedef VOID(WINAPI* free_mib_table_function)(PVOID);
// A table of the IP Helper, freed with FreeMibTable.
template <class T>
using mib_table = std::unique_ptr<T, free_mib_table_function>;

class ip_helper_api_loader_intf {
 public:
  virtual ~ip_helper_api_loader_intf() = default;
  // Each registration's token cancels it when its last copy goes (waiting for a callback
  // that runs on another thread).
  virtual std::shared_ptr<void> notify_unicast_ip_address_change(ADDRESS_FAMILY family,
                                                                 PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                                 PVOID context, bool initial_notification) = 0;
  virtual std::shared_ptr<void> notify_ip_interface_change(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback,
                                                           PVOID context, bool initial_notification) = 0;
  virtual std::shared_ptr<void> notify_route_change(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback,
                                                    PVOID context, bool initial_notification) = 0;
  // Every family, with gateways, without anycast, multicast and DNS-server lists.
  virtual adapter_list get_adapters_addresses(std::nothrow_t) = 0;
  virtual adapter_list get_adapters_addresses() = 0;
  virtual mib_table<MIB_IPINTERFACE_TABLE> get_ip_interface_table(ADDRESS_FAMILY family) = 0;
  virtual void initialize_ip_interface_entry(PMIB_IPINTERFACE_ROW row) = 0;
  virtual bool resolve_ip_net_entry(PMIB_IPNET_ROW2 row, const SOCKADDR_INET* source) = 0;
  virtual bool get_ip_interface_entry(PMIB_IPINTERFACE_ROW row) = 0;
  virtual mib_table<MIB_IPFORWARD_TABLE2> get_ip_forward_table(ADDRESS_FAMILY family) = 0;
  virtual bool get_ip_forward_entry(PMIB_IPFORWARD_ROW2 row) = 0;
  // The neighbour's hardware address; empty when it is unreachable or no longer valid.
  virtual ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) = 0;
  // The zero GUID when the conversion fails (logged).
  virtual GUID convert_luid_to_guid(const NET_LUID* luid) = 0;
};

class ip_helper_api_loader final : public ip_helper_api_loader_intf, private tyk::log::logging_base {
 public:
  struct factory {
    // Loads the library; throws when it or one of its functions is missing.
    std::unique_ptr<ip_helper_api_loader_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                      bxlog::logger_holder channel);
  };

  ip_helper_api_loader(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  ~ip_helper_api_loader() override;

  std::shared_ptr<void> notify_unicast_ip_address_change(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                         PVOID context, bool initial_notification) override;
  std::shared_ptr<void> notify_ip_interface_change(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback,
                                                   PVOID context, bool initial_notification) override;
  std::shared_ptr<void> notify_route_change(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, PVOID context,
                                            bool initial_notification) override;
  adapter_list get_adapters_addresses(std::nothrow_t) override;
  adapter_list get_adapters_addresses() override;
  mib_table<MIB_IPINTERFACE_TABLE> get_ip_interface_table(ADDRESS_FAMILY family) override;
  void initialize_ip_interface_entry(PMIB_IPINTERFACE_ROW row) override;
  bool resolve_ip_net_entry(PMIB_IPNET_ROW2 row, const SOCKADDR_INET* source) override;
  bool get_ip_interface_entry(PMIB_IPINTERFACE_ROW row) override;
  mib_table<MIB_IPFORWARD_TABLE2> get_ip_forward_table(ADDRESS_FAMILY family) override;
  bool get_ip_forward_entry(PMIB_IPFORWARD_ROW2 row) override;
  ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) override;
  GUID convert_luid_to_guid(const NET_LUID* luid) override;

 private:
  // The list and 0, or no list and the system's code.
  adapter_list get_adapters_addresses_impl(ULONG* code);
  // The token of the registration `call` makes, or its logged failure thrown (with `text`
  // when given).
  template <class Call>
  std::shared_ptr<void> registration(log_point& failure, const char* text, Call&& call);

  bxlog::logger_holder channel_;
  std::atomic<ULONG> adapter_list_size_{376};
  HMODULE module_ = nullptr;
  decltype(&::NotifyUnicastIpAddressChange) notify_unicast_ip_address_change_ = nullptr;
  decltype(&::NotifyIpInterfaceChange) notify_ip_interface_change_ = nullptr;
  decltype(&::NotifyRouteChange2) notify_route_change2_ = nullptr;
  decltype(&::GetAdaptersAddresses) get_adapters_addresses_ = nullptr;
  decltype(&::GetIpInterfaceTable) get_ip_interface_table_ = nullptr;
  decltype(&::GetIpInterfaceEntry) get_ip_interface_entry_ = nullptr;
  decltype(&::ResolveIpNetEntry2) resolve_ip_net_entry2_ = nullptr;
  decltype(&::InitializeIpInterfaceEntry) initialize_ip_interface_entry_ = nullptr;
  decltype(&::GetIpForwardTable2) get_ip_forward_table2_ = nullptr;
  decltype(&::GetIpForwardEntry2) get_ip_forward_entry2_ = nullptr;
  decltype(&::CancelMibChangeNotify2) cancel_mib_change_notify2_ = nullptr;
  decltype(&::FreeMibTable) free_mib_table_ = nullptr;
  decltype(&::ConvertInterfaceLuidToGuid) convert_interface_luid_to_guid_ = nullptr;
};

}  // namespace tyk::nevo
