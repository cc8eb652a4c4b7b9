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
#include "kq/machine/service_control.h"
#include "kq/testing/machine_test.h"

extern char** environ;

namespace {

namespace machine = kq::machine;

constexpr wchar_t kService[] = L"KqBenchSvc";

SC_HANDLE open_service() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE h = OpenServiceW(scm, kService, SERVICE_ALL_ACCESS);
  CloseServiceHandle(scm);
  return h;
}

bool start(SC_HANDLE h) {
  return StartServiceW(h, 0, nullptr) &&
         machine::wait_for_service_state(kService, 1u << SERVICE_RUNNING, 10000).state == SERVICE_RUNNING;
}

// The stop control, then the program's end.
bool stop(SC_HANDLE h) {
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId);
  SERVICE_STATUS after{};
  bool ok = process && ControlService(h, SERVICE_CONTROL_STOP, &after) &&
            machine::wait_for_service_state(kService, 1u << SERVICE_STOPPED, 10000).state == SERVICE_STOPPED &&
            WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  if (process) CloseHandle(process);
  return ok;
}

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
