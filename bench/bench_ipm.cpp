// The user interface's "app.IPM.BuildURL" in the service's process (JSON request through
// event routing to the IPM plug-in, with the RPC service, the settings service for the
// host and a parameters extractor answering a fixed map of the product's 17 keys), next
// to its floor: the same URL appended from the same map and request by plain string
// operations.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "event_routing/requests.h"
#include "kq/testing/machine_test.h"
#include "net/url_builder.h"
#include "standalone/ipm.h"
#include "standalone/parameters_extractor.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/settings_svc.h"

namespace {

using tyk::standalone::ParameterMap;

// Values of the shape the product's getters deliver.
const ParameterMap& product_values() {
  static const ParameterMap values{
      {"action", 1},          {"p_age", 12},          {"p_bld", "cookie-4711"}, {"p_hid", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
      {"p_lid", "en-us"},     {"p_lng", "en"},        {"p_midex", std::string(64, 'f')}, {"p_osv", "10.0"},
      {"p_pro", 134},         {"p_vbd", 118},         {"p_vep", 1},             {"p_ves", 4},
      {"p_vty", "Release"},   {"p_cpp", "kq"},        {"p_dev", "laptop"},      {"p_chn", "web site"},
      {"p_plt", "x64"}};
  return values;
}

std::shared_ptr<tyk::standalone::ParametersExtractor> fixed_extractor() {
  tyk::standalone::ParameterEntry entry;
  tyk::standalone::ParameterNames keys;
  for (const auto& [key, value] : product_values()) {
    entry.keys.emplace_back(key, "");
    keys.push_back(key);
  }
  entry.getter = [] { return product_values(); };
  return std::make_shared<tyk::standalone::ParametersExtractor>(
      tyk::standalone::ParameterTable{}, tyk::standalone::ParameterTable{std::move(entry)},
      tyk::standalone::ParameterGroups{}, tyk::standalone::ParameterGroups{{tyk::standalone::kIpmUrlParamsDefault, keys}});
}

// One machine with the plug-ins and the IPM requests for the whole run.
struct Service {
  Service()
      : machine(kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
          "names": ["tykloader", "tykjournal", "tykbasics", "tykconfstore", "tykserdes", "tykrouter", "tykrouterrpc",
                    "tyktaskrun", "tykthreadstats"]}]})")) {
    auto plugins = tyk::standalone::GetPluginManager();
    auto paths = std::make_shared<tyk::standalone::Paths>(L"Software\\Zentu Software\\Kilnquest");
    plugins->Register(paths);
    plugins->Register(std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq"));
    plugins->Register(std::make_shared<tyk::standalone::RpcSvc>());
    plugins->Register(fixed_extractor());
    tyk::standalone::InitIpm();
  }
  kq::testing::TempMachine machine;
};

Service& service() {
  static Service s;
  return s;
}

Json::Value request() {
  Json::Value params;
  params["p_elm"] = 3;
  params["x"].append("a");
  params["x"].append("b c");
  return params;
}

void BM_BuildUrlRequest(benchmark::State& state) {
  service();
  const Json::Value params = request();
  for (auto _ : state) {
    Json::Value result, error;
    if (!tyk::event_routing::SendJsonRequest("app.IPM.BuildURL", params, result, error, {}) || !error.isNull())
      return state.SkipWithError("no address came back");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BuildUrlRequest)->UseRealTime();

// The plug-in's own share: its BuildURL called directly.
void BM_BuildUrlDirect(benchmark::State& state) {
  service();
  auto ipm = tyk::standalone::GetPlugin<tyk::standalone::IIpm>(tyk::standalone::GetPluginManager());
  if (!ipm) return state.SkipWithError("no plug-in");
  const Json::Value params = request();
  for (auto _ : state) benchmark::DoNotOptimize(ipm->BuildURL(params));
}
BENCHMARK(BM_BuildUrlDirect)->UseRealTime();

void BM_BuildUrlFloor_PlainAppends(benchmark::State& state) {
  service();
  const Json::Value params = request();
  for (auto _ : state) {
    ParameterMap values = product_values();
    values["p_elm"] = params["p_elm"];
    values["x"] = params["x"];
    std::string url = "https://ipm.kilnquest.example/?";
    for (const auto& [key, value] : values) {
      if (value.isArray()) {
        for (const Json::Value& item : value) url += key + "=" + tyk::net::UrlEncode(item.asString()) + "&";
      } else {
        url += key + "=" + tyk::net::UrlEncode(value.asString()) + "&";
      }
    }
    url.pop_back();
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_BuildUrlFloor_PlainAppends)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
