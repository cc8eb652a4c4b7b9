// The network-environment engine's hot paths next to their floors: a log point whose level
// is off (one enabled query) next to a bare atomic load, and an uncontended shared hold of
// the engine's lock next to std::shared_mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <shared_mutex>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/rw_recursive_mutex.h"

namespace {

// A host logger with every level off.
BYTE nothing_enabled(bxlog::logger_sink*, BYTE, DWORD, DWORD) { return 0; }
void no_release(bxlog::logger*) {}
LONG no_write(bxlog::logger*, bxlog::record_body*) { return 0; }
DWORD no_open(bxlog::logger*, DWORD, const bxlog::module_identity*) { return 0; }
void no_close(bxlog::logger_sink*, DWORD) {}

struct Host {
  Host() { sink.head.sink = &sink; }
  bxlog::logger_sink sink{{0, 0, &no_release, &no_write, &no_open, nullptr, 1u << 16, nullptr}, &nothing_enabled, &no_close};
};

bxlog::message_ids g_component;

void log_point_off(benchmark::State& state, tyk::nevo::log_rule rule, bool through_channel) {
  Host host;
  const bxlog::logger_holder holder(&host.sink.head);
  const bxlog::logger_holder channel = through_channel ? bxlog::channel::create(holder, g_component) : holder;
  const tyk::log::logging_base classic(tyk::log::empty_logger(), "nevo");
  static tyk::nevo::log_point point(0, 5, "bench.point.start [value:%d]");
  int value = 0;
  for (auto _ : state) tyk::nevo::engine_log(point, rule, classic, channel, ++value);
  benchmark::DoNotOptimize(value);
}

void BM_LogPointOff_HostLogger(benchmark::State& state) { log_point_off(state, tyk::nevo::log_rule::logger_holder, false); }
BENCHMARK(BM_LogPointOff_HostLogger);

void BM_LogPointOff_ChannelObject(benchmark::State& state) {
  log_point_off(state, tyk::nevo::log_rule::channel_object, true);
}
BENCHMARK(BM_LogPointOff_ChannelObject);

// Floor: the level question answered by one flag.
void BM_LogPointOff_Floor(benchmark::State& state) {
  static std::atomic<int> enabled{0};
  int value = 0;
  for (auto _ : state) {
    if (enabled.load(std::memory_order_acquire)) ++value;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_LogPointOff_Floor);

void BM_SharedHold(benchmark::State& state) {
  tyk::nevo::rw_recursive_mutex m;
  for (auto _ : state) {
    m.lock_shared();
    m.unlock_shared();
  }
}
BENCHMARK(BM_SharedHold);

// Floor: the standard library's shared mutex.
void BM_SharedHold_Floor(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    m.lock_shared();
    m.unlock_shared();
  }
}
BENCHMARK(BM_SharedHold_Floor);

}  // namespace

BENCHMARK_MAIN();
