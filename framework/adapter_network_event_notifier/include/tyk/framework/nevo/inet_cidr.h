// Address texts with an optional prefix length ("10/8", "2001:db8::/32"), by the CIDR
// rules of ISC's inet_cidr_pton: leading blanks are skipped; IPv4 takes one to four
// decimal octets, all four without a prefix; IPv6 takes the RFC 4291 text form. The
// result is the prefix length (32 or 128 without one), or -1 for an invalid text.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <vector>

#include "tyk/framework/nevo/ip_addr.h"

namespace tyk::nevo {

// `bytes`: 4 bytes, network order; the octets a prefix leaves out are zero.
int inet_cidr_pton_ipv4(const char* text, BYTE* bytes);
// `bytes`: 16 bytes, network order.
int inet_cidr_pton_ipv6(const char* text, BYTE* bytes);

// The address of a text, IPv4 tried first; family 0 when it is neither.
ip::addr parse_address(const char* text);

}  // namespace tyk::nevo
