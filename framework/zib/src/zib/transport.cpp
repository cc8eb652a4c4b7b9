// The Asio and libcurl half of the transport. Asio's headers come first: they bring the
// host's socket headers, which Winsock's own must follow.
#include <utility>  // before Asio, which uses std::exchange without it
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>

#include "transport.h"

#include <windows.h>

#include <cstring>

#include "net/safe_curl_init.h"

namespace tyk::zib::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A socket the loop drives with Asio. It holds the process's Winsock start-up while it
// lives, for the calls on its handle (libcurl's own start-up is not Winsock's here).
class stream_socket : public socket_if {
 public:
  stream_socket() : socket(io) {}
  SOCKET native_handle() override { return static_cast<SOCKET>(socket.native_handle()); }

  winsock_use winsock;
  asio::io_context io;
  tcp::socket socket;
};

// A direct connection.
class local_sock_holder : public stream_socket {};

// A tunnel through the proxy: libcurl owns the socket, Asio borrows it for the loop.
class proxy_connection_impl : public stream_socket {
 public:
  proxy_connection_impl(const std::string& host, uint16_t port, proxy_if& proxy);
  ~proxy_connection_impl() override;
  CURLcode perform(const std::function<void()>& progress);
  void borrow_socket();

 private:
  void set(CURLoption option, long value);
  void set(CURLoption option, const std::string& value);
  void check_multi(CURLMcode code);

  bool library_held_ = false;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
};

// Subscribes a wake-up of the loop's I/O to a signal for the life of the object.
class signal_wake {
 public:
  signal_wake(signal_ctx_if& signal, asio::io_context& io) : signal_(signal) {
    signal_.add_callback([&io](signal_ctx_if*) { asio::post(io, [] {}); }, reinterpret_cast<uintptr_t>(this));
  }
  ~signal_wake() { signal_.remove_callback(reinterpret_cast<uintptr_t>(this)); }
  signal_wake(const signal_wake&) = delete;
  signal_wake& operator=(const signal_wake&) = delete;

 private:
  signal_ctx_if& signal_;
};

proxy_connection_impl::proxy_connection_impl(const std::string& host, uint16_t port, proxy_if& proxy) {
  // The tunnel keeps libcurl initialised while it lives.
  if (safe_curl_init::global_init(CURL_GLOBAL_ALL) != CURLE_OK) throw std::bad_alloc();
  library_held_ = true;
  easy_ = safe_curl_init::easy_init();
  if (!easy_) throw std::bad_alloc();
  set(CURLOPT_URL, tunnel_url(host, port));
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_PROXY, proxy.proxy_host());
  set(CURLOPT_PROXYPORT, static_cast<long>(proxy.proxy_port()));
  set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (proxy.curl_proxy_auth() != 0) {
    set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    if (const std::string user = proxy.proxy_user_name(); !user.empty()) set(CURLOPT_PROXYUSERNAME, user);
    if (const std::string password = proxy.proxy_password(); !password.empty()) set(CURLOPT_PROXYPASSWORD, password);
  }
  multi_ = curl_multi_init();
  if (!multi_) throw std::bad_alloc();
  check_multi(curl_multi_add_handle(multi_, easy_));
  added_ = true;
}

proxy_connection_impl::~proxy_connection_impl() {
  // libcurl closes the socket: Asio lets go of it first.
  if (socket.is_open()) {
    boost::system::error_code ignored;
    socket.release(ignored);
  }
  if (added_) curl_multi_remove_handle(multi_, easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (easy_) curl_easy_cleanup(easy_);
  if (library_held_) safe_curl_init::global_release();
}

void proxy_connection_impl::set(CURLoption option, long value) {
  if (const CURLcode code = curl_easy_setopt(easy_, option, value))
    throw tyk::exceptions::error(static_cast<unsigned>(code), "curl easy error");
}

void proxy_connection_impl::set(CURLoption option, const std::string& value) {
  if (const CURLcode code = curl_easy_setopt(easy_, option, value.c_str()))
    throw tyk::exceptions::error(static_cast<unsigned>(code), "curl easy error");
}

void proxy_connection_impl::check_multi(CURLMcode code) {
  if (code != CURLM_OK) throw tyk::exceptions::error(static_cast<unsigned>(code), "curl multi error");
}

CURLcode proxy_connection_impl::perform(const std::function<void()>& progress) {
  int idle_waits = 0;
  for (;;) {
    progress();
    int running = 0;
    check_multi(curl_multi_perform(multi_, &running));
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) return message->data.result;
    int descriptors = 0;
    check_multi(curl_multi_wait(multi_, nullptr, 0, 50, &descriptors));
    if (descriptors != 0) {
      idle_waits = 0;
    } else if (++idle_waits >= 2) {
      Sleep(50);
      idle_waits = 0;
    }
  }
}

void proxy_connection_impl::borrow_socket() {
  curl_socket_t active = CURL_SOCKET_BAD;
  if (const CURLcode code = curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &active))
    throw tyk::exceptions::error(static_cast<unsigned>(code), "curl easy error");
  if (active == CURL_SOCKET_BAD) throw tyk::exceptions::error("bad socket");
  char* address = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &address);
  const bool v6 = address && std::strchr(address, ':');
  boost::system::error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), active, ec);
  if (ec) throw tyk::exceptions::error(static_cast<unsigned>(ec.value()), "bad socket");
}

// The read in progress: the bytes asked for and those that came.
struct read_state {
  std::vector<char> buffer;
  size_t received = 0;
  bool pending = false;
  int last_error = 0;
};

}  // namespace

conn_holder::conn_holder(std::unique_ptr<socket_if> s, signal_ctx_if& engine_stop)
    : socket(std::move(s)), stop(&engine_stop), handle(socket->native_handle()) {}

void conn_holder::finish(std::exception_ptr failure) {
  finished = true;
  if (failure) {
    failed = true;
    error = std::move(failure);
  }
}

std::string tunnel_url(const std::string& host, uint16_t port) {
  return "http://" + host + (port == 80 ? std::string() : ":" + std::to_string(port));
}

std::unique_ptr<socket_if> connect_direct(const std::string& host, uint16_t port, DWORD timeout,
                                          signal_ctx_if& stop) {
  auto holder = std::make_unique<local_sock_holder>();
  std::vector<tcp::endpoint> endpoints;
  for (const resolved_address& found : resolve_host(host, port)) {
    asio::ip::address address;
    if (found.v6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), found.bytes, 16);
      address = asio::ip::address_v6(bytes);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), found.bytes, 4);
      address = asio::ip::address_v4(bytes);
    }
    endpoints.emplace_back(address, port);
  }

  asio::steady_timer timer(holder->io);
  timer.expires_after(std::chrono::milliseconds(timeout));
  bool connected = false, timed_out = false, stopped = false;
  boost::system::error_code connect_error;
  asio::async_connect(holder->socket, endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
    connected = true;
    connect_error = ec;
    timer.cancel();
  });
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec || connected) return;
    timed_out = true;
    boost::system::error_code ignored;
    holder->socket.close(ignored);
  });
  {
    // The stop signal closes the socket and cancels the timer, on the I/O's own thread.
    const uintptr_t id = reinterpret_cast<uintptr_t>(&timer);
    stop.add_callback(
        [&](signal_ctx_if*) {
          asio::post(holder->io, [&] {
            stopped = true;
            boost::system::error_code ignored;
            holder->socket.close(ignored);
            timer.cancel();
          });
        },
        id);
    try {
      holder->io.run();
    } catch (...) {
      stop.remove_callback(id);
      throw;
    }
    stop.remove_callback(id);
    // A stop posted after the connect completed runs here, while what it touches lives.
    holder->io.restart();
    holder->io.poll();
  }
  holder->io.restart();
  if (stopped || stop.is_set()) throw exceptions::shutdown();
  if (timed_out) throw tyk::exceptions::error("timeout");
  if (connect_error) throw tyk::exceptions::error(static_cast<unsigned>(connect_error.value()), "boost async_connect");
  return holder;
}

std::unique_ptr<socket_if> open_tunnel(const std::string& host, uint16_t port, proxy_if& proxy,
                                       const std::function<void()>& progress) {
  auto tunnel = std::make_unique<proxy_connection_impl>(host, port, proxy);
  if (const CURLcode result = tunnel->perform(progress); result > CURLE_OK)
    throw tyk::exceptions::error(static_cast<unsigned>(result), "curl easy error");
  tunnel->borrow_socket();
  return tunnel;
}

void socket_io(conn_holder& connection, signal_ctx_if& work, const std::function<void()>& on_work_signalled,
               const std::function<void()>& on_message_sent,
               const std::function<void(std::vector<char>)>& on_bytes_received,
               const std::function<bool()>& awaiting_server) {
  auto& stream = static_cast<stream_socket&>(*connection.socket);
  asio::io_context& io = stream.io;
  io.restart();
  // Completions that arrive after the loop ended find it closed and do nothing.
  auto closed = std::make_shared<bool>(false);
  read_state read;
  bool write_pending = false;

  // Hands the bytes of one read to the reader, which then sets the next size.
  auto deliver = [&] {
    std::vector<char> bytes(read.buffer.begin(), read.buffer.begin() + static_cast<std::ptrdiff_t>(read.received));
    read.buffer.clear();
    read.received = 0;
    connection.bytes_to_read = 0;
    on_bytes_received(std::move(bytes));
  };

  struct cleanup {
    asio::io_context& io;
    tcp::socket& socket;
    std::shared_ptr<bool> closed;
    ~cleanup() {
      *closed = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
      io.restart();
      try {
        io.poll();
      } catch (...) {
      }
    }
  };
  signal_wake work_wake(work, io);
  signal_wake stop_wake(*connection.stop, io);
  cleanup on_exit{io, stream.socket, closed};
  // Between a completion and the next operation nothing is outstanding: without the
  // guard the I/O would count as finished and stop.
  const auto keep_running = asio::make_work_guard(io);

  // The idle bound: armed while the client waits for the server, from its last byte.
  using clock = std::chrono::steady_clock;
  const auto idle_limit = std::chrono::milliseconds(connection.idle_limit);
  clock::time_point last_bytes = clock::now();
  asio::steady_timer idle(io);
  bool idle_armed = false, idle_fired = false;
  clock::time_point armed_for;
  const auto waiting = [&] { return read.received != 0 || awaiting_server(); };

  while (!connection.finished) {
    if (connection.stop->is_set()) throw exceptions::shutdown();
    if (!read.pending && connection.bytes_to_read != 0) {
      read.buffer.resize(connection.bytes_to_read);
      read.pending = true;
      // Piece by piece, so that every byte that comes counts against the idle bound.
      stream.socket.async_read_some(
          asio::buffer(read.buffer.data() + read.received, read.buffer.size() - read.received),
          [&, closed](const boost::system::error_code& ec, size_t n) {
            if (*closed) return;
            read.pending = false;
            read.received += n;
            if (n != 0) last_bytes = clock::now();
            if (!ec && read.received < read.buffer.size()) return;  // the rest follows
            if (!ec || ec == asio::error::eof) {
              deliver();
            } else {
              read.last_error = ec.value();
              read.buffer.clear();
              read.received = 0;
              connection.bytes_to_read = 0;
              on_bytes_received({});
            }
          });
    }
    if (!write_pending && !connection.outgoing.empty()) {
      write_pending = true;
      asio::async_write(stream.socket, asio::buffer(connection.outgoing),
                        [&, closed](const boost::system::error_code& ec, size_t n) {
                          if (*closed) return;
                          write_pending = false;
                          if (ec)
                            throw tyk::exceptions::error(static_cast<unsigned>(ec.value()),
                                                         "write overlapped result; winsock");
                          connection.outgoing.erase(connection.outgoing.begin(),
                                                    connection.outgoing.begin() + static_cast<std::ptrdiff_t>(n));
                          if (connection.outgoing.empty()) on_message_sent();
                        });
    }
    if (waiting()) {
      if (!idle_armed || armed_for != last_bytes + idle_limit) {
        armed_for = last_bytes + idle_limit;
        idle.expires_at(armed_for);
        idle.async_wait([&, closed](const boost::system::error_code& ec) {
          if (!*closed && !ec) idle_fired = true;
        });
        idle_armed = true;
      }
    } else if (idle_armed) {
      idle.cancel();
      idle_armed = false;
    }
    io.run_one();
    if (idle_fired) {
      idle_fired = idle_armed = false;
      if (waiting() && clock::now() - last_bytes >= idle_limit)
        throw tyk::exceptions::error(WSAETIMEDOUT, "no data from the server for %u ms",
                                     static_cast<unsigned>(connection.idle_limit));
    }
    if (work.is_set()) on_work_signalled();
  }
  if (connection.failed && read.last_error != 0)
    throw tyk::exceptions::error(static_cast<unsigned>(read.last_error), "stopped, last read error; winsock");
  if (connection.error) std::rethrow_exception(connection.error);
}

}  // namespace tyk::zib::detail
