// The cookie store: what it writes to the registry, lifetimes on a clock the test moves,
// failures, and cookies another process sets.
#include <winreg.h>

#include <atomic>

#include "cookie_accessor.h"
#include "kq/testing/error_of.h"
#include "kq/testing/eventually.h"
#include "opm_fixture.h"
#include "utils/base64.h"
#include "utils/string_conv.h"

namespace {

using kq::testing::error_of;
using kq::testing::eventually;
using opm_test::kCookieKey;
using opm_test::kCookieKeyArgument;

class test_clock final : public tyk::opm::time_wrapper_intf {
 public:
  struct tm local_time() override {
    return tm{};
  }
  __time64_t now() override { return now_; }
  std::atomic<__time64_t> now_{1700000000};
};

// The store with the test's clock in place of the machine's.
class clocked_cookies final : public tyk::opm::cookie_accessor {
 public:
  clocked_cookies(const std::wstring& product, std::shared_ptr<test_clock> clock)
      : cookie_accessor(product, nullptr), clock_(std::move(clock)) {
    start();
  }
  std::shared_ptr<tyk::opm::time_wrapper_intf> create() override { return clock_; }

 private:
  std::shared_ptr<test_clock> clock_;
};

class Cookies : public opm_test::OpmTest {
 protected:
  void SetUp() override {
    OpmTest::SetUp();
    clock_ = std::make_shared<test_clock>();
    cookies_ = std::make_unique<clocked_cookies>(L"zentu_kq", clock_);
  }
  void TearDown() override {
    cookies_.reset();
    OpmTest::TearDown();
  }
  // The owner's value as stored: its type, and its data decoded from Base64.
  static std::string stored(const wchar_t* owner, DWORD* type = nullptr) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCookieKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
      return "(no key)";
    BYTE data[4096];
    DWORD size = sizeof data;
    LONG error = RegQueryValueExW(key, owner, nullptr, type, data, &size);
    RegCloseKey(key);
    if (error != ERROR_SUCCESS) return "(none)";
    auto bytes = tyk::base64::decode(reinterpret_cast<const char*>(data), size);
    return std::string(bytes.begin(), bytes.end());
  }
  // A value written as another process of the machine writes it.
  void write_raw(const std::string& owner, const std::string& hex) const {
    ASSERT_EQ(run_tool("kqmachine reg add " + std::string(kCookieKeyArgument) + " /v " + owner + " /t REG_BINARY /d " +
                       hex + " /f /reg:32"),
              0);
  }

  std::shared_ptr<test_clock> clock_;
  std::unique_ptr<tyk::opm::cookie_accessor_intf> cookies_;
};

TEST_F(Cookies, ACookieIsStoredAsBase64JsonOfItsOwner) {
  cookies_->set_product_cookie("visited", true, 86400);
  DWORD type = 0;
  EXPECT_EQ(stored(L"zentu_kq", &type), R"({"visited":{"exp":86400,"time":1700000000,"val":true}})");
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  cookies_->set_cookie("shared", Json::Value("text"), std::nullopt);
  EXPECT_EQ(stored(L"global"), R"({"shared":{"time":1700000000,"val":"text"}})");
  EXPECT_TRUE(has_logged("2 cookie_mgr: Set product cookie 'visited' (data: 'true', expiration: 86400s)."));
  EXPECT_TRUE(has_logged("2 cookie_mgr: Set cookie 'shared' (data: '\"text\"', expiration: 0s).."));

  // Another product's cookies are read by that product's name; writing stays with this one.
  auto other = std::make_unique<clocked_cookies>(L"zentu_other", clock_);
  other->set_product_cookie("theirs", 5, std::nullopt);
  EXPECT_EQ(cookies_->get_product_cookie(L"zentu_other", "theirs"), Json::Value(5));
  EXPECT_TRUE(cookies_->get_product_cookie(L"zentu_kq", "theirs").isNull());
}

TEST_F(Cookies, LifetimesAndAges) {
  cookies_->set_product_cookie("a", 1, 10);
  cookies_->set_product_cookie("b", 2, std::nullopt);
  clock_->now_ += 10;
  EXPECT_EQ(cookies_->get_product_cookie(L"zentu_kq", "a"), Json::Value(1)) << "valid at exactly its lifetime";
  clock_->now_ += 1;
  EXPECT_TRUE(cookies_->get_product_cookie(L"zentu_kq", "a").isNull());
  EXPECT_EQ(stored(L"zentu_kq"), R"({"b":{"time":1700000000,"val":2}})") << "the expired cookie left the registry";
  uint64_t age = 0;
  EXPECT_TRUE(cookies_->get_product_cookie_age(L"zentu_kq", "b", age));
  EXPECT_EQ(age, 11u);
  EXPECT_FALSE(cookies_->get_product_cookie_age(L"zentu_kq", "a", age));

  // Set again without a lifetime: the old one stays and counts from the new time.
  cookies_->set_cookie("g", "x", 5);
  clock_->now_ += 4;
  cookies_->set_cookie("g", "y", std::nullopt);
  clock_->now_ += 5;
  EXPECT_TRUE(cookies_->get_cookie_age("g", age));
  EXPECT_EQ(age, 5u);
  clock_->now_ += 1;
  EXPECT_TRUE(cookies_->get_cookie("g").isNull());
  EXPECT_EQ(stored(L"global"), "(none)") << "its owner's last cookie: the value is deleted";

  // A clock set back: a cookie set "later" has not expired and is 0 seconds old.
  cookies_->set_cookie("h", 1, 10);
  clock_->now_ -= 3600;
  EXPECT_EQ(cookies_->get_cookie("h"), Json::Value(1));
  EXPECT_TRUE(cookies_->get_cookie_age("h", age));
  EXPECT_EQ(age, 0u);
}

TEST_F(Cookies, DeletingCookies) {
  cookies_->delete_cookie("none");
  EXPECT_TRUE(has_logged("5 cookie_mgr: Removing global cookie value 'none' does not exist"));
  cookies_->set_product_cookie("a", 1, std::nullopt);
  cookies_->set_product_cookie("b", 2, std::nullopt);
  cookies_->delete_product_cookie("a");
  EXPECT_TRUE(cookies_->get_product_cookie(L"zentu_kq", "a").isNull()) << "a deleted cookie leaves the cache";
  EXPECT_EQ(stored(L"zentu_kq"), R"({"b":{"time":1700000000,"val":2}})");
  cookies_->delete_product_cookies();
  EXPECT_EQ(stored(L"zentu_kq"), "(none)");
  EXPECT_TRUE(cookies_->get_product_cookie(L"zentu_kq", "b").isNull());
  cookies_->delete_product_cookies();  // nothing left: reported, not thrown
  EXPECT_TRUE(has_logged(
      "7 cookie_mgr: Failed to delete registry key (path: 'SOFTWARE\\Zentu Software\\OPM\\data', value: 'zentu_kq') "
      "filed with error 0x00000002."));
}

TEST_F(Cookies, AnUnreadableValueFailsItsReadsAndNothingElse) {
  write_raw("zentu_bad", "00FF10");     // no Base64
  write_raw("zentu_list", "5731303d");  // "W10=", the Base64 of [], no object
  EXPECT_NE(error_of([&] {
              cookies_->get_product_cookie(L"zentu_bad", "x");
            }).find("Fail to parse cookie data with following description '"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { cookies_->get_product_cookie(L"zentu_list", "x"); }),
            "Fail to parse cookie data with following description 'the value is no JSON object'");
  // Read again on the next use, and still failing.
  EXPECT_NE(error_of([&] { cookies_->get_product_cookie(L"zentu_bad", "x"); }), "(no error)");
  cookies_->set_cookie("fine", 1, std::nullopt);
  EXPECT_EQ(cookies_->get_cookie("fine"), Json::Value(1));
}

TEST_F(Cookies, ACookieAnotherProcessSetsIsSeenAfterItsNotification) {
  EXPECT_TRUE(cookies_->get_cookie("shared").isNull());  // cached as absent
  auto other = probe();
  other.write_line("cookie shared {\"n\":5}");
  std::string line;
  ASSERT_TRUE(other.read_line(&line, 20000));
  ASSERT_EQ(line, "set");
  Json::Value expected;
  expected["n"] = 5;
  EXPECT_TRUE(eventually([&] { return cookies_->get_cookie("shared") == expected; }));

  // A corrupt value of another owner fails its reload (logged); the watch thread goes on.
  write_raw("zentu_bad", "00FF10");
  // (jsoncpp's description spans lines: the log file is searched as it is.)
  EXPECT_TRUE(eventually([&] {
    return file_content(opm_test::kLogFile)
               .find("7 cookie_mgr: Reloading cookie value 'zentu_bad' failed: Fail to parse cookie data") !=
           std::string::npos;
  }));
  other.write_line("cookie after 1");
  ASSERT_TRUE(other.read_line(&line, 20000));
  EXPECT_TRUE(eventually([&] { return cookies_->get_cookie("after") == Json::Value(1); }));
}

}  // namespace
