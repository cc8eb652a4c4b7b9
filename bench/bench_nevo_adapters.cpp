// The adapter manager's handling of one adapter change on a machine with 50 adapters: the
// machine's change, its notification, the adapter list read and the one record rebuilt and
// reported, next to its floor: the same change followed by one bare adapter-list read.
#include <benchmark/benchmark.h>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "kq/machine/network.h"
#include "kq/testing/event.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"
#include "tyk/framework/nevo/adapter_manager.h"

namespace {

constexpr int kAdapters = 50;
constexpr ULONG64 kFirst = (6ull << 48) | (100ull << 24);

Json::Value image() {
  Json::Value o(Json::objectValue);
  Json::Value& libraries = o["libraries"];
  libraries[0]["folder"] = "C:\\Windows\\System32";
  for (const char* name : {"tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"}) libraries[0]["names"].append(name);
  Json::Value& adapters = o["network"]["adapters"];
  for (int i = 0; i < kAdapters; ++i) {
    Json::Value a(Json::objectValue);
    a["luid"] = Json::UInt64(kFirst + (static_cast<ULONG64>(i) << 24));
    a["index"] = 100 + i;
    char guid[40];
    std::snprintf(guid, sizeof guid, "{00000000-0000-0000-0000-%012d}", i + 1);
    a["guid"] = guid;
    a["type"] = 6;
    a["description"] = "Bench adapter " + std::to_string(i);
    a["mac"] = "00-11-22-33-44-" + std::to_string(10 + i);
    a["addresses"].append("10." + std::to_string(i) + ".0.2/24");
    adapters.append(a);
  }
  return o;
}

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m(image());
  return m;
}

// Flips the first adapter's IPv4 metric (one interface change, told for both families);
// the rounds go on across runs, so that each flip changes something.
int g_round = 0;
void flip() {
  int& round = g_round;
  Json::Value a(Json::objectValue);
  a["luid"] = Json::UInt64(kFirst);
  a["ipv4_metric"] = 10 + (++round % 2);
  kq::machine::network::put_adapter(a);
}

struct Counter : tyk::nevo::adapter_change_handler {
  std::atomic<long> changes{0};
  kq::testing::Event changed;
  void on_adapter_changed(const tyk::nevo::adapter&, const tyk::nevo::adapter&) override {
    ++changes;
    changed.set();
  }
  void on_adapter_added(const tyk::nevo::adapter&) override {}
  void on_adapter_deleted(const tyk::nevo::adapter&) override {}
};

void BM_AdapterNotification(benchmark::State& state) {
  machine();
  auto resolver = tyk::nevo::mac_resolver::factory().create(tyk::log::empty_logger(), {});
  std::shared_ptr<tyk::nevo::mac_resolver_intf> shared(std::move(resolver));
  auto manager = tyk::nevo::adapter_manager::factory().create(shared, tyk::log::empty_logger(), {});
  Counter counter;
  auto token = manager->register_handler(&counter);
  manager->start().unlock();
  for (auto _ : state) {
    counter.changed.reset();
    flip();
    if (!counter.changed.wait()) {
      state.SkipWithError("no change reported");
      break;
    }
  }
  token.reset();
  manager.reset();
}
BENCHMARK(BM_AdapterNotification)->UseRealTime();

// Floor: the same change, then one bare read of the adapter list.
void BM_AdapterNotification_Floor(benchmark::State& state) {
  machine();
  std::vector<BYTE> buffer(256 * 1024);
  for (auto _ : state) {
    flip();
    ULONG size = static_cast<ULONG>(buffer.size());
    const ULONG code = GetAdaptersAddresses(AF_UNSPEC, 0x8E, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                            &size);
    if (code != 0) state.SkipWithError("adapter list not read");
  }
}
BENCHMARK(BM_AdapterNotification_Floor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
