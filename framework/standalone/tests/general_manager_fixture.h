// The service's process as far as the general manager goes: the settings service, the
// RPC service, the product's constants and the telemetry pipeline registered; kqctl
// plays the user interface and the installer service.
#pragma once
#include <json/value.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rpc_fixture.h"
#include "standalone/dorvak_reporter.h"
#include "standalone/general_manager.h"
#include "standalone/product_params_provider.h"

namespace standalone_test {

// The product's constants, as the product's provider answers them.
class TestParams : public tyk::standalone::IProductParamsProvider {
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

// Stands in for the telemetry reporter, so that what the general manager hands it shows:
// every event goes to the event manager as an install event whose payload is the JSON
// text, and configuration changes are counted.
class TestReporter : public tyk::standalone::IDorvakReporter {
 public:
  std::wstring GetName() override { return plugin_name; }
  bool SendEvent(const std::wstring& event_id, const Json::Value& data) override;
  void Start() override {}
  void Stop() override {}
  void OnConfigChanged() override { ++config_changes; }

  std::atomic<int> config_changes{0};
  std::atomic<int> events{0};
};

class GeneralManagerTest : public RpcServiceTest {
 protected:
  Json::Value image_overrides() const override;
  void SetUp() override;
  void TearDown() override;

  // The installer service's notification, as kqctl sends it to an endpoint (default:
  // the service's); kqctl's exit status.
  int notify(const std::string& payload, const std::string& endpoint = "") const;
  // The start-up entry of the user interface in the machine's Run key; empty when absent.
  static std::wstring run_entry();
  // How often the text stands in this process's log ("5 GeneralMana: " finds the
  // general manager's lines of level 5).
  size_t logged_count(const std::string& text) const;

  std::shared_ptr<batt::KQGeneralManager> manager = std::make_shared<batt::KQGeneralManager>();
  std::shared_ptr<TestReporter> reporter = std::make_shared<TestReporter>();
};

}  // namespace standalone_test
