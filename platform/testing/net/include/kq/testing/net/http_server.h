// A scripted HTTP/1.1 server on loopback for tests (plain or TLS): it answers each
// request with the reply routed for its path and records every request. Listens on
// 127.0.0.1 and, where the host has it, on ::1, on one ephemeral port.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kq/testing/net/test_ca.h"

namespace kq::testing::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  int connection = 0;  // 1, 2, ... in the order connections were accepted
  std::string peer;    // the client's address ("127.0.0.2", "::1")
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::string version;  // "HTTP/1.1"
  std::string raw_headers;  // the header lines as received, each ending in CRLF
  Headers headers;
  std::string body;  // decoded when it came chunked

  // The first value of a header (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The target's path without the query.
  std::string path() const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase of the status
  Headers headers;     // Content-Length is added unless chunked or given
  std::string body;
  uint64_t generated_size = 0;  // not 0: a body of this many pattern bytes instead of `body`
  bool chunked = false;
  size_t piece_size = 16384;             // size of the pieces (and chunks) the body goes out in
  std::chrono::milliseconds delay{0};    // before the status line
  std::chrono::milliseconds pace{0};     // before each piece of the body
  bool close = false;                    // "Connection: close", then close
  bool hang = false;                     // never answer (until the server stops)

  static Reply text(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

// The byte the pattern body holds at an offset (what a generated body is made of).
char pattern_byte(uint64_t offset);

// A reply with `content` that honours "Range: bytes=a-" and "bytes=a-b" (206 with
// Content-Range; 416 beyond the end), else 200 with all of it.
Reply serve_bytes(const Request& request, const std::string& content);

using Handler = std::function<Reply(const Request&)>;

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    CertKind certificate = CertKind::Valid;
  };
  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replies for a path (the target's path without its query); others get 404.
  void route(const std::string& path, Reply reply);
  void route(const std::string& path, Handler handler);

  uint16_t port() const;
  bool has_ipv6() const;
  // "http(s)://<host>:<port><path>".
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  std::vector<Request> requests() const;
  size_t connections() const;  // accepted so far (TLS: handshakes that succeeded)
  size_t answering() const;    // requests read whose reply is still going out
  // Stops listening, ends every connection and waits for them; the destructor does it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::testing::net
