/*
 * Reads the host's network state over rtnetlink and reshapes it into a document of Windows-style
 * adapters, routes and neighbours. snapshot opens a socket and runs four dumps in order (links,
 * addresses, routes, neighbours); each dump feeds a take_ function that filters messages into a
 * Snapshot. read gives each link a Windows interface type and a LUID built from that type and the
 * number the caller's LinkIdentities supplies. It then keys routes and neighbours by those LUIDs.
 * open_events and drain_events set up a separate non-blocking socket whose messages are discarded,
 * only noting that something changed.
 */
#include "host_network.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "unique_fd.h"

namespace kq::machine::network::host {

namespace {

// Windows's interface types.
constexpr uint32_t kIfOther = 1, kIfEthernet = 6, kIfPpp = 23, kIfLoopback = 24, kIfPropVirtual = 53,
                   kIfWireless = 71, kIfTunnel = 131;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// An address with its family, its raw bytes (4 for IPv4, 16 for IPv6 when built by ip_of) and its
// prefix length. Ordering compares family, then bytes, then prefix.
struct Ip {
  uint8_t family = 0;  // AF_INET, AF_INET6
  std::vector<uint8_t> bytes;
  int prefix = 0;
  bool operator<(const Ip& o) const { return std::tie(family, bytes, prefix) < std::tie(o.family, o.bytes, o.prefix); }
  bool operator==(const Ip& o) const { return family == o.family && bytes == o.bytes && prefix == o.prefix; }
  std::string text() const {
    char out[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, bytes.data(), out, sizeof out);
    return out;
  }
  // True for the unspecified address, which ip_of also yields when an attribute is missing.
  bool zero() const { return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }); }
};

// A missing or too-short attribute leaves all-zero bytes. A negative prefix means the full width,
// so an IPv4 host address gets /32 and an IPv6 one /128.
Ip ip_of(uint8_t family, const rtattr* a, int prefix = -1) {
  Ip ip;
  ip.family = family;
  const size_t width = family == AF_INET6 ? 16 : 4;
  ip.bytes.assign(width, 0);
  if (a && RTA_PAYLOAD(a) >= width) std::memcpy(ip.bytes.data(), RTA_DATA(a), width);
  ip.prefix = prefix < 0 ? static_cast<int>(width * 8) : prefix;
  return ip;
}


// A missing or too-short attribute reads as 0.
uint32_t u32(const rtattr* a) {
  uint32_t v = 0;
  if (a && RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// The attributes of a message body, by type (the last of each kind).
std::map<int, const rtattr*> attributes(const rtattr* a, int len) {
  std::map<int, const rtattr*> out;
  // The mask drops the flag bits the kernel may set in the type, so nested attributes are found
  // under their plain type.
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) out[a->rta_type & NLA_TYPE_MASK] = a;
  return out;
}

const rtattr* find(const std::map<int, const rtattr*>& in, int type) {
  auto it = in.find(type);
  return it == in.end() ? nullptr : it->second;
}

// One dump: every message of it to `take`. False when the kernel marked it interrupted
// by a change (the caller reads again).
template <class Take>
bool dump(int fd, uint16_t type, uint8_t family, uint32_t seq, Take&& take) {
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } request{};
  // The request asks for a whole table. Its sequence number is what tells this dump's answers
  // apart from other messages on the socket.
  request.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.h.nlmsg_type = type;
  request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.h.nlmsg_seq = seq;
  request.g.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, request.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    fail("rtnetlink request");
  bool whole = true;
  // On the heap: a thread's stack may be small (and static TLS comes out of it).
  std::vector<nlmsghdr> space((1 << 16) / sizeof(nlmsghdr));
  // The buffer is made of nlmsghdr so it is aligned for the headers parsed out of it; each read
  // takes up to 64 KiB.
  char* const buffer = reinterpret_cast<char*>(space.data());
  for (;;) {
    const ssize_t n = recv(fd, buffer, space.size() * sizeof(nlmsghdr), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("rtnetlink answer");
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Messages with another sequence number belong to no answer of this dump and are skipped.
      if (h->nlmsg_seq != seq) continue;
      // An interrupted flag on any message marks the whole dump as not whole. Reading still
      // continues to NLMSG_DONE, which leaves the socket empty for the next dump.
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) whole = false;
      if (h->nlmsg_type == NLMSG_DONE) return whole;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports errors as negative errno values.
        errno = -e->error;
        fail("rtnetlink dump");
      }
      take(h);
    }
  }
}

// kind comes from IFLA_INFO_KIND and is empty for links without one. mac is empty when the
// hardware address is all zeros.
struct Link {
  int index = 0;
  unsigned short arp_type = 0;
  unsigned flags = 0;
  std::string name, kind, mac;
};

// An all-zero next_hop means the route has no gateway.
struct Route {
  int index = 0;
  Ip destination, next_hop;
  uint32_t metric = 0;
};

struct Neighbour {
  int index = 0;
  Ip address;
  std::string mac;
  // reachable is false for a failed or incomplete entry, which then carries no MAC.
  bool reachable = true;
};

// links and addresses are keyed by interface index.
struct Snapshot {
  std::map<int, Link> links;
  std::map<int, std::vector<Ip>> addresses;
  std::vector<Route> routes;
  std::vector<Neighbour> neighbours;
};

void take_link(Snapshot& s, const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWLINK) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  const auto at = attributes(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(h)));
  Link l;
  l.index = info->ifi_index;
  l.arp_type = info->ifi_type;
  l.flags = info->ifi_flags;
  // The name is bounded by the payload, so a missing terminator cannot run past the attribute.
  if (const rtattr* a = find(at, IFLA_IFNAME)) l.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
  if (const rtattr* a = find(at, IFLA_ADDRESS)) l.mac = mac_text(static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a));
  if (const rtattr* info_attr = find(at, IFLA_LINKINFO)) {
    const auto nested = attributes(static_cast<const rtattr*>(RTA_DATA(info_attr)), static_cast<int>(RTA_PAYLOAD(info_attr)));
    if (const rtattr* k = find(nested, IFLA_INFO_KIND))
      l.kind.assign(static_cast<const char*>(RTA_DATA(k)), strnlen(static_cast<const char*>(RTA_DATA(k)), RTA_PAYLOAD(k)));
  }
  s.links[l.index] = std::move(l);
}

void take_address(Snapshot& s, const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWADDR) return;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
  const auto at = attributes(IFA_RTA(info), static_cast<int>(IFA_PAYLOAD(h)));
  // The 32-bit IFA_FLAGS attribute is preferred when present, because ifa_flags holds only 8 bits.
  const uint32_t flags = find(at, IFA_FLAGS) ? u32(find(at, IFA_FLAGS)) : info->ifa_flags;
  // Addresses whose duplicate detection failed are not reported.
  if (flags & IFA_F_DADFAILED) return;
  // IPv4's own address is the local one (the other is the peer's on a point-to-point link).
  const rtattr* a = info->ifa_family == AF_INET && find(at, IFA_LOCAL) ? find(at, IFA_LOCAL) : find(at, IFA_ADDRESS);
  if (!a) return;
  s.addresses[static_cast<int>(info->ifa_index)].push_back(ip_of(info->ifa_family, a, info->ifa_prefixlen));
}

void take_route(Snapshot& s, const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWROUTE) return;
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // Only unicast routes of the main table that the kernel did not clone are kept. The table
  // attribute wins when present, because rtm_table is too narrow for larger table ids.
  if ((info->rtm_family != AF_INET && info->rtm_family != AF_INET6) || info->rtm_type != RTN_UNICAST) return;
  if (info->rtm_flags & RTM_F_CLONED) return;
  const auto at = attributes(RTM_RTA(info), static_cast<int>(RTM_PAYLOAD(h)));
  const uint32_t table = find(at, RTA_TABLE) ? u32(find(at, RTA_TABLE)) : info->rtm_table;
  if (table != RT_TABLE_MAIN) return;
  Route r;
  r.destination = ip_of(info->rtm_family, find(at, RTA_DST), info->rtm_dst_len);
  r.metric = u32(find(at, RTA_PRIORITY));
  // A multipath route becomes one Route per next hop, each sharing the destination and metric. A
  // hop without a gateway gets an all-zero next hop.
  if (const rtattr* paths = find(at, RTA_MULTIPATH)) {
    int left = static_cast<int>(RTA_PAYLOAD(paths));
    for (const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(paths)); RTNH_OK(nh, left);
         left -= NLMSG_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
      const auto hop = attributes(RTNH_DATA(nh), nh->rtnh_len - static_cast<int>(sizeof(rtnexthop)));
      Route one = r;
      one.index = nh->rtnh_ifindex;
      one.next_hop = find(hop, RTA_GATEWAY) ? ip_of(info->rtm_family, find(hop, RTA_GATEWAY)) : ip_of(info->rtm_family, nullptr);
      s.routes.push_back(std::move(one));
    }
    return;
  }
  // A single-path route without an output link is dropped.
  if (!find(at, RTA_OIF)) return;
  r.index = static_cast<int>(u32(find(at, RTA_OIF)));
  r.next_hop = ip_of(info->rtm_family, find(at, RTA_GATEWAY));
  s.routes.push_back(std::move(r));
}

void take_neighbour(Snapshot& s, const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWNEIGH) return;
  const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(h));
  // Entries that need no resolution, have no state, or answer as a proxy are skipped.
  if ((info->ndm_family != AF_INET && info->ndm_family != AF_INET6) || (info->ndm_state & NUD_NOARP) ||
      info->ndm_state == NUD_NONE || (info->ndm_flags & NTF_PROXY))
    return;
  // The attribute block starts after the aligned ndmsg header.
  const auto at = attributes(reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(info) + NLMSG_ALIGN(sizeof(ndmsg))),
                             static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg))));
  const rtattr* dst = find(at, NDA_DST);
  if (!dst) return;
  Neighbour n;
  n.index = info->ndm_ifindex;
  n.address = ip_of(info->ndm_family, dst);
  n.reachable = !(info->ndm_state & (NUD_FAILED | NUD_INCOMPLETE));
  if (const rtattr* ll = find(at, NDA_LLADDR); ll && n.reachable)
    n.mac = mac_text(static_cast<const uint8_t*>(RTA_DATA(ll)), RTA_PAYLOAD(ll));
  // A reachable entry is kept only if it has a MAC; failed or incomplete entries are kept without
  // one.
  if (n.reachable && n.mac.empty()) return;
  s.neighbours.push_back(std::move(n));
}

Snapshot snapshot() {
  // Up to four attempts are made; attempt 3 returns whatever was read.
  for (int attempt = 0;; ++attempt) {
    UniqueFd sock;
    sock.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock.fd < 0) fail("rtnetlink socket");
    Snapshot s;
    // Sequence numbers 1 to 4 keep the four dumps apart on the same socket.
    bool whole = dump(sock.fd, RTM_GETLINK, AF_UNSPEC, 1, [&](const nlmsghdr* h) { take_link(s, h); });
    whole &= dump(sock.fd, RTM_GETADDR, AF_UNSPEC, 2, [&](const nlmsghdr* h) { take_address(s, h); });
    whole &= dump(sock.fd, RTM_GETROUTE, AF_UNSPEC, 3, [&](const nlmsghdr* h) { take_route(s, h); });
    whole &= dump(sock.fd, RTM_GETNEIGH, AF_UNSPEC, 4, [&](const nlmsghdr* h) { take_neighbour(s, h); });
    // A dump that a change interrupted is read again; one that keeps being interrupted is
    // taken as it is (the change's own message brings another reading).
    if (whole || attempt == 3) return s;
  }
}

uint32_t windows_type(const Link& l) {
  switch (l.arp_type) {
    case ARPHRD_LOOPBACK: return kIfLoopback;
    case ARPHRD_ETHER:
      // An Ethernet-type link that has a wireless entry under /sys/class/net is reported as
      // wireless.
      return access(("/sys/class/net/" + l.name + "/wireless").c_str(), F_OK) == 0 ? kIfWireless : kIfEthernet;
    case ARPHRD_PPP: return kIfPpp;
    case ARPHRD_NONE: return kIfPropVirtual;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return kIfTunnel;
    default: return kIfOther;
  }
}

const char* type_word(uint32_t type) {
  switch (type) {
    case kIfLoopback: return "Software Loopback Interface";
    case kIfEthernet: return "Ethernet adapter";
    case kIfWireless: return "Wireless adapter";
    case kIfPpp: return "PPP adapter";
    case kIfPropVirtual: return "Virtual adapter";
    case kIfTunnel: return "Tunnel adapter";
    default: return "Network adapter";
  }
}

// NET_LUID: interface type in the top 16 bits, then a 24-bit number, 24 reserved bits.
uint64_t luid_of(uint32_t type, uint32_t number) {
  // For example, type 6 and number 5 give 0x0006000005000000. Numbers above 24 bits are cut, so
  // 0x1000005 also gives number 5.
  return (static_cast<uint64_t>(type) << 48) | (static_cast<uint64_t>(number & 0xFFFFFF) << 24);
}

}  // namespace

std::string mac_text(const uint8_t* bytes, size_t n) {
  // All-zero bytes, including no bytes at all, give an empty string. Otherwise at most 32 bytes
  // are written as lowercase hex pairs joined by dashes; for example, 02 42 0a gives 02-42-0a.
  if (std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; })) return {};
  std::string out;
  char part[4];
  for (size_t i = 0; i < n && i < 32; ++i) {
    std::snprintf(part, sizeof part, i ? "-%02x" : "%02x", bytes[i]);
    out += part;
  }
  return out;
}

// The same text always gives the same GUID, in uppercase hex. a fills the first three groups, the
// top 16 bits of b the fourth, and b's low 48 bits the last.
std::string stable_guid(const std::string& text) {
  // FNV-1a from two starting points.
  auto hash = [&](uint64_t h) {
    for (unsigned char ch : text) h = (h ^ ch) * 0x100000001b3ull;
    return h;
  };
  const uint64_t a = hash(0xcbf29ce484222325ull), b = hash(0x84222325cbf29ce4ull);
  char out[40];
  std::snprintf(out, sizeof out, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return out;
}

Json::Value read(const LinkIdentities& identities) {
  const Snapshot s = snapshot();
  std::map<int, std::string> names;
  for (const auto& [index, l] : s.links) names[index] = l.name;
  // identities must return an entry for every index, because identity.at throws std::out_of_range
  // when one is missing.
  const std::map<int, LinkIdentity> identity = identities(names);
  std::map<int, uint64_t> luids;
  Json::Value doc(Json::objectValue);
  Json::Value& adapters = doc["adapters"] = Json::Value(Json::arrayValue);
  for (const auto& [index, l] : s.links) {
    const uint32_t type = windows_type(l);
    const LinkIdentity& id = identity.at(index);
    // The LUID is remembered per index so that routes and neighbours can name their adapter by it.
    const uint64_t luid = luids[index] = luid_of(type, id.number);
    Json::Value a(Json::objectValue);
    a["luid"] = Json::UInt64(luid);
    a["index"] = index;
    a["ipv6_index"] = index;
    a["guid"] = id.guid;
    a["type"] = type;
    a["description"] = std::string(type_word(type)) + (l.kind.empty() ? "" : " (" + l.kind + ")");
    a["friendly_name"] = l.name;
    a["mac"] = l.mac;
    // An adapter counts as up only when both IFF_UP and IFF_RUNNING are set.
    a["up"] = (l.flags & IFF_UP) && (l.flags & IFF_RUNNING);
    a["addresses"] = Json::Value(Json::arrayValue);
    auto found = s.addresses.find(index);
    if (found != s.addresses.end())
      for (const Ip& x : found->second) a["addresses"].append(x.text() + "/" + std::to_string(x.prefix));
    a["gateways"] = Json::Value(Json::arrayValue);
    std::vector<Ip> gateways;
    // Gateways are the non-zero next hops of this link's default routes (prefix 0), IPv4 before
    // IPv6, each listed once.
    for (int family : {AF_INET, AF_INET6})
      for (const Route& r : s.routes)
        if (r.index == index && r.destination.family == family && r.destination.prefix == 0 && !r.next_hop.zero() &&
            std::find(gateways.begin(), gateways.end(), r.next_hop) == gateways.end())
          gateways.push_back(r.next_hop);
    for (const Ip& g : gateways) a["gateways"].append(g.text());
    adapters.append(std::move(a));
  }
  std::vector<Route> routes;
  for (const Route& r : s.routes)
    if (luids.count(r.index)) routes.push_back(r);
  std::sort(routes.begin(), routes.end(), [](const Route& x, const Route& y) {
    return std::tie(x.index, x.destination, x.next_hop, x.metric) < std::tie(y.index, y.destination, y.next_hop, y.metric);
  });
  Json::Value& route_list = doc["routes"] = Json::Value(Json::arrayValue);
  for (const Route& r : routes) {
    Json::Value v(Json::objectValue);
    v["adapter"] = Json::UInt64(luids[r.index]);
    v["destination"] = r.destination.text() + "/" + std::to_string(r.destination.prefix);
    v["next_hop"] = r.next_hop.text();
    v["metric"] = r.metric;
    route_list.append(std::move(v));
  }
  std::vector<Neighbour> neighbours;
  for (const Neighbour& n : s.neighbours)
    if (luids.count(n.index)) neighbours.push_back(n);
  std::sort(neighbours.begin(), neighbours.end(), [](const Neighbour& x, const Neighbour& y) {
    return std::tie(x.index, x.address) < std::tie(y.index, y.address);
  });
  Json::Value& neighbour_list = doc["neighbours"] = Json::Value(Json::arrayValue);
  for (const Neighbour& n : neighbours) {
    Json::Value v(Json::objectValue);
    v["adapter"] = Json::UInt64(luids[n.index]);
    v["address"] = n.address.text();
    v["mac"] = n.mac;
    v["state"] = n.reachable ? "reachable" : "unreachable";
    neighbour_list.append(std::move(v));
  }
  return doc;
}

int open_events() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  const int size = 1 << 20;
  // A larger receive buffer makes overflow less likely. The call's result is not checked; an
  // overflow still shows up as ENOBUFS in drain_events.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                   RTMGRP_IPV6_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    // errno is saved around close so the caller sees bind's error.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads until the non-blocking socket has nothing left, discarding the messages. The result tells
// whether any change, or a lost batch, arrived.
bool drain_events(int fd) {
  bool any = false;
  alignas(nlmsghdr) char buffer[4096];  // contents unread: a longer message is cut
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      any = true;  // messages were lost: the caller reads the whole host again
      continue;
    }
    // EAGAIN, end of stream or any other error ends the loop.
    return any;
  }
}

}  // namespace kq::machine::network::host
