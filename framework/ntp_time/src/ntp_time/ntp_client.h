// One NTP exchange over UDP (Winsock): the request to the first IPv4 address of a host,
// the reply from that address only. The caller has Winsock started.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace tyk::ntp_time::detail {

// The size of an NTP packet without extensions.
inline constexpr size_t kNtpPacketSize = 48;

// Resolves `host` (ANSI) with the service "ntp", sends `request` and keeps what arrives
// within 3000 ms in `reply` (at most 48 bytes). 0; the resolution's error; the last
// Winsock error of a failing socket call (10060: no reply in time), -1 when that is 0;
// 8 when the receive buffer cannot be allocated.
int ntp_exchange(const std::string& host, const std::vector<unsigned char>& request,
                 std::vector<unsigned char>& reply);

}  // namespace tyk::ntp_time::detail
