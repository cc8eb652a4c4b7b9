// A connection of this process to an endpoint's socket that speaks the transport's
// frames by hand: what a peer of any kind can send.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "../frame.h"

namespace rpc_testing {

inline std::string encoded(const rpcx::frame& f) {
  std::string out, why;
  if (!rpcx::encode(f, out, why)) throw std::runtime_error("cannot encode: " + why);
  return out;
}

inline rpcx::frame hello(const std::string& root) {
  rpcx::frame f;
  f.kind = rpcx::kind::hello;
  f.name = root;
  return f;
}

inline rpcx::frame request(const std::string& name, uint32_t id, const std::string& address = "KqTestSvc") {
  rpcx::frame f;
  f.kind = rpcx::kind::request;
  f.id = id;
  f.address = address;
  f.name = name;
  f.holders.push_back({true, "string", "x"});
  return f;
}

// A request whose body is exactly `body` bytes long.
inline rpcx::frame request_of_size(const std::string& name, uint32_t id, size_t body) {
  rpcx::frame f = request(name, id);
  f.holders[0].bytes.clear();
  size_t bare = encoded(f).size() - 4;
  f.holders[0].bytes.assign(body - bare, 'p');
  return f;
}

// The four bytes of a frame's length.
inline std::string length_bytes(uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // A connection accepted by this process.
  explicit RawPeer(int accepted) : fd_(accepted), connected_(accepted >= 0) {}
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The end of what this side sends.
  void finish() { ::shutdown(fd_, SHUT_WR); }

  // The next frame; nullopt when the other side closed (closed() tells) or nothing came
  // within the bound.
  std::optional<rpcx::frame> read_frame(int timeout_ms = 20000) {
    std::string header, body;
    if (!read_exactly(header, 4, timeout_ms)) return std::nullopt;
    uint32_t length = static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8) |
                      (static_cast<unsigned char>(header[2]) << 16) |
                      (uint32_t(static_cast<unsigned char>(header[3])) << 24);
    if (length > rpcx::max_frame || !read_exactly(body, length, timeout_ms)) return std::nullopt;
    rpcx::frame f;
    std::string why;
    if (!rpcx::decode(reinterpret_cast<const unsigned char*>(body.data()), body.size(), f, why)) return std::nullopt;
    return f;
  }

  // Reads until the other side closes (true), counting the bytes, or the bound passes.
  bool wait_closed(size_t* received = nullptr, int timeout_ms = 20000) {
    size_t total = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      total += static_cast<size_t>(n);
    }
    if (received) *received = total;
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  bool read_exactly(std::string& out, size_t size, int timeout_ms) {
    out.resize(size);
    for (size_t at = 0; at < size;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      ssize_t n = ::read(fd_, out.data() + at, size - at);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      at += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace rpc_testing
