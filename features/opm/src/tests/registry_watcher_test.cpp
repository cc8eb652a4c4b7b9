// The registry watcher: changes made by other processes reach every live handler once,
// with the key's path.
#include <winreg.h>

#include <functional>
#include <stdexcept>

#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "opm_fixture.h"
#include "registry_watcher.h"
#include "utils/string_conv.h"

namespace {

using kq::testing::Arrivals;
using kq::testing::eventually;
using opm_test::kCookieKey;
using opm_test::kCookieKeyArgument;

constexpr auto kNoCall = std::chrono::milliseconds(500);  // a change that must call nothing is given this long

class Handler final : public tyk::opm::registry_change_handler_intf {
 public:
  void on_registry_change(const std::wstring& path) override {
    if (during_first && calls.size() == 0) during_first();
    calls.add(path);
    if (fail) throw std::runtime_error("handler failed");
  }
  Arrivals<std::wstring> calls;
  bool fail = false;
  std::function<void()> during_first;  // run inside the first call, before it returns
};

class RegistryWatcher : public opm_test::OpmTest {
 protected:
  void SetUp() override {
    OpmTest::SetUp();
    watcher_ = tyk::opm::registry_watcher::factory().create(nullptr);
  }
  void TearDown() override {
    watcher_.reset();
    OpmTest::TearDown();
  }
  // A change by another process: kqmachine writes a value of the key (32-bit view).
  void set_value(const std::string& key_argument, const std::string& name) {
    ASSERT_EQ(run_tool("kqmachine reg add " + key_argument + " /v " + name + " /d 1 /f /reg:32"), 0);
  }
  bool key_exists(const wchar_t* key, REGSAM view) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // Sets the paths and waits until the watch thread armed them.
  void watch(const std::vector<std::wstring>& paths) {
    std::vector<size_t> before;
    for (const auto& path : paths) before.push_back(logged_count(armed(path)));
    watcher_->set_paths(paths);
    for (size_t i = 0; i < paths.size(); ++i)
      ASSERT_TRUE(eventually([&] { return logged_count(armed(paths[i])) > before[i]; }));
  }
  static std::string armed(const std::wstring& path) {
    return "0 reg_watch: Registry path '" + to_narrow(path) + "' is watched.";
  }
  std::unique_ptr<tyk::opm::registry_watcher_intf> watcher_;
};

TEST_F(RegistryWatcher, AValueChangeCallsEveryHandlerOnceAndASubkeyChangeNone) {
  Handler first, second;
  auto first_token = watcher_->register_handler(&first);
  auto second_token = watcher_->register_handler(&second);
  watch({kCookieKey});
  EXPECT_TRUE(key_exists(L"SOFTWARE\\WOW6432Node\\Zentu Software\\OPM\\data", KEY_WOW64_64KEY))
      << "created in the 32-bit view";

  set_value(kCookieKeyArgument, "zentu_kq");
  ASSERT_TRUE(first.calls.wait_for(1));
  ASSERT_TRUE(second.calls.wait_for(1));
  EXPECT_EQ(first.calls.values(), std::vector<std::wstring>{kCookieKey});

  // A subkey made by itself is a change of the key; a value inside it is not.
  const std::string subkey = "'HKLM\\SOFTWARE\\Zentu Software\\OPM\\data\\inner'";
  set_value(subkey, "first");
  ASSERT_TRUE(first.calls.wait_for(2));
  set_value(subkey, "second");
  EXPECT_FALSE(first.calls.wait_for(3, kNoCall));
  set_value(kCookieKeyArgument, "global");
  ASSERT_TRUE(first.calls.wait_for(3));
  ASSERT_TRUE(second.calls.wait_for(3));
  EXPECT_EQ(first.calls.size(), 3u);
  EXPECT_EQ(second.calls.size(), 3u);
}

TEST_F(RegistryWatcher, TheSecondOfTwoKeysReportsItsOwnPath) {
  Handler handler;
  auto token = watcher_->register_handler(&handler);
  const std::wstring limits = L"SOFTWARE\\Zentu Software\\NotifyLimit";
  watch({kCookieKey, limits});
  set_value("'HKLM\\SOFTWARE\\Zentu Software\\NotifyLimit'", "settings");
  ASSERT_TRUE(handler.calls.wait_for(1));
  EXPECT_EQ(handler.calls.values(), std::vector<std::wstring>{limits});

  // set_path replaces the list: only the new key is watched, and goes on being watched.
  watch({kCookieKey});
  set_value("'HKLM\\SOFTWARE\\Zentu Software\\NotifyLimit'", "settings");
  EXPECT_FALSE(handler.calls.wait_for(2, kNoCall));
  for (size_t change = 2; change <= 3; ++change) {
    set_value(kCookieKeyArgument, "v" + std::to_string(change));
    ASSERT_TRUE(handler.calls.wait_for(change));
  }
  EXPECT_EQ(handler.calls.values().back(), kCookieKey);
}

TEST_F(RegistryWatcher, DroppedTokensAndThrowingHandlers) {
  Handler dropped, throwing, kept;
  auto dropped_token = watcher_->register_handler(&dropped);
  auto throwing_token = watcher_->register_handler(&throwing);
  auto kept_token = watcher_->register_handler(&kept);
  throwing.fail = true;
  dropped_token.reset();
  watch({kCookieKey});
  for (size_t change = 1; change <= 2; ++change) {
    set_value(kCookieKeyArgument, "v" + std::to_string(change));
    // The throwing handler neither keeps the one after it from its call nor ends the thread.
    ASSERT_TRUE(kept.calls.wait_for(change));
  }
  EXPECT_EQ(throwing.calls.size(), 2u);
  EXPECT_EQ(dropped.calls.size(), 0u);
  EXPECT_TRUE(has_logged("7 reg_watch: Registry change handler failed with exception, reason: handler failed"));
}

// A handler reads the key after the change that woke it: a change made while it runs
// (here by another process, before the handler returns) calls it again.
TEST_F(RegistryWatcher, AChangeMadeWhileTheHandlersRunCallsThemAgain) {
  Handler handler;
  handler.during_first = [this] { set_value(kCookieKeyArgument, "during"); };
  auto token = watcher_->register_handler(&handler);
  watch({kCookieKey});
  set_value(kCookieKeyArgument, "before");
  ASSERT_TRUE(handler.calls.wait_for(1));
  EXPECT_TRUE(handler.calls.wait_for(2)) << "the change made during the first call was lost";
}

TEST_F(RegistryWatcher, AnEmptyPathIsReportedAndNothingIsWatched) {
  watcher_->stop();  // before any set operation: nothing to stop
  Handler handler;
  auto token = watcher_->register_handler(&handler);
  watcher_->set_paths({kCookieKey, L""});
  EXPECT_TRUE(eventually([&] { return has_logged("7 reg_watch: Failed to create registry path , with error '87'."); }));
  set_value(kCookieKeyArgument, "zentu_kq");
  EXPECT_FALSE(handler.calls.wait_for(1, kNoCall)) << "not even the first key is watched";
}

}  // namespace
