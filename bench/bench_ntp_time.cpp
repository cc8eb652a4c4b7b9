// The network-time module's "now" after a synchronisation (a read of the reference pair
// under its reader lock and the steady clock) next to its floor: a steady-clock read and
// a shared-lock read of two 64-bit values.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "kq/testing/machine_test.h"
#include "ntp_time/ntp_time_module.h"
#include "tasklib/timeout.h"

namespace {

// A machine with the maker's libraries and no "NtpHostNames" (synchronisation disabled),
// so the one run sets the pair from the system clock; the reads are those of any
// synchronised module.
struct Synchronised {
  Synchronised()
      : machine(kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
            "names": ["tykloader", "tykjournal", "tykconfstore", "tykserdes", "tykrouter", "tyktaskrun",
                      "tykthreadstats"]}]})")) {
    module = tyk::ntp_time::GetNtpTimeModule();
    int64_t time = 0;
    module->GetTime(time, true);
  }
  kq::testing::TempMachine machine;
  tyk::ntp_time::INtpTimeModule* module = nullptr;
};

Synchronised& synchronised() {
  static Synchronised s;
  return s;
}

void BM_NtpGetTime(benchmark::State& state) {
  tyk::ntp_time::INtpTimeModule* module = synchronised().module;
  int64_t time = 0;
  for (auto _ : state) benchmark::DoNotOptimize(module->GetTime(time, false));
}
BENCHMARK(BM_NtpGetTime);

void BM_NtpGetTimeFloor_SteadyAndSharedRead(benchmark::State& state) {
  std::shared_mutex lock;
  int64_t steady = tyk::threading::steady_now_ns(), reference = 17000000000000000;
  for (auto _ : state) {
    int64_t s, r;
    {
      std::shared_lock hold(lock);
      s = steady;
      r = reference;
    }
    benchmark::DoNotOptimize((r * 100 + (tyk::threading::steady_now_ns() - s)) / 100);
  }
}
BENCHMARK(BM_NtpGetTimeFloor_SteadyAndSharedRead);

}  // namespace

BENCHMARK_MAIN();
