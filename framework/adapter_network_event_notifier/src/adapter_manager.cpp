#include "tyk/framework/nevo/adapter_manager.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "exceptions/exceptions.h"
#include "manager_parts.h"
#include "ormela/product_env.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_log_dumps.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "utils/registry.h"
#include "utils/split.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;

bool kept_type(ULONG type) {
  switch (type) {
    case 6: case 9: case 23: case 37: case 71: case 131: case 144: case 160: case 243:
      return true;
    default:
      return false;
  }
}

ip::addr address_of(const SOCKET_ADDRESS& a) {
  ip::addr out;
  if (!a.lpSockaddr) return out;
  if (a.lpSockaddr->sa_family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.bytes, &reinterpret_cast<const SOCKADDR_IN*>(a.lpSockaddr)->sin_addr, 4);
  } else if (a.lpSockaddr->sa_family == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.bytes, reinterpret_cast<const SOCKADDR_IN6*>(a.lpSockaddr)->sin6_addr.u.Byte, 16);
  }
  return out;
}

bool all_zero(const ip::addr& a) {
  const int width = a.family == AF_INET6 ? 16 : 4;
  for (int i = 0; i < width; ++i)
    if (a.bytes[i]) return false;
  return true;
}

ip::addr and_of(const ip::addr& a, const ip::addr& mask) {
  ip::addr out = a;
  for (int i = 0; i < 16; ++i) out.bytes[i] = static_cast<BYTE>(a.bytes[i] & mask.bytes[i]);
  return out;
}

GUID parse_adapter_guid(const std::string& name) {
  GUID g{};
  if (name.size() != 38) return g;
  unsigned int data1 = 0;
  unsigned short data2 = 0, data3 = 0;
  unsigned char d[8] = {};
  if (std::sscanf(name.c_str(), "{%8X-%4hX-%4hX-%2hhX%2hhX-%2hhX%2hhX%2hhX%2hhX%2hhX%2hhX}", &data1, &data2, &data3, &d[0],
                  &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]) != 11)
    return g;
  g.Data1 = data1;
  g.Data2 = data2;
  g.Data3 = data3;
  std::memcpy(g.Data4, d, 8);
  return g;
}

std::wstring wide_of(const char* text) {
  std::wstring out;
  if (!text) return out;
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 1) return out;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

bool addresses_equal(const adapter_family& a, const adapter_family& b, bool with_broadcast) {
  if (a.addresses.size() != b.addresses.size()) return false;
  for (auto x = a.addresses.begin(), y = b.addresses.begin(); x != a.addresses.end(); ++x, ++y)
    if (ip::addr::compare(x->address, y->address) || ip::addr::compare(x->net_mask, y->net_mask) ||
        ip::addr::compare(x->subnet, y->subnet) || (with_broadcast && ip::addr::compare(x->broadcast, y->broadcast)))
      return false;
  return true;
}

struct brand_vpn {
  const wchar_t* vendor;
  const wchar_t* built_in;
};
const brand_vpn kBrands[] = {{L"", nullptr},
                             {L"Zentu Software", L"zentu! Tunnelmark TAP Adapter v3"},
                             {L"PELLAM", L"PELLAM TAP Adapter v3"},
                             {L"Orlend", L"RUX TAP-Windows Adapter V9"},
                             {L"Quorrel", nullptr}};

}  // namespace

bool adapters_equal(const adapter& a, const adapter& b) {
  if (a.is_wireless != b.is_wireless || a.is_connected != b.is_connected || a.is_virtual != b.is_virtual ||
      a.is_company_vpn != b.is_company_vpn || a.adapter_name != b.adapter_name || a.adapter_type != b.adapter_type ||
      a.luid != b.luid || a.ipv4.metric != b.ipv4.metric || a.ipv6.metric != b.ipv6.metric ||
      a.ipv4.index != b.ipv4.index || a.ipv6.index != b.ipv6.index || a.ssid != b.ssid || a.dns_suffix != b.dns_suffix ||
      a.auth_algorithm != b.auth_algorithm || a.phy_standard != b.phy_standard || !gateways_equal(a.gateways, b.gateways))
    return false;
  return addresses_equal(a.ipv4, b.ipv4, true) && addresses_equal(a.ipv6, b.ipv6, false);
}

bool gateways_equal(const std::set<gateway, gateway_less>& a, const std::set<gateway, gateway_less>& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (ip::addr::compare(x->address, y->address) || !(x->mac == y->mac)) return false;
  return true;
}

std::unique_ptr<adapter_manager_intf> adapter_manager::factory::create(std::shared_ptr<mac_resolver_intf> resolver,
                                                                        std::shared_ptr<tyk::log::ILogger> logger,
                                                                        bxlog::logger_holder channel) {
  return detail::made_and_initialized(&adapter_manager::initialize, std::move(resolver), std::move(logger),
                                     std::move(channel));
}

adapter_manager::adapter_manager(std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<tyk::log::ILogger> logger,
                                 bxlog::logger_holder channel)
    : logging_base(logger, "nevo"),
      channel_(channel),
      recovery_(manager_lock_),
      notifier_(logger, channel),
      resolver_(std::move(resolver)) {}

adapter_manager::~adapter_manager() {
  recovery_.stop();
  address_token_.reset();
  interface_token_.reset();
  resolver_token_.reset();
  loader_.reset();
  wlan_.reset();
}

void adapter_manager::initialize() {
  wlan_ = wireless_lan_api_loader::factory::create(logger(), channel_);
  loader_ = ip_helper_api_loader::factory::create(logger(), channel_);
}

std::vector<std::wstring> adapter_manager::get_vpn_adapter_descriptions(int brand) {
  std::vector<std::wstring> list;
  const brand_vpn& b = brand >= 1 && brand <= 4 ? kBrands[brand] : kBrands[0];
  std::wstring value;
  const std::wstring key = std::wstring(L"SOFTWARE\\") + b.vendor + L"\\Nevo\\";
  if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, key.c_str(), L"VPNAdapterDescriptions", value))
    split_to(value, list, true, false, 0, L",");
  if (list.empty() && b.built_in) list.push_back(b.built_in);
  return list;
}

bool adapter_manager::is_company_vpn_adapter(const std::wstring& description) {
  // An empty entry matches nothing: an empty or trailing-comma list names no adapter.
  auto holds = [&](int brand) {
    for (const auto& entry : get_vpn_adapter_descriptions(brand))
      if (!entry.empty() && entry == description) return true;
    return false;
  };
  const int running = tyk::product_env::get_product_environment().brand;
  if (holds(running)) return true;
  for (int brand = 1; brand <= 3; ++brand)
    if (brand != running && holds(brand)) return true;
  return false;
}

bool adapter_manager::is_virtual_adapter(const std::string& adapter_name) {
  const std::wstring name = wide_of(adapter_name.c_str());
  std::wstring instance;
  const std::wstring connection =
      L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + name + L"\\Connection\\";
  if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, connection.c_str(), L"PnPInstanceID", instance))
    return instance.compare(0, 4, L"ROOT") == 0 && instance.size() >= 4;
  DWORD vpn = 0;
  const std::wstring tcpip = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + name;
  return tyk::registry::get_dword(HKEY_LOCAL_MACHINE, tcpip.c_str(), L"VPNInterface", &vpn) && vpn != 0;
}

void adapter_manager::read_wifi(adapter& record) {
  if (!wlan_->is_loaded()) return;
  DWORD negotiated = 0;
  wlan_client_handle handle = wlan_->open_handle(2, &negotiated);
  DWORD size = 0;
  wlan_data<void> data =
      wlan_->query_interface(handle, record.adapter_guid, wlan_intf_opcode_current_connection, &size, nullptr);
  if (!data || size < sizeof(WLAN_CONNECTION_ATTRIBUTES)) return;
  const auto* connection = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data.get());
  const DOT11_SSID& ssid = connection->wlanAssociationAttributes.dot11Ssid;
  const ULONG length = ssid.uSSIDLength < DOT11_SSID_MAX_LENGTH ? ssid.uSSIDLength : DOT11_SSID_MAX_LENGTH;
  record.ssid.assign(reinterpret_cast<const char*>(ssid.ucSSID), length);
  record.phy_standard = static_cast<ULONG>(connection->wlanAssociationAttributes.dot11PhyType);
  record.auth_algorithm = static_cast<ULONG>(connection->wlanSecurityAttributes.dot11AuthAlgorithm);
}

adapter adapter_manager::make_adapter(const IP_ADAPTER_ADDRESSES& e) {
  adapter a;
  a.luid = e.Luid.Value;
  a.ipv4.index = e.IfIndex;
  a.ipv6.index = e.Ipv6IfIndex;
  a.ipv4.metric = e.Ipv4Metric;
  a.ipv6.metric = e.Ipv6Metric;
  a.adapter_type = kept_type(e.IfType) ? e.IfType : 1;
  a.adapter_name = e.AdapterName ? e.AdapterName : "";
  a.friendly_name = e.FriendlyName ? e.FriendlyName : L"";
  a.description = e.Description ? e.Description : L"";
  a.dns_suffix = e.DnsSuffix ? e.DnsSuffix : L"";
  // Never past the entry's own address field.
  if (e.PhysicalAddressLength <= sizeof e.PhysicalAddress) {
    std::memcpy(a.mac_address.bytes, e.PhysicalAddress, e.PhysicalAddressLength);
    a.mac_address.length = static_cast<BYTE>(e.PhysicalAddressLength);
  }
  a.adapter_guid = parse_adapter_guid(a.adapter_name);
  a.is_virtual = is_virtual_adapter(a.adapter_name);
  a.is_company_vpn = is_company_vpn_adapter(a.description);
  if (e.OperStatus != IfOperStatusUp) return a;
  a.is_connected = true;
  std::set<gateway, gateway_less> gateways;
  for (const IP_ADAPTER_GATEWAY_ADDRESS* g = e.FirstGatewayAddress; g; g = g->Next) {
    const ip::addr address = address_of(g->Address);
    if ((address.family != AF_INET && address.family != AF_INET6) || all_zero(address)) continue;
    gateways.insert(gateway{address, resolver_->find_mac_for_ip(address, e.Luid)});
  }
  a.gateways = std::move(gateways);
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = e.FirstUnicastAddress; u; u = u->Next) {
    adapter_address entry;
    entry.address = address_of(u->Address);
    if (entry.address.family != AF_INET && entry.address.family != AF_INET6) continue;
    entry.net_mask = ip::addr::netmask(u->OnLinkPrefixLength, entry.address.family);
    entry.subnet = and_of(entry.address, entry.net_mask);
    if (entry.address.family == AF_INET) {
      entry.broadcast = ip::addr::broadcast(entry.address, u->OnLinkPrefixLength);
      a.ipv4.addresses.insert(entry);
    } else {
      a.ipv6.addresses.insert(entry);
    }
  }
  if (e.IfType == 71) {
    a.is_wireless = true;
    read_wifi(a);
  }
  return a;
}

void adapter_manager::dump_records(BYTE channel_level) {
  static log_point five{-1, 5, "adapter_manager.record %s"};
  static log_point six{-1, 6, "adapter_manager.record %s"};
  if (!bxlog::enabled_variant(channel_, channel_level, 0, 0)) return;
  for (const adapter& a : table_) engine_log(channel_level == 5 ? five : six, kRule, *this, channel_, adapter_to_json(a));
}

void adapter_manager::register_for_changes() {
  if (!interface_token_)
    interface_token_ = loader_->notify_ip_interface_change(AF_UNSPEC, &ip_interface_change_handler, this, false);
  if (!address_token_)
    address_token_ = loader_->notify_unicast_ip_address_change(AF_UNSPEC, &unicast_ip_address_change_handler, this, false);
}

std::unique_lock<std::mutex> adapter_manager::start() {
  static log_point info{2, 4, "adapter_manager.start.info"};
  engine_log(info, kRule, *this, channel_);
  std::unique_lock<std::mutex> held(manager_lock_);
  resolver_token_ = resolver_->register_handler(this);
  try {
    register_for_changes();
  } catch (const tyk::exceptions::error& e) {
    static log_point point{5, 3, "adapter_manager.start.registration.change.fail starting recovery."};
    engine_log_error(point, kRule, *this, channel_, e);
    start_recovery();
  }
  adapter_list list = loader_->get_adapters_addresses(std::nothrow);
  for (const IP_ADAPTER_ADDRESSES* e = list.get(); e; e = e->Next)
    if (table_.find(e->Luid.Value) == table_.end()) table_.insert(make_adapter(*e));
  if (!list) {
    static log_point point{5, 3, "adapter_manager.start.fail adapter list could not be read, starting recovery."};
    engine_log(point, kRule, *this, channel_);
    start_recovery();
  } else {
    static log_point success{2, 4, "adapter_manager.start.success"};
    engine_log(success, kRule, *this, channel_);
  }
  dump_records(5);
  return held;
}

std::shared_ptr<void> adapter_manager::register_handler(adapter_change_handler* handler) {
  return notifier_.register_handler(handler);
}

locked_adapter adapter_manager::find_adapter_by_luid(const NET_LUID& luid) {
  return find_locked(table_lock_, [&]() -> const adapter* {
    auto it = table_.find(luid.Value);
    return it == table_.end() ? nullptr : &*it;
  });
}

locked_adapter adapter_manager::find_adapter_by_guid(const GUID& guid) {
  static const GUID zero{};
  if (std::memcmp(&guid, &zero, sizeof guid) == 0) return {};
  return find_locked(table_lock_, [&]() -> const adapter* {
    for (const adapter& a : table_)
      if (std::memcmp(&a.adapter_guid, &guid, sizeof guid) == 0) return &a;
    return nullptr;
  });
}

void adapter_manager::universal_change_handler(const NET_LUID& luid) {
  std::lock_guard<std::mutex> held(manager_lock_);
  adapter_list list = loader_->get_adapters_addresses();
  const IP_ADAPTER_ADDRESSES* entry = list.get();
  while (entry && entry->Luid.Value != luid.Value) entry = entry->Next;
  std::unique_lock<rw_recursive_mutex> table(table_lock_);
  adapter fresh = entry ? make_adapter(*entry) : adapter{};
  auto stored = table_.find(luid.Value);
  if (stored == table_.end() && entry) {
    const adapter& inserted = *table_.insert(std::move(fresh)).first;
    table.unlock();
    notifier_.notify([&](adapter_change_handler* h) { h->on_adapter_added(inserted); });
  } else if (stored == table_.end()) {
    static log_point point{0, 5,
                           "adapter_manager.universal_change_handler.info Parameter notification received, but neither "
                           "adapter record nor ip interface exists"};
    engine_log(point, kRule, *this, channel_);
  } else if (!entry) {
    const adapter removed = *stored;
    table_.erase(stored);
    table.unlock();
    notifier_.notify([&](adapter_change_handler* h) { h->on_adapter_deleted(removed); });
  } else if (adapters_equal(*stored, fresh)) {
    static log_point point{0, 5,
                           "adapter_manager.universal_change_handler.info Parameter notification received, but no "
                           "interesting parameter has changed"};
    engine_log(point, kRule, *this, channel_);
  } else {
    const adapter previous = *stored;
    auto hint = table_.erase(stored);
    const adapter& current = *table_.insert(hint, std::move(fresh));
    table.unlock();
    notifier_.notify([&](adapter_change_handler* h) { h->on_adapter_changed(previous, current); });
  }
  dump_records(6);
}

void adapter_manager::on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid, const ip::macaddr_lite& mac) {
  static log_point begin{0, 5, "adapter_manager.on_mac_address_resolved.start"};
  engine_log(begin, kRule, *this, channel_);
  std::lock_guard<std::mutex> held(manager_lock_);
  std::unique_lock<rw_recursive_mutex> table(table_lock_);
  auto stored = table_.find(luid.Value);
  if (stored == table_.end()) {
    static log_point point{-1, 6, "adapter_manager.on_mac_address_resolved.info no adapter [luid:%u]"};
    engine_log(point, kRule, *this, channel_, static_cast<DWORD>(luid.Value));
    return;
  }
  auto g = stored->gateways.find(gateway{address, {}});
  if (g == stored->gateways.end()) {
    static log_point point{-1, 6, "adapter_manager.on_mac_address_resolved.info no gateway [address:'%s']"};
    engine_log(point, kRule, *this, channel_, address.to_string());
    return;
  }
  if (g->mac == mac) {
    static log_point point{-1, 6, "adapter_manager.on_mac_address_resolved.info mac unchanged [mac:'%s']"};
    engine_log(point, kRule, *this, channel_, mac_to_string(mac));
    return;
  }
  const adapter previous = *stored;
  adapter updated = previous;
  updated.gateways.erase(gateway{address, {}});
  updated.gateways.insert(gateway{address, mac});
  auto hint = table_.erase(stored);
  const adapter& current = *table_.insert(hint, std::move(updated));
  table.unlock();
  notifier_.notify([&](adapter_change_handler* h) { h->on_adapter_changed(previous, current); });
}

void adapter_manager::start_recovery() {
  static log_point start{2, 4, "adapter_manager.recover_from_failed_registration.start."};
  static log_point stopped{2, 4, "adapter_manager.recover_from_failed_registration.abort thread stopped"};
  static log_point succeeded{2, 4, "adapter_manager.recover_from_failed_registration.success"};
  static log_point retry{0, 5, "adapter_manager.recover_from_failed_registration.exception will try again"};
  static log_point failed{7, 2, "adapter_manager.recover_from_failed_registration.fail fatal exception."};
  recovery_.start(*this, channel_, {start, stopped, succeeded, retry, failed}, [this] {
    register_for_changes();
    resync_adapters();
    dump_records(5);
  });
}

void adapter_manager::resync_adapters() {
  std::unique_lock<rw_recursive_mutex> table(table_lock_);
  adapter_list list = loader_->get_adapters_addresses();
  struct work {
    const IP_ADAPTER_ADDRESSES* entry = nullptr;
  };
  std::map<ULONG64, work> items;
  for (const IP_ADAPTER_ADDRESSES* e = list.get(); e; e = e->Next) items.emplace(e->Luid.Value, work{e});
  for (const adapter& a : table_) items.emplace(a.luid, work{});
  for (const auto& [luid, item] : items) {
    adapter fresh = item.entry ? make_adapter(*item.entry) : adapter{};
    auto stored = table_.find(luid);
    if (stored == table_.end()) {
      const adapter& inserted = *table_.insert(std::move(fresh)).first;
      table.unlock();
      notifier_.notify([&](adapter_change_handler* h) { h->on_adapter_added(inserted); });
      table.lock();
    } else if (!item.entry) {
      const adapter removed = *stored;
      table_.erase(stored);
      table.unlock();
      notifier_.notify([&](adapter_change_handler* h) { h->on_adapter_deleted(removed); });
      table.lock();
    } else if (!adapters_equal(*stored, fresh)) {
      const adapter previous = *stored;
      auto hint = table_.erase(stored);
      const adapter& current = *table_.insert(hint, std::move(fresh));
      table.unlock();
      notifier_.notify([&](adapter_change_handler* h) { h->on_adapter_changed(previous, current); });
      table.lock();
    }
  }
}

VOID WINAPI adapter_manager::ip_interface_change_handler(PVOID context, PMIB_IPINTERFACE_ROW row,
                                                         MIB_NOTIFICATION_TYPE type) {
  auto* self = static_cast<adapter_manager*>(context);
  if (!row) return;
  static log_point invoked{0, 5,
                           "adapter_manager.ip_interface_change_handler.invoked [LUID:%llu, ifIndex:%lu, "
                           "notification_type:%d]"};
  static log_point framework{7, 2, ""};
  static log_point standard{7, 2, "adapter_manager.ip_interface_change_handler.exception [e:%s]"};
  static log_point unknown{7, 2, "adapter_manager.ip_interface_change_handler.exception unknown exception caught"};
  detail::guarded_callback(*self, self->channel_, framework, standard, unknown, [&] {
    engine_log(invoked, kRule, *self, self->channel_, static_cast<unsigned long long>(row->InterfaceLuid.Value),
               static_cast<DWORD>(row->InterfaceIndex), static_cast<int>(type));
    self->universal_change_handler(row->InterfaceLuid);
  });
}

VOID WINAPI adapter_manager::unicast_ip_address_change_handler(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                                                               MIB_NOTIFICATION_TYPE type) {
  auto* self = static_cast<adapter_manager*>(context);
  if (!row) return;
  static log_point invoked{0, 5, "adapter_manager.unicast_ip_address_change_handler.invoked [LUID:%llu, notification_type:%d]"};
  static log_point framework{7, 2, ""};
  static log_point standard{7, 2, "adapter_manager.unicast_ip_address_change_handler.exception [e:%s]"};
  static log_point unknown{7, 2, "adapter_manager.unicast_ip_address_change_handler.exception unknown exception caught"};
  detail::guarded_callback(*self, self->channel_, framework, standard, unknown, [&] {
    engine_log(invoked, kRule, *self, self->channel_, static_cast<unsigned long long>(row->InterfaceLuid.Value),
               static_cast<int>(type));
    self->universal_change_handler(row->InterfaceLuid);
  });
}

}  // namespace tyk::nevo
