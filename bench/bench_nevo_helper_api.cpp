// The machine-wide geolocation as other components ask for it, next to its floor: a
// cached "app.nevo.helper_api.get_geo" {} through the in-process request router (the
// request frame, the helper API's choice of the current network under the engine lock,
// the common "geo" read from the registry store and unscrambled), against the same value
// read with the registry API from its key and unscrambled.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"
#include "nevo_testing/notifier_double.h"
#include "nevo_testing/records.h"
#include "tyk/framework/nevo/app_storage.h"
#include "tyk/framework/nevo/helper_api.h"
#include "tyk/framework/nevo/nevo_event_routing_helper_api_handler.h"
#include "tyk/framework/nevo/storage_manager.h"
#include "tyk/framework/nevo/storage_watcher.h"
#include "utils/json_helpers.h"

namespace {

namespace nevo = tyk::nevo;

constexpr wchar_t kVendor[] = L"Zentu Software";

void ensure_machine() {
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32",
          "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})"));
}

// The helper API and its requests over a notifier double whose preferred network is on
// the internet; the first request fetched and stored the machine-wide value.
struct Engine {
  Engine() {
    auto network = nevo_testing::make_network(nevo_testing::make_guid(1), L"Office", {nevo::INTERNET, nevo::NONE});
    auto connection = nevo_testing::connect(
        network, nevo_testing::wired_adapter(nevo_testing::make_guid(0xA1), "eth", "10.0.0.5", 24, "10.0.0.1"),
        {nevo::INTERNET, nevo::NONE});
    nevo_testing::prefer_route(*network, connection, "10.0.0.1", 10);
    notifier->add_network(network);
    notifier->set_preferred_ipv4(network->network_id);
    notifier->set_started(true);
    notifier->set_geo([](const GUID&) { return std::string(R"({"ip":"203.0.113.7","country":"CZ","asnNumber":64500})"); });
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    const std::wstring root = nevo::storage_root_key(kVendor);
    auto manager = std::shared_ptr<nevo::storage_manager_intf>(
        nevo::storage_manager::factory().create(root, notifier, logger, {}));
    auto watcher = std::shared_ptr<nevo::storage_watcher_intf>(nevo::storage_watcher::factory().create(root, logger, {}));
    helper = nevo::helper_api::factory().create(notifier, nevo::common_storage::factory().create(manager, watcher, logger, {}),
                                                nevo::internal_storage::factory().create(manager, watcher, logger, {}),
                                                logger, {});
    handler = std::make_unique<nevo::event_routing_helper_api_handler>(checker, helper, logger, bxlog::logger_holder());
  }
  std::shared_ptr<nevo_testing::notifier_double> notifier = std::make_shared<nevo_testing::notifier_double>();
  nevo::request_checker_empty checker;
  std::shared_ptr<nevo::helper_api_intf> helper;
  std::unique_ptr<nevo::event_routing_helper_api_handler> handler;
};

void BM_CachedGeoThroughRouter(benchmark::State& state) {
  ensure_machine();
  Engine engine;
  const Json::Value arguments(Json::objectValue);
  Json::Value out, error;
  tyk::event_routing::SendJsonRequest("app.nevo.helper_api.get_geo", arguments, out, error, {});
  for (auto _ : state) {
    tyk::event_routing::SendJsonRequest("app.nevo.helper_api.get_geo", arguments, out, error, {});
    benchmark::DoNotOptimize(out);
  }
  if (out["last-known-location"] != true || out["geo"]["country"] != "CZ") state.SkipWithError("not the cached value");
}
BENCHMARK(BM_CachedGeoThroughRouter);

void BM_CachedGeoFloor_RegistryRead(benchmark::State& state) {
  ensure_machine();
  Engine engine;
  Json::Value out, error;
  tyk::event_routing::SendJsonRequest("app.nevo.helper_api.get_geo", Json::Value(Json::objectValue), out, error, {});
  const std::wstring key = nevo::storage_root_key(kVendor) + L"\\Common\\v2";
  Json::Value value;
  for (auto _ : state) {
    std::vector<BYTE> read(1024);
    DWORD size = static_cast<DWORD>(read.size()), type = 0;
    HKEY k = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k);
    RegQueryValueExW(k, L"geo", nullptr, &type, read.data(), &size);
    RegCloseKey(k);
    const std::string text = nevo::storage_manager::scramble(std::string(read.begin(), read.begin() + size));
    tyk::json::parse_text(text.data(), text.data() + text.size(), value);
    benchmark::DoNotOptimize(value);
  }
  if (value["geo"]["country"] != "CZ") state.SkipWithError("the value was not read");
}
BENCHMARK(BM_CachedGeoFloor_RegistryRead);

}  // namespace

BENCHMARK_MAIN();
