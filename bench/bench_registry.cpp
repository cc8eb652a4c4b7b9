// Registry reads and writes through the Win32 API, next to the plainest way to keep the
// same value durably shared between processes: one prepared SQLite statement on a WAL
// database with the same synchronous setting.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "kq/testing/machine_test.h"

namespace {

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m;
  return m;
}

HKEY bench_key() {
  static HKEY k = [] {
    machine();
    HKEY key;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    DWORD v = 7;
    RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    return key;
  }();
  return k;
}

void BM_RegQueryDword(benchmark::State& state) {
  HKEY k = bench_key();
  for (auto _ : state) {
    DWORD v = 0, size = 4;
    RegQueryValueExW(k, L"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RegQueryDword);

void BM_RegSetDword(benchmark::State& state) {
  HKEY k = bench_key();
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    RegSetValueExW(k, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
}
BENCHMARK(BM_RegSetDword);

void BM_RegOpenQueryClose(benchmark::State& state) {
  bench_key();
  for (auto _ : state) {
    HKEY k;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Bench", 0, KEY_READ, &k);
    DWORD v = 0, size = 4;
    RegQueryValueExW(k, L"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(k);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RegOpenQueryClose);

struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* write = nullptr;
  Floor() {
    std::string path = machine().root() + "/floor.db";
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS v(k TEXT PRIMARY KEY, d BLOB); INSERT OR REPLACE INTO v VALUES('Value', x'07000000');",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT d FROM v WHERE k='Value'", -1, &read, nullptr);
    sqlite3_prepare_v2(db, "UPDATE v SET d=?1 WHERE k='Value'", -1, &write, nullptr);
  }
};

Floor& floor_db() {
  static Floor f;
  return f;
}

void BM_Floor_SqliteRead(benchmark::State& state) {
  auto& f = floor_db();
  for (auto _ : state) {
    sqlite3_step(f.read);
    benchmark::DoNotOptimize(sqlite3_column_blob(f.read, 0));
    sqlite3_reset(f.read);
  }
}
BENCHMARK(BM_Floor_SqliteRead);

void BM_Floor_SqliteWrite(benchmark::State& state) {
  auto& f = floor_db();
  DWORD v = 0;
  for (auto _ : state) {
    ++v;
    sqlite3_bind_blob(f.write, 1, &v, 4, SQLITE_STATIC);
    sqlite3_step(f.write);
    sqlite3_reset(f.write);
  }
}
BENCHMARK(BM_Floor_SqliteWrite);

}  // namespace

BENCHMARK_MAIN();
