// The settings module as the program reaches it: its own change subscriptions (any
// writer, registry values included) and the string read by path.
#include <mutex>

#include "standalone/property_path.h"
#include "standalone/settings_module.h"
#include "standalone/settings_svc.h"
#include "standalone_fixture.h"

namespace {

using namespace standalone_test;
using tyk::settings::PropertyPath;

// The service publishes the stores' folders and initialises the module.
class SettingsModuleTest : public ServiceTest {
 protected:
  // A subscription that collects the paths it is called with.
  std::unique_ptr<tyk::settings::ISubscription> subscribe(const wchar_t* path) {
    return tyk::settings::detail::settings_module()->Subscribe(
        GetModuleHandleW(nullptr),
        [this](std::wstring changed) {
          // Callbacks can arrive on another thread than the test's, so every access to `seen`
          // happens under `lock`.
          std::lock_guard hold(lock);
          seen.push_back(changed);
        },
        PropertyPath(path));
  }
  // The method returns a copy taken under the lock, so the test can compare it while further
  // callbacks may still come in.
  std::vector<std::wstring> collected() {
    std::lock_guard hold(lock);
    return seen;
  }

  std::mutex lock;
  std::vector<std::wstring> seen;
};

TEST_F(SettingsModuleTest, SubscriptionsHearEveryWriter) {
  auto exact = subscribe(L"zecfg://usercfg/General/DebugLogging");
  auto below = subscribe(L"zedef://config/Performance/*");
  auto registry = subscribe(L"registry://LocalMachine/Kilnquest/Version");
  ASSERT_TRUE(exact && below && registry);

  service->SetDword(L"zecfg://usercfg/General/DebugLogging", 1);
  ASSERT_EQ(run_tool("kqmachine settings set zentucfg://usercfg/General/DebugLogging 0"), 0);
  // No subscription covers Language, so this write must not appear in the list.
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/Language de_DE"), 0);
  ASSERT_EQ(run_tool("kqmachine settings set zedef://config/Performance/DiskIdleDC 60"), 0);
  // The tool writes the lowercase value name under the 32-bit view. The registry subscription
  // still reports it under its own path, spelled "Version".
  ASSERT_EQ(run_tool("kqmachine reg add \"HKLM\\SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest\" /v version /t "
                     "REG_SZ /d 2.2 /f"),
            0);
  // Other is a different value under the same key, and the registry subscription must not hear it.
  ASSERT_EQ(run_tool("kqmachine reg add \"HKLM\\SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest\" /v Other /t "
                     "REG_SZ /d x /f"),
            0);
  const std::vector<std::wstring> expected = {
      L"zecfg://usercfg/General/DebugLogging", L"zentucfg://usercfg/General/DebugLogging",
      L"zedef://config/Performance/DiskIdleDC", L"registry://LocalMachine/Kilnquest/Version"};
  EXPECT_TRUE(eventually([&] { return collected().size() >= expected.size(); }));
  // Waiting a little longer lets any extra, unexpected callbacks land before the exact comparison.
  Sleep(100);
  EXPECT_EQ(collected(), expected);

  // An ended subscription hears nothing more.
  exact.reset();
  service->SetDword(L"zecfg://usercfg/General/DebugLogging", 1);
  ASSERT_EQ(run_tool("kqmachine settings set zedef://config/Performance/DiskIdleDC 61"), 0);
  // Exactly one entry is added: the DiskIdleDC write. The DebugLogging write after the reset adds
  // nothing.
  EXPECT_TRUE(eventually([&] { return collected().size() == expected.size() + 1; }));
  EXPECT_EQ(collected().back(), L"zedef://config/Performance/DiskIdleDC");

  EXPECT_EQ(subscribe(L"mem://a/b/c"), nullptr) << "no store the module watches";
}

TEST_F(SettingsModuleTest, StringPropertyByPath) {
  service->SetString(L"zecfg://settings/Kelvaran/Server", L"https://example.test");
  std::wstring value = L"default";
  EXPECT_EQ(tyk::settings::GetStringProperty(L"zecfg://settings/Kelvaran/Server", &value), 0);
  EXPECT_EQ(value, L"https://example.test");
  value = L"default";
  // A missing path leaves the caller's default in place.
  EXPECT_EQ(tyk::settings::GetStringProperty(L"zecfg://settings/Kelvaran/None", &value), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(value, L"default");
}

TEST_F(SettingsModuleTest, ThirtyTwoBitPropertyOfAModuleThatIsLoaded) {
  service->SetDword(L"zecfg://settings/Kelvaran/Enabled", 0);
  service->SetString(L"zecfg://settings/Kelvaran/Text", L"1");
  struct Case {
    const wchar_t* path;
    int32_t status;
    uint32_t value;  // from a default of 7
  } cases[] = {
      {L"zecfg://settings/Kelvaran/Enabled", 0, 0},
      {L"zecfg://settings/Kelvaran/Absent", ERROR_PATH_NOT_FOUND, 7},
      {L"zecfg://settings/Kelvaran/Text", ERROR_INVALID_DATA, 7},
  };
  for (const auto& c : cases) {
    uint32_t value = 7;
    // A value stored as the string "1" is not converted. The call answers ERROR_INVALID_DATA and
    // keeps the default of 7.
    EXPECT_EQ(tyk::RequireAlreadyLoaded<tyk::SettingsModule>::get(c.path, &value), c.status) << c.path;
    EXPECT_EQ(value, c.value) << c.path;
  }
}

}  // namespace
