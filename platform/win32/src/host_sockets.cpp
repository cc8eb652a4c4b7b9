#include "host_sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kq::win32::host_sockets {

namespace {

constexpr int kWindowsInet6 = 23;

// Winsock's codes (winsock2.h cannot be included here).
constexpr int kWouldBlock = 10035, kNotSocket = 10038, kDestinationRequired = 10039, kMessageSize = 10040,
              kNoProtocolOption = 10042, kProtocolNotSupported = 10043, kTypeNotSupported = 10044,
              kFamilyNotSupported = 10047, kAddressInUse = 10048, kAddressNotAvailable = 10049, kNetworkDown = 10050,
              kNetworkUnreachable = 10051, kAborted = 10053, kReset = 10054, kNoBuffers = 10055,
              kConnected = 10056, kNotConnected = 10057, kTimedOut = 10060, kRefused = 10061,
              kHostUnreachable = 10065, kInvalid = 10022, kFault = 10014, kTooManySockets = 10024, kAccess = 10013;

// MSG_OOB, MSG_PEEK and MSG_DONTROUTE have the same values on both sides.
constexpr int kPassedFlags = 0x7;

bool is_datagram(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

int code_of(int error, int fd) {
  switch (error) {
    case EAGAIN: return kTimedOut;  // a blocking socket whose time-out passed
    case EINPROGRESS: return kWouldBlock;
    case EBADF:
    case ENOTSOCK: return kNotSocket;
    case EDESTADDRREQ: return kDestinationRequired;
    case EMSGSIZE: return kMessageSize;
    case ENOPROTOOPT: return kNoProtocolOption;
    case EPROTONOSUPPORT: return kProtocolNotSupported;
    case ESOCKTNOSUPPORT:
    case EPROTOTYPE: return kTypeNotSupported;
    case EAFNOSUPPORT: return kFamilyNotSupported;
    case EADDRINUSE: return kAddressInUse;
    case EADDRNOTAVAIL: return kAddressNotAvailable;
    case ENETDOWN: return kNetworkDown;
    case ENETUNREACH: return kNetworkUnreachable;
    case ECONNABORTED: return kAborted;
    case ECONNRESET:
    case EPIPE: return kReset;
    // A datagram socket hears of an unreachable port as a reset, as Windows reports it.
    case ECONNREFUSED: return fd >= 0 && is_datagram(fd) ? kReset : kRefused;
    case ENOBUFS:
    case ENOMEM: return kNoBuffers;
    case EISCONN: return kConnected;
    case ENOTCONN: return kNotConnected;
    case ETIMEDOUT: return kTimedOut;
    case EHOSTUNREACH: return kHostUnreachable;
    case EFAULT: return kFault;
    case EMFILE:
    case ENFILE: return kTooManySockets;
    case EACCES:
    case EPERM: return kAccess;
    default: return kInvalid;
  }
}

// A Windows socket address as the host's; false for another family or a short length.
bool host_address(const void* address, int length, sockaddr_storage& out, socklen_t& out_length) {
  if (!address || length < 2) return false;
  uint16_t family = 0;
  std::memcpy(&family, address, 2);
  std::memset(&out, 0, sizeof out);
  if (family == 2 && length >= static_cast<int>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    std::memcpy(in, address, sizeof(sockaddr_in));
    in->sin_family = AF_INET;
    out_length = sizeof(sockaddr_in);
    return true;
  }
  if (family == kWindowsInet6 && length >= 28) {
    // The same layout as the host's: family, port, flow, address, scope.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    std::memcpy(in6, address, 28);
    in6->sin6_family = AF_INET6;
    out_length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

int open(int family, int type, int protocol, int* fd) {
  const int host_family = family == 2 ? AF_INET : family == kWindowsInet6 ? AF_INET6 : -1;
  if (host_family < 0) return kFamilyNotSupported;
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return kTypeNotSupported;
  *fd = ::socket(host_family, type | SOCK_CLOEXEC, protocol);
  return *fd < 0 ? code_of(errno, -1) : 0;
}

int connect(int fd, const void* address, int length) {
  sockaddr_storage to;
  socklen_t to_length = 0;
  if (!host_address(address, length, to, to_length)) return address ? kFamilyNotSupported : kFault;
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_length);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : code_of(errno, fd);
}

int send(int fd, const void* data, int size, int flags, const void* address, int length, int* sent) {
  if (size < 0 || (size > 0 && !data)) return kFault;
  sockaddr_storage to;
  socklen_t to_length = 0;
  if (address && !host_address(address, length, to, to_length)) return kFamilyNotSupported;
  ssize_t n;
  do {
    n = ::sendto(fd, data, static_cast<size_t>(size), (flags & kPassedFlags) | MSG_NOSIGNAL,
                 address ? reinterpret_cast<sockaddr*>(&to) : nullptr, to_length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return code_of(errno, fd);
  *sent = static_cast<int>(n);
  return 0;
}

int receive(int fd, void* data, int size, int flags, int* received) {
  if (size < 0 || (size > 0 && !data)) return kFault;
  // A datagram reports its whole length (a stream would drop the bytes instead).
  const int truncation = is_datagram(fd) ? MSG_TRUNC : 0;
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<size_t>(size), (flags & kPassedFlags) | truncation);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return code_of(errno, fd);
  if (n > size) return kMessageSize;
  *received = static_cast<int>(n);
  return 0;
}

int set_timeout(int fd, bool receiving, uint32_t milliseconds) {
  timeval value{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, receiving ? SO_RCVTIMEO : SO_SNDTIMEO, &value, sizeof value) != 0)
    return code_of(errno, fd);
  return 0;
}

void close(int fd) { ::close(fd); }

bool is_stream(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

int set_keepalive(int fd, bool on, int idle_seconds, int interval_seconds) {
  const int enable = on ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) != 0) return code_of(errno, fd);
  if (!on) return 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds) != 0)
    return code_of(errno, fd);
  return 0;
}

}  // namespace kq::win32::host_sockets
