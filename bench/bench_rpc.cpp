// A request round trip to another process over the RPC transport (a 1 KiB text there and
// back: frame, peer checks at connection, routing on the other side, reply) next to its
// floor: the same 1 KiB written to a bare Unix-domain socket of that process and read
// back. And the round trip again while another connection holds a write transaction on
// the machine's database: the transport never waits for the database. Each also counts
// the threads' sleeps per round trip (voluntary context switches, this process and the
// peer): a figure that a loaded machine does not change, where the time is its own.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kq/machine/db.h"
#include "kq/machine/machine.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "tyk/event_routing/rpc.h"
#include "tyk/serialization/modules.h"

namespace {

using namespace tyk::event_routing;

constexpr size_t kPayload = 1024;

template <class F>
F export_of(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryW(library);
  return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

// One machine and one peer process for the whole run.
struct Peer {
  Peer()
      : machine(kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
            "names": ["tykserdes", "tykrouter", "tykrouterrpc"]}]})")),
        echo_path(machine.root() + "/run/bench-echo"),
        process("bench_rpc_peer", {"KqBench", echo_path}) {
    std::string line;
    ready = process.read_line(&line, 30000) && line == "ready";
    rpc = export_of<decltype(&::tyk_event_routing_rpc_detail_CreateRpcModule)>(
        L"tykrouterrpc.dll", "tyk_event_routing_rpc_detail_CreateRpcModule")();
    serdes = export_of<decltype(&::tyk_serialization_detail_bin_ser_CreateBinSerializationModule)>(
        L"tykserdes.dll", "tyk_serialization_detail_bin_ser_CreateBinSerializationModule")();
  }
  kq::testing::TempMachine machine;
  std::string echo_path;
  kq::testing::HostProcess process;
  bool ready = false;
  std::shared_ptr<rpc::IModule> rpc;
  std::shared_ptr<tyk::serialization::IBinSerializationModule> serdes;
};

Peer& peer() {
  static Peer p;
  return p;
}

// Of all threads of a process: voluntary context switches (sleeps) and processor time (µs).
struct Usage {
  double sleeps = 0, cpu_us = 0;
};
Usage usage_of(long pid) {
  Usage total;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.sleeps += std::stod(line.substr(line.find(':') + 1));
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) total.cpu_us += ns / 1000;
  }
  return total;
}

// The sleeps and the peer's processor time per iteration, as counters.
class Sleeps {
 public:
  explicit Sleeps(long peer) : peer_(peer), own_(usage_of(getpid())), theirs_(usage_of(peer)) {}
  void report(benchmark::State& state) const {
    double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    Usage own = usage_of(getpid()), theirs = usage_of(peer_);
    state.counters["own_sleeps"] = (own.sleeps - own_.sleeps) / n;
    state.counters["peer_sleeps"] = (theirs.sleeps - theirs_.sleeps) / n;
    state.counters["peer_cpu_us"] = (theirs.cpu_us - theirs_.cpu_us) / n;
  }

 private:
  long peer_;
  Usage own_, theirs_;
};

void BM_RpcRequestRoundTrip(benchmark::State& state) {
  Peer& p = peer();
  if (!p.ready) return state.SkipWithError("the peer did not start");
  // Held for the whole loop when asked.
  std::unique_ptr<kq::machine::Connection> writer;
  if (state.range(0)) {
    writer = std::make_unique<kq::machine::Connection>(kq::machine::db_path());
    writer->exec("BEGIN IMMEDIATE");
    writer->exec("UPDATE meta SET value=value");
  }
  mutable_data_holder input;
  p.serdes->CreateDataHolder(input, "string");
  tyk::serialization::data_of<tyk::serialization::string_data_t>(input.get())->SetValue(std::string(kPayload, 'x'));
  auto endpoint = p.rpc->GetDefaultEndpoint();
  const rpc::endpoint_descr target{L"KqBench", 0, {}};
  mutable_data_holder first, error;
  endpoint->SendRequest(target, 0, "bench.echo", input, first, error, {});  // connected before counting
  Sleeps sleeps(p.process.pid());
  for (auto _ : state) {
    mutable_data_holder out, err;
    bool taken = endpoint->SendRequest(target, 0, "bench.echo", input, out, err, {});
    if (!taken) return state.SkipWithError("the request was not taken");
    benchmark::DoNotOptimize(out);
  }
  sleeps.report(state);
  if (writer) writer->exec("ROLLBACK");
}
BENCHMARK(BM_RpcRequestRoundTrip)->Arg(0)->Arg(1)->ArgName("machine_written")->UseRealTime();

void BM_RpcFloor_UnixSocketEcho(benchmark::State& state) {
  Peer& p = peer();
  if (!p.ready) return state.SkipWithError("the peer did not start");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, p.echo_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return state.SkipWithError("no echo");
  std::string payload(kPayload, 'x'), back(kPayload, '\0');
  Sleeps sleeps(p.process.pid());
  for (auto _ : state) {
    if (write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) break;
    for (size_t at = 0; at < back.size();) {
      ssize_t n = read(fd, back.data() + at, back.size() - at);
      if (n <= 0) return state.SkipWithError("echo ended");
      at += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(back);
  }
  sleeps.report(state);
  close(fd);
}
BENCHMARK(BM_RpcFloor_UnixSocketEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
