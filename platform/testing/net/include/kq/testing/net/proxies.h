// Loopback proxies and a port that refuses connections, for tests. None of them
// connects anywhere but to loopback addresses: another target is refused.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kq::testing::net {

// An HTTP forward proxy: absolute-form requests ("GET http://host:port/x") are passed to
// the target with "Connection: close" and the answer relayed; CONNECT opens a tunnel.
// With a user set, a request without the matching Basic Proxy-Authorization gets 407; a
// dropping proxy answers nothing at all; a refusing one answers every CONNECT with its
// status and the header "X-Refused-By: kit-proxy".
class ForwardProxy {
 public:
  struct Options {
    std::string user;  // empty: no check
    std::string password;
    bool drop = false;  // read each request whole, record it and close without an answer
    int refuse_tunnels = 0;  // not 0: the status every CONNECT gets (403: "Forbidden")
  };
  struct Record {
    std::string method;
    std::string target;
    std::string proxy_authorization;  // as sent
    int status = 0;                   // what the proxy answered itself (200 for a tunnel), 0 when relayed
    std::string body;                 // as received (decoded when it came chunked)
  };
  ForwardProxy();
  explicit ForwardProxy(Options options);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;
  uint16_t port() const;
  std::vector<Record> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SOCKS4 proxy (SOCKS4a names too): CONNECT requests to loopback get a tunnel.
class Socks4Proxy {
 public:
  struct Record {
    std::string address;  // the target, numeric (or the SOCKS4a name)
    uint16_t port = 0;
    std::string user;
    bool granted = false;
  };
  Socks4Proxy();
  ~Socks4Proxy();
  Socks4Proxy(const Socks4Proxy&) = delete;
  Socks4Proxy& operator=(const Socks4Proxy&) = delete;
  uint16_t port() const;
  std::vector<Record> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server that answers nothing: it keeps what each connection sends, as it came over
// the wire, until the peer closes or 1 MiB came (then it closes).
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  uint16_t port() const;
  // The bytes of each connection so far, in the order they were accepted.
  std::vector<std::string> received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 (and ::1) that is bound but never listens: connecting is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }
  // The ::1 side (-1 where the host has no ::1), for a test that makes it listen.
  int ipv6_socket() const { return v6_; }

 private:
  int v4_ = -1;
  int v6_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kq::testing::net
