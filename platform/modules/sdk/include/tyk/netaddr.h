// Exports of the maker's name-resolution library, tyknetaddr.dll (its ip::dnsapi object):
// the addresses of a host name as the machine resolves it. Any thread.
#pragma once
#include <cstdint>
#include <vector>

#include "tyk/sdk.h"

namespace ip {

// One address: family 2 (IPv4, the first four bytes) or 23 (IPv6), bytes in network order.
struct dnsapi_address {
  uint16_t family = 0;
  uint8_t bytes[16] = {};
};

}  // namespace ip

// Readies the library for this process: 0, or the Win32 error that keeps it from working.
TYK_SDK_EXPORT int32_t ip_dnsapi_init();
// Appends the host's IPv4 addresses, then its IPv6 ones, each in answer order; 0 when
// there was at least one, else the resolver's status (9003 no such name, 9501 no
// records). `flags` and `reserved` are 0.
TYK_SDK_EXPORT int32_t ip_dnsapi_addresses_from_name(const wchar_t* host, std::vector<ip::dnsapi_address>* out,
                                                     uint32_t flags, uint32_t reserved);
// Ends what ip_dnsapi_init began (once for each successful init).
TYK_SDK_EXPORT void ip_dnsapi_free();
