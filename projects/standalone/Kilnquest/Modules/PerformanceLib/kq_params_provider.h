// This product's answers to the framework's product questions, and the parameters it
// reports to remote configuration.
#pragma once
#include "standalone/product_params_provider.h"

namespace batt {

class KQParamsProvider final : public tyk::standalone::IProductParamsProvider {
 public:
  std::wstring GetName() override { return plugin_name; }
  uint32_t GetProductCode() override;
  uint32_t GetMessagingProductCode() override;
  uint32_t GetProductSubcode() override;
  const wchar_t* GetProductId() override;
  const wchar_t* GetRegistryKey() override;
  const wchar_t* GetSetupVersionPath() override;
  const wchar_t* GetVersionPath() override;
  const wchar_t* GetUiExecutableName() override;
  const char* GetShortProductId() override;
};

// Starts the remote-configuration client (plug-in "KelvaranClient") with the product's
// parameter names; its result is not looked at.
void StartKelvaranClient();

}  // namespace batt
