// The crash guard's cost on the ordinary path: a thrown and caught tyk::exceptions::error
// passes the guard's vectored handler (which decides not to dump), next to the same throw
// with no guard installed.
#include <benchmark/benchmark.h>
#include <windows.h>

#include "crashguard/crash_guard_module.h"
#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"

namespace {

void throw_and_catch(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw tyk::exceptions::error(5, "recoverable");
    } catch (const tyk::exceptions::error& e) {
      benchmark::DoNotOptimize(e.code());
    }
  }
}

void BM_ErrorThrowWithGuard(benchmark::State& state) {
  CreateDirectoryW(L"C:\\ProgramData\\Dumps", nullptr);
  tyk::crashguard::CrashGuardModule guard;
  guard.Install(L"C:\\ProgramData\\Dumps", tyk::crashguard::kInstallVectored, 3);
  throw_and_catch(state);
  guard.Uninstall();
}
BENCHMARK(BM_ErrorThrowWithGuard);

// Floor: the same throw, nothing installed.
void BM_ErrorThrowWithoutGuard(benchmark::State& state) { throw_and_catch(state); }
BENCHMARK(BM_ErrorThrowWithoutGuard);

}  // namespace

int main(int argc, char** argv) {
  kq::testing::TempMachine machine;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
