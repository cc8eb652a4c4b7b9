#include "kq/testing/net/ntp_server.h"

#include <utility>  // before Asio, which uses std::exchange without it
#include <boost/asio.hpp>
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kq::testing::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr int64_t kNtpEra = 2208988800;  // seconds from 1900 to 1970

void put64(std::string& reply, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) reply[at + i] = static_cast<char>(value >> (56 - 8 * i));
}

}  // namespace

struct NtpServer::Impl {
  asio::io_context io;
  udp::socket socket;
  std::optional<udp::socket> other;  // answer_from
  std::thread thread;
  mutable std::mutex mu;
  uint64_t receive_stamp = 0, transmit_stamp = 0;
  uint8_t first_byte = 0x24;  // no leap warning, version 4, server
  uint8_t stratum = 1;
  std::string reference;
  std::optional<uint64_t> origin;  // none: the request's transmit time
  bool quiet = false;
  size_t reply_size = 48;
  std::vector<std::string> requests;
  std::array<char, 2048> incoming{};
  udp::endpoint sender;

  Impl(const std::string& address, uint16_t port) : socket(io, udp::endpoint(asio::ip::make_address(address), port)) {}

  void receive() {
    socket.async_receive_from(asio::buffer(incoming), sender, [this](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) handle(std::string(incoming.data(), n));
      receive();
    });
  }

  void handle(const std::string& request) {
    std::string reply(48, '\0');
    udp::socket* from = &socket;
    {
      std::lock_guard hold(mu);
      requests.push_back(request);
      if (quiet) return;
      reply[0] = static_cast<char>(first_byte);
      reply[1] = static_cast<char>(stratum);
      reply.replace(12, std::min<size_t>(reference.size(), 4), reference, 0, 4);
      if (origin) put64(reply, 24, *origin);
      else if (request.size() >= 48) reply.replace(24, 8, request, 40, 8);  // the client's transmit time
      put64(reply, 32, receive_stamp);
      put64(reply, 40, transmit_stamp);
      reply.resize(reply_size);
      if (other) from = &*other;
    }
    boost::system::error_code ignored;
    from->send_to(asio::buffer(reply), sender, 0, ignored);
  }
};

uint64_t NtpServer::timestamp(int64_t unix_seconds, uint32_t fraction) {
  return static_cast<uint64_t>(unix_seconds + kNtpEra) << 32 | fraction;
}

NtpServer::NtpServer(const std::string& address, uint16_t port) : impl_(std::make_unique<Impl>(address, port)) {
  impl_->receive();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

NtpServer::~NtpServer() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
    if (impl_->other) impl_->other->close(ignored);
    impl_->io.stop();
  });
  impl_->thread.join();
}

std::vector<std::unique_ptr<NtpServer>> NtpServer::on_one_port(const std::vector<std::string>& addresses) {
  // The first address picks a free port; another program may hold it on the others.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::unique_ptr<NtpServer>> servers;
    try {
      for (const std::string& address : addresses)
        servers.push_back(std::make_unique<NtpServer>(address, servers.empty() ? 0 : servers.front()->port()));
      return servers;
    } catch (const boost::system::system_error&) {
      if (attempt == 20) throw;
    }
  }
}

void NtpServer::answer(uint64_t receive, uint64_t transmit) {
  std::lock_guard hold(impl_->mu);
  impl_->receive_stamp = receive;
  impl_->transmit_stamp = transmit;
  impl_->quiet = false;
  impl_->reply_size = 48;
  impl_->first_byte = 0x24;
  impl_->stratum = 1;
  impl_->reference.clear();
  impl_->origin.reset();
}

void NtpServer::header(uint8_t leap_version_mode, uint8_t stratum, const std::string& reference) {
  std::lock_guard hold(impl_->mu);
  impl_->first_byte = leap_version_mode;
  impl_->stratum = stratum;
  impl_->reference = reference;
}

void NtpServer::origin(uint64_t stamp) {
  std::lock_guard hold(impl_->mu);
  impl_->origin = stamp;
}

void NtpServer::silent() {
  std::lock_guard hold(impl_->mu);
  impl_->quiet = true;
}

void NtpServer::short_reply(size_t bytes) {
  std::lock_guard hold(impl_->mu);
  impl_->quiet = false;
  impl_->reply_size = bytes < 48 ? bytes : 48;
}

void NtpServer::answer_from(const std::string& address) {
  std::lock_guard hold(impl_->mu);
  impl_->other.emplace(impl_->io, udp::endpoint(asio::ip::make_address(address), 0));
}

uint16_t NtpServer::port() const { return impl_->socket.local_endpoint().port(); }

int NtpServer::requests() const {
  std::lock_guard hold(impl_->mu);
  return static_cast<int>(impl_->requests.size());
}

std::vector<std::string> NtpServer::received() const {
  std::lock_guard hold(impl_->mu);
  return impl_->requests;
}

}  // namespace kq::testing::net
