// Power-setting reads and the power status through the PowrProf stand-in, next to the
// plainest durable shared read of one value: one prepared SQLite statement on a WAL
// database. And a plug pulled on a watched host source until its event arrives, next to
// the same on the simulated adapter.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <windows.h>

#include <powrprof.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "kq/machine/change_feed.h"
#include "kq/machine/host_power_watch.h"
#include "kq/machine/power.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/power_supply_tree.h"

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

// The plug pulled or pushed back until a change-feed subscriber of this process has the
// power.source row: on a host source (a power-supply folder this process watches) and,
// as the floor, through the simulated adapter (one write transaction).
void PlugToEvent(benchmark::State& state, bool host) {
  namespace mpower = kq::machine::power;
  kq::testing::PowerSupplyTree supply(machine().root() + "/host_power_supply");
  supply.mains(true);
  supply.battery(80, "Full");
  mpower::set_source(host ? "host" : "simulated", supply.folder());
  std::optional<mpower::HostPowerWatch> watch;
  if (host) {
    watch.emplace();
    while (!mpower::HostPowerWatch::status().reading) Sleep(1);
  }
  std::mutex mu;
  std::condition_variable arrived;
  std::string told;
  uint64_t feed = kq::machine::ChangeFeed::subscribe([&](const kq::machine::Change& ch) {
    if (ch.kind != "power.source") return;
    std::lock_guard lock(mu);
    told = ch.detail;
    arrived.notify_all();
  });
  SYSTEM_POWER_STATUS now{};
  GetSystemPowerStatus(&now);
  bool online = now.ACLineStatus == AC_LINE_ONLINE;
  for (auto _ : state) {
    online = !online;
    if (host) supply.set("AC/online", online ? "1" : "0");
    else mpower::set_ac_online(online);
    std::unique_lock lock(mu);
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return told == (online ? "0" : "1"); }))
      return state.SkipWithError("no power.source event");
  }
  kq::machine::ChangeFeed::unsubscribe(feed);
  watch.reset();
  mpower::set_source("simulated");
}
BENCHMARK_CAPTURE(PlugToEvent, HostSource, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(PlugToEvent, SimulatedSource, false)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
