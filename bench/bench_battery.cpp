// The battery class driver's IOCTLs through the stand-in, next to the plainest read of
// the same battery: one prepared SQLite statement on the machine's WAL database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <windows.h>

#include <batclass.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

constexpr wchar_t kBattery[] = L"\\\\?\\acpi#pnp0c0a#1#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";

// Function-local static, so the temporary machine is built on the first call and then shared by
// every benchmark in this program; Battery and Floor both call it before they touch the machine.
kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m;
  return m;
}

// One handle and one battery tag, opened once through battery() and shared by both IOCTL
// benchmarks.
struct Battery {
  HANDLE h = INVALID_HANDLE_VALUE;
  ULONG tag = 0;
  Battery() {
    machine();
    h = CreateFileW(kBattery, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ULONG wait = 0;
    DWORD n = 0;
    // A wait of zero asks for the current tag without waiting for a battery to appear; the tag it
    // returns is what IOCTL_BATTERY_QUERY_STATUS needs in its BATTERY_WAIT_STATUS.
    DeviceIoControl(h, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &n, nullptr);
  }
};

Battery& battery() {
  static Battery b;
  return b;
}

void BM_QueryStatus(benchmark::State& state) {
  Battery& b = battery();
  // The tag, then a zero timeout, power state and capacity limits, so each query returns the
  // current status at once instead of waiting for a change.
  BATTERY_WAIT_STATUS w{b.tag, 0, 0, 0, 0};
  for (auto _ : state) {
    BATTERY_STATUS s;
    DWORD n = 0;
    if (!DeviceIoControl(b.h, IOCTL_BATTERY_QUERY_STATUS, &w, sizeof w, &s, sizeof s, &n, nullptr))
      state.SkipWithError("IOCTL_BATTERY_QUERY_STATUS failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_QueryStatus);

void BM_QueryTag(benchmark::State& state) {
  Battery& b = battery();
  for (auto _ : state) {
    ULONG wait = 0, tag = 0;
    DWORD n = 0;
    // The result is not checked; this only times the same tag query the constructor made.
    DeviceIoControl(b.h, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &n, nullptr);
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_QueryTag);

// The floor: the battery's row, read in a transaction of its own.
struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt *begin = nullptr, *read = nullptr, *end = nullptr;
  Floor() {
    // The machine's own database file under its root, opened read-only; machine() must exist
    // first, and the call here makes sure of that.
    std::string path = machine().root() + "/machine.db";
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // BEGIN and COMMIT are prepared once and stepped around each read, so every iteration reads
    // inside a transaction of its own.
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT present, remaining_capacity, full_capacity, rate, voltage FROM power_batteries "
                       "WHERE id=1",
                       -1, &read, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &end, nullptr);
  }
};

void BM_Floor_SqliteBatteryRow(benchmark::State& state) {
  static Floor f;
  for (auto _ : state) {
    sqlite3_step(f.begin);
    sqlite3_reset(f.begin);
    // The WHERE clause gives at most one row, so one step is enough; only column 1,
    // remaining_capacity, is consumed.
    sqlite3_step(f.read);
    benchmark::DoNotOptimize(sqlite3_column_int64(f.read, 1));
    sqlite3_reset(f.read);
    // Each statement is reset right after its step so the next iteration can run it again.
    sqlite3_step(f.end);
    sqlite3_reset(f.end);
  }
}
BENCHMARK(BM_Floor_SqliteBatteryRow);

}  // namespace

BENCHMARK_MAIN();
