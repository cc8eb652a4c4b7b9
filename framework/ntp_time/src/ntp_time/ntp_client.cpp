#include "ntp_client.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <memory>
#include <new>

#include "log/log.h"

namespace tyk::ntp_time::detail {

namespace {

constexpr tyk::log::area_tag kTag("ntp_client");
constexpr DWORD kReceiveTimeoutMs = 3000;

// The last Winsock error of a failed call; -1 (logged) when Winsock reports none.
int LastSocketError() {
  const int error = WSAGetLastError();
  if (error != 0) return error;
  tyk::log::write_error(&kTag, "Socket error occurred but WSAGetLastError returned success");
  return -1;
}

struct AddressListDeleter {
  void operator()(ADDRINFOA* list) const { freeaddrinfo(list); }
};

struct SocketCloser {
  SOCKET s;
  ~SocketCloser() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

}  // namespace

int ntp_exchange(const std::string& host, const std::vector<unsigned char>& request,
                 std::vector<unsigned char>& reply) {
  ADDRINFOA hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  ADDRINFOA* found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), "ntp", &hints, &found)) return error;
  std::unique_ptr<ADDRINFOA, AddressListDeleter> addresses(found);

  SocketCloser udp{socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
  if (udp.s == INVALID_SOCKET) return LastSocketError();
  // Connected, so only a datagram from the server asked is ever received.
  if (connect(udp.s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == SOCKET_ERROR) return LastSocketError();
  if (send(udp.s, reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()), 0) ==
      SOCKET_ERROR)
    return LastSocketError();
  const DWORD timeout = kReceiveTimeoutMs;
  if (setsockopt(udp.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) ==
      SOCKET_ERROR)
    return LastSocketError();

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kNtpPacketSize]);
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  const int received = recv(udp.s, buffer.get(), static_cast<int>(kNtpPacketSize), 0);
  if (received == SOCKET_ERROR) return LastSocketError();
  reply.assign(buffer.get(), buffer.get() + received);
  return 0;
}

}  // namespace tyk::ntp_time::detail
