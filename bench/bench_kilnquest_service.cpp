// The KilnquestSvc program under the service control manager, as whole-process figures:
// StartServiceW until the service reports RUNNING (the process started, connected and
// its init done), and the stop control until it has reported STOPPED and its process
// has ended. The floor is the same round trip with the plainest service program, which
// reports RUNNING at once and stops on the control.
#include <benchmark/benchmark.h>
#include <windows.h>

#include "kq/testing/machine_test.h"
#include "service_round_trip.h"

namespace {

using kq_bench::open_service;
using kq_bench::start_service;
using kq_bench::stop_service;

void StartToRunning(benchmark::State& state, const wchar_t* name) {
  SC_HANDLE h = open_service(name);
  for (auto _ : state) {
    if (!start_service(name, h)) return state.SkipWithError("the service did not start");
    state.PauseTiming();
    bool stopped = stop_service(name, h);
    state.ResumeTiming();
    if (!stopped) return state.SkipWithError("the service did not stop");
  }
  CloseServiceHandle(h);
}

void StopToStopped(benchmark::State& state, const wchar_t* name) {
  SC_HANDLE h = open_service(name);
  for (auto _ : state) {
    state.PauseTiming();
    bool started = start_service(name, h);
    // The start's own work (the power settings' first events) is over before the stop.
    Sleep(50);
    state.ResumeTiming();
    if (!started) return state.SkipWithError("the service did not start");
    if (!stop_service(name, h)) return state.SkipWithError("the service did not stop");
  }
  CloseServiceHandle(h);
}

BENCHMARK_CAPTURE(StartToRunning, KilnquestSvc, L"KilnquestSvc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StartToRunning, PlainService, L"KqBenchSvc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StopToStopped, KilnquestSvc, L"KilnquestSvc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StopToStopped, PlainService, L"KqBenchSvc")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The default machine (the product installed) and the plain service beside it.
  kq::testing::TempMachine machine(kq::testing::json(R"({
    "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestSvc.exe", "target": "KilnquestSvc",
                  "wow64": true},
                 {"path": "C:\\Program Files\\KqBench\\kqbenchsvc.exe", "target": "scm_bench_service"}],
    "services": [{"name": "KilnquestSvc", "type": 32, "start": 3, "simulated": false, "object_name": "LocalSystem",
                  "image_path": "\"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestSvc.exe\""},
                 {"name": "KqBenchSvc", "type": 16, "start": 3, "simulated": false,
                  "image_path": "\"C:\\Program Files\\KqBench\\kqbenchsvc.exe\""}]})"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
