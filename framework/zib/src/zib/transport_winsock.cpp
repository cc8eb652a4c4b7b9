// The Winsock half of the transport: the machine's name resolution and the keep-alive
// control. Apart from the Asio half, whose host headers hide Winsock's socket calls here.
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants

#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "transport.h"

namespace tyk::zib::detail {

winsock_use::winsock_use() {
  WSADATA data;
  started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

winsock_use::~winsock_use() {
  if (started_) WSACleanup();
}

std::vector<resolved_address> resolve_host(const std::string& host, uint16_t port) {
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  PADDRINFOA found = nullptr;
  const std::string service = std::to_string(port);
  if (const INT status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found))
    throw tyk::exceptions::error(static_cast<unsigned>(status), "resolve");
  std::unique_ptr<ADDRINFOA, void (*)(PADDRINFOA)> held(found, [](PADDRINFOA list) { freeaddrinfo(list); });
  std::vector<resolved_address> addresses;
  for (PADDRINFOA entry = found; entry; entry = entry->ai_next) {
    resolved_address address;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(SOCKADDR_IN)) {
      std::memcpy(address.bytes, &reinterpret_cast<const SOCKADDR_IN*>(entry->ai_addr)->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(SOCKADDR_IN6)) {
      address.v6 = true;
      std::memcpy(address.bytes, &reinterpret_cast<const SOCKADDR_IN6*>(entry->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

void enable_keepalive(SOCKET socket, ULONG time, ULONG interval) {
  tcp_keepalive values{1, time, interval};
  DWORD returned = 0;
  if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0)
    throw tyk::exceptions::error(static_cast<unsigned>(WSAGetLastError()), "sio_keepalive_vals");
}

DWORD idle_limit(ULONG keepalive_time, ULONG keepalive_interval) {
  constexpr uint64_t kWithoutKeepAlive = 610000;
  constexpr uint64_t kProbes = 10;
  const uint64_t limit = keepalive_time == 0 ? kWithoutKeepAlive : keepalive_time + kProbes * keepalive_interval;
  return static_cast<DWORD>(std::min<uint64_t>(limit, 0xFFFFFFFFu));
}

}  // namespace tyk::zib::detail
