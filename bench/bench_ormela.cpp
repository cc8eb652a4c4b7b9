// The installer's state, as often as components ask for it: a load answered from the
// process's copy next to its floor (looking at the file's time and copying a state), and
// a load that reads setup.ini next to its floor (loading the same file into an ini
// document).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <windows.h>

#include <ctime>

#include "kq/machine/paths.h"
#include "kq/testing/machine_test.h"
#include "ormela/state.h"
#include "utils/ini_file.h"

// A 32-bit program with the service's product id, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

const wchar_t kSetupIni[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\setup.ini";

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m;
  return m;
}

// Dates setup.ini ahead of now, so that the next load reads it.
void date_ahead(long seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, kq::machine::host_path(kSetupIni).c_str(), times, 0);
}

void BM_StateLoadFromCopy(benchmark::State& state) {
  machine();
  date_ahead(-100);
  tyk::ormela::State().load();
  for (auto _ : state) {
    tyk::ormela::State s;
    benchmark::DoNotOptimize(s.load());
  }
}
BENCHMARK(BM_StateLoadFromCopy);

void BM_TimeAndCopyFloor(benchmark::State& state) {
  machine();
  tyk::ormela::State loaded;
  loaded.load();
  for (auto _ : state) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    benchmark::DoNotOptimize(GetFileAttributesExW(kSetupIni, GetFileExInfoStandard, &data));
    tyk::ormela::State s;
    s = loaded;
    benchmark::DoNotOptimize(s.setup_ini.parts.size());
  }
}
BENCHMARK(BM_TimeAndCopyFloor);

void BM_StateLoadFromDisk(benchmark::State& state) {
  machine();
  long ahead = 10;
  for (auto _ : state) {
    date_ahead(++ahead);
    tyk::ormela::State s;
    benchmark::DoNotOptimize(s.load());
  }
}
BENCHMARK(BM_StateLoadFromDisk);

void BM_IniLoadFloor(benchmark::State& state) {
  machine();
  long ahead = 10;
  for (auto _ : state) {
    date_ahead(++ahead);
    tyk::ormela::State s;  // the record's construction (GUID, registry) is part of a load
    tyk::ini::IniFile doc;
    benchmark::DoNotOptimize(doc.load(kSetupIni));
  }
}
BENCHMARK(BM_IniLoadFloor);

}  // namespace

BENCHMARK_MAIN();
