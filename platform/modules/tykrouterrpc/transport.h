// The RPC transport: framed messages over Unix-domain stream sockets (Boost.Asio stays
// inside the transport's sources; transport_internal.h says which of them holds what). A
// few threads per process serve the I/O, one at a time (a strand), and run the requests
// that arrive, each on the thread that read it; a caller reads its own reply from the
// socket. A request thus costs no hand-over between threads beyond the socket's own.
//
// A connection starts with the client's hello (its endpoint's name and its machine
// root); the server answers with its own once it has let the client in, and only then
// does the client send. Both sides check who is at the other end: the kernel's
// credentials for the socket name the user that owns the machine folder (or root), and
// the process is running on this machine (its row in the machine's processes, looked up
// off the I/O threads); each side refuses a hello of another machine root. A malformed or
// oversized frame, a frame out of place, or a hello or begun frame that does not
// complete within the deadline closes that connection alone and is logged.
//
// What peers can make a process hold is bounded: receive buffers grow as bytes arrive,
// the connections a process accepts are capped in all and per peer process, and the
// bytes it holds for what arrived (buffers, and messages until they are handled) are
// capped; over a cap a new connection is refused, and a connection that needs more is
// closed.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frame.h"

namespace rpcx {

// A hello, and a frame once its first byte is in, complete within this.
inline constexpr std::chrono::seconds frame_deadline{10};
// Connections a process has accepted and holds open, over all its endpoints.
inline constexpr size_t max_connections = 256;
// Of those, from one peer process.
inline constexpr size_t max_connections_per_peer = 32;
// Bytes a process holds for what arrived: receive buffers, and messages until the last
// copy of their data is dropped.
inline constexpr size_t receive_budget = 32u * 1024 * 1024;

// Requests and snowballs an endpoint holds at once, waiting or running; beyond, one is
// answered "busy" at once.
inline constexpr int max_requests_per_endpoint = 128;

// A share of the receive budget, given back when the last copy is dropped.
using budget_hold = std::shared_ptr<const void>;

struct peer_identity {
  int64_t pid = 0;
  uint32_t session = 0;
  std::string user_sid;
  bool elevated = false;
};

// A connection a listener accepted, after its hello.
class server_session {
 public:
  virtual ~server_session() = default;
  virtual const peer_identity& peer() const = 0;
  virtual const std::string& peer_endpoint() const = 0;
  // Any thread.
  virtual void send(frame&& f) = 0;
  // The answer of the job that runs the request (run_job): it goes once the job has ended
  // and let go of what it held, so that sending it is the last thing its thread does
  // before it waits for more (the caller, woken by it, need not wait for that work).
  // Elsewhere as send.
  virtual void answer(frame&& f) = 0;
};

struct listener_callbacks {
  // false turns the peer away; called off the I/O threads, before the server's hello.
  std::function<bool(const peer_identity&)> accept;
  std::function<void(const std::shared_ptr<server_session>&)> opened;
  // In the I/O strand; the hold is the message's share of the receive budget.
  std::function<void(const std::shared_ptr<server_session>&, frame&&, budget_hold)> message;
  std::function<void(const std::shared_ptr<server_session>&)> closed;
};

class listener {
 public:
  virtual ~listener() = default;
  // Stops listening, closes its connections and removes its socket file (when it is
  // still the one it made). Waits for the I/O strand unless called in it.
  virtual void close() = 0;
};

// Longest socket path a Unix-domain address holds.
inline constexpr size_t max_socket_path = 107;

// Listens at `path` (owner-only, made under a temporary name in the same folder and
// renamed there once it listens). std::runtime_error when another process listens
// there already or the path is too long.
std::shared_ptr<listener> listen_at(const std::string& path, listener_callbacks callbacks);

// From a listener's message callback: runs the job (a request's handler, which may block)
// on this thread once the callback's I/O work is done; at most 64 run at a time, the
// rest wait in order.
void run_job(std::function<void()> job);

struct link_callbacks {
  std::function<void()> connected;
  std::function<void()> disconnected;
};

// The client side towards one socket path, connecting when it has something to send
// and again after the connection closed. A frame that had not begun to go out when a
// connection closed is sent once more on a new one; one under way counts as sent (a
// message is never delivered twice). A connection closed before the listener let the
// client in fails what waits for it.
class link {
 public:
  virtual ~link() = default;
  // Queued in order; dropped (and logged) when the peer cannot be reached.
  virtual void post(frame&& f) = 0;
  // A request or snowball: its reply; nullopt when the peer cannot be reached, the
  // connection closed before the reply or the time-out passed. A call that timed out is
  // cancelled: if it had not begun to go out it never does, and a reply that comes
  // later is dropped (and logged). Never in the I/O strand.
  virtual std::optional<frame> call(frame&& f, std::chrono::milliseconds timeout) = 0;
};

std::shared_ptr<link> open_link(const std::string& path, const std::string& sender_name, link_callbacks callbacks);

// Whether something listens at the path now.
bool can_connect(const std::string& path);

// Reports names that appear in the folder (created or renamed into it), except names
// that start with ".". The watch ends with the object. Null when the folder is missing;
// without an inotify instance the folder is listed every 50 ms instead.
class folder_watch {
 public:
  virtual ~folder_watch() = default;
};
std::shared_ptr<folder_watch> watch_folder(const std::string& folder, std::function<void(const std::string&)> appeared);

// The machine root as peers compare it.
std::string machine_root();

}  // namespace rpcx
