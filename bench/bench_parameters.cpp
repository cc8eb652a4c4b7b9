// The product's in-product messaging parameters next to their floor: the whole IPM set
// with field names through the extractor (request expansion, the table walk, a cache per
// entry) against the eight getters called directly into one map. Both read the same
// registry, settings, installation records and system.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <memory>
#include <string>

#include "kq/testing/machine_test.h"
#include "kq_parameters_extractor.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "utils/registry.h"

// A 32-bit program of the product, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";

struct bench_machine {
  kq::testing::TempMachine machine{kq::testing::json(
      R"({"programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_parameters.exe",
                        "target": "bench_parameters"}]})")};
  std::shared_ptr<tyk::standalone::Paths> paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
  std::shared_ptr<tyk::standalone::SettingsSvc> settings =
      std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
  batt::KQParametersExtractor extractor;

  bench_machine() {
    auto plugins = tyk::standalone::GetPluginManager();
    plugins->Register(paths);
    plugins->Register(settings);
    tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L"5.12.300.0", REG_SZ);
    const DWORD setup_version = 1234;
    tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductKey, L"SetupVersion", &setup_version, sizeof setup_version,
                             REG_DWORD);
    settings->SetString(L"zecfg://usercfg/General/Language", L"en_US");
    for (const wchar_t* flag : {L"salesOnlineContentEnabled", L"productDevelopmentResearchEnabled",
                                L"thirdPartyOfferEnabled", L"thirdPartyAnalyticsEnabled"})
      settings->SetDword((std::wstring(L"zecfg://usercfg/GDPR/") + flag).c_str(), 1);
  }
};

bench_machine& machine() {
  static bench_machine* m = new bench_machine;  // lives to the process's end
  return *m;
}

void BM_FullIpmSetWithFields(benchmark::State& state) {
  const batt::KQParametersExtractor& extractor = machine().extractor;
  for (auto _ : state) benchmark::DoNotOptimize(extractor.GetIpmParamsMapWithFields(tyk::standalone::ParameterNames{}));
}
BENCHMARK(BM_FullIpmSetWithFields);

void BM_FullIpmSetFloor(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    std::map<std::string, Json::Value> all;
    for (auto getter : {batt::GetProductIPMParams, batt::GetVersionIPMParams, batt::GetVersionTypeIPMParams,
                        batt::GetLanguageIPMParams, batt::GetOSVersionIPMParams, batt::GetHardwareIPMParams,
                        batt::GetBuildIPMParams, batt::GetGDPRIPMParams})
      all.merge(getter());
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_FullIpmSetFloor);

}  // namespace

BENCHMARK_MAIN();
