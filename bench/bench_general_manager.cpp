// The user interface's "app.gm.LoadResource" of the product's 32x32 icon, in the
// service's process (JSON request through event routing, the general manager's resource
// loader behind SafeJsonHandler), next to its floor: the same icon extracted, turned into
// an icon file and Base64-encoded by direct calls.
#include <benchmark/benchmark.h>
#include <shellapi.h>
#include <windows.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "kq/testing/machine_test.h"
#include "standalone/general_manager.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_params_provider.h"
#include "standalone/settings_svc.h"
#include "utils/base64.h"
#include "utils/icon_to_bitmap.h"

namespace {

// The same file the request benchmark names in its params, so both paths load one icon.
constexpr wchar_t kIcon[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestUI.ico";

// Fixed product parameters, registered with the plugin manager before the general manager starts.
class Params : public tyk::standalone::IProductParamsProvider {
 public:
  std::wstring GetName() override { return plugin_name; }
  uint32_t GetProductCode() override { return 154; }
  uint32_t GetMessagingProductCode() override { return 154; }
  uint32_t GetProductSubcode() override { return 1; }
  const wchar_t* GetProductId() override { return L"zentu-kq"; }
  const wchar_t* GetRegistryKey() override { return L"Software\\Zentu Software\\Kilnquest"; }
  const wchar_t* GetSetupVersionPath() override { return L"registry://LocalMachine/Kilnquest/SetupVersion"; }
  const wchar_t* GetVersionPath() override { return L"registry://LocalMachine/Kilnquest/Version"; }
  const wchar_t* GetUiExecutableName() override { return L"KilnquestUI.exe"; }
  const char* GetShortProductId() override { return "zentu_kq"; }
};

// One machine and one started general manager for the whole run.
struct Service {
  // Members are built in declaration order, so machine exists before the manager's initializer
  // runs, and both exist before this body registers plugins.
  Service()
      : machine(kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
          "names": ["tykloader", "tykjournal", "tykbasics", "tykconfstore", "tykserdes", "tykrouter", "tyktaskrun",
                    "tykthreadstats"]}]})")) {
    // Paths is registered first because SettingsSvc is built from it.
    auto plugins = tyk::standalone::GetPluginManager();
    auto paths = std::make_shared<tyk::standalone::Paths>(L"Software\\Zentu Software\\Kilnquest");
    plugins->Register(paths);
    plugins->Register(std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq"));
    plugins->Register(std::make_shared<Params>());
    // Started only after all three plugins are registered.
    manager->Start();
  }
  kq::testing::TempMachine machine;
  // Declared after machine, so it is destroyed first, while the machine still exists.
  std::shared_ptr<batt::KQGeneralManager> manager = std::make_shared<batt::KQGeneralManager>();
};

// Built on the first call and shared by both benchmarks for the whole run.
Service& service() {
  static Service s;
  return s;
}

void BM_LoadResourceRequest(benchmark::State& state) {
  service();
  Json::Value params;
  params["path"] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestUI.ico";
  for (auto _ : state) {
    Json::Value result, error;
    // Either a request that was not taken or an output under 5000 characters counts as no icon and
    // stops the run.
    if (!tyk::event_routing::SendJsonRequest("app.gm.LoadResource", params, result, error, {}) ||
        result["output"].asString().size() < 5000)
      return state.SkipWithError("no icon came back");
  }
}
// Wall time, so work done off the calling thread is counted too.
BENCHMARK(BM_LoadResourceRequest)->UseRealTime();

void BM_LoadResourceFloor_DirectCalls(benchmark::State& state) {
  // Called even though the calls here are direct, so both benchmarks run under the same machine
  // and started service.
  service();
  for (auto _ : state) {
    HICON large = nullptr, small = nullptr;
    // Asks for one large and one small icon at index 0; a zero count means the file gave none.
    if (ExtractIconExW(kIcon, 0, &large, &small, 1) == 0) return state.SkipWithError("no icon");
    std::vector<uint8_t> bytes;
    // The large icon becomes icon-file bytes, which are then Base64-encoded, as the request's
    // output is.
    tyk::icon_to_bitmap(large, bytes);
    std::string text = tyk::base64::encode(bytes.data(), bytes.data() + bytes.size());
    benchmark::DoNotOptimize(text);
    DestroyIcon(large);
    // Both handles are destroyed each iteration, including the small one, which is never used.
    DestroyIcon(small);
  }
}
BENCHMARK(BM_LoadResourceFloor_DirectCalls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
