// The network-list monitor's reading of 500 known networks against a fresh list of 500
// with ten changes (renames, a category, a connection's adapter, two networks gone and two
// new), records built and handed over, next to its floor: an id-keyed map diff of the same
// two lists that copies the changed snapshots.
#include <benchmark/benchmark.h>

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "tyk/framework/nevo/nlm_monitor.h"

namespace {

constexpr int kNetworks = 500;

GUID id_of(int i, unsigned kind) {
  GUID g{};
  g.Data1 = static_cast<unsigned long>(i);
  g.Data2 = static_cast<unsigned short>(kind);
  return g;
}

std::vector<TykWinNLMNetwork> known_list() {
  std::vector<TykWinNLMNetwork> out;
  for (int i = 0; i < kNetworks; ++i) {
    TykWinNLMNetwork n(tyk::log::empty_logger());
    n.network_id = id_of(i, 1);
    n.name = L"Network " + std::to_wstring(i);
    n.description = n.name;
    n.category = 1;
    n.network_class = 2;
    n.connectivity = 0x40;
    TykWinNLMConnection c;
    c.connection_id = id_of(i, 2);
    c.adapter_id = id_of(i % 4, 3);
    c.network_id = n.network_id;
    c.connectivity = 0x40;
    n.connections.push_back(c);
    n.adapter_id = c.adapter_id;
    out.push_back(std::move(n));
  }
  return out;
}

// Ten changes against the known list.
std::vector<TykWinNLMNetwork> fresh_list(const std::vector<TykWinNLMNetwork>& known) {
  std::vector<TykWinNLMNetwork> out(known.begin() + 2, known.end());  // two gone
  for (int i : {10, 110, 210, 310, 410}) out[i].name += L" renamed";
  out[50].category = 0;
  out[150].connections[0].adapter_id = id_of(9, 3);
  out[250].connectivity = 0;
  for (int i : {kNetworks, kNetworks + 1}) {  // two new
    TykWinNLMNetwork n = known[0];
    n.network_id = id_of(i, 1);
    n.name = L"New " + std::to_wstring(i);
    out.push_back(std::move(n));
  }
  return out;
}

class Taker : public TykWinNLMChangeListener {
 public:
  HRESULT OnNLMChange(const TykWinNLMChange&) override { return 0; }
  HRESULT OnNLMChanges(const std::vector<TykWinNLMChange>& changes) override {
    taken += changes.size();
    return 10;
  }
  size_t taken = 0;
};

void BM_DetectNLMChanges(benchmark::State& state) {
  const auto known = known_list();
  const auto fresh = fresh_list(known);
  Taker taker;
  TykWinNLMMonitor monitor(tyk::log::empty_logger(), &taker);
  monitor.DetectNLMChanges(known);
  monitor.DeliverChanges();
  bool forth = true;
  for (auto _ : state) {
    monitor.DetectNLMChanges(forth ? fresh : known);
    monitor.DeliverChanges();
    forth = !forth;
  }
  state.counters["records"] = benchmark::Counter(static_cast<double>(taker.taken), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DetectNLMChanges);

// The floor: the last known state keyed by id, each fresh network looked up and compared
// field by field, the changed ones copied out, the state replaced by the fresh list.
void BM_MapDiff(benchmark::State& state) {
  const auto known = known_list();
  const auto fresh = fresh_list(known);
  std::vector<TykWinNLMNetwork> last = known;
  std::vector<TykWinNLMChange> records;
  size_t taken = 0;
  bool forth = true;
  for (auto _ : state) {
    const auto& next = forth ? fresh : known;
    std::map<GUID, const TykWinNLMNetwork*, tyk::nevo::guid_less> by_id;
    for (const auto& n : last) by_id.emplace(n.network_id, &n);
    for (const auto& n : next) {
      auto it = by_id.find(n.network_id);
      if (it == by_id.end()) {
        records.push_back(TykWinNLMChange{NetAdded, n, GUID_NULL});
        continue;
      }
      const TykWinNLMNetwork& o = *it->second;
      if (o.name != n.name || o.category != n.category || o.connectivity != n.connectivity ||
          o.connections[0].adapter_id != n.connections[0].adapter_id)
        records.push_back(TykWinNLMChange{NameChange, n, GUID_NULL});
      by_id.erase(it);
    }
    for (const auto& [id, n] : by_id) records.push_back(TykWinNLMChange{NetDeleted, *n, GUID_NULL});
    last = next;
    taken += records.size();
    records.clear();
    forth = !forth;
  }
  state.counters["records"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MapDiff);

}  // namespace

BENCHMARK_MAIN();
