// A plain process of the machine (nothing of the machine started it; it adds its own
// row) that speaks the transport's frames by hand to the endpoint at a socket path:
//   rpc_plain_peer <socket> flood <connections> <requests> <request name>
//     opens the connections, sends every request at once (a "json" holder of null, ids
//     1..requests on each), reads the replies and prints
//     "answered <n> busy <n> other <n> lost <n>" (lost: never answered).
//   rpc_plain_peer <socket> raise <event> <json>
//     sends the event with a "json" holder and prints "raised" once a request behind it
//     on the same connection has its reply.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string path = argv[1], verb = argv[2];
  kq::machine::register_self();
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(kq::machine::root(), error);
  const std::string greeting = encoded(hello(error ? kq::machine::root() : root.string()));
  if (verb == "flood" && argc == 6) return flood(path, greeting, std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  if (verb == "raise" && argc == 5) return raise(path, greeting, argv[3], argv[4]);
  return 2;
}
