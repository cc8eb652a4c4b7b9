// string_format of a typical log line with a wide and a narrow argument, against the
// plainest way to produce the same narrow text: snprintf with narrow arguments.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "utils/string_format.h"

namespace {

const wchar_t* kWidePath = L"C:\\Program Files\\Kilnquest\\KilnquestSvc\\KilnquestSvc.exe";
const char* kNarrowPath = "C:\\Program Files\\Kilnquest\\KilnquestSvc\\KilnquestSvc.exe";

void BM_StringFormatWideAndNarrow(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    string_format(out, "Unable to create process '%ls' (%s), error %u", kWidePath, "CreateProcessW", 5u);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_StringFormatWideAndNarrow);

void BM_SnprintfFloor(benchmark::State& state) {
  std::string out;
  char buffer[512];
  for (auto _ : state) {
    int n = std::snprintf(buffer, sizeof buffer, "Unable to create process '%s' (%s), error %u", kNarrowPath,
                          "CreateProcessW", 5u);
    out.assign(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnprintfFloor);

}  // namespace

BENCHMARK_MAIN();
