// A real service of the machine: StartServiceW until the program reports RUNNING, and
// the stop control until it has reported STOPPED and its process has ended, each as a
// whole-process figure; next to its floor, posix_spawn + waitpid of the same program
// (started by hand it finds no manager and ends at once).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <windows.h>

#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"
#include "service_round_trip.h"

extern char** environ;

namespace {

namespace machine = kq::machine;

constexpr wchar_t kService[] = L"KqBenchSvc";

SC_HANDLE open_service() { return kq_bench::open_service(kService); }
bool start(SC_HANDLE h) { return kq_bench::start_service(kService, h); }
bool stop(SC_HANDLE h) { return kq_bench::stop_service(kService, h); }

void BM_ServiceStartToRunning(benchmark::State& state) {
  SC_HANDLE h = open_service();
  for (auto _ : state) {
    if (!start(h)) return state.SkipWithError("the service did not start");
    state.PauseTiming();
    bool stopped = stop(h);
    state.ResumeTiming();
    if (!stopped) return state.SkipWithError("the service did not stop");
  }
  CloseServiceHandle(h);
}
BENCHMARK(BM_ServiceStartToRunning)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceStopToStopped(benchmark::State& state) {
  SC_HANDLE h = open_service();
  for (auto _ : state) {
    state.PauseTiming();
    bool started = start(h);
    state.ResumeTiming();
    if (!started) return state.SkipWithError("the service did not start");
    if (!stop(h)) return state.SkipWithError("the service did not stop");
  }
  CloseServiceHandle(h);
}
BENCHMARK(BM_ServiceStopToStopped)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PosixSpawnWaitpid(benchmark::State& state) {
  std::string exe = machine::bin_dir() + "/scm_bench_service";
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t quiet;  // it says why it ends
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, environ) != 0)
      return state.SkipWithError("posix_spawn failed");
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&quiet);
}
BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kq::testing::TempMachine machine(kq::testing::json(R"({
    "programs": [{"path": "C:\\Program Files\\KqBench\\kqbenchsvc.exe", "target": "scm_bench_service"}],
    "services": [{"name": "KqBenchSvc", "type": 16, "start": 3, "simulated": false,
                  "image_path": "\"C:\\Program Files\\KqBench\\kqbenchsvc.exe\""}]})"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
