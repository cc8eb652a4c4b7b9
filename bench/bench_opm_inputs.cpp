// The messaging engine's inputs next to their floors: the collector hub's answer for a
// cached fact against a case-insensitive map lookup, and one event through the common
// event watcher (to a registered handler) against a direct std::function call.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "log/log.h"
#include "opm_collector/opm_collector.h"
#include "opm_common_event_watcher/opm_common_event_watcher.h"

namespace {

using tyk::opm::event_callback;

// A collector whose one fact is always there.
class fixed_collector final : public tyk::opm::opm_collect_base {
 public:
  using opm_collect_base::opm_collect_base;

 private:
  void collect_data(const std::string& name, const Json::Value*) override { store(name, "edge"); }
};

// The hub with the fixed collector in every place that takes a prefix.
class bench_hub final : public tyk::opm::opm_collector {
 public:
  using opm_collector::opm_collector;
  std::unique_ptr<tyk::opm::opm_collector_intf> create(const std::string&,
                                                       std::shared_ptr<tyk::log::ILogger> logger) override {
    return std::make_unique<fixed_collector>(std::move(logger));
  }
};

// A watcher that raises on demand, in place of all three.
class bench_watcher final : public tyk::opm::event_watcher_internal_intf {
 public:
  bool register_watching_event(const std::string&) override { return false; }
  void unregister_watching_events() override {}
  void start() override {}
  std::shared_ptr<tyk::registrator_intf> register_callback(event_callback callback) override {
    return tyk::opm::register_event_callback(callbacks_, std::move(callback));
  }
  void raise(const std::string& name) { callbacks_.invoke(name, std::optional<Json::Value>()); }

 private:
  tyk::opm::event_callbacks callbacks_;
};

class bench_common final : public tyk::opm::opm_common_event_watcher {
 public:
  using opm_common_event_watcher::opm_common_event_watcher;
  std::unique_ptr<tyk::opm::event_watcher_internal_intf> create(std::shared_ptr<tyk::log::ILogger>) override {
    auto made = std::make_unique<bench_watcher>();
    last = made.get();
    return made;
  }
  void build() { create_watchers(); }
  bench_watcher* last = nullptr;
};

void BM_HubCachedFact(benchmark::State& state) {
  auto hub = std::make_shared<bench_hub>(tyk::log::empty_logger());
  hub->initialize("zentu_kq");
  if (hub->collect("browser.default", nullptr) != Json::Value("edge")) state.SkipWithError("no fact");
  for (auto _ : state) benchmark::DoNotOptimize(hub->collect("browser.default", nullptr));
}

void BM_HubCachedFactFloor(benchmark::State& state) {
  std::map<std::string, Json::Value, tyk::opm::nocase_name_less> cache{{"browser.default", "edge"}};
  const std::string name = "browser.default";
  for (auto _ : state) benchmark::DoNotOptimize(Json::Value(cache.find(name)->second));
}

void BM_CommonWatcherEvent(benchmark::State& state) {
  auto common = std::make_shared<bench_common>(tyk::log::empty_logger());
  common->build();
  size_t seen = 0;
  auto handler = common->register_event_handler([&seen](const std::string&, std::optional<Json::Value>&&) { ++seen; });
  const std::string name = "user_logged_in";
  for (auto _ : state) common->last->raise(name);
  benchmark::DoNotOptimize(seen);
}

void BM_CommonWatcherEventFloor(benchmark::State& state) {
  size_t seen = 0;
  event_callback call = [&seen](const std::string&, std::optional<Json::Value>&&) { ++seen; };
  const std::string name = "user_logged_in";
  for (auto _ : state) call(name, std::optional<Json::Value>());
  benchmark::DoNotOptimize(seen);
}

}  // namespace

BENCHMARK(BM_HubCachedFact);
BENCHMARK(BM_HubCachedFactFloor);
BENCHMARK(BM_CommonWatcherEvent);
BENCHMARK(BM_CommonWatcherEventFloor);

BENCHMARK_MAIN();
