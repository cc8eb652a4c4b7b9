// The RPC transport: framed messages over Unix-domain stream sockets, on one I/O thread
// per process (Boost.Asio stays inside transport.cpp).
//
// A connection starts with the client's hello (its endpoint's name and its machine
// root). Both sides check who is at the other end: a process of the same user, running
// on this machine (its row in the machine's processes); the server also refuses a hello
// of another machine root. A malformed or oversized frame, or a frame out of place,
// closes that connection alone and is logged.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frame.h"

namespace rpcx {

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
};

struct listener_callbacks {
  std::function<bool(const peer_identity&)> accept;  // false turns the peer away
  std::function<void(const std::shared_ptr<server_session>&)> opened;
  std::function<void(const std::shared_ptr<server_session>&, frame&&)> message;
  std::function<void(const std::shared_ptr<server_session>&)> closed;
};

class listener {
 public:
  virtual ~listener() = default;
  // Stops listening, closes its connections and removes its socket file (when it is
  // still the one it made). Waits for the I/O thread unless called on it.
  virtual void close() = 0;
};

// Longest socket path a Unix-domain address holds.
inline constexpr size_t max_socket_path = 107;

// Listens at `path` (owner-only, made under a temporary name in the same folder and
// renamed there once it listens). std::runtime_error when another process listens
// there already or the path is too long.
std::shared_ptr<listener> listen_at(const std::string& path, listener_callbacks callbacks);

struct link_callbacks {
  std::function<void()> connected;
  std::function<void()> disconnected;
};

// The client side towards one socket path, connecting when it has something to send
// and again after the connection closed. A frame that had not begun to go out when a
// connection closed is sent once more on a new one; one under way counts as sent (a
// message is never delivered twice).
class link {
 public:
  virtual ~link() = default;
  // Queued in order; dropped (and logged) when the peer cannot be reached.
  virtual void post(frame&& f) = 0;
  // A request or snowball: its reply; nullopt when the peer cannot be reached, the
  // connection closed before the reply or the time-out passed. Never on the I/O thread.
  virtual std::optional<frame> call(frame&& f, std::chrono::milliseconds timeout) = 0;
};

std::shared_ptr<link> open_link(const std::string& path, const std::string& sender_name, link_callbacks callbacks);

// Whether something listens at the path now.
bool can_connect(const std::string& path);

// Reports names that appear in the folder (created or renamed into it), except names
// that start with ".". The watch ends with the object.
class folder_watch {
 public:
  virtual ~folder_watch() = default;
};
std::shared_ptr<folder_watch> watch_folder(const std::string& folder, std::function<void(const std::string&)> appeared);

// The machine root as peers compare it.
std::string machine_root();

}  // namespace rpcx
