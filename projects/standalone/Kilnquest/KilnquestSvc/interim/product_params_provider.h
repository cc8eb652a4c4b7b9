// The product's constants for the framework's components.
#pragma once
#include "standalone/product_params_provider.h"

namespace batt {

// Returns fixed values only: the product code and the messaging product code are the same number,
// and nothing is read from the registry or the settings.
class KQParamsProvider : public tyk::standalone::IProductParamsProvider {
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

}  // namespace batt
