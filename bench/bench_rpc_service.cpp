// The user interface's "app.Settings.GetProperty" of one path, sent to the service's
// endpoint from another process as kqctl sends it (JSON there and back, the RPC service's
// adapter, the settings handler, a settings read), next to its floor: the bare transport
// round trip of a request the service's router answers at once with nothing.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <json/value.h>

#include <memory>
#include <string>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "serialization/data_holders.h"
#include "service_peer.h"

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;

// One machine and one service process for the whole run.
using Service = kq_bench::ServicePeer;

Service& service() {
  static Service s(kq::testing::json(R"({
          "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_rpc_service_peer.exe",
                        "target": "bench_rpc_service_peer", "wow64": true},
                       {"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_rpc_service.exe",
                        "target": "bench_rpc_service"}],
          "libraries": [{"folder": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest",
                         "names": ["tykloader", "tykjournal", "tykbasics", "tykconfstore", "tykserdes", "tykrouter",
                                   "tykrouterrpc", "tyktaskrun", "tykthreadstats"]}]})"), "bench_rpc_service_peer");
  return s;
}

const rpc::endpoint_descr kServiceEndpoint{L"KilnquestSvcEndpoint", 0, {}};

void BM_RpcServiceSettingsRoundTrip(benchmark::State& state) {
  Service& s = service();
  if (!s.ready) return state.SkipWithError("the service did not start");
  Json::Value params(Json::arrayValue);
  params.append("zecfg://usercfg/General/Language");
  er::data_holder input = tyk::serialization::make_json_data_holder(params);
  auto endpoint = s.module->GetDefaultEndpoint();
  for (auto _ : state) {
    er::mutable_data_holder out, err;
    if (!endpoint->SendRequest(kServiceEndpoint, 0, "app.Settings.GetProperty", input, out, err, {}))
      return state.SkipWithError("the request was not taken");
    Json::Value buffer;
    const Json::Value* result = er::data_as_json(out, buffer, {});
    if (!result || (*result)["zecfg://usercfg/General/Language"].asString() != "en_US")
      return state.SkipWithError("an unexpected reply");
  }
}
BENCHMARK(BM_RpcServiceSettingsRoundTrip)->UseRealTime();

void BM_RpcServiceFloor_BareRequest(benchmark::State& state) {
  Service& s = service();
  if (!s.ready) return state.SkipWithError("the service did not start");
  auto endpoint = s.module->GetDefaultEndpoint();
  for (auto _ : state) {
    er::mutable_data_holder out, err;
    if (!endpoint->SendRequest(kServiceEndpoint, 0, "bench.nothing", nullptr, out, err, {}))
      return state.SkipWithError("the request was not taken");
  }
}
BENCHMARK(BM_RpcServiceFloor_BareRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
