/*
 * Loads Iphlpapi.dll when constructed, binds the IP Helper functions the class calls, and keeps
 * the module until destruction. Each wrapper calls one bound function and maps its status. Success
 * returns the result. The expected "not there" codes give false or an empty value. Other codes are
 * logged through engine_log and thrown as tyk::exceptions::error. Notification handles come back
 * in a shared_ptr whose deleter cancels them, and MIB tables come back in a mib_table released
 * with the bound FreeMibTable. The adapter listing grows its buffer on demand and keeps the last
 * size that worked in adapter_list_size_.
 */
#include "tyk/framework/nevo/ip_helper_api_loader.h"

#include <cstring>
#include <string>

#include "bind_procedure.h"
#include "exceptions/exceptions.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;
// Adapter entries come back without their anycast, multicast and DNS server lists, but with their
// gateway lists.
constexpr ULONG kAdapterFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                                GAA_FLAG_INCLUDE_GATEWAYS;  // 0x8E
// The most GetAdaptersAddresses calls one listing makes; each ERROR_BUFFER_OVERFLOW reply costs
// one more call with the size it reported.
constexpr int kAdapterListCalls = 4;

// An IP Helper call that hands what it made back through its last argument: what it made,
// in `Owner` with `release`; a failure logged at `failure` with the system's code and
// thrown (with `text` when given).
template <class Owner, class Made, class Call, class Release>
Owner owned_result(const tyk::log::logging_base& classic, const bxlog::logger_holder& channel, log_point& failure,
                   const char* text, Call&& call, Release release) {
  Made made = nullptr;
  const DWORD code = call(&made);
  if (code != NO_ERROR) {
    engine_log(failure, kRule, classic, channel, code);
    // A null text throws the error with its code alone, which notify_route_change relies on.
    throw text ? tyk::exceptions::error(code, text) : tyk::exceptions::error(code);
  }
  return Owner(made, release);
}

}  // namespace

// Construction throws on a failed load or bind, so no loader is returned then.
std::unique_ptr<ip_helper_api_loader_intf> ip_helper_api_loader::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel) {
  return std::make_unique<ip_helper_api_loader>(std::move(logger), std::move(channel));
}

ip_helper_api_loader::ip_helper_api_loader(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo"), channel_(std::move(channel)) {
  // The failure is logged twice, to the classic logger (when writes_classic allows it for kRule)
  // and through engine_log, then thrown.
  static const wchar_t kName[] = L"Iphlpapi.dll";
  module_ = LoadLibraryW(kName);
  if (!module_) {
    const DWORD code = GetLastError();
    static log_point point{-1, 2, "ip_helper_api_loader.ip_helper_api_loade.fail dll load [name:'%s', error:%d]"};
    if (writes_classic(kRule, channel_))
      this->logger()->log_w(7, &tag(), L"ip_helper_api_loader.ip_helper_api_loade.fail dll load [name:'%s', error:%d]",
                            kName, static_cast<int>(code));
    engine_log(point, kRule, *this, channel_, "Iphlpapi.dll", code);
    throw tyk::exceptions::error(code, "Failed to load ip helper api.");
  }
  // Binding stops at the first missing export. bind_procedure frees the module itself before
  // throwing, which is needed because a constructor that throws never reaches the destructor.
  detail::bind_procedure(module_, notify_unicast_ip_address_change_, "NotifyUnicastIpAddressChange");
  detail::bind_procedure(module_, notify_ip_interface_change_, "NotifyIpInterfaceChange");
  detail::bind_procedure(module_, notify_route_change2_, "NotifyRouteChange2");
  detail::bind_procedure(module_, get_adapters_addresses_, "GetAdaptersAddresses");
  detail::bind_procedure(module_, get_ip_interface_table_, "GetIpInterfaceTable");
  detail::bind_procedure(module_, get_ip_interface_entry_, "GetIpInterfaceEntry");
  detail::bind_procedure(module_, initialize_ip_interface_entry_, "InitializeIpInterfaceEntry");
  detail::bind_procedure(module_, resolve_ip_net_entry2_, "ResolveIpNetEntry2");
  detail::bind_procedure(module_, get_ip_forward_table2_, "GetIpForwardTable2");
  detail::bind_procedure(module_, get_ip_forward_entry2_, "GetIpForwardEntry2");
  detail::bind_procedure(module_, cancel_mib_change_notify2_, "CancelMibChangeNotify2");
  detail::bind_procedure(module_, free_mib_table_, "FreeMibTable");
  detail::bind_procedure(module_, convert_interface_luid_to_guid_, "ConvertInterfaceLuidToGuid");
}

ip_helper_api_loader::~ip_helper_api_loader() { FreeLibrary(module_); }

template <class Call>
std::shared_ptr<void> ip_helper_api_loader::registration(log_point& failure, const char* text, Call&& call) {
  // The function pointer, not this, is captured in the deleter. Dropping the last shared_ptr copy
  // therefore cancels the registration by calling that pointer directly.
  auto cancel = cancel_mib_change_notify2_;
  return owned_result<std::shared_ptr<void>, HANDLE>(*this, channel_, failure, text, std::forward<Call>(call),
                                                     [cancel](void* h) { cancel(h); });
}

std::shared_ptr<void> ip_helper_api_loader::notify_unicast_ip_address_change(ADDRESS_FAMILY family,
                                                                             PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                                             PVOID context, bool initial_notification) {
  static log_point point{7, 2, "ip_helper_api_loader.notify_unicast_ip_address_change.fail [code:0x%08x]"};
  return registration(point, "Failed to register for unicast ip address change notifications", [&](HANDLE* handle) {
    return notify_unicast_ip_address_change_(family, callback, context, initial_notification, handle);
  });
}

std::shared_ptr<void> ip_helper_api_loader::notify_ip_interface_change(ADDRESS_FAMILY family,
                                                                       PIPINTERFACE_CHANGE_CALLBACK callback,
                                                                       PVOID context, bool initial_notification) {
  static log_point point{7, 2, "ip_helper_api_loader.notify_ip_interface_change.fail [code:0x%08x]"};
  return registration(point, "Failed to register for ip interface change notifications", [&](HANDLE* handle) {
    return notify_ip_interface_change_(family, callback, context, initial_notification, handle);
  });
}

std::shared_ptr<void> ip_helper_api_loader::notify_route_change(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback,
                                                                PVOID context, bool initial_notification) {
  static log_point point{7, 2, "ip_helper_api_loader.notify_route_change.fail [code:0x%08x]"};
  // A null text makes a failed route registration throw with no message of its own, unlike the two
  // registrations above.
  return registration(point, nullptr, [&](HANDLE* handle) {
    return notify_route_change2_(family, callback, context, initial_notification, handle);
  });
}

adapter_list ip_helper_api_loader::get_adapters_addresses_impl(ULONG* code) {
  // Starts from the size that last succeeded, so an adapter set that has not grown needs one call.
  // The first listing starts at 0, for which one byte is allocated.
  ULONG size = adapter_list_size_.load();
  adapter_list buffer;
  *code = ERROR_BUFFER_OVERFLOW;
  // For example, on a first listing, size 0 gives a 1-byte buffer; the call answers
  // ERROR_BUFFER_OVERFLOW and sets size to what it needs, and the next pass allocates that much
  // and gets NO_ERROR. After four overflows the loop ends with ERROR_BUFFER_OVERFLOW.
  for (int call = 0; call < kAdapterListCalls && *code == ERROR_BUFFER_OVERFLOW; ++call) {
    buffer.reset(static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size ? size : 1)));
    // An allocation failure ends the loop with ERROR_NOT_ENOUGH_MEMORY, which is logged below like
    // an API failure.
    if (!buffer) {
      *code = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    *code = get_adapters_addresses_(AF_UNSPEC, kAdapterFlags, nullptr, buffer.get(), &size);
  }
  if (*code == NO_ERROR) {
    // Only a size that worked is kept for the next listing.
    adapter_list_size_.exchange(size);
    return buffer;
  }
  static log_point point{7, 2, "ip_helper_api_loader.get_adapters_addresses_impl.fail get adapters addresses [code=0x%08x]"};
  engine_log(point, kRule, *this, channel_, *code);
  return {};
}

adapter_list ip_helper_api_loader::get_adapters_addresses(std::nothrow_t) {
  ULONG code;
  return get_adapters_addresses_impl(&code);
}

adapter_list ip_helper_api_loader::get_adapters_addresses() {
  ULONG code;
  adapter_list list = get_adapters_addresses_impl(&code);
  // An empty list always carries a non-success code here, including ERROR_BUFFER_OVERFLOW when
  // four calls were not enough.
  if (!list) throw tyk::exceptions::error(code, "Failed to get adapters addresses");
  return list;
}

mib_table<MIB_IPINTERFACE_TABLE> ip_helper_api_loader::get_ip_interface_table(ADDRESS_FAMILY family) {
  static log_point point{7, 2, "ip_helper_api_loader.get_ip_interface_table.fail [code:0x%08x]"};
  return owned_result<mib_table<MIB_IPINTERFACE_TABLE>, PMIB_IPINTERFACE_TABLE>(
      *this, channel_, point, "Failed to get ip interface table",
      [&](PMIB_IPINTERFACE_TABLE* table) { return get_ip_interface_table_(family, table); }, free_mib_table_);
}

void ip_helper_api_loader::initialize_ip_interface_entry(PMIB_IPINTERFACE_ROW row) { initialize_ip_interface_entry_(row); }

// Returns true when the neighbour was resolved into row. ERROR_INVALID_PARAMETER, ERROR_NOT_FOUND
// and ERROR_BAD_NET_NAME are logged at info level and give false; any other code is logged and
// thrown.
bool ip_helper_api_loader::resolve_ip_net_entry(PMIB_IPNET_ROW2 row, const SOCKADDR_INET* source) {
  const DWORD code = resolve_ip_net_entry2_(row, source);
  if (code == NO_ERROR) return true;
  if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_FOUND) {
    static log_point point{0, 5, "ip_helper_api_loader.resolve_ip_net_entry.info IP address is no longer valid neighbor"};
    engine_log(point, kRule, *this, channel_);
    return false;
  }
  if (code == ERROR_BAD_NET_NAME) {
    static log_point point{0, 5, "ip_helper_api_loader.resolve_ip_net_entry.info Neighbor IP address is unreachable"};
    engine_log(point, kRule, *this, channel_);
    return false;
  }
  static log_point point{7, 2, "ip_helper_api_loader.resolve_ip_net_entry.fail [code:0x%08x]"};
  engine_log(point, kRule, *this, channel_, code);
  throw tyk::exceptions::error(code, "Failed to get ip net entry");
}

// False only for ERROR_NOT_FOUND, which is logged with the row's LUID; other failures throw.
bool ip_helper_api_loader::get_ip_interface_entry(PMIB_IPINTERFACE_ROW row) {
  const DWORD code = get_ip_interface_entry_(row);
  if (code == NO_ERROR) return true;
  if (code == ERROR_NOT_FOUND) {
    static log_point point{5, 3, "ip_helper_api_loader.get_ip_interface_entry.check.fail IP interface entry not found [LUID:%llu]"};
    engine_log(point, kRule, *this, channel_, static_cast<unsigned long long>(row->InterfaceLuid.Value));
    return false;
  }
  static log_point point{7, 2, "ip_helper_api_loader.get_ip_interface_entry.fail [code=0x%08x]"};
  engine_log(point, kRule, *this, channel_, code);
  throw tyk::exceptions::error(code, "Failed to get ip interface entry");
}

mib_table<MIB_IPFORWARD_TABLE2> ip_helper_api_loader::get_ip_forward_table(ADDRESS_FAMILY family) {
  static log_point point{7, 2, "ip_helper_api_loader.get_ip_forward_table.fail [code:0x%08x]"};
  return owned_result<mib_table<MIB_IPFORWARD_TABLE2>, PMIB_IPFORWARD_TABLE2>(
      *this, channel_, point, "Failed to get ip forward table",
      [&](PMIB_IPFORWARD_TABLE2* table) { return get_ip_forward_table2_(family, table); }, free_mib_table_);
}

bool ip_helper_api_loader::get_ip_forward_entry(PMIB_IPFORWARD_ROW2 row) {
  const DWORD code = get_ip_forward_entry2_(row);
  if (code == NO_ERROR) return true;
  // ERROR_NOT_FOUND gives false without a log entry.
  if (code == ERROR_NOT_FOUND) return false;
  static log_point point{7, 2, "ip_helper_api_loader.get_ip_forward_entry.fail [code:0x%08x]"};
  engine_log(point, kRule, *this, channel_, code);
  throw tyk::exceptions::error(code, "Failed to get ip forward entry");
}

// Fills a zeroed MIB_IPNET_ROW2 with the address and the interface LUID, resolves it with no
// source address, and copies the physical address out.
ip::macaddr_lite ip_helper_api_loader::find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) {
  const std::string text = address.to_string();
  static log_point start{0, 5, "ip_helper_api_loader.find_mac_for_ip.info [ip_address:'%s']"};
  engine_log(start, kRule, *this, channel_, text);
  ip::macaddr_lite mac;
  if (address.family == 0) return mac;
  MIB_IPNET_ROW2 row;
  std::memset(&row, 0, sizeof row);
  if (address.family == AF_INET) {
    row.Address.Ipv4.sin_family = AF_INET;
    // IPv4 takes the first 4 bytes of address.bytes, and IPv6 takes all 16.
    std::memcpy(&row.Address.Ipv4.sin_addr, address.bytes, 4);
  } else if (address.family == AF_INET6) {
    row.Address.Ipv6.sin6_family = AF_INET6;
    std::memcpy(row.Address.Ipv6.sin6_addr.u.Byte, address.bytes, 16);
  }
  row.InterfaceLuid = luid;
  // Unexpected resolution errors propagate as resolve_ip_net_entry's exception. Only its false
  // cases come back here as a default mac.
  if (!resolve_ip_net_entry(&row, nullptr)) {
    static log_point unresolved{0, 5, "ip_helper_api_loader.find_mac_for_ip.info unresolved for [ip_address:'%s']"};
    engine_log(unresolved, kRule, *this, channel_, text);
    return mac;
  }
  // A length of 0, or one larger than mac.bytes, leaves mac without an address even though
  // resolution succeeded. For example, a 6-byte address is copied with length 6 when mac.bytes
  // holds at least 6.
  if (row.PhysicalAddressLength >= 1 && row.PhysicalAddressLength <= sizeof mac.bytes) {
    std::memcpy(mac.bytes, row.PhysicalAddress, row.PhysicalAddressLength);
    mac.length = static_cast<BYTE>(row.PhysicalAddressLength);
  }
  return mac;
}

// Failure is not thrown. It is logged with the LUID value, or 0 when luid is null, and returns a
// value-initialised GUID.
GUID ip_helper_api_loader::convert_luid_to_guid(const NET_LUID* luid) {
  GUID guid{};
  if (convert_interface_luid_to_guid_(luid, &guid) != NO_ERROR) {
    static log_point point{7, 2, "ip_helper_api_loader.convert_luid_to_guid.fail to GUID [luid:%lld]"};
    engine_log(point, kRule, *this, channel_, static_cast<long long>(luid ? luid->Value : 0));
    // Reset so a failure returns the value-initialised GUID whatever the call left in guid.
    guid = GUID{};
  }
  return guid;
}

}  // namespace tyk::nevo
