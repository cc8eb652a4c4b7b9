// Opening a file of the machine through the Win32 API (path mapping, share modes kept
// across processes in the machine database), next to the plainest way to do the same: an
// open and close of the host file with a one-row insert and delete in a SQLite database
// (WAL, the machine's synchronous setting), and the bare open and close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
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

void BM_Floor_OpenRecordClose(benchmark::State& state) {
  std::string path = machine().root() + "/drive_c/ProgramData/bench.log";
  sqlite3* db = nullptr;
  sqlite3_open((machine().root() + "/floor.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE opens(id INTEGER PRIMARY KEY, ino INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *add = nullptr, *remove = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO opens(ino) VALUES(?1)", -1, &add, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM opens WHERE id=?1", -1, &remove, nullptr);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    sqlite3_bind_int64(add, 1, fd);
    sqlite3_step(add);
    sqlite3_reset(add);
    sqlite3_bind_int64(remove, 1, sqlite3_last_insert_rowid(db));
    sqlite3_step(remove);
    sqlite3_reset(remove);
    ::close(fd);
  }
  sqlite3_finalize(add);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}
BENCHMARK(BM_Floor_OpenRecordClose);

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
