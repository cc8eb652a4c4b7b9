// An NTP server over UDP on a loopback address for tests. It answers every request with a
// 48-byte reply carrying the receive and transmit timestamps it was given (a server of
// stratum 1, the request's transmit timestamp as its origin), or stays silent, or sends a
// short reply, or sends its reply from another loopback address or port, or a reply whose
// header or origin is not a synchronised server's answer; it counts what it received.
// Name its port in the machine's services file as "ntp".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kq::testing::net {

class NtpServer {
 public:
  // An NTP timestamp: seconds since 1900-01-01 in the high 32 bits, the fraction below.
  static uint64_t timestamp(int64_t unix_seconds, uint32_t fraction = 0);

  // On `address` ("127.0.0.2") and `port` (0: a free one). Throws when it is taken.
  NtpServer(const std::string& address, uint16_t port);
  ~NtpServer();
  NtpServer(const NtpServer&) = delete;
  NtpServer& operator=(const NtpServer&) = delete;

  // One server on each address, all on one port.
  static std::vector<std::unique_ptr<NtpServer>> on_one_port(const std::vector<std::string>& addresses);

  // What it does with the next requests (the default: answer with both timestamps 0).
  // Sets the reply's header and origin back to a synchronised server's.
  void answer(uint64_t receive, uint64_t transmit);
  // The reply's first byte (leap indicator, version, mode), stratum and reference
  // identifier (four bytes, e.g. a kiss code), instead of 0x24 (no warning, version 4,
  // server), 1 and none.
  void header(uint8_t leap_version_mode, uint8_t stratum, const std::string& reference = std::string());
  // The reply's origin timestamp, instead of the request's transmit timestamp.
  void origin(uint64_t stamp);
  void silent();
  void short_reply(size_t bytes);
  // Answers as set, but from a socket of `address` (the server's own: another port).
  void answer_from(const std::string& address);

  uint16_t port() const;
  int requests() const;
  // The bytes of each request, in order.
  std::vector<std::string> received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::testing::net
