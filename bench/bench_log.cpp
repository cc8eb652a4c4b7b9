// The log facade's paths next to their floors: a debug line under the threshold 2 (a
// branch on a global int), a module access after its first use (locking a global weak
// reference), and a written line (the same bytes through fwrite and fflush of a C stream).
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kq/testing/machine_test.h"
#include "log/log.h"

namespace {

constexpr tyk::log::area_tag kTag("bench");
const wchar_t kLine[] = L"Power Event notification (eventType: 32787) handled by the performance module";

// One machine for the process, with the log module in the system folder.
void ensure_machine() {
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykloader", "tykjournal"]}]})"));
  static bool logging = [] {
    tyk::log::set_log_file(L"C:\\ProgramData\\bench\\bench.log");
    return tyk::log::get_log_level() == 2;
  }();
  if (!logging) std::abort();
}

volatile int g_level = 2;
int g_written = 0;

void BM_DisabledDebugLine(benchmark::State& state) {
  ensure_machine();
  for (auto _ : state) {
    if (tyk::log::get_log_level() <= 0) tyk::log::write(0, &kTag, kLine);
  }
}
BENCHMARK(BM_DisabledDebugLine);

void BM_DisabledDebugLineFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (g_level <= 0) ++g_written;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugLineFloor);

void BM_ModuleAccess(benchmark::State& state) {
  ensure_machine();
  for (auto _ : state) benchmark::DoNotOptimize(tyk::log::detail::log_module());
}
BENCHMARK(BM_ModuleAccess);

void BM_ModuleAccessFloor(benchmark::State& state) {
  static auto owner = std::make_shared<int>(1);
  static std::weak_ptr<int> reference = owner;
  for (auto _ : state) benchmark::DoNotOptimize(reference.lock().get());
}
BENCHMARK(BM_ModuleAccessFloor);

void BM_WrittenLine(benchmark::State& state) {
  ensure_machine();
  for (auto _ : state) {
    if (tyk::log::get_log_level() <= 2) tyk::log::write(2, &kTag, kLine);
  }
}
BENCHMARK(BM_WrittenLine);

void BM_WrittenLineFloor(benchmark::State& state) {
  std::string line = "2024-05-01 12:00:00.123 [00004321] 2 bench: Power Event notification (eventType: 32787) "
                     "handled by the performance module\r\n";
  std::FILE* file = std::tmpfile();
  for (auto _ : state) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    if (std::ftell(file) > 0x100000) std::rewind(file);
  }
  std::fclose(file);
}
BENCHMARK(BM_WrittenLineFloor);

}  // namespace

BENCHMARK_MAIN();
