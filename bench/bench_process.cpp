// CreateProcessW + WaitForSingleObject of a trivial child, next to its floor: posix_spawn
// + waitpid of the same executable.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <windows.h>

#include <cstdlib>

#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"

extern char** environ;

namespace {

constexpr wchar_t kChild[] = L"C:\\Windows\\System32\\kqtrivial.exe";

void BM_CreateProcessWait(benchmark::State& state) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  for (auto _ : state) {
    PROCESS_INFORMATION pi{};
    std::wstring line = kChild;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      state.SkipWithError("CreateProcessW failed");
      return;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}
BENCHMARK(BM_CreateProcessWait)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnWaitpid(benchmark::State& state) {
  std::string exe = kq::machine::bin_dir() + "/bench_child";
  char* argv[] = {exe.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnWaitpid)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kq::testing::TempMachine machine(kq::testing::json(
      R"({"programs": [{"path": "C:\\Windows\\System32\\kqtrivial.exe", "target": "bench_child"}]})"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
