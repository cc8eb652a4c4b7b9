// Opening a file of the machine through the Win32 API (path mapping, share modes kept
// across processes in the machine database), next to the plainest open and close of the
// same host file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m;
  return m;
}

constexpr wchar_t kPath[] = L"C:\\ProgramData\\bench.log";

void BM_CreateFileOpenAlways(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    HANDLE h = CreateFileW(kPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    benchmark::DoNotOptimize(h);
    CloseHandle(h);
  }
}
BENCHMARK(BM_CreateFileOpenAlways);

void BM_Floor_OpenClose(benchmark::State& state) {
  std::string path = machine().root() + "/drive_c/ProgramData/bench.log";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_Floor_OpenClose);

}  // namespace

BENCHMARK_MAIN();
