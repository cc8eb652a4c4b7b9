#include "tcp_service.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>

namespace kq::testing::net::detail {

TcpService::TcpService(Serve serve) : serve_(std::move(serve)) {
  // The same port on both families; another process may hold the IPv6 side of a port
  // the IPv4 bind found free, so a few ports are tried.
  for (int attempt = 0; attempt < 20 && !v4_; ++attempt) {
    auto v4 = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = v4->local_endpoint().port();
    boost::system::error_code ec;
    auto v6 = std::make_unique<tcp::acceptor>(io_);
    v6->open(tcp::v6(), ec);
    if (!ec) v6->set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6->bind(tcp::endpoint(asio::ip::make_address("::1"), port), ec);
    if (ec == asio::error::address_in_use) continue;
    if (!ec) v6->listen(asio::socket_base::max_listen_connections, ec);
    v4_ = std::move(v4);
    if (!ec) v6_ = std::move(v6);
    port_ = port;
  }
  if (!v4_) throw std::runtime_error("no port free on both loopback addresses");
  v4_thread_ = std::thread([this] { accept_loop(*v4_); });
  if (v6_) v6_thread_ = std::thread([this] { accept_loop(*v6_); });
}

TcpService::~TcpService() { stop(); }

void TcpService::accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor.accept(socket, ec);
    std::unique_lock hold(mu_);
    if (stopping_) return;
    if (ec) continue;
    // Each write goes out at once: a head and a body written apart would otherwise wait
    // for the client's delayed acknowledgement (some 40 ms a response).
    socket.set_option(tcp::no_delay(true), ec);
    // Threads of ended connections are joined as new ones come.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    const int fd = socket.native_handle();
    fds_.insert(fd);
    Worker& worker = workers_.emplace_back();
    const int connection = next_connection_++;
    worker.thread = std::thread([this, &worker, fd, connection, s = std::move(socket)]() mutable {
      serve_(s, connection);
      std::lock_guard done(mu_);
      fds_.erase(fd);
      boost::system::error_code ignored;
      s.close(ignored);
      worker.done = true;
    });
  }
}

void TcpService::stop() {
  {
    std::lock_guard hold(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes the accepts and every read or write under way.
    ::shutdown(v4_->native_handle(), SHUT_RDWR);
    if (v6_) ::shutdown(v6_->native_handle(), SHUT_RDWR);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  v4_thread_.join();
  if (v6_thread_.joinable()) v6_thread_.join();
  for (auto& worker : workers_) worker.thread.join();
  workers_.clear();
}

bool TcpService::pause(std::chrono::milliseconds duration) {
  std::unique_lock hold(mu_);
  if (duration.count() < 0) {
    changed_.wait(hold, [this] { return stopping_; });
    return false;
  }
  return !changed_.wait_for(hold, duration, [this] { return stopping_; });
}

void TcpService::track(int fd) {
  std::lock_guard hold(mu_);
  fds_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void TcpService::untrack(int fd) {
  std::lock_guard hold(mu_);
  fds_.erase(fd);
}

void relay(tcp::socket& a, tcp::socket& b) {
  auto pump = [](tcp::socket& from, tcp::socket& to) {
    std::array<char, 65536> buffer;
    boost::system::error_code ec;
    for (;;) {
      size_t n = from.read_some(asio::buffer(buffer), ec);
      if (ec || n == 0) break;
      asio::write(to, asio::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
    // The other direction ends too once its reader sees the end.
    ::shutdown(to.native_handle(), SHUT_WR);
    ::shutdown(from.native_handle(), SHUT_RD);
  };
  std::thread back([&] { pump(b, a); });
  pump(a, b);
  back.join();
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

}  // namespace kq::testing::net::detail
