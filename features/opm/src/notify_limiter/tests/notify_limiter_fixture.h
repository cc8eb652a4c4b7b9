// The notify limiter's tests: a machine with the task, routing and RPC modules, the log
// read at debug level, a clock the test moves, and the shared state as the registry holds
// it.
#pragma once
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <winreg.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/requests.h"
#include "notify_limiter/notify_limter_service.h"
#include "opm_fixture.h"
#include "time_wrapper.h"
#include "utils/base64.h"
#include "utils/hex.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace notify_limiter_test {

constexpr wchar_t kStateKey[] = L"SOFTWARE\\Zentu Software\\NotifyLimit";
constexpr char kStateKeyArgument[] = "'HKLM\\SOFTWARE\\Zentu Software\\NotifyLimit'";
constexpr wchar_t kLockFile[] = L"C:\\ProgramData\\Zentu Software\\notiylimit.lock";
constexpr __time64_t kStart = 1700000000;

class test_clock final : public tyk::opm::time_wrapper_intf {
 public:
  struct tm local_time() override {
    return tm{};
  }
  __time64_t now() override { return now_; }
  std::atomic<__time64_t> now_{kStart};
};

// The service with the test's clock in place of the machine's.
class clocked_service final : public tyk::notifyLimiter::notify_limiter_service {
 public:
  explicit clocked_service(std::shared_ptr<test_clock> clock)
      : notify_limiter_service(nullptr), clock_(std::move(clock)) {
    initialize();
  }
  std::shared_ptr<tyk::opm::time_wrapper_intf> create() override { return clock_; }

 private:
  std::shared_ptr<test_clock> clock_;
};

struct reply {
  Json::Value result;
  Json::Value error;
};

class NotifyLimiterTest : public opm_test::OpmTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun",
                  "tykthreadstats"]}]})");
    image["registry"] = registry_overrides();
    return image;
  }
  // Keys the test's image adds (raw hive paths).
  virtual Json::Value registry_overrides() const { return Json::Value(Json::objectValue); }

  void SetUp() override {
    OpmTest::SetUp();
    clock_ = std::make_shared<test_clock>();
  }
  void TearDown() override {
    service_.reset();
    OpmTest::TearDown();
  }

  void start_service() { service_ = std::make_unique<clocked_service>(clock_); }

  // A request through this process's event routing; the reply's result and error.
  static reply request(const std::string& name, const Json::Value& params) {
    reply answer;
    EXPECT_TRUE(tyk::event_routing::SendJsonRequest(name, params, answer.result, answer.error, {})) << name;
    return answer;
  }
  // The same on a thread of its own, for a request that may wait: its reply once it came.
  static std::shared_future<reply> request_in_background(const std::string& name, const Json::Value& params) {
    auto promise = std::make_shared<std::promise<reply>>();
    std::shared_future<reply> answer = promise->get_future().share();
    std::thread([promise, name, params] { promise->set_value(request(name, params)); }).detach();
    return answer;
  }
  static bool came(const std::shared_future<reply>& answer) {
    return answer.wait_for(std::chrono::milliseconds(tasklib_test::kPatience)) == std::future_status::ready;
  }
  static Json::Value error_of(unsigned code, const char* description) {
    Json::Value error;
    error["code"] = code;
    error["description"] = description;
    return error;
  }
  static Json::Value is_reserve(bool answer) {
    Json::Value result;
    result["is_reserve"] = answer;
    return result;
  }
  static Json::Value id(const std::string& name) {
    Json::Value params;
    params["id"] = name;
    return params;
  }

  // The stored value's bytes as they are; "(none)" without a value.
  static std::string stored_bytes(DWORD* type = nullptr) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
      return "(none)";
    std::vector<BYTE> data(1 << 20);
    DWORD size = static_cast<DWORD>(data.size());
    LONG error = RegQueryValueExW(key, L"settings", nullptr, type, data.data(), &size);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? std::string(data.begin(), data.begin() + size) : "(none)";
  }
  // The stored state's JSON text.
  static std::string stored_text() {
    std::string bytes = stored_bytes();
    auto decoded = tyk::base64::decode(bytes.data(), bytes.size());
    return std::string(decoded.begin(), decoded.end());
  }
  static Json::Value stored_state() {
    std::string text = stored_text();
    return text.empty() ? Json::Value() : kq::testing::json(text);
  }
  // The value as another process of the machine writes it: the bytes given in hex.
  void write_raw(const std::string& hex) const {
    ASSERT_EQ(run_tool("kqmachine reg add " + std::string(kStateKeyArgument) + " /v settings /t REG_BINARY /d " + hex +
                       " /f /reg:32"),
              0);
  }
  // A state document written by another process, as the products store it.
  void write_state(const std::string& json_text) const {
    const auto* first = reinterpret_cast<const uint8_t*>(json_text.data());
    std::string encoded = tyk::base64::encode(first, first + json_text.size());
    write_raw(to_narrow(tyk::hex_upper(encoded.data(), encoded.size())));
  }

  std::shared_ptr<test_clock> clock_;
  std::unique_ptr<clocked_service> service_;
};

}  // namespace notify_limiter_test
