// The KilnquestSvc program under the service control manager, as whole-process figures:
// StartServiceW until the service reports RUNNING (the process started, connected and
// its init done), and the stop control until it has reported STOPPED and its process
// has ended. The floor is the same round trip with the plainest service program, which
// reports RUNNING at once and stops on the control. And the idle service's wake-ups on a
// host power source, whose floor is the same on the simulated one.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/power_supply_tree.h"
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

// Wake-ups of every thread of the process (voluntary and forced context switches), by
// thread id.
std::map<std::string, long> wakeups(DWORD pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        out[task.path().filename().string()] += std::stol(line.substr(line.find(':') + 1));
  }
  return out;
}

// The idle service's wake-ups per second over 30 s, its battery and adapter simulated or
// read from a power-supply folder (watched then, through inotify, with nothing changing).
void IdleWakeups(benchmark::State& state, bool host) {
  kq::testing::PowerSupplyTree supply(kq::machine::root() + "/host_power_supply");
  supply.mains(true);
  supply.battery(80, "Full");
  kq::machine::power::set_source(host ? "host" : "simulated", supply.folder());
  SC_HANDLE h = open_service(L"KilnquestSvc");
  double per_second = 0;
  for (auto _ : state) {
    if (!start_service(L"KilnquestSvc", h)) return state.SkipWithError("the service did not start");
    // The start's own work (the first power events, the first refreshes) is over.
    Sleep(5000);
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
    auto before = wakeups(st.dwProcessId);
    Sleep(30000);
    auto after = wakeups(st.dwProcessId);
    long woken = 0;
    for (const auto& [tid, n] : after) woken += n - (before.count(tid) ? before[tid] : 0);
    per_second = woken / 30.0;
    if (!stop_service(L"KilnquestSvc", h)) return state.SkipWithError("the service did not stop");
  }
  state.counters["wakeups_per_s"] = per_second;
  CloseServiceHandle(h);
  kq::machine::power::set_source("simulated");
}

BENCHMARK_CAPTURE(StartToRunning, KilnquestSvc, L"KilnquestSvc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StartToRunning, PlainService, L"KqBenchSvc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StopToStopped, KilnquestSvc, L"KilnquestSvc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StopToStopped, PlainService, L"KqBenchSvc")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(IdleWakeups, HostSource, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(IdleWakeups, SimulatedSource, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
