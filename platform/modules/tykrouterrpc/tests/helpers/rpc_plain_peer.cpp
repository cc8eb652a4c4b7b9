// A plain process of the machine (nothing of the machine started it; it adds its own
// row) that speaks the transport's frames by hand to the endpoint at a socket path:
//   rpc_plain_peer <socket> flood <connections> <requests> <request name>
//     opens the connections, sends every request at once (a "json" holder of null, ids
//     1..requests on each), reads the replies and prints
//     "answered <n> busy <n> other <n> lost <n>" (lost: never answered).
//   rpc_plain_peer <socket> raise <event> <json>
//     sends the event with a "json" holder and prints "raised" once a request behind it
//     on the same connection has its reply.
//   rpc_plain_peer <socket> go <before-hello|after-hello|in-first-write> <close|exit>
//     listens at the socket (a stale one replaced), prints "listening", takes one
//     client and goes at the step: before its hello, right after it, or once the first
//     bytes of what the client sends behind its hello are in. "exit" ends the process
//     there; "close" closes the connection and ends the process when its input ends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../raw_peer.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"

using namespace rpc_testing;

namespace {

rpcx::frame json_message(rpcx::kind kind, const std::string& name, uint32_t id, const std::string& json) {
  rpcx::frame f;
  f.kind = kind;
  f.id = id;
  f.name = name;
  f.holders.push_back({true, "json", json});
  return f;
}

// A connection the endpoint has let in; null when it did not.
std::unique_ptr<RawPeer> let_in(const std::string& path, const std::string& greeting) {
  auto raw = std::make_unique<RawPeer>(path);
  if (!raw->connected() || !raw->send(greeting)) return nullptr;
  std::optional<rpcx::frame> answer = raw->read_frame(30000);
  return answer && answer->kind == rpcx::kind::hello ? std::move(raw) : nullptr;
}

int flood(const std::string& path, const std::string& greeting, int connections, int requests, const std::string& name) {
  std::vector<std::unique_ptr<RawPeer>> raws;
  for (int i = 0; i < connections; ++i) raws.push_back(let_in(path, greeting));
  for (auto& raw : raws) {
    if (!raw) continue;
    std::string bytes;
    for (int id = 1; id <= requests; ++id) bytes += encoded(json_message(rpcx::kind::request, name, id, "null"));
    raw->send(bytes);
  }
  long answered = 0, busy = 0, other = 0, lost = 0;
  for (auto& raw : raws) {
    for (int i = 0; i < requests; ++i) {
      std::optional<rpcx::frame> reply = raw ? raw->read_frame(120000) : std::nullopt;
      if (!reply) ++lost;
      else if (reply->kind == rpcx::kind::reply && reply->status == rpcx::status::processed) ++answered;
      else if (reply->status == rpcx::status::failed && reply->name.rfind("busy", 0) == 0) ++busy;
      else ++other;
    }
  }
  std::printf("answered %ld busy %ld other %ld lost %ld\n", answered, busy, other, lost);
  return 0;
}

int raise(const std::string& path, const std::string& greeting, const std::string& event, const std::string& json) {
  auto raw = let_in(path, greeting);
  if (!raw) {
    std::printf("not let in\n");
    return 1;
  }
  raw->send(encoded(json_message(rpcx::kind::event, event, 0, json)) +
            encoded(json_message(rpcx::kind::request, "rpc_plain_peer.raised", 1, "null")));
  std::printf(raw->read_frame(30000) ? "raised\n" : "no answer\n");
  return 0;
}

// What is there within 30 s, up to `size` bytes; all of them when `whole`.
bool receive(int fd, size_t size, bool whole, std::string* out = nullptr) {
  std::string bytes(size, '\0');
  size_t at = 0;
  while (at < size && (at == 0 || whole)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    ssize_t n = ::recv(fd, bytes.data() + at, size - at, 0);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  if (out) *out = bytes.substr(0, at);
  return true;
}

int go(const std::string& path, const std::string& greeting, const std::string& step, const std::string& how) {
  if (how != "close" && how != "exit") return 2;
  ::unlink(path.c_str());
  int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, 4) != 0) {
    std::printf("cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return 1;
  if (step != "before-hello") {
    if (::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting.size())) return 1;
    if (step == "in-first-write") {
      std::string length;
      if (!receive(fd, 4, true, &length)) return 1;
      uint32_t body = static_cast<unsigned char>(length[0]) | (static_cast<unsigned char>(length[1]) << 8) |
                      (static_cast<unsigned char>(length[2]) << 16) |
                      (uint32_t(static_cast<unsigned char>(length[3])) << 24);
      if (body > rpcx::max_frame || !receive(fd, body, true) || !receive(fd, 4096, false)) return 1;
    } else if (step != "after-hello") {
      return 2;
    }
  }
  if (how == "exit") _exit(0);
  ::close(fd);
  ::close(listening);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string path = argv[1], verb = argv[2];
  kq::machine::register_self();
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(kq::machine::root(), error);
  const std::string greeting = encoded(hello(error ? kq::machine::root() : root.string()));
  if (verb == "flood" && argc == 6) return flood(path, greeting, std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (verb == "go" && argc == 5) return go(path, greeting, argv[3], argv[4]);
  if (verb == "raise" && argc == 5) return raise(path, greeting, argv[3], argv[4]);
  return 2;
}
