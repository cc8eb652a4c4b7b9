// The shared state's store: the registry value it writes, values it cannot read, a
// denied key, and the changes other processes make.
#include "notify_limiter/storage.h"

#include <algorithm>

#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "notify_limiter_fixture.h"

namespace {

using kq::testing::Arrivals;
using kq::testing::eventually;
using notify_limiter_test::NotifyLimiterTest;

class Handler final : public tyk::notifyLimiter::configuration_change_handler_intf {
 public:
  void on_configuration_change() override { calls.add(1); }
  Arrivals<int> calls;
};

class StateStore : public NotifyLimiterTest {
 protected:
  void SetUp() override {
    NotifyLimiterTest::SetUp();
    store_ = tyk::notifyLimiter::storage::factory().create(nullptr);
    // Changes count from the moment the key is watched.
    ASSERT_TRUE(eventually([&] {
      return has_logged("0 reg_watch: Registry path 'SOFTWARE\\Zentu Software\\NotifyLimit' is watched.");
    }));
  }
  void TearDown() override {
    store_.reset();
    NotifyLimiterTest::TearDown();
  }
  static bool key_exists_64(const wchar_t* key) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  std::unique_ptr<tyk::notifyLimiter::storage_intf> store_;
};

TEST_F(StateStore, NothingStoredReadsAsNullUntilAWriteThatReadsBackEqual) {
  EXPECT_TRUE(key_exists_64(L"SOFTWARE\\WOW6432Node\\Zentu Software\\NotifyLimit")) << "made by the watcher, 32-bit view";
  EXPECT_EQ(stored_bytes(), "(none)");
  EXPECT_TRUE(store_->get_value().isNull());
  EXPECT_TRUE(has_logged("0 nl_storage: Get value from storage call started."));
  EXPECT_TRUE(has_logged("0 nl_storage: Get value from storage call end."));

  Json::Value state = kq::testing::json(
      R"({"version": 2, "enable": false, "elements": [{"id": "caf\u00e9 \u2603", "last_time": -5,
          "time_limit": 9223372036854775807, "acknowledge": [1, {"a": null}]}]})");
  store_->persist(state);
  EXPECT_EQ(store_->get_value(), state);
  DWORD type = 0;
  std::string bytes = stored_bytes(&type);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(bytes.size() % 4, 0u);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
  })) << bytes;
  EXPECT_EQ(stored_text(), tyk::json::to_compact_string(state)) << "compact JSON, no final line feed";
  EXPECT_TRUE(has_logged("0 nl_storage: The new data has been successfully stored."));
  EXPECT_TRUE(has_logged("0 nl_storage: Call persist data '" + tyk::json::to_compact_string(state) + "'."));

  // Not called by the service, but part of the store: the key goes, and a second time
  // that is a logged failure.
  store_->delete_all();
  EXPECT_FALSE(key_exists_64(L"SOFTWARE\\WOW6432Node\\Zentu Software\\NotifyLimit"));
  store_->delete_all();
  EXPECT_TRUE(has_logged(
      "7 nl_storage: Failed to delete registry key (path: 'SOFTWARE\\Zentu Software\\NotifyLimit') filed with error "
      "0x00000002."));
}

TEST_F(StateStore, AValueThatIsNoBase64OfAJsonObjectFailsToRead) {
  struct Case {
    const char* what;
    std::string hex;
    std::string message;  // the start of what is thrown
  };
  const Case cases[] = {
      {"5 bytes, no multiple of 4", "3132333435", "* Line 1, Column 1"},
      {"Base64 of a JSON array", "5731303D", "the value is no JSON object"},  // "W10=" is []
      {"Base64 of broken JSON", "657A453D", "* Line 1, Column 2"},           // "ezE=" is {1
      {"not Base64 at all", "00FF10A0", "* Line 1, Column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_raw(c.hex);
    try {
      store_->get_value();
      ADD_FAILURE() << "no exception";
    } catch (const tyk::exceptions::error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(e.code(), tyk::exceptions::no_code);
    }
    // jsoncpp's messages span lines: the log file is searched as it is.
    EXPECT_NE(file_content(opm_test::kLogFile)
                  .find("7 nl_storage: Fail to parse NL settings with following description '" + c.message),
              std::string::npos);
  }
}

TEST_F(StateStore, EachChangeOfTheKeyCallsEveryRegisteredHandlerOnce) {
  Handler first, second;
  auto first_token = store_->register_change_handler(&first);
  auto second_token = store_->register_change_handler(&second);
  write_state(R"({"version":2,"elements":[]})");
  ASSERT_TRUE(first.calls.wait_for(1));
  ASSERT_TRUE(second.calls.wait_for(1));
  EXPECT_TRUE(has_logged("0 nl_storage: On registry value change arrived."));

  // A dropped token: that handler hears of no change after it.
  second_token.reset();
  store_->persist(kq::testing::json(R"({"version":2,"elements":[],"enable":true})"));
  ASSERT_TRUE(first.calls.wait_for(2)) << "its own writes too";
  EXPECT_EQ(second.calls.size(), 1u);
}

class DeniedStateStore : public StateStore {
 protected:
  Json::Value registry_overrides() const override {
    return kq::testing::json(
        R"({"HKLM\\SOFTWARE\\WOW6432Node\\Zentu Software\\NotifyLimit": {"@sd": "read=none;write=none"}})");
  }
  void SetUp() override {
    NotifyLimiterTest::SetUp();
    store_ = tyk::notifyLimiter::storage::factory().create(nullptr);
  }
};

// A key that exists but cannot be read is no empty state (a write over it would drop
// every other product's records). Writes are refused only to callers without backup
// semantics: the peer process's tests show them.
TEST_F(DeniedStateStore, AKeyThatCannotBeReadFailsWithTheWindowsCode) {
  try {
    store_->get_value();
    ADD_FAILURE() << "no exception";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(std::string(e.what()), "Failed to read value from registry.");
  }
  EXPECT_TRUE(has_logged(
      "7 nl_storage: Failed to read value from registry (path: 'SOFTWARE\\Zentu Software\\NotifyLimit', value name: "
      "'') with error 0x00000005."));
}

}  // namespace
