// The engine's "app.nevo.get_status" through the in-process request router, over 100
// networks of four connections each, next to its floor: the same profiles turned into one
// JSON array by network_to_json.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "event_routing/requests.h"
#include "kq/testing/machine_test.h"
#include "nevo_testing/notifier_double.h"
#include "nevo_testing/records.h"
#include "tyk/framework/nevo/nevo_event_routing_handler.h"
#include "tyk/framework/nevo/nevo_json.h"

namespace {

namespace nevo = tyk::nevo;
using namespace nevo_testing;

// A static, so the temporary machine with these libraries is installed once and lives until exit.
void ensure_machine() {
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32",
          "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})"));
}

// 100 networks, each with two wired and two wireless connections (an address, a gateway,
// routes in both families).
std::vector<std::shared_ptr<nevo::network_profile>> networks() {
  // For n = 1 to 100, connections k = 1 and 2 are wired, at 10.n.k.2/24 behind gateway 10.n.k.1,
  // and k = 3 and 4 are wireless. Adapter GUIDs use 0x1000 * n + k, so n = 3, k = 2 gives 0x3002.
  std::vector<std::shared_ptr<nevo::network_profile>> out;
  for (DWORD n = 1; n <= 100; ++n) {
    auto network = make_network(make_guid(n), L"Network " + std::to_wstring(n), {nevo::INTERNET, nevo::LOCAL_NETWORK});
    std::shared_ptr<nevo::nevo_connection> first;
    for (BYTE k = 1; k <= 4; ++k) {
      const std::string ip = "10." + std::to_string(n) + "." + std::to_string(k) + ".2";
      const std::string gateway = "10." + std::to_string(n) + "." + std::to_string(k) + ".1";
      nevo::adapter record = k <= 2 ? wired_adapter(make_guid(0x1000 * n + k, k), "eth", ip.c_str(), 24, gateway.c_str())
                                    : wireless_adapter(make_guid(0x1000 * n + k, k), "wlan", "Net", 7, 9);
      auto connection = connect(network, record, {nevo::INTERNET, nevo::NONE});
      // Only the first connection, the wired k = 1, receives the preferred routes below.
      if (!first) first = connection;
    }
    // IPv4 via 10.n.1.1 and IPv6 via fe80::1, both with metric 25.
    prefer_route(*network, first, ("10." + std::to_string(n) + ".1.1").c_str(), 25);
    prefer_route(*network, first, "fe80::1", 25);
    out.push_back(network);
  }
  return out;
}

void BM_GetStatusThroughRouter(benchmark::State& state) {
  ensure_machine();
  auto notifier = std::make_shared<notifier_double>();
  for (const auto& network : networks()) notifier->add_network(network);
  nevo::request_checker_empty checker;
  // Stays alive for the whole loop, while every request is sent.
  nevo::event_routing_handler handler(checker, notifier, nullptr, {});
  Json::Value reply, error;
  for (auto _ : state) {
    tyk::event_routing::SendJsonRequest("app.nevo.get_status", Json::Value(), reply, error, {});
    benchmark::DoNotOptimize(reply);
  }
  // Reports the size of the last reply.
  state.counters["networks"] = reply.size();
}
BENCHMARK(BM_GetStatusThroughRouter)->Unit(benchmark::kMicrosecond);

void BM_GetStatusFloor_NetworkToJson(benchmark::State& state) {
  const auto profiles = networks();
  for (auto _ : state) {
    // A fresh array each iteration. There is no router, request frame or lock, only the JSON
    // conversion of the same 100 profiles.
    Json::Value reply(Json::arrayValue);
    for (const auto& network : profiles) reply.append(nevo::network_to_json(*network));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetStatusFloor_NetworkToJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
