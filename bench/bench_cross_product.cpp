// A request to another product through the cross-product module (its sender's turn, a
// task on the product's own workers, the wait for it, the RPC round trip) next to its
// floor: the same request sent straight through the public endpoint.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <thread>
#include <string>

#include "event_routing/errors.h"
#include "event_routing/routing_module.h"
#include "event_routing/src/cross_product/cross_product.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "serialization/data_holders.h"

namespace {

namespace er = tyk::event_routing;

// One machine, this program as "ZentuKilnquest" and the peer as "BenchOther".
struct Products {
  Products()
      : machine(kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
            "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun",
                      "tykthreadstats"]}]})")),
        process("xproduct_peer", {"BenchOther"}) {
    std::string line;
    if (!process.read_line(&line, 30000) || line != "ready") return;
    module = tyk::cross_product::detail::cross_product_module();
    module->InitPublicRpc(L"ZentuKilnquest", [](unsigned long) { return true; });
    ready = kq::testing::eventually([this] {
      std::set<std::wstring> products;
      module->GetProducts(products);
      return products.count(L"BenchOther") != 0;
    });
    // The peer reports every request it answers: its output is read as it comes.
    reader = std::thread([this] {
      std::string reported;
      while (process.read_line(&reported, 60000)) {
      }
    });
  }
  ~Products() {
    if (module) module->UninitPublicRpc();
    process.close_stdin();
    if (reader.joinable()) reader.join();
  }
  kq::testing::TempMachine machine;
  kq::testing::HostProcess process;
  tyk::cross_product::ICrossProduct* module = nullptr;
  bool ready = false;
  std::thread reader;
};

Products& products() {
  static Products p;
  return p;
}

void BM_CrossProductRequest(benchmark::State& state) {
  Products& p = products();
  if (!p.ready) return state.SkipWithError("the other product did not start");
  er::data_holder input = tyk::serialization::make_string_data_holder(std::string(64, 'x'));
  for (auto _ : state) {
    er::mutable_data_holder output, error;
    if (!p.module->SendRequestToProduct(L"BenchOther", "public.echo", input, output, error, {}))
      return state.SkipWithError("the request was not taken");
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_CrossProductRequest)->UseRealTime();

void BM_CrossProductFloor_EndpointRequest(benchmark::State& state) {
  Products& p = products();
  if (!p.ready) return state.SkipWithError("the other product did not start");
  er::data_holder input = tyk::serialization::make_string_data_holder(std::string(64, 'x'));
  std::shared_ptr<er::rpc::IRpcEndpoint> endpoint;
  er::rpc::detail::rpc_module()->CreateEndpoint(endpoint, p.module->GetPublicEndpointDescr(), 0, 0, 0, {}, {});
  const er::rpc::endpoint_descr target{L"BenchOther-public-endpoint", 0, {}};
  for (auto _ : state) {
    er::mutable_data_holder output, error;
    if (!endpoint->SendRequest(target, 0, "public.echo", input, output, error,
                               {{er::suppress_not_processed_parameter, {1, ""}}}))
      return state.SkipWithError("the request was not taken");
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_CrossProductFloor_EndpointRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
