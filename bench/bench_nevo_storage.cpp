// The engine's registry store through event routing next to its floor: one network value
// set and read back through "app.nevo.storage.app.value.set" and ".get" in process (the
// request frame, the storage manager's key choice under the engine lock, the scrambled
// registry write and read), against the same JSON text scrambled, written and read back
// with the registry API on the same key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"
#include "nevo_testing/notifier_double.h"
#include "nevo_testing/records.h"
#include "tyk/framework/nevo/event_routing_storage_handler.h"
#include "utils/json_helpers.h"

namespace {

namespace nevo = tyk::nevo;

// Vendor name passed to storage_root_key to form the root registry key used by both benchmarks.
constexpr wchar_t kVendor[] = L"Zentu Software";

// Static, so the temporary machine is installed once per process.
void ensure_machine() {
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32",
          "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})"));
}

const GUID kNetwork = nevo_testing::make_guid(1);

// Built afresh on each call. Both benchmarks compare the last value read back with a new copy
// after the loop.
Json::Value sample_value() {
  return kq::testing::json(R"({"last-refresh":1700000000,"types":[6,71],"name":"Office network"})");
}

// The store over a notifier double that knows one identified network.
struct Store {
  // One network with a wired connection and a preferred IPv4 route via 10.0.0.1. The notifier is
  // marked started before the storage objects are built over it.
  Store() {
    auto network = nevo_testing::make_network(kNetwork, L"Office", {nevo::INTERNET, nevo::NONE});
    auto connection = nevo_testing::connect(
        network, nevo_testing::wired_adapter(nevo_testing::make_guid(0xA1), "eth", "10.0.0.5", 24, "10.0.0.1"),
        {nevo::INTERNET, nevo::NONE});
    nevo_testing::prefer_route(*network, connection, "10.0.0.1", 10);
    notifier.add_network(network);
    notifier.set_started(true);
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    const std::wstring root = nevo::storage_root_key(kVendor);
    // The aliasing constructor with an empty owner points at the notifier member without owning
    // it. The notifier is declared before manager, so it is destroyed after manager releases it.
    manager = nevo::storage_manager::factory().create(
        root, std::shared_ptr<nevo::adapter_network_event_notifier_intf>(std::shared_ptr<void>(), &notifier), logger,
        {});
    watcher = nevo::storage_watcher::factory().create(root, logger, {});
    common = nevo::common_storage::factory().create(manager, watcher, logger, {});
    handler = std::make_unique<nevo::event_routing_storage_handler>(
        checker, kVendor, common, logger, bxlog::logger_holder(),
        [this, logger](const std::wstring&, const std::wstring& app_id) {
          return std::shared_ptr<nevo::app_storage_intf>(
              nevo::app_storage::factory().create(app_id, manager, watcher, logger, {}));
        });
  }
  nevo_testing::notifier_double notifier;
  nevo::request_checker_empty checker;
  std::shared_ptr<nevo::storage_manager_intf> manager;
  std::shared_ptr<nevo::storage_watcher_intf> watcher;
  std::shared_ptr<nevo::common_storage_intf> common;
  std::unique_ptr<nevo::event_routing_storage_handler> handler;
};

void BM_SetThenGetThroughRouter(benchmark::State& state) {
  ensure_machine();
  Store store;
  Json::Value set;
  set["app_id"] = "bench";
  // The network is named by the string form of kNetwork, the network the notifier double knows.
  set["network_id"] = nevo::guid_to_string(kNetwork);
  set["key"] = "k";
  set["value"] = sample_value();
  // The get request is the set request without its value field.
  Json::Value get = set;
  get.removeMember("value");
  Json::Value out, error;
  for (auto _ : state) {
    // Each iteration is one set and one get. out is overwritten, so the check after the loop sees
    // only the last get.
    tyk::event_routing::SendJsonRequest("app.nevo.storage.app.value.set", set, out, error, {});
    tyk::event_routing::SendJsonRequest("app.nevo.storage.app.value.get", get, out, error, {});
    benchmark::DoNotOptimize(out);
  }
  if (out != sample_value()) state.SkipWithError("the value did not come back");
}
BENCHMARK(BM_SetThenGetThroughRouter);

void BM_SetThenGetFloor_RegistryApi(benchmark::State& state) {
  ensure_machine();
  // The floor writes under its own "floor" subkey of the same root.
  const std::wstring key =
      nevo::storage_root_key(kVendor) + L"\\floor\\Networks\\{00000001-0000-0000-0000-000000000000}\\v2";
  const Json::Value value = sample_value();
  Json::Value out;
  for (auto _ : state) {
    // The same scramble is applied before writing and again after reading; the check after the
    // loop relies on that pair giving back the original text.
    const std::string data = nevo::storage_manager::scramble(tyk::json::to_compact_string(value));
    HKEY k = nullptr;
    // Creates the key on the first pass and opens it on later ones; each iteration opens and
    // closes its handles again.
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    RegSetValueExW(k, L"k", 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    RegCloseKey(k);
    // size goes in as 512 and comes back as the number of bytes read, which bounds the text passed
    // to scramble.
    std::vector<BYTE> read(512);
    DWORD size = static_cast<DWORD>(read.size()), type = 0;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k);
    RegQueryValueExW(k, L"k", nullptr, &type, read.data(), &size);
    RegCloseKey(k);
    const std::string text = nevo::storage_manager::scramble(std::string(read.begin(), read.begin() + size));
    tyk::json::parse_text(text.data(), text.data() + text.size(), out);
    benchmark::DoNotOptimize(out);
  }
  // The run fails if the parsed text differs from the sample value.
  if (out != value) state.SkipWithError("the value did not come back");
}
BENCHMARK(BM_SetThenGetFloor_RegistryApi);

}  // namespace

BENCHMARK_MAIN();
