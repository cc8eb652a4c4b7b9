// The product's constants, as the framework's components find them: through the plug-in
// manager by the provider's interface.
#include <gtest/gtest.h>

#include "kq_params_provider.h"
#include "standalone/plugin_manager.h"

namespace {

// Registers the concrete provider, then looks it up only by the interface, so the test passes only
// when that interface reaches it.
TEST(KQParamsProvider, ComponentsFindTheProductsConstantsByTheInterface) {
  auto plugins = tyk::standalone::GetPluginManager();
  plugins->Register(std::make_shared<batt::KQParamsProvider>());
  auto provider = tyk::standalone::GetPlugin<tyk::standalone::IProductParamsProvider>(plugins);
  ASSERT_NE(provider, nullptr);
  // The product code and the messaging product code are expected to be the same number.
  EXPECT_EQ(provider->GetProductCode(), 154u);
  EXPECT_EQ(provider->GetMessagingProductCode(), 154u);
  EXPECT_EQ(provider->GetProductSubcode(), 1u);
  EXPECT_STREQ(provider->GetProductId(), L"zentu-kq");
  EXPECT_STREQ(provider->GetShortProductId(), "zentu_kq");
  EXPECT_STREQ(provider->GetRegistryKey(), L"Software\\Zentu Software\\Kilnquest");
  EXPECT_STREQ(provider->GetSetupVersionPath(), L"registry://LocalMachine/Kilnquest/SetupVersion");
  EXPECT_STREQ(provider->GetVersionPath(), L"registry://LocalMachine/Kilnquest/Version");
  EXPECT_STREQ(provider->GetUiExecutableName(), L"KilnquestUI.exe");
}

}  // namespace
