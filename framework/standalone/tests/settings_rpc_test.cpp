// The settings requests, sent by kqctl as the user of session 1 to the service's
// endpoint: reads of the user, default and product registry values, writes of user
// settings with their types and change notifications, refused paths and malformed
// requests that write nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <json/writer.h>

#include "rpc_fixture.h"
#include "standalone/settings_rpc.h"
#include "utils/string_conv.h"

namespace standalone_test {
namespace {

using kq::testing::json;

// SetUp registers the settings request handlers on the fixture's settings service, and TearDown
// unregisters them before the base fixture tears down.
class SettingsRequestTest : public RpcServiceTest {
 protected:
  void SetUp() override {
    RpcServiceTest::SetUp();
    tyk::standalone::RegisterSettingsRPCHandlers(*settings);
  }
  void TearDown() override {
    tyk::standalone::UnregisterSettingsRPCHandlers();
    RpcServiceTest::TearDown();
  }
  // The reply of the request from the user interface in session 1; its exit status in
  // `status`.
  Json::Value call(const std::string& request, const std::string& params, int* status = nullptr) {
    Json::Value reply;
    std::string output;
    // kqctl sends the request as the session 1 user. It returns the exit code, fills `reply` with
    // the parsed JSON and fills `output` with its text.
    int code = kqctl("--session 1 call " + request + " " + quoted(params), &reply, &output);
    if (status) *status = code;
    // Failures are JSON objects too. The raw output is printed when a reply is not an object.
    EXPECT_TRUE(reply.isObject()) << output;
    return reply;
  }
  // A refusal carries the same text in result.Results.Error and in error.description.
  static Json::Value failure(const std::string& text) {
    Json::Value reply;
    reply["result"]["Results"]["Error"] = text;
    reply["error"]["description"] = text;
    return reply;
  }
  // The status of GetDword is ignored. When nothing is stored, 0xDEAD stays, and the tests below
  // use that to show that nothing was written.
  uint32_t dword(const wchar_t* path, uint32_t otherwise = 0xDEAD) {
    uint32_t value = otherwise;
    settings->GetDword(path, &value);
    return value;
  }
  // "(none)" plays the same role for string values.
  std::wstring text(const wchar_t* path) {
    std::wstring value = L"(none)";
    settings->GetString(path, value);
    return value;
  }
  static void set_product_value(const wchar_t* name, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Kilnquest", 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
};

TEST_F(SettingsRequestTest, GetPropertyAnswersEveryPathAMissingOneWithEmptyText) {
  settings->SetString(L"zecfg://usercfg/General/Language", L"de_DE");
  int status = -1;
  // The duplicate path appears once in the result object. The missing path is answered with "".
  Json::Value reply = call("app.Settings.GetProperty",
                           R"(["zecfg://usercfg/General/Language", "zecfg://usercfg/General/Missing",
                               "zecfg://usercfg/General/Language"])",
                           &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply, json(R"({"error": null, "result": {"zecfg://usercfg/General/Language": "de_DE",
                                                      "zecfg://usercfg/General/Missing": ""}})"));
}

TEST_F(SettingsRequestTest, SetPropertyWritesABooleanAsADwordAndAnnouncesIt) {
  Event changed;
  int32_t cookie = settings->RegisterForChangeNotifications(L"zecfg://usercfg/General/RunWhenWindowsStarts",
                                                            [&changed] { changed.set(); });
  int status = -1;
  // The boolean true is stored as the 32-bit value 1, and false below as 0.
  EXPECT_EQ(call("app.Settings.SetProperty", R"({"zecfg://usercfg/General/RunWhenWindowsStarts": true})", &status),
            json(R"({"error": null, "result": null})"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dword(L"zecfg://usercfg/General/RunWhenWindowsStarts"), 1u);
  EXPECT_TRUE(changed.wait());
  // The subscription is removed before the second write, so `changed` is not set again by it.
  settings->UnregisterForChangeNotifications(cookie);

  call("app.Settings.SetProperty", R"({"zecfg://usercfg/General/RunWhenWindowsStarts": false})");
  EXPECT_EQ(dword(L"zecfg://usercfg/General/RunWhenWindowsStarts"), 0u);
}

// Numbers keep a number's type (the narrowest that holds them), so readers of either
// width find them; and the user interface reads back what it wrote.
TEST_F(SettingsRequestTest, ValuesKeepTheirTypeAndReadBackAsWritten) {
  // Expected storage, traced: 5 and 7.0 are stored as 32-bit values. -1 and 4294967295 both read
  // back as 0xFFFFFFFF. 5000000000 does not fit in 32 bits and is stored as a 64-bit value. 1.5 is
  // stored as the text "1.5", "x" as text, and null as empty text.
  call("app.Settings.SetProperty", R"({"zecfg://usercfg/T/Small": 5, "zecfg://usercfg/T/Negative": -1,
                                       "zecfg://usercfg/T/Large": 5000000000, "zecfg://usercfg/T/Top": 4294967295,
                                       "zecfg://usercfg/T/Whole": 7.0, "zecfg://usercfg/T/Fraction": 1.5,
                                       "zecfg://usercfg/T/Text": "x", "zecfg://usercfg/T/Null": null})");
  EXPECT_EQ(dword(L"zecfg://usercfg/T/Small"), 5u);
  EXPECT_EQ(dword(L"zecfg://usercfg/T/Negative"), 0xFFFFFFFFu);
  EXPECT_EQ(dword(L"zecfg://usercfg/T/Top"), 0xFFFFFFFFu);
  EXPECT_EQ(dword(L"zecfg://usercfg/T/Whole"), 7u);
  uint64_t large = 0;
  EXPECT_EQ(settings->GetQword(L"zecfg://usercfg/T/Large", &large), 0);
  EXPECT_EQ(large, 5000000000u);
  EXPECT_EQ(text(L"zecfg://usercfg/T/Fraction"), L"1.5");
  EXPECT_EQ(text(L"zecfg://usercfg/T/Text"), L"x");
  EXPECT_EQ(text(L"zecfg://usercfg/T/Null"), L"");

  Json::Value reply = call("app.Settings.GetProperty",
                           R"(["zecfg://usercfg/T/Small", "zecfg://usercfg/T/Negative", "zecfg://usercfg/T/Large",
                               "zecfg://usercfg/T/Fraction", "zecfg://usercfg/T/Text", "zecfg://usercfg/T/Null"])");
  // GetProperty answers every value as a string. The negative value reads back as "-1", although a
  // 32-bit read gives 0xFFFFFFFF.
  EXPECT_EQ(reply["result"], json(R"({"zecfg://usercfg/T/Small": "5", "zecfg://usercfg/T/Negative": "-1",
                                      "zecfg://usercfg/T/Large": "5000000000", "zecfg://usercfg/T/Fraction": "1.5",
                                      "zecfg://usercfg/T/Text": "x", "zecfg://usercfg/T/Null": ""})"));
}

// Every refusal answers the failure reply and writes nothing, whichever member is at fault.
TEST_F(SettingsRequestTest, ARequestWithAMemberThatIsNotValidWritesNone) {
  // In every case the refused member comes after a valid write to A. The reply names only the
  // member at fault, and A must stay unwritten.
  struct Case {
    const char* params;
    const char* text;
  } cases[] = {
      {R"({"registry://LocalMachine/Kilnquest/Version": "9", "zecfg://usercfg/General/A": 1})",
       "ERROR_ACCESS_DENIED:registry://LocalMachine/Kilnquest/Version"},
      {R"({"zecfg://usercfg/General/A": 1, "zedef://config/Performance/DiskIdleDC": 3})",
       "ERROR_ACCESS_DENIED:zedef://config/Performance/DiskIdleDC"},
      {R"({"zecfg://usercfg/General/A": 1, "zecfg://settings/General/Language": "x"})",
       "ERROR_ACCESS_DENIED:zecfg://settings/General/Language"},
      {R"({"zecfg://usercfg/General/A": 1, "zentucfg://usercfg/General/B": 2})",
       "ERROR_ACCESS_DENIED:zentucfg://usercfg/General/B"},
      {R"({"zecfg://usercfg/General/A": 1, "nonsense": 2})", "ERROR_ACCESS_DENIED:nonsense"},
      {R"({"zecfg://usercfg/General/A": 1, "zecfg://usercfg/General/Z": [1]})", "Type is not convertible to string"},
      {R"({"zecfg://usercfg/General/A": 1, "zecfg://usercfg/General/Z": {"a": 1}})",
       "Type is not convertible to string"},
      {R"({"zecfg://usercfg/General/A": 1, "zecfg://usercfg/General/*": 2})", "invalid parameter"},
      {R"({"zecfg://usercfg/General/A": 1, "zecfg://usercfg/General": 2})", "invalid parameter"},
      {R"([])", "invalid parameter"},
      {R"("x")", "invalid parameter"},
  };
  // Version is set to 2 so that the check at the end proves the refused registry write changed
  // nothing.
  set_product_value(L"Version", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    int status = -1;
    EXPECT_EQ(call("app.Settings.SetProperty", c.params, &status), failure(c.text));
    // kqctl exits with 1 for each refusal.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(dword(L"zecfg://usercfg/General/A"), 0xDEADu) << "nothing written";
    EXPECT_EQ(text(L"zecfg://usercfg/General/Z"), L"(none)");
  }
  uint32_t version = 0;
  EXPECT_EQ(settings->GetDword(L"registry://LocalMachine/Kilnquest/Version", &version), 0);
  EXPECT_EQ(version, 2u);
}

TEST_F(SettingsRequestTest, GetPropertyReadsDefaultsAndOnlyTheProductsOwnRegistryKey) {
  // The product key is read in the 32-bit view. A missing value and a missing default both read as
  // "". The lowercase spelling of the key is not refused.
  set_product_value(L"SetupVersion", 35);
  Json::Value reply = call("app.Settings.GetProperty",
                           R"(["registry://LocalMachine/Kilnquest/SetupVersion", "registry://LocalMachine/kilnquest/Nothing",
                               "zedef://config/Performance/Missing"])");
  EXPECT_EQ(reply["result"], json(R"({"registry://LocalMachine/Kilnquest/SetupVersion": "35",
                                      "registry://LocalMachine/kilnquest/Nothing": "",
                                      "zedef://config/Performance/Missing": ""})"));
  for (const char* refused : {"registry://LocalMachine/Microsoft/Windows/x", "registry://LocalMachine/KilnquestX/x",
                              "registry://CurrentUser/Kilnquest/x", "registry://LocalMachine/Kilnquest",
                              "zecfg://settings/General/x", "mem://a/b/c", "plain"}) {
    SCOPED_TRACE(refused);
    int status = -1;
    EXPECT_EQ(call("app.Settings.GetProperty", std::string("[\"zecfg://usercfg/General/A\", \"") + refused + "\"]",
                   &status),
              failure(std::string("ERROR_ACCESS_DENIED:") + refused));
    EXPECT_EQ(status, 1);
  }
  // An object instead of an array is an invalid parameter. A nested array fails with the JSON
  // library's conversion error.
  EXPECT_EQ(call("app.Settings.GetProperty", R"({"a": 1})"), failure("invalid parameter"));
  EXPECT_EQ(call("app.Settings.GetProperty", R"([["a"]])"), failure("Type is not convertible to string"));
}

TEST_F(SettingsRequestTest, VersionTypeAndGuidAreTheSettingsServices) {
  std::wstring type, guid;
  settings->GetVersionType(type);
  settings->GetGUID(guid);
  // An empty type would make the comparison below meaningless.
  ASSERT_FALSE(type.empty()) << "the image's installer installed the product";
  // Both "null" and "{}" are accepted as parameters for these requests.
  EXPECT_EQ(call("app.Settings.GetVersionType", "null")["result"]["versionType"], to_narrow(type));
  EXPECT_EQ(call("app.Settings.GetGUID", "{}")["result"]["guid"], to_narrow(guid));
}

TEST_F(SettingsRequestTest, TheRequestsGoWhenTheyAreUnregistered) {
  tyk::standalone::UnregisterSettingsRPCHandlers();
  std::string output;
  // Once the handlers are unregistered, kqctl exits with 3 for this request. The handlers are then
  // registered again, so TearDown finds them as SetUp left them.
  EXPECT_EQ(kqctl("call app.Settings.GetVersionType", nullptr, &output), 3) << output;
  tyk::standalone::RegisterSettingsRPCHandlers(*settings);
}

}  // namespace
}  // namespace standalone_test
