// One refresh of the performance meter, the work it does every 5 seconds while the
// machine runs on its battery (the battery's live state, the record updated, the
// discharge measurement), next to its floor: the Win32 calls a refresh cannot do
// without (the battery device opened, the system battery state read, the device
// closed). Reported: time and CPU time per refresh, and heap allocations per refresh.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "kq/machine/power.h"
#include "kq/testing/machine_test.h"
#include "performance_meter_module.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"
#include "standalone/settings_svc.h"

// A 32-bit program of the product, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every allocation of the process is counted. Kept out of line, so that the compiler
// does not pair the inlined malloc and free across them.
__attribute__((noinline)) void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr wchar_t kBattery[] = L"\\\\?\\acpi#pnp0c0a#1#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";

struct bench_machine {
  kq::testing::TempMachine machine{kq::testing::json(R"({
      "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_perf_meter.exe",
                    "target": "bench_perf_meter"}]})")};
  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
  std::shared_ptr<PerfMeter::PerformanceMeterModule> meter;

  bench_machine() {
    kq::machine::power::set_ac_online(false);  // discharging at the battery's own drain
    auto manager = tyk::standalone::GetPluginManager();
    auto paths = std::make_shared<tyk::standalone::Paths>(L"Software\\Zentu Software\\Kilnquest");
    manager->Register(paths);
    settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
    manager->Register(settings);
    manager->Register(std::make_shared<tyk::standalone::ScheduleTimer>());
    // Stored averages: the battery report is not looked for.
    settings->SetQword(L"zecfg://usercfg/Performance/avgBatteryTime", uint64_t{20000});
    settings->SetQword(L"zecfg://usercfg/Performance/avgBatteryTimeDesign", uint64_t{24000});
    meter = std::make_shared<PerfMeter::PerformanceMeterModule>();
    meter->StopUpdateTimer();  // the benchmark runs the refreshes
  }
};

bench_machine& machine() {
  static bench_machine* m = new bench_machine;  // lives to the process's end
  return *m;
}

void BM_MeterRefreshOnBattery(benchmark::State& state) {
  auto& meter = *machine().meter;
  meter.OnUpdateTimer();
  uint64_t before = g_allocations.load();
  for (auto _ : state) meter.OnUpdateTimer();
  state.counters["allocs/refresh"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  if (meter.GetRemainingTime() == 0) state.SkipWithError("the battery is not discharging");
}
BENCHMARK(BM_MeterRefreshOnBattery);

void BM_Floor_OpenReadClose(benchmark::State& state) {
  machine();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    HANDLE battery = CreateFileW(kBattery, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    SYSTEM_BATTERY_STATE s{};
    if (CallNtPowerInformation(SystemBatteryState, nullptr, 0, &s, sizeof s) != STATUS_SUCCESS)
      state.SkipWithError("no battery state");
    benchmark::DoNotOptimize(s);
    CloseHandle(battery);
  }
  state.counters["allocs/refresh"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Floor_OpenReadClose);

}  // namespace

BENCHMARK_MAIN();
