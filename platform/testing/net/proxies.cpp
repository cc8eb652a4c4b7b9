#include "kq/testing/net/proxies.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio, which uses std::exchange without it
#include <boost/asio.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "http_wire.h"
#include "tcp_service.h"

namespace kq::testing::net {

namespace asio = boost::asio;
using detail::tcp;

namespace {

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Connects to host:port when every address the machine gives for the host is a
// loopback one; nothing otherwise.
std::optional<tcp::socket> connect_loopback(detail::TcpService& service, const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(service.io());
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto results = resolver.resolve(name, std::to_string(port), ec);
  if (ec || results.empty()) return std::nullopt;
  for (const auto& entry : results)
    if (!detail::is_loopback(entry.endpoint().address())) return std::nullopt;
  tcp::socket socket(service.io());
  asio::connect(socket, results, ec);
  if (ec) return std::nullopt;
  return socket;
}

void answer(tcp::socket& socket, int status, const std::string& reason, const std::string& extra = {}) {
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
}

// Sends what is left in `buffer`, then relays; the upstream socket is ended by a stop.
void tunnel(detail::TcpService& service, tcp::socket& client, tcp::socket& upstream, asio::streambuf& buffer) {
  service.track(upstream.native_handle());
  boost::system::error_code ec;
  if (buffer.size() > 0) asio::write(upstream, buffer.data(), ec);
  if (!ec) detail::relay(client, upstream);
  service.untrack(upstream.native_handle());
}

}  // namespace

struct ForwardProxy::Impl {
  Options options;
  mutable std::mutex mu;
  std::vector<Record> records;
  std::unique_ptr<detail::TcpService> service;

  size_t record(Record r) {
    std::lock_guard hold(mu);
    records.push_back(std::move(r));
    return records.size() - 1;
  }
  void set_status(size_t index, int status) {
    std::lock_guard hold(mu);
    records[index].status = status;
  }

  void serve(tcp::socket& client, int) {
    asio::streambuf buffer;
    Request request;
    bool keep_alive = false;
    if (!detail::read_request(client, buffer, request, keep_alive)) return;
    const size_t index =
        record({request.method, request.target, request.header("Proxy-Authorization"), 0, request.body});
    if (options.drop) return;
    auto refuse = [&](int status, const std::string& reason, const std::string& extra = {}) {
      set_status(index, status);
      answer(client, status, reason, extra);
    };
    if (!options.user.empty() &&
        request.header("Proxy-Authorization") != "Basic " + base64(options.user + ":" + options.password))
      return refuse(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"kit\"\r\n");

    if (request.method == "CONNECT" && options.refuse_tunnels)
      return refuse(options.refuse_tunnels, options.refuse_tunnels == 403 ? "Forbidden" : "Refused",
                    "X-Refused-By: kit-proxy\r\n");
    if (request.method == "CONNECT") {
      const size_t colon = request.target.rfind(':');
      if (colon == std::string::npos) return refuse(400, "Bad Request");
      auto upstream = connect_loopback(*service, request.target.substr(0, colon),
                                       static_cast<uint16_t>(std::stoul(request.target.substr(colon + 1))));
      if (!upstream) return refuse(502, "Bad Gateway");
      set_status(index, 200);
      boost::system::error_code ec;
      asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      if (!ec) tunnel(*service, client, *upstream, buffer);
      return;
    }

    // Absolute form: http://host[:port]/path
    const std::string prefix = "http://";
    if (request.target.rfind(prefix, 0) != 0) return refuse(400, "Bad Request");
    const size_t slash = request.target.find('/', prefix.size());
    const std::string authority = request.target.substr(prefix.size(), slash - prefix.size());
    const std::string path = slash == std::string::npos ? "/" : request.target.substr(slash);
    const size_t colon = authority.rfind(':');
    const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
    auto upstream = connect_loopback(*service, has_port ? authority.substr(0, colon) : authority,
                                     has_port ? static_cast<uint16_t>(std::stoul(authority.substr(colon + 1))) : 80);
    if (!upstream) return refuse(502, "Bad Gateway");
    std::string out = request.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
      if (name.rfind("Proxy-", 0) == 0 || name == "Connection" || name == "Transfer-Encoding" ||
          name == "Content-Length" || name == "Expect")
        continue;
      out += name + ": " + value + "\r\n";
    }
    if (!request.body.empty() || request.has_header("Content-Length") || request.has_header("Transfer-Encoding"))
      out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + request.body;
    boost::system::error_code ec;
    asio::write(*upstream, asio::buffer(out), ec);
    if (ec) return refuse(502, "Bad Gateway");
    // The answer is relayed as it comes, up to the target's close; then the client's
    // connection closes too.
    asio::streambuf none;
    tunnel(*service, client, *upstream, none);
  }
};

struct SilentServer::Impl {
  static constexpr size_t kMost = 1 << 20;
  mutable std::mutex mu;
  std::vector<std::string> received;
  std::unique_ptr<detail::TcpService> service;

  void serve(tcp::socket& socket) {
    size_t index = 0;
    {
      std::lock_guard hold(mu);
      index = received.size();
      received.emplace_back();
    }
    char buffer[16384];
    for (size_t total = 0; total < kMost;) {
      boost::system::error_code ec;
      const size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec || n == 0) return;
      std::lock_guard hold(mu);
      received[index].append(buffer, n);
      total += n;
    }
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  impl_->service = std::make_unique<detail::TcpService>(
      [impl = impl_.get()](tcp::socket& socket, int) { impl->serve(socket); });
}

SilentServer::~SilentServer() { impl_->service->stop(); }

uint16_t SilentServer::port() const { return impl_->service->port(); }

std::vector<std::string> SilentServer::received() const {
  std::lock_guard hold(impl_->mu);
  return impl_->received;
}

ForwardProxy::ForwardProxy() : ForwardProxy(Options{}) {}

ForwardProxy::ForwardProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->service = std::make_unique<detail::TcpService>(
      [impl = impl_.get()](tcp::socket& socket, int connection) { impl->serve(socket, connection); });
}

ForwardProxy::~ForwardProxy() { impl_->service->stop(); }

uint16_t ForwardProxy::port() const { return impl_->service->port(); }

std::vector<ForwardProxy::Record> ForwardProxy::requests() const {
  std::lock_guard hold(impl_->mu);
  return impl_->records;
}

struct Socks4Proxy::Impl {
  mutable std::mutex mu;
  std::vector<Record> records;
  std::unique_ptr<detail::TcpService> service;

  static bool read_text(tcp::socket& socket, std::string& text) {
    char c;
    boost::system::error_code ec;
    while (asio::read(socket, asio::buffer(&c, 1), ec) == 1 && !ec) {
      if (c == 0) return true;
      if (text.size() > 255) return false;
      text += c;
    }
    return false;
  }

  void serve(tcp::socket& client, int) {
    unsigned char head[8];
    boost::system::error_code ec;
    asio::read(client, asio::buffer(head), ec);
    if (ec || head[0] != 4) return;
    Record record;
    record.port = static_cast<uint16_t>(head[2] << 8 | head[3]);
    if (!read_text(client, record.user)) return;
    const bool named = head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0;  // SOCKS4a
    if (named) {
      if (!read_text(client, record.address)) return;
    } else {
      record.address = asio::ip::address_v4({head[4], head[5], head[6], head[7]}).to_string();
    }
    std::optional<tcp::socket> upstream;
    if (head[1] == 1) upstream = connect_loopback(*service, record.address, record.port);
    record.granted = upstream.has_value();
    {
      std::lock_guard hold(mu);
      records.push_back(record);
    }
    unsigned char reply[8] = {0, static_cast<unsigned char>(upstream ? 90 : 91), head[2], head[3],
                              head[4], head[5], head[6], head[7]};
    asio::write(client, asio::buffer(reply), ec);
    asio::streambuf none;
    if (upstream && !ec) tunnel(*service, client, *upstream, none);
  }
};

Socks4Proxy::Socks4Proxy() : impl_(std::make_unique<Impl>()) {
  impl_->service = std::make_unique<detail::TcpService>(
      [impl = impl_.get()](tcp::socket& socket, int connection) { impl->serve(socket, connection); });
}

Socks4Proxy::~Socks4Proxy() { impl_->service->stop(); }

uint16_t Socks4Proxy::port() const { return impl_->service->port(); }

std::vector<Socks4Proxy::Record> Socks4Proxy::requests() const {
  std::lock_guard hold(impl_->mu);
  return impl_->records;
}

RefusingPort::RefusingPort() {
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (v4 < 0 || ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = a.sin_port;
    int only = 1;
    if (v6 >= 0) ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      const bool taken = errno == EADDRINUSE;
      ::close(v6);
      v6 = -1;
      if (taken) {
        ::close(v4);
        continue;
      }
    }
    v4_ = v4;
    v6_ = v6;
    port_ = ntohs(a.sin_port);
  }
  if (port_ == 0) throw std::runtime_error("no port free on both loopback addresses");
}

RefusingPort::~RefusingPort() {
  if (v4_ >= 0) ::close(v4_);
  if (v6_ >= 0) ::close(v6_);
}

}  // namespace kq::testing::net
