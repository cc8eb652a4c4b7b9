#include "kq/testing/net/push_server.h"

#include <array>
#include <cstdio>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tcp_service.h"

namespace kq::testing::net {

namespace {

using detail::tcp;

constexpr size_t kHeader = 16;

uint32_t crc32c(const void* data, size_t size, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t get32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<unsigned char>(s[at + 3]);
}

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

}  // namespace

struct PushServer::Impl {
  uint32_t constant;
  bool greet;
  std::unique_ptr<detail::TcpService> service;
  mutable std::mutex mu;
  tcp::socket* latest = nullptr;
  int connections = 0;
  std::vector<Lifetime> lifetimes;
  std::vector<Message> messages;

  // Sets the checksum of a whole message.
  void seal(std::string& message) const {
    put32(message, 12, 0);
    std::string tail(4, '\0');
    put32(tail, 0, constant);
    uint32_t crc = crc32c(message.data(), message.size(), 0);
    crc = crc32c(tail.data(), 4, crc);
    put32(message, 12, crc);
  }

  // The CRC of a single call over the message and the constant, as a client computes it.
  bool checksum_ok(const std::string& message) const {
    std::string copy = message;
    seal(copy);
    return get32(copy, 12) == get32(message, 12);
  }

  Message parse(const std::string& message, int connection) const {
    Message m;
    m.connection = connection;
    m.magic = message.substr(0, 4);
    m.type = static_cast<unsigned char>(message[7]);
    m.first = static_cast<unsigned char>(message[11]);
    m.checksum_ok = checksum_ok(message);
    const int count = static_cast<unsigned char>(message[10]);
    size_t at = kHeader;
    for (int i = 0; i < count && at + 4 <= message.size(); ++i) {
      Registration r;
      r.service = hex(message.substr(at, 3));
      const size_t n = static_cast<unsigned char>(message[at + 3]);
      at += 4;
      if (m.type == 1) {
        if (at + 4 > message.size()) break;
        r.message_id = get32(message, at);
        at += 4;
      }
      r.user = message.substr(at, n);
      at += n;
      m.records.push_back(std::move(r));
    }
    return m;
  }

  void serve(tcp::socket& socket, int connection) {
    {
      std::lock_guard hold(mu);
      latest = &socket;
      ++connections;
      // Each connection has a thread of its own: they may start in any order.
      if (lifetimes.size() < static_cast<size_t>(connection)) lifetimes.resize(static_cast<size_t>(connection));
      lifetimes[static_cast<size_t>(connection - 1)].accepted = std::chrono::steady_clock::now();
    }
    boost::system::error_code ec;
    if (greet) boost::asio::write(socket, boost::asio::buffer(notification_of({})), ec);
    for (;;) {
      std::string message(kHeader, '\0');
      boost::asio::read(socket, boost::asio::buffer(message), ec);
      if (ec) break;
      const size_t length = static_cast<size_t>(static_cast<unsigned char>(message[4])) << 8 |
                            static_cast<unsigned char>(message[5]);
      if (length > kHeader) {
        std::string payload(length - kHeader, '\0');
        boost::asio::read(socket, boost::asio::buffer(payload), ec);
        if (ec) break;
        message += payload;
      }
      std::lock_guard hold(mu);
      messages.push_back(parse(message, connection));
    }
    std::lock_guard hold(mu);
    lifetimes.at(static_cast<size_t>(connection - 1)).ended = std::chrono::steady_clock::now();
    if (latest == &socket) latest = nullptr;
  }

  std::string notification_of(const std::vector<Notification>& records, const std::string& magic = "ZIBA") const {
    std::string message(kHeader, '\0');
    message.replace(0, 4, magic.substr(0, 4));
    message[6] = 1;
    message[7] = 2;
    message[10] = static_cast<char>(records.size());
    for (const auto& r : records) {
      std::string record(16, '\0');
      record[0] = static_cast<char>(r.service >> 16);
      record[1] = static_cast<char>(r.service >> 8);
      record[2] = static_cast<char>(r.service);
      record[3] = static_cast<char>(r.user.size());
      put32(record, 4, r.message_id);
      record[8] = static_cast<char>(r.payload.size());
      message += record + r.user + r.payload;
    }
    message[4] = static_cast<char>(message.size() >> 8);
    message[5] = static_cast<char>(message.size());
    seal(message);
    return message;
  }
};

PushServer::PushServer(uint32_t constant, bool greet) : impl_(std::make_unique<Impl>()) {
  impl_->constant = constant;
  impl_->greet = greet;
  impl_->service = std::make_unique<detail::TcpService>(
      [impl = impl_.get()](tcp::socket& socket, int connection) { impl->serve(socket, connection); });
}

PushServer::~PushServer() { impl_->service->stop(); }

std::string PushServer::notification(const std::vector<Notification>& records, const std::string& magic) const {
  return impl_->notification_of(records, magic);
}

bool PushServer::send(const std::string& bytes) {
  std::lock_guard hold(impl_->mu);
  if (!impl_->latest) return false;
  boost::system::error_code ec;
  boost::asio::write(*impl_->latest, boost::asio::buffer(bytes), ec);
  return !ec;
}

void PushServer::close() {
  std::lock_guard hold(impl_->mu);
  boost::system::error_code ec;
  if (impl_->latest) impl_->latest->shutdown(tcp::socket::shutdown_both, ec);
}

uint16_t PushServer::port() const { return impl_->service->port(); }

int PushServer::connections() const {
  std::lock_guard hold(impl_->mu);
  return impl_->connections;
}

std::vector<PushServer::Lifetime> PushServer::lifetimes() const {
  std::lock_guard hold(impl_->mu);
  return impl_->lifetimes;
}

std::vector<PushServer::Message> PushServer::messages() const {
  std::lock_guard hold(impl_->mu);
  return impl_->messages;
}

}  // namespace kq::testing::net
