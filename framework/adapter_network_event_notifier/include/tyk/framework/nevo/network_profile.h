// The engine's picture of the machine's networks: one profile per network of the Network
// List Manager, the connections (one per adapter) through which it is reached, its
// preferred route per address family and its connectivity; the record of what one
// processing pass changed in a network; and the callback interface through which the
// notifier announces those changes.
//
// Profiles and connections are shared: a profile holds its connections, a connection
// refers back to its networks without owning them. A connection is in a profile's
// connections exactly when the profile is in the connection's networks. Everything here
// is read and written under the notifier's state lock.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "tyk/framework/nevo/adapter_manager.h"
#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "tyk/framework/nevo/rw_recursive_mutex.h"

namespace tyk::nevo {

struct network_profile;

// One adapter that some network uses, with the adapter's connectivity per family.
struct nevo_connection {
  connectivity_pair connectivity;
  ::tyk::nevo::adapter adapter;  // as the adapter manager last reported it; its GUID is the key
  // The networks that use this connection, by network id.
  std::map<GUID, std::weak_ptr<network_profile>, guid_less> networks;

  const GUID& adapter_id() const { return adapter.adapter_guid; }
};

// Orders shared connections by adapter GUID; finds one by GUID as well.
struct connection_less {
  using is_transparent = void;
  bool operator()(const std::shared_ptr<nevo_connection>& a, const std::shared_ptr<nevo_connection>& b) const {
    return guid_less()(a->adapter_id(), b->adapter_id());
  }
  bool operator()(const std::shared_ptr<nevo_connection>& a, const GUID& b) const {
    return guid_less()(a->adapter_id(), b);
  }
  bool operator()(const GUID& a, const std::shared_ptr<nevo_connection>& b) const {
    return guid_less()(a, b->adapter_id());
  }
};
using connection_set = std::set<std::shared_ptr<nevo_connection>, connection_less>;

// The route through which a network is reached in one family. Without a connection: no
// route in that family.
struct preferred_route {
  ip::addr next_hop;
  ip::macaddr_lite next_hop_mac;
  ULONG metric = 0xFFFFFFFF;  // the route's metric plus the interface metric
  BYTE destination_prefix_length = 0;
  std::shared_ptr<nevo_connection> connection;
};

// Same connection, prefix length, next hop and next-hop hardware address (not the metric).
bool same_preferred_route(const preferred_route& a, const preferred_route& b);

// Network categories and classes as the Network List Manager numbers them.
inline constexpr int network_category_undefined = 255;
inline constexpr int network_class_identifying = 1;
inline constexpr int network_class_identified = 2;
inline constexpr int network_class_unidentified = 3;

struct network_profile {
  GUID network_id{};
  std::wstring network_friendly_name;
  bool has_basic_name = false;  // the name is still the one Windows generates
  std::wstring network_suggested_name;
  connectivity_pair connectivity;
  int category = network_category_undefined;
  int network_class = network_class_identifying;
  ip::macaddr_lite first_identified_gateway_mac;
  LONG64 date_time_record_created = 0;  // seconds since 1970-01-01 UTC
  LONG64 date_time_last_connected = 0;
  connection_set connections;
  preferred_route preferred_route_ipv4;
  preferred_route preferred_route_ipv6;

  // 23: the IPv6 one; any other family the IPv4 one.
  preferred_route& preferred(USHORT family) { return family == AF_INET6 ? preferred_route_ipv6 : preferred_route_ipv4; }
  const preferred_route& preferred(USHORT family) const {
    return family == AF_INET6 ? preferred_route_ipv6 : preferred_route_ipv4;
  }
  // The larger of the two connectivity values.
  connectivity_e better_connectivity() const {
    return connectivity.ipv4 > connectivity.ipv6 ? connectivity.ipv4 : connectivity.ipv6;
  }
};

// A network as it was before a pass changed it: a deep copy whose connections are the
// snapshot's own (each with its connectivity and adapter record, no networks) and whose
// preferred routes refer to those copies. Later changes to the live records do not reach it.
struct network_profile_snapshot : network_profile {
  network_profile_snapshot() = default;
  explicit network_profile_snapshot(const network_profile& live);
};

// Change bits: what a pass changed in a network.
inline constexpr DWORD change_connectivity = 0x1;
inline constexpr DWORD change_name = 0x2;
inline constexpr DWORD change_category = 0x4;
inline constexpr DWORD change_connection_added = 0x8;
inline constexpr DWORD change_connection_deleted = 0x10;
inline constexpr DWORD change_adapter = 0x20;
inline constexpr DWORD change_preferred_route = 0x40;
inline constexpr DWORD change_connection_connectivity = 0x80;
inline constexpr DWORD change_suggested_name = 0x100;

// One network touched in a pass: its state before the pass's first change, the bits of
// every change, and the adapter of the last connection-related change (zero without).
struct network_change_record {
  network_profile_snapshot previous;
  DWORD changes = 0;
  GUID adapter_id{};
};
// A pass's records, by profile identity.
using network_change_records = std::map<std::shared_ptr<network_profile>, network_change_record>;

// The record of `profile` in `records`: created with a snapshot of the profile as it is
// now, or the existing one; `bits` are added to its changes. Take it before the change.
network_change_record& record_change(network_change_records& records, const std::shared_ptr<network_profile>& profile,
                                     DWORD bits);

// What the notifier announces. Every operation does nothing unless overridden. The
// references are valid during the call only; a handler that keeps data copies it.
class adapter_network_change_handler {
 public:
  virtual ~adapter_network_change_handler() = default;
  virtual void on_initialized() {}
  // A network that is not being identified appeared or went.
  virtual void on_network_added(const network_profile& network) { (void)network; }
  virtual void on_network_deleted(const network_profile& network) { (void)network; }
  // A network being identified appeared or went.
  virtual void on_network_identify_start(const network_profile& network) { (void)network; }
  virtual void on_network_identify_finish(const network_profile& network) { (void)network; }
  // A network changed: the short form follows the long one with the same record.
  virtual void on_network_changed(const network_profile& network, DWORD changes, const GUID& adapter_id) {
    (void)network, (void)changes, (void)adapter_id;
  }
  virtual void on_network_changed(const network_profile_snapshot& previous, const network_profile& network,
                                  DWORD changes, const GUID& adapter_id) {
    (void)previous, (void)network, (void)changes, (void)adapter_id;
  }
  // The global connectivity changed.
  virtual void on_connectivity_changed(const connectivity_pair& connectivity) { (void)connectivity; }
  // The family's preferred network is now `network`.
  virtual void on_ipv4_preferred_adapter_change(const network_profile& network) { (void)network; }
  virtual void on_ipv6_preferred_adapter_change(const network_profile& network) { (void)network; }
};

// A stored profile with a shared hold of the notifier's state lock (released when the view
// goes, on the thread that took it); an empty view holds nothing. A processing pass waits
// until every view is gone.
using locked_network = locked_record<network_profile>;

}  // namespace tyk::nevo
