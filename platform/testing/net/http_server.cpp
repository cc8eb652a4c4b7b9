#include "kq/testing/net/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "http_wire.h"
#include "tcp_service.h"

namespace kq::testing::net {

namespace asio = boost::asio;
using detail::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return {};
}

bool Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); });
}

std::string Request::path() const {
  std::string_view t = target;
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos && t.find('/') > scheme) {
    const size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

Reply Reply::text(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain");
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

constexpr uint64_t kPatternPeriod = 26 * 3;

char pattern_byte(uint64_t offset) { return static_cast<char>('a' + offset % 26 + (offset / 26) % 3); }

Reply serve_bytes(const Request& request, const std::string& content) {
  const std::string range = request.header("Range");
  if (range.rfind("bytes=", 0) != 0) return Reply::text(200, content);
  const size_t dash = range.find('-');
  const uint64_t first = std::stoull(range.substr(6, dash - 6));
  uint64_t last = content.size() ? content.size() - 1 : 0;
  if (dash + 1 < range.size()) last = std::min<uint64_t>(last, std::stoull(range.substr(dash + 1)));
  if (first >= content.size() || first > last) {
    Reply reply = Reply::text(416, "");
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
    return reply;
  }
  Reply reply = Reply::text(206, content.substr(first, last - first + 1));
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(content.size()));
  return reply;
}

struct HttpServer::Impl {
  Options options;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
  std::vector<Request> requests;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> answering{0};
  std::unique_ptr<detail::TcpService> service;

  void serve(tcp::socket& socket, int connection) {
    boost::system::error_code ec;
    const std::string peer = socket.remote_endpoint(ec).address().to_string();
    if (!tls) {
      connections++;
      converse(socket, connection, peer);
      return;
    }
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    connections++;
    if (converse(stream, connection, peer)) stream.shutdown(ec);
  }

  Reply answer(const Request& request) {
    Handler handler;
    {
      std::lock_guard hold(mu);
      requests.push_back(request);
      auto at = routes.find(request.path());
      if (at != routes.end()) handler = at->second;
    }
    return handler ? handler(request) : Reply::text(404, "not found");
  }

  // Requests and replies until either side closes; true when the server closed it.
  template <class Stream>
  bool converse(Stream& stream, int connection, const std::string& peer) {
    asio::streambuf buffer;
    for (;;) {
      Request request;
      request.connection = connection;
      request.peer = peer;
      bool keep_alive = false;
      if (!detail::read_request(stream, buffer, request, keep_alive)) return false;
      answering++;
      const Reply reply = answer(request);
      const bool sent = send(stream, request, reply);
      answering--;
      if (!sent) return true;
      if (reply.close || !keep_alive) return true;
    }
  }

  template <class Stream>
  bool send(Stream& stream, const Request& request, const Reply& reply) {
    if (reply.hang) return service->pause(std::chrono::milliseconds(-1));
    if (reply.delay.count() > 0 && !service->pause(reply.delay)) return false;
    const uint64_t size = reply.generated_size ? reply.generated_size : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? phrase(reply.status) : reply.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      has_length = has_length || iequal(name, "Content-Length");
    }
    if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
    else if (!has_length) head += "Content-Length: " + std::to_string(size) + "\r\n";
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    const bool no_body = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
    const size_t piece_size = std::max<size_t>(reply.piece_size, 1);
    // The pattern repeats every kPatternPeriod bytes: a generated piece is a copy out of
    // one run of it.
    std::string pattern;
    if (reply.generated_size && !no_body) {
      pattern.resize(piece_size + kPatternPeriod);
      for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = pattern_byte(i);
    }
    std::string piece;
    for (uint64_t offset = 0; !no_body && offset < size; offset += piece.size()) {
      if (reply.pace.count() > 0 && !service->pause(reply.pace)) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_size, size - offset));
      if (reply.generated_size) {
        piece.assign(pattern, static_cast<size_t>(offset % kPatternPeriod), n);
      } else {
        piece = reply.body.substr(offset, n);
      }
      std::string out = reply.chunked ? hex(n) + "\r\n" + piece + "\r\n" : piece;
      asio::write(stream, asio::buffer(out), ec);
      if (ec) return false;
    }
    if (reply.chunked && !no_body) asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
    return !ec;
  }

  static std::string hex(size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
  }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    const ServerCertificate& certificate = server_certificate(options.certificate);
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certificate.certificate_pem));
    impl_->tls->use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
  }
  impl_->service = std::make_unique<detail::TcpService>(
      [impl = impl_.get()](tcp::socket& socket, int connection) { impl->serve(socket, connection); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(const std::string& path, Reply reply) {
  route(path, [reply](const Request&) { return reply; });
}

void HttpServer::route(const std::string& path, Handler handler) {
  std::lock_guard hold(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

uint16_t HttpServer::port() const { return impl_->service->port(); }
bool HttpServer::has_ipv6() const { return impl_->service->has_ipv6(); }

std::string HttpServer::url(std::string_view path, std::string_view host) const {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(impl_->tls ? "https://" : "http://") + h + ":" + std::to_string(port()) + std::string(path);
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard hold(impl_->mu);
  return impl_->requests;
}

size_t HttpServer::connections() const { return impl_->connections.load(); }

size_t HttpServer::answering() const { return impl_->answering.load(); }

void HttpServer::stop() { impl_->service->stop(); }

}  // namespace kq::testing::net
