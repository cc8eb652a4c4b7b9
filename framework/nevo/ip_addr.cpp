/*
 * Formats and compares IP addresses held as a family plus raw network-order bytes, and derives
 * netmasks and broadcast addresses from a prefix length. IPv4 prints as dotted decimal. IPv6
 * prints as lowercase hex groups, with the longest run of zero groups shortened to "::".
 * IPv4-mapped IPv6 addresses print with a dotted tail. Families other than IPv4 and IPv6 print as
 * empty text and compare as equal.
 */
#include "tyk/framework/nevo/ip_addr.h"

#include <cstdio>
#include <cstring>

namespace ip {

namespace {

// Address bytes that take part for a family: 16 for IPv6, else 4.
int width_of(USHORT family) { return family == AF_INET6 ? 16 : 4; }

std::string dotted(const BYTE* b) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// Joins groups [from, to) as hex without leading zeros. An empty range yields "", so "::" sits
// cleanly at either end of the address.
std::string groups_text(const unsigned* groups, int from, int to) {
  std::string out;
  char text[8];
  for (int i = from; i < to; ++i) {
    std::snprintf(text, sizeof text, i == from ? "%x" : ":%x", groups[i]);
    out += text;
  }
  return out;
}

std::string ipv6_text(const BYTE* b) {
  static const BYTE mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Ten zero bytes then FF FF mark an IPv4-mapped address, e.g. ::ffff:192.0.2.1.
  if (std::memcmp(b, mapped_prefix, sizeof mapped_prefix) == 0) return "::ffff:" + dotted(b + 12);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  // The strict > keeps the first of equally long zero runs, and a lone zero group is compressed
  // too. For example, 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  if (best_start < 0) return groups_text(groups, 0, 8);
  return groups_text(groups, 0, best_start) + "::" + groups_text(groups, best_start + best_length, 8);
}

}  // namespace

int addr::compare(const addr& a, const addr& b) {
  // Orders by family first, then byte by byte as unsigned values.
  if (a.family != b.family) return static_cast<int>(a.family) - static_cast<int>(b.family);
  if (a.family != AF_INET && a.family != AF_INET6) return 0;
  for (int i = 0; i < width_of(a.family); ++i)
    if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i] ? -1 : 1;
  return 0;
}

addr addr::netmask(BYTE prefix_length, USHORT family) {
  addr mask;
  // Any family other than IPv6 gets an IPv4 mask.
  mask.family = family == AF_INET6 ? AF_INET6 : AF_INET;
  const int bits = width_of(mask.family) * 8;
  // The prefix is clamped to the address width. For example, /20 on IPv4 gives two 0xFF bytes,
  // then 0xFF << 4 = 0xF0, so the mask is 255.255.240.0.
  const int set = prefix_length < bits ? prefix_length : bits;
  for (int i = 0; i < set / 8; ++i) mask.bytes[i] = 0xFF;
  if (set % 8) mask.bytes[set / 8] = static_cast<BYTE>(0xFF << (8 - set % 8));
  return mask;
}

addr addr::broadcast(const addr& address, BYTE prefix_length) {
  const addr mask = netmask(prefix_length, address.family);
  addr result;
  result.family = address.family;
  for (int i = 0; i < width_of(address.family); ++i)
    result.bytes[i] = static_cast<BYTE>(address.bytes[i] | ~mask.bytes[i]);
  return result;
}

std::string addr::to_string() const {
  if (family == AF_INET) return dotted(bytes);
  if (family == AF_INET6) return ipv6_text(bytes);
  return {};
}

bool macaddr_lite::operator==(const macaddr_lite& other) const {
  // The byte count is capped at the array size, so a large length cannot read past it.
  return length == other.length && std::memcmp(bytes, other.bytes, length < sizeof bytes ? length : sizeof bytes) == 0;
}

}  // namespace ip
