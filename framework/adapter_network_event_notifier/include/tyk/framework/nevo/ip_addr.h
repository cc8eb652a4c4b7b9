// The engine's address values: an IP address (family and bytes in network order) with its
// order, text, netmask and broadcast, and a hardware address of up to 32 bytes. Both are
// plain values, copied freely.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants: the address families
#include <windows.h>

#include <string>

namespace ip {

struct addr {
  USHORT family = 0;  // 0 none, 2 IPv4, 23 IPv6
  BYTE bytes[16] = {};  // IPv4 in the first four

  // Three-way order: by family (a.family - b.family), then the four IPv4 or sixteen IPv6
  // bytes (-1 or 1 at the first difference); 0 for equal values and for two values of a
  // family other than 2 and 23.
  static int compare(const addr& a, const addr& b);
  // The first prefix_length bits set: of 16 bytes for family 23, else of the first four
  // (family 2).
  static addr netmask(BYTE prefix_length, USHORT family);
  // Every bit after the prefix set (the first four bytes unless the family is 23).
  static addr broadcast(const addr& address, BYTE prefix_length);

  // Dotted decimal for IPv4; for IPv6 lower-case groups with the longest run of zero groups
  // (the first of equal runs, a single group too) written "::", and an IPv4-mapped address
  // as "::ffff:" and dotted decimal; "" for any other family.
  std::string to_string() const;
};

struct macaddr_lite {
  BYTE bytes[32] = {};
  BYTE length = 0;  // meaningful bytes; 0: no address

  // Equal lengths and equal first `length` bytes.
  bool operator==(const macaddr_lite& other) const;
};

}  // namespace ip
