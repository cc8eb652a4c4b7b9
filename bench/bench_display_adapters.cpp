// The display adapters' list every process of the program builds at its start
// (EnumerateDisplayAdapters: the interface list, each adapter opened, its type, counts and
// sizes read, closed), on a machine with four hardware adapters, next to its floor: one
// plain read of the machine's adapter rows.
#include <benchmark/benchmark.h>
#include <windows.h>

#include "display_adapter.h"
#include "kq/machine/gpu.h"
#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"

namespace {

Json::Value four_adapters() {
  Json::Value image;
  for (int i = 0; i < 4; ++i) {
    Json::Value a;
    a["device"]["instance_id"] = "PCI\\VEN_10DE&DEV_1C8" + std::to_string(i) + "\\4&" + std::to_string(i);
    a["nodes"] = 4;
    a["segments"].append(kq::testing::json(R"({"size": 2147483648, "aperture": false})"));
    a["segments"].append(kq::testing::json(R"({"size": 8589934592, "aperture": true})"));
    a["dedicated_video"] = Json::UInt64(2147483648u);
    a["shared_system"] = Json::UInt64(8589934592u);
    image["display_adapters"].append(a);
  }
  return image;
}

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m(four_adapters());
  return m;
}

void StartUpEnumeration(benchmark::State& state) {
  machine();
  for (auto _ : state) benchmark::DoNotOptimize(PerfMeter::EnumerateDisplayAdapters()->size());
  if (PerfMeter::g_displayAdapters.size() != 4 || PerfMeter::g_displayAdapters[3].NodeCount() != 4)
    state.SkipWithError("the list is not the machine's four adapters");
}
BENCHMARK(StartUpEnumeration)->Unit(benchmark::kMicrosecond);

void FloorAdapterRows(benchmark::State& state) {
  machine();
  for (auto _ : state) benchmark::DoNotOptimize(kq::machine::gpu::list(kq::machine::db()).size());
}
BENCHMARK(FloorAdapterRows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
