// The IP Helper API over the machine's network (kq/machine/network.h).
#include <iphlpapi.h>
#include <synchapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <json/reader.h>

#include "guid_text.h"
#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/host_network_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/machine/text.h"

namespace machine = kq::machine;
namespace net = kq::machine::network;
using namespace kq::win32;

namespace {

template <class F>
DWORD guarded(const char* function, F&& body) {
  try {
    if (DWORD fault = net::take_fault(function)) return fault;
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    return ERROR_GEN_FAILURE;
  }
}

void put_address(SOCKADDR_INET* out, const net::Address& a) {
  std::memset(out, 0, sizeof *out);
  if (a.family == net::kFamilyV4) {
    out->Ipv4.sin_family = AF_INET;
    std::memcpy(&out->Ipv4.sin_addr, a.bytes.data(), 4);
  } else if (a.family == net::kFamilyV6) {
    out->Ipv6.sin6_family = AF_INET6;
    std::memcpy(out->Ipv6.sin6_addr.u.Byte, a.bytes.data(), 16);
  }
}

net::Address get_address(const SOCKADDR_INET& in) {
  net::Address a;
  if (in.si_family == AF_INET) {
    a.family = net::kFamilyV4;
    std::memcpy(a.bytes.data(), &in.Ipv4.sin_addr, 4);
    a.prefix = 32;
  } else if (in.si_family == AF_INET6) {
    a.family = net::kFamilyV6;
    std::memcpy(a.bytes.data(), in.Ipv6.sin6_addr.u.Byte, 16);
    a.prefix = 128;
  }
  return a;
}

bool family_wanted(ADDRESS_FAMILY wanted, uint16_t family) { return wanted == AF_UNSPEC || wanted == family; }

ULONG interface_metric(const net::Adapter& a, uint16_t family) {
  return family == net::kFamilyV6 ? a.ipv6_metric : a.ipv4_metric;
}

void fill_route(MIB_IPFORWARD_ROW2* row, const net::Route& r, const net::View& v) {
  std::memset(row, 0, sizeof *row);
  row->InterfaceLuid.Value = r.luid;
  if (const net::Adapter* a = v.find(r.luid))
    row->InterfaceIndex = r.destination.family == net::kFamilyV6 ? a->ipv6_index : a->index;
  put_address(&row->DestinationPrefix.Prefix, r.destination);
  row->DestinationPrefix.PrefixLength = r.destination.prefix;
  put_address(&row->NextHop, r.next_hop);
  row->ValidLifetime = row->PreferredLifetime = 0xFFFFFFFF;
  row->Metric = r.metric;
  row->Protocol = RouteProtocolNetMgmt;
  row->Immortal = TRUE;
  row->Origin = NlroManual;
}

void fill_interface(MIB_IPINTERFACE_ROW* row, const net::Adapter& a, ADDRESS_FAMILY family) {
  std::memset(row, 0, sizeof *row);
  row->Family = family;
  row->InterfaceLuid.Value = a.luid;
  row->InterfaceIndex = family == AF_INET6 ? a.ipv6_index : a.index;
  row->Metric = interface_metric(a, family);
  row->UseAutomaticMetric = TRUE;
  row->NlMtu = 1500;
  row->Connected = a.up;
  row->SupportsNeighborDiscovery = TRUE;
}

// --- GetAdaptersAddresses ---

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

size_t sockaddr_size(const net::Address& a) { return a.family == net::kFamilyV6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN); }

size_t wide_size(const std::wstring& s) { return align8((s.size() + 1) * sizeof(WCHAR)); }

// Bytes one adapter takes in the caller's buffer.
size_t adapter_size(const net::Adapter& a, ULONG family, ULONG flags) {
  size_t n = align8(sizeof(IP_ADAPTER_ADDRESSES)) + align8(a.guid.size() + 1) + wide_size(a.dns_suffix) +
             wide_size(a.description) + wide_size(a.friendly_name);
  if (!(flags & GAA_FLAG_SKIP_UNICAST))
    for (const auto& x : a.addresses)
      if (family_wanted(static_cast<ADDRESS_FAMILY>(family), x.family))
        n += align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + align8(sockaddr_size(x));
  if (flags & GAA_FLAG_INCLUDE_GATEWAYS)
    for (const auto& x : a.gateways)
      if (family_wanted(static_cast<ADDRESS_FAMILY>(family), x.family))
        n += align8(sizeof(IP_ADAPTER_GATEWAY_ADDRESS)) + align8(sockaddr_size(x));
  return n;
}

struct Cursor {
  BYTE* at;
  template <class T>
  T* take(size_t size) {
    T* p = reinterpret_cast<T*>(at);
    std::memset(p, 0, size);
    at += align8(size);
    return p;
  }
  PWCHAR wide(const std::wstring& s) {
    auto* p = take<WCHAR>((s.size() + 1) * sizeof(WCHAR));
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    return p;
  }
  LPSOCKADDR sockaddr(const net::Address& a, INT* length) {
    *length = static_cast<INT>(sockaddr_size(a));
    SOCKADDR_INET whole;
    put_address(&whole, a);
    auto* p = take<SOCKADDR>(*length);
    std::memcpy(p, &whole, *length);
    return p;
  }
};

void write_adapter(Cursor& cur, IP_ADAPTER_ADDRESSES* e, const net::Adapter& a, ULONG family, ULONG flags) {
  e->Length = sizeof(IP_ADAPTER_ADDRESSES);
  e->IfIndex = a.index;
  std::string name = kq::text::to_utf8(a.guid);
  e->AdapterName = cur.take<CHAR>(name.size() + 1);
  std::memcpy(e->AdapterName, name.c_str(), name.size() + 1);
  e->DnsSuffix = cur.wide(a.dns_suffix);
  e->Description = cur.wide(a.description);
  e->FriendlyName = cur.wide(a.friendly_name);
  e->PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(a.mac.size(), MAX_ADAPTER_ADDRESS_LENGTH));
  std::memcpy(e->PhysicalAddress, a.mac.data(), e->PhysicalAddressLength);
  e->Mtu = 1500;
  e->IfType = a.type;
  e->OperStatus = a.up ? IfOperStatusUp : IfOperStatusDown;
  e->Ipv6IfIndex = a.ipv6_index;
  e->Ipv4Metric = a.ipv4_metric;
  e->Ipv6Metric = a.ipv6_metric;
  e->Luid.Value = a.luid;
  e->ConnectionType = NET_IF_CONNECTION_DEDICATED;
  e->TunnelType = TUNNEL_TYPE_NONE;
  if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
    PIP_ADAPTER_UNICAST_ADDRESS* link = &e->FirstUnicastAddress;
    for (const auto& x : a.addresses) {
      if (!family_wanted(static_cast<ADDRESS_FAMILY>(family), x.family)) continue;
      auto* u = cur.take<IP_ADAPTER_UNICAST_ADDRESS>(sizeof(IP_ADAPTER_UNICAST_ADDRESS));
      u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      u->Address.lpSockaddr = cur.sockaddr(x, &u->Address.iSockaddrLength);
      u->PrefixOrigin = IpPrefixOriginManual;
      u->SuffixOrigin = IpSuffixOriginManual;
      u->DadState = IpDadStatePreferred;
      u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFF;
      u->OnLinkPrefixLength = x.prefix;
      *link = u;
      link = &u->Next;
    }
  }
  if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
    PIP_ADAPTER_GATEWAY_ADDRESS* link = &e->FirstGatewayAddress;
    for (const auto& x : a.gateways) {
      if (!family_wanted(static_cast<ADDRESS_FAMILY>(family), x.family)) continue;
      auto* g = cur.take<IP_ADAPTER_GATEWAY_ADDRESS>(sizeof(IP_ADAPTER_GATEWAY_ADDRESS));
      g->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
      g->Address.lpSockaddr = cur.sockaddr(x, &g->Address.iSockaddrLength);
      *link = g;
      link = &g->Next;
    }
  }
}

// --- Change notifications ---

enum class Kind { interface, address, route };

struct Registration : std::enable_shared_from_this<Registration> {
  Kind kind;
  ADDRESS_FAMILY family;
  void* callback;
  void* context;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::optional<machine::Change>> queue;  // nullopt: the initial notification
  bool stop = false;
  uint64_t subscription = 0;
  std::thread worker;
  // The host's own network, when it is the source, announces its changes while someone listens.
  net::HostNetworkWatch host_watch;

  const char* change_kind() const {
    return kind == Kind::interface ? "net.interface" : kind == Kind::address ? "net.address" : "net.route";
  }
  void run();
  void deliver(const std::optional<machine::Change>& change);
};

struct Registrations {
  std::mutex mu;
  std::map<HANDLE, std::shared_ptr<Registration>> live;
};
Registrations& registrations() {
  static auto* r = new Registrations;
  return *r;
}

MIB_NOTIFICATION_TYPE type_of(int n) { return static_cast<MIB_NOTIFICATION_TYPE>(n); }

void Registration::deliver(const std::optional<machine::Change>& change) {
  if (!change) {
    if (kind == Kind::interface)
      reinterpret_cast<PIPINTERFACE_CHANGE_CALLBACK>(callback)(context, nullptr, MibInitialNotification);
    else if (kind == Kind::address)
      reinterpret_cast<PUNICAST_IPADDRESS_CHANGE_CALLBACK>(callback)(context, nullptr, MibInitialNotification);
    else
      reinterpret_cast<PIPFORWARD_CHANGE_CALLBACK>(callback)(context, nullptr, MibInitialNotification);
    return;
  }
  const uint64_t luid = std::stoull(change->path);
  if (kind == Kind::interface) {
    unsigned family = 0, index = 0;
    int type = 0;
    if (std::sscanf(change->detail.c_str(), "%u %d %u", &family, &type, &index) != 3) return;
    if (!family_wanted(this->family, static_cast<uint16_t>(family))) return;
    MIB_IPINTERFACE_ROW row{};
    row.Family = static_cast<ADDRESS_FAMILY>(family);
    row.InterfaceLuid.Value = luid;
    row.InterfaceIndex = index;
    reinterpret_cast<PIPINTERFACE_CHANGE_CALLBACK>(callback)(context, &row, type_of(type));
  } else if (kind == Kind::address) {
    int type = 0;
    char text[80] = "";
    unsigned index = 0;
    if (std::sscanf(change->detail.c_str(), "%d %79s %u", &type, text, &index) != 3) return;
    auto a = net::parse_address(text);
    if (!a || !family_wanted(family, a->family)) return;
    MIB_UNICASTIPADDRESS_ROW row{};
    put_address(&row.Address, *a);
    row.InterfaceLuid.Value = luid;
    row.InterfaceIndex = index;
    row.OnLinkPrefixLength = a->prefix;
    row.DadState = IpDadStatePreferred;
    reinterpret_cast<PUNICAST_IPADDRESS_CHANGE_CALLBACK>(callback)(context, &row, type_of(type));
  } else {
    const size_t space = change->detail.find(' ');
    if (space == std::string::npos) return;
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    const std::string json = change->detail.substr(space + 1);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    if (!reader->parse(json.data(), json.data() + json.size(), &v, &errors)) return;
    auto r = net::route_from_json(v);
    if (!r || !family_wanted(family, r->destination.family)) return;
    MIB_IPFORWARD_ROW2 row;
    fill_route(&row, *r, net::View{});
    row.InterfaceIndex = v.get("index", 0).asUInt();
    reinterpret_cast<PIPFORWARD_CHANGE_CALLBACK>(callback)(context, &row, type_of(std::atoi(change->detail.c_str())));
  }
}

void Registration::run() {
  std::shared_ptr<Registration> self = shared_from_this();
  for (;;) {
    std::optional<machine::Change> next;
    {
      std::unique_lock hold(mu);
      wake.wait(hold, [&] { return stop || !queue.empty(); });
      if (stop) return;
      next = std::move(queue.front());
      queue.pop_front();
    }
    try {
      deliver(next);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IP Helper notification exception: %s\n", e.what());
    }
  }
}

DWORD register_change(Kind kind, ADDRESS_FAMILY family, void* callback, void* context, BOOLEAN initial, HANDLE* out,
                      const char* function) {
  if (!callback || !out || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
    return ERROR_INVALID_PARAMETER;
  return guarded(function, [&]() -> DWORD {
    auto r = std::make_shared<Registration>();
    r->kind = kind;
    r->family = family;
    r->callback = callback;
    r->context = context;
    if (initial) r->queue.push_back(std::nullopt);
    std::weak_ptr<Registration> weak = r;
    r->subscription = machine::ChangeFeed::subscribe([weak](const machine::Change& change) {
      auto self = weak.lock();
      if (!self || change.kind != self->change_kind()) return;
      std::lock_guard hold(self->mu);
      self->queue.push_back(change);
      self->wake.notify_one();
    });
    r->worker = std::thread([r] { r->run(); });
    auto& all = registrations();
    std::lock_guard hold(all.mu);
    HANDLE h = r.get();
    all.live[h] = std::move(r);
    *out = h;
    return ERROR_SUCCESS;
  });
}

const net::Neighbour* find_neighbour(const net::View& v, const MIB_IPNET_ROW2& row) {
  const net::Address wanted = get_address(row.Address);
  uint64_t luid = row.InterfaceLuid.Value;
  if (!luid)
    if (const net::Adapter* a = v.find_index(row.InterfaceIndex)) luid = a->luid;
  for (const auto& n : v.neighbours)
    if (n.luid == luid && n.address.same_address(wanted)) return &n;
  return nullptr;
}

}  // namespace

extern "C" {

ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES out, PULONG size) {
  if (reserved || !size || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  try {
    const DWORD fault = net::take_fault("GetAdaptersAddresses");
    const net::View v = net::view(machine::db());
    size_t needed = 0;
    for (const auto& a : v.adapters) needed += adapter_size(a, family, flags);
    if (fault == ERROR_BUFFER_OVERFLOW) {
      *size = static_cast<ULONG>(std::max<size_t>(needed, *size) + 1024);
      return ERROR_BUFFER_OVERFLOW;
    }
    if (fault) return fault;
    if (v.adapters.empty()) return ERROR_NO_DATA;
    if (!out || *size < needed) {
      *size = static_cast<ULONG>(needed);
      return ERROR_BUFFER_OVERFLOW;
    }
    Cursor cur{reinterpret_cast<BYTE*>(out)};
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& a : v.adapters) {
      auto* e = cur.take<IP_ADAPTER_ADDRESSES>(sizeof(IP_ADAPTER_ADDRESSES));
      write_adapter(cur, e, a, family, flags);
      if (previous) previous->Next = e;
      previous = e;
    }
    return ERROR_SUCCESS;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GetAdaptersAddresses exception: %s\n", e.what());
    return ERROR_GEN_FAILURE;
  }
}

NETIO_STATUS WINAPI GetIpInterfaceTable(ADDRESS_FAMILY family, PMIB_IPINTERFACE_TABLE* table) {
  if (!table || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  return guarded("GetIpInterfaceTable", [&]() -> DWORD {
    const net::View v = net::view(machine::db());
    std::vector<MIB_IPINTERFACE_ROW> rows;
    for (ADDRESS_FAMILY f : {ADDRESS_FAMILY{AF_INET}, ADDRESS_FAMILY{AF_INET6}})
      if (family_wanted(family, f))
        for (const auto& a : v.adapters) fill_interface(&rows.emplace_back(), a, f);
    auto* t = static_cast<PMIB_IPINTERFACE_TABLE>(
        std::calloc(1, offsetof(MIB_IPINTERFACE_TABLE, Table) + std::max<size_t>(rows.size(), 1) * sizeof(MIB_IPINTERFACE_ROW)));
    if (!t) return ERROR_NOT_ENOUGH_MEMORY;
    t->NumEntries = static_cast<ULONG>(rows.size());
    std::copy(rows.begin(), rows.end(), t->Table);
    *table = t;
    return ERROR_SUCCESS;
  });
}

NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row || (row->Family != AF_INET && row->Family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  return guarded("GetIpInterfaceEntry", [&]() -> DWORD {
    const net::View v = net::view(machine::db());
    const net::Adapter* a = row->InterfaceLuid.Value ? v.find(row->InterfaceLuid.Value) : v.find_index(row->InterfaceIndex);
    if (!a) return ERROR_NOT_FOUND;
    fill_interface(row, *a, row->Family);
    return ERROR_SUCCESS;
  });
}

VOID WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row) return;
  std::memset(row, 0, sizeof *row);
  row->SitePrefixLength = 0xFF;
  row->Metric = 0xFFFFFFFF;
}

NETIO_STATUS WINAPI GetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
  if (!table || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  return guarded("GetIpForwardTable2", [&]() -> DWORD {
    const net::View v = net::view(machine::db());
    std::vector<const net::Route*> routes;
    for (const auto& r : v.routes)
      if (family_wanted(family, r.destination.family)) routes.push_back(&r);
    auto* t = static_cast<PMIB_IPFORWARD_TABLE2>(std::calloc(
        1, offsetof(MIB_IPFORWARD_TABLE2, Table) + std::max<size_t>(routes.size(), 1) * sizeof(MIB_IPFORWARD_ROW2)));
    if (!t) return ERROR_NOT_ENOUGH_MEMORY;
    t->NumEntries = static_cast<ULONG>(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) fill_route(&t->Table[i], *routes[i], v);
    *table = t;
    return ERROR_SUCCESS;
  });
}

NETIO_STATUS WINAPI GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  return guarded("GetIpForwardEntry2", [&]() -> DWORD {
    const net::View v = net::view(machine::db());
    uint64_t luid = row->InterfaceLuid.Value;
    if (!luid)
      if (const net::Adapter* a = v.find_index(row->InterfaceIndex)) luid = a->luid;
    net::Address destination = get_address(row->DestinationPrefix.Prefix);
    destination.prefix = row->DestinationPrefix.PrefixLength;
    const net::Address hop = get_address(row->NextHop);
    for (const auto& r : v.routes)
      if (r.luid == luid && r.destination.prefix == destination.prefix && r.destination.same_address(destination) &&
          r.next_hop.same_address(hop)) {
        fill_route(row, r, v);
        return ERROR_SUCCESS;
      }
    return ERROR_NOT_FOUND;
  });
}

NETIO_STATUS WINAPI ResolveIpNetEntry2(PMIB_IPNET_ROW2 row, const SOCKADDR_INET*) {
  if (!row || (row->Address.si_family != AF_INET && row->Address.si_family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  return guarded("ResolveIpNetEntry2", [&]() -> DWORD {
    std::optional<net::Neighbour> found;
    {
      const net::View v = net::view(machine::db());
      if (const net::Neighbour* n = find_neighbour(v, *row)) found = *n;
    }
    if (!found) return ERROR_BAD_NET_NAME;
    if (found->delay_ms) Sleep(found->delay_ms);
    if (found->state == "unreachable") return ERROR_BAD_NET_NAME;
    if (found->state == "invalid") return ERROR_INVALID_PARAMETER;
    row->InterfaceLuid.Value = found->luid;
    row->PhysicalAddressLength = static_cast<ULONG>(found->mac.size());
    std::memcpy(row->PhysicalAddress, found->mac.data(), found->mac.size());
    row->State = NlnsReachable;
    return ERROR_SUCCESS;
  });
}

NETIO_STATUS WINAPI GetBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET*, const SOCKADDR_INET* destination,
                                  ULONG, PMIB_IPFORWARD_ROW2 best, SOCKADDR_INET* source) {
  if (!destination || !best || !source || (destination->si_family != AF_INET && destination->si_family != AF_INET6))
    return ERROR_INVALID_PARAMETER;
  return guarded("GetBestRoute2", [&]() -> DWORD {
    const net::View v = net::view(machine::db());
    const net::Address to = get_address(*destination);
    const net::Route* chosen = nullptr;
    ULONG chosen_metric = 0;
    for (const auto& r : v.routes) {
      if (!r.destination.covers(to)) continue;
      const net::Adapter* a = v.find(r.luid);
      if (!a || (luid && luid->Value && luid->Value != r.luid) ||
          (index && index != (to.family == net::kFamilyV6 ? a->ipv6_index : a->index)))
        continue;
      const ULONG metric = r.metric + interface_metric(*a, to.family);
      if (!chosen || r.destination.prefix > chosen->destination.prefix ||
          (r.destination.prefix == chosen->destination.prefix && metric < chosen_metric)) {
        chosen = &r;
        chosen_metric = metric;
      }
    }
    if (!chosen) return ERROR_NOT_FOUND;
    fill_route(best, *chosen, v);
    net::Address from;
    from.family = to.family;
    for (const auto& x : v.find(chosen->luid)->addresses)
      if (x.family == to.family) {
        from = x;
        break;
      }
    put_address(source, from);
    return ERROR_SUCCESS;
  });
}

NETIO_STATUS WINAPI ConvertInterfaceLuidToGuid(const NET_LUID* luid, GUID* guid) {
  if (!luid || !guid) return ERROR_INVALID_PARAMETER;
  return guarded("ConvertInterfaceLuidToGuid", [&]() -> DWORD {
    const net::View v = net::view(machine::db());
    const net::Adapter* a = v.find(luid->Value);
    if (!a || !parse_guid(a->guid, guid)) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
  });
}

VOID WINAPI FreeMibTable(PVOID memory) { std::free(memory); }

NETIO_STATUS WINAPI NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, PVOID context,
                                            BOOLEAN initial, HANDLE* handle) {
  return register_change(Kind::interface, family, reinterpret_cast<void*>(callback), context, initial, handle,
                         "NotifyIpInterfaceChange");
}

NETIO_STATUS WINAPI NotifyUnicastIpAddressChange(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                 PVOID context, BOOLEAN initial, HANDLE* handle) {
  return register_change(Kind::address, family, reinterpret_cast<void*>(callback), context, initial, handle,
                         "NotifyUnicastIpAddressChange");
}

NETIO_STATUS WINAPI NotifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, PVOID context,
                                       BOOLEAN initial, HANDLE* handle) {
  return register_change(Kind::route, family, reinterpret_cast<void*>(callback), context, initial, handle,
                         "NotifyRouteChange2");
}

NETIO_STATUS WINAPI CancelMibChangeNotify2(HANDLE handle) {
  std::shared_ptr<Registration> r;
  {
    auto& all = registrations();
    std::lock_guard hold(all.mu);
    auto it = all.live.find(handle);
    if (it == all.live.end()) return ERROR_INVALID_HANDLE;
    r = std::move(it->second);
    all.live.erase(it);
  }
  machine::ChangeFeed::unsubscribe(r->subscription);
  {
    std::lock_guard hold(r->mu);
    r->stop = true;
    r->wake.notify_one();
  }
  if (r->worker.get_id() == std::this_thread::get_id()) r->worker.detach();
  else r->worker.join();
  return ERROR_SUCCESS;
}

}  // extern "C"
