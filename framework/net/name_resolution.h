// Name resolution of the HTTP layer: a host's first IPv4 or IPv6 address as a fixed
// entry for libcurl, asked of the Windows DNS API with a time limit, and the small text
// writers the framework's clients print addresses with.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants
#include <windows.h>
#include <windns.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tyk/net/net_settings.h"
#include "tyk/threading/universal_timeout.h"

namespace tyk::net {

// At most one entry {host, port, the first address that converts to text}; none when
// the host has no address of the family. Throws what QueryAddresses throws.
std::vector<ResolveEntry> ResolveHostIPv4(const std::wstring& host, uint16_t port,
                                          tyk::threading::universal_timeout limit);
std::vector<ResolveEntry> ResolveHostIPv6(const std::wstring& host, uint16_t port,
                                          tyk::threading::universal_timeout limit);

// The A (IPv4, network order) or AAAA records of a host, in answer order. Through
// DnsQueryEx, cancelled when the limit passes, where the system has it; else DnsQuery_W,
// whose failures only set the last error and give an empty list. Throws
// tyk::exceptions::error: "Loading of 'Dnsapi.dll' failed", "DnsQueryEx failed with error
// <n>", "WaitForSingleObject failed with error <n>", "DnsQueryEx completed with error <n>".
std::vector<IP4_ADDRESS> QueryAddressesIPv4(const std::wstring& host, tyk::threading::universal_timeout limit);
std::vector<IP6_ADDRESS> QueryAddressesIPv6(const std::wstring& host, tyk::threading::universal_timeout limit);

// Frees a DNS record list (null allowed).
struct DnsRecordListDeleter {
  void operator()(PDNS_RECORD records) const;
};

// The text form of a 16-byte IPv6 address: the first longest run of zero groups (a
// single one too) shortened to "::", lower-case hexadecimal, an IPv4-mapped address with
// its IPv4 part dotted. The output is cut to the empty string when a piece and the
// terminator do not fit into `size` characters (50 is always enough).
void Ipv6AddressToString(const BYTE* address, wchar_t* buffer, size_t size = 50);

inline constexpr uint32_t kAppendNegative = 1;
inline constexpr uint32_t kAppendSigned = 2;
inline constexpr uint32_t kAppendPlusOrZeros = 4;
// Writes `value` in `radix` (2..36, lower-case letters) at the cursor and returns the
// cursor after it, taking one character of `room` for each. kAppendSigned writes "-" with
// kAppendNegative (the value negated) or "+" with kAppendPlusOrZeros; kAppendPlusOrZeros
// also pads with "0" up to `width`. When the room runs out before the digits do, the
// highest character written is "~". A terminator follows when room is left (the cursor
// stays on it).
wchar_t* AppendNumber(wchar_t* cursor, size_t& room, uint32_t value, uint32_t radix, uint32_t width, uint32_t flags);

}  // namespace tyk::net
