// The push client's TCP connection: a direct connect to the addresses the machine's name
// resolution gives, or a tunnel through the HTTP proxy (libcurl, CONNECT), and the
// connection's read/write loop. The loop reads exactly what the message reader asks for,
// writes the message the registration table prepared, one read and one write at a time,
// and wakes for the engine's work and stop signals. Everything runs on the engine thread;
// Boost.Asio drives the socket.
#pragma once
#include <winsock2.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zib_types.h"

namespace tyk::zib::detail {

class socket_if {
 public:
  // Closes the socket and frees what it owns.
  virtual ~socket_if() = default;
  virtual SOCKET native_handle() = 0;
};

// One connection.
struct conn_holder {
  std::unique_ptr<socket_if> socket;
  signal_ctx_if* stop = nullptr;  // the engine's
  SOCKET handle = INVALID_SOCKET;
  std::vector<char> outgoing;  // the message being written; empty: nothing to write
  size_t bytes_to_read = 0;    // the next read's size, set by the message reader
  bool finished = false;
  bool failed = false;
  std::exception_ptr error;
  // How long the server may send nothing while the client waits for it (idle_limit).
  DWORD idle_limit = 0;

  conn_holder(std::unique_ptr<socket_if> s, signal_ctx_if& engine_stop);
  // Ends the loop; with an error the connection failed.
  void finish(std::exception_ptr failure = nullptr);
};

// Connects within `timeout` milliseconds to the first address of the host that answers.
// tyk::exceptions::error: "resolve" (with the Winsock code), "boost async_connect" (with
// the socket's code), "timeout"; exceptions::shutdown when the stop signal came first.
std::unique_ptr<socket_if> connect_direct(const std::string& host, uint16_t port, DWORD timeout,
                                          signal_ctx_if& stop);

// The URL a tunnel to host:port asks the proxy for: "http://host", ":port" unless 80.
std::string tunnel_url(const std::string& host, uint16_t port);

// Opens a tunnel through the proxy to host:port. `progress` runs between the steps of the
// transfer and ends it by throwing. tyk::exceptions::error "curl easy error" / "curl multi
// error" with libcurl's code, "bad socket".
std::unique_ptr<socket_if> open_tunnel(const std::string& host, uint16_t port, proxy_if& proxy,
                                       const std::function<void()>& progress);

// TCP keep-alive through WSAIoctl(SIO_KEEPALIVE_VALS), times in milliseconds;
// tyk::exceptions::error "sio_keepalive_vals" with the Winsock code.
void enable_keepalive(SOCKET socket, ULONG time, ULONG interval);

// How long, in milliseconds, a connection may bring no byte while the client waits for the
// server: what keep-alive allows a silent peer, its idle time and Windows's ten probes
// (time + 10 x interval); with keep-alive off (time 0) the defaults' least, 610 s.
DWORD idle_limit(ULONG keepalive_time, ULONG keepalive_interval);

// Runs the connection until it is finished: returns for a clean end and throws otherwise
// ("stopped, last read error; winsock" when a read failed, the connection's error, a
// write's failure, exceptions::shutdown on the stop signal). The handlers run on this
// thread and take the engine lock themselves; on_bytes_received gets the bytes of one
// read (fewer than asked, or none, when the peer closed). While awaiting_server says the
// client waits for the server, or part of a read has come, a connection that brings no
// byte for its idle limit fails with "no data from the server for %u ms" (WSAETIMEDOUT).
void socket_io(conn_holder& connection, signal_ctx_if& work, const std::function<void()>& on_work_signalled,
               const std::function<void()>& on_message_sent,
               const std::function<void(std::vector<char>)>& on_bytes_received,
               const std::function<bool()>& awaiting_server);

// The addresses the machine's name resolution gives for host:port (Winsock's getaddrinfo,
// Winsock started by the caller).
struct resolved_address {
  bool v6 = false;
  unsigned char bytes[16] = {};
};
std::vector<resolved_address> resolve_host(const std::string& host, uint16_t port);

// Holds the process's Winsock start-up while it lives.
class winsock_use {
 public:
  winsock_use();
  ~winsock_use();
  winsock_use(const winsock_use&) = delete;
  winsock_use& operator=(const winsock_use&) = delete;

 private:
  bool started_ = false;
};

}  // namespace tyk::zib::detail
