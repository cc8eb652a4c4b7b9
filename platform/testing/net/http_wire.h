// Reading one HTTP/1.1 request off a stream (plain or TLS), shared by the kit's server
// and its forward proxy. A request that expects "100-continue" is answered so before its
// body is read.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <limits>
#include <string>

#include "kq/testing/net/http_server.h"

namespace kq::testing::net::detail {

// Fills `request` (connection aside) and whether the client keeps the connection; false
// when the stream ended or the request could not be read. `buffer` carries bytes that
// arrived beyond the request to the next call.
template <class Stream>
bool read_request(Stream& stream, boost::asio::streambuf& buffer, Request& request, bool& keep_alive) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  const size_t header_end = asio::read_until(stream, buffer, "\r\n\r\n", ec);
  if (ec) return false;
  const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + header_end);
  buffer.consume(header_end);
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.put(asio::buffer(head), ec);
  if (ec && ec != http::error::need_more) return false;
  // A client that waits for leave to send its body is given it.
  if (!parser.is_done() && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (ec) return false;
  }
  while (!parser.is_done()) {
    ec = {};
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (!ec) continue;
      if (ec != http::error::need_more) return false;
    }
    const size_t n = stream.read_some(buffer.prepare(65536), ec);
    if (ec) return false;
    buffer.commit(n);
  }
  const auto& message = parser.get();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  const size_t line_end = head.find("\r\n");
  request.raw_headers = head.substr(line_end + 2, head.size() - line_end - 4);
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = message.body();
  keep_alive = message.keep_alive();
  return true;
}

}  // namespace kq::testing::net::detail
