// The listening half of the kit's TCP servers: 127.0.0.1 and, where the host has it,
// ::1 on one ephemeral port; a thread per connection; a stop that ends every
// connection, delay and tunnel of the server and waits for its threads.
#pragma once
#include <utility>  // before Asio, which uses std::exchange without it
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kq::testing::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TcpService {
 public:
  // Runs on the connection's own thread; the socket closes when it returns.
  using Serve = std::function<void(tcp::socket& socket, int connection)>;
  explicit TcpService(Serve serve);
  ~TcpService();
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  uint16_t port() const { return port_; }
  bool has_ipv6() const { return v6_ != nullptr; }
  void stop();
  // Waits `duration` (forever when negative); false when the service stopped meanwhile.
  bool pause(std::chrono::milliseconds duration);
  // A socket the server opened itself (a proxy's way to the target): stop ends it too.
  void track(int fd);
  void untrack(int fd);
  asio::io_context& io() { return io_; }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void accept_loop(tcp::acceptor& acceptor);

  Serve serve_;
  asio::io_context io_;
  std::unique_ptr<tcp::acceptor> v4_, v6_;
  uint16_t port_ = 0;
  std::thread v4_thread_, v6_thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> fds_;
  std::list<Worker> workers_;
  int next_connection_ = 1;
};

// Copies bytes both ways between two sockets until either side closes.
void relay(tcp::socket& a, tcp::socket& b);
// True for 127.0.0.0/8 and ::1 (and IPv4-mapped loopback).
bool is_loopback(const asio::ip::address& address);

}  // namespace kq::testing::net::detail
