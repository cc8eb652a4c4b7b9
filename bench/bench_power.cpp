// Power-setting reads and the power status through the PowrProf stand-in, next to the
// plainest durable shared read of one value: one prepared SQLite statement on a WAL
// database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <windows.h>

#include <powrprof.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m;
  return m;
}

// A value the scheme does not override: the read falls back to Windows's default.
void BM_PowerReadACValueIndex_Default(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    DWORD v = 0;
    PowerReadACValueIndex(nullptr, &GUID_TYPICAL_POWER_SAVINGS, &GUID_VIDEO_SUBGROUP,
                          &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, &v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PowerReadACValueIndex_Default);

void BM_PowerReadACValueIndex_Written(benchmark::State& state) {
  machine();
  PowerWriteACValueIndex(nullptr, &GUID_TYPICAL_POWER_SAVINGS, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, 600);
  for (auto _ : state) {
    DWORD v = 0;
    PowerReadACValueIndex(nullptr, &GUID_TYPICAL_POWER_SAVINGS, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PowerReadACValueIndex_Written);

void BM_GetSystemPowerStatus(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    SYSTEM_POWER_STATUS s;
    GetSystemPowerStatus(&s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetSystemPowerStatus);

struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* read = nullptr;
  Floor() {
    std::string path = machine().root() + "/floor.db";
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS v(k TEXT PRIMARY KEY, d BLOB); INSERT OR REPLACE INTO v VALUES('Value', x'64000000');",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT d FROM v WHERE k='Value'", -1, &read, nullptr);
  }
};

void BM_Floor_SqliteRead(benchmark::State& state) {
  static Floor f;
  for (auto _ : state) {
    sqlite3_step(f.read);
    benchmark::DoNotOptimize(sqlite3_column_blob(f.read, 0));
    sqlite3_reset(f.read);
  }
}
BENCHMARK(BM_Floor_SqliteRead);

}  // namespace

BENCHMARK_MAIN();
