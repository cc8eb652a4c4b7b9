// The "app.nevo.storage.*" requests through the in-process router.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nevo_testing/records.h"
#include "storage_fixture.h"
#include "utils/string_conv.h"

namespace nevo_storage_test {
namespace {

namespace nevo = tyk::nevo;
using nevo_testing::make_guid;

constexpr char kObjectExpected[] =
    "Argument must be type object. See README.md#network-environment-requests for more info";
constexpr char kAppIdText[] = "Argument args.app_id is not a valid application id";
constexpr char kOptionalIpText[] = "Optional value 'ip_version' must be set to 4 or 6. Other values are invalid";
constexpr char kIpText[] = "Value 'ip_version' must be set to 4 or 6. Other values are invalid";
constexpr char kNotSupported[] = "Value is not supported by common storage.";

std::string id_text(const GUID& id) { return nevo::guid_to_string(id); }

TEST_F(StorageTest, SetThenGetOfANetworkValue) {
  const GUID id = stage_identified_network(1);
  serve_requests();
  const auto set = send("app.nevo.storage.app.value.set", set_args("A", id, "k", kq::testing::json(R"({"x":1})")));
  ASSERT_TRUE(set.processed);
  EXPECT_TRUE(set.error.isNull()) << text_of(set.error);
  EXPECT_TRUE(set.reply.isNull());
  std::string data;
  DWORD type = 0;
  ASSERT_TRUE(raw_value(L"A\\Networks\\" + to_wide(id_text(id)) + L"\\v2", L"k", data, type));
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(nevo::storage_manager::scramble(data), R"({"x":1})");

  Json::Value get = set_args("A", id, "k", Json::Value());
  get.removeMember("value");
  const auto got = send("app.nevo.storage.app.value.get", get);
  EXPECT_EQ(text_of(got.reply), R"({"x":1})");
  EXPECT_TRUE(got.error.isNull());

  // A null value is stored, and read back as an answer without data.
  EXPECT_TRUE(send("app.nevo.storage.app.value.set", set_args("A", id, "n", Json::Value())).error.isNull());
  ASSERT_TRUE(raw_value(L"A\\Networks\\" + to_wide(id_text(id)) + L"\\v2", L"n", data, type));
  EXPECT_EQ(nevo::storage_manager::scramble(data), "null");
  get["key"] = "n";
  const auto null_value = send("app.nevo.storage.app.value.get", get);
  EXPECT_TRUE(null_value.processed);
  EXPECT_TRUE(null_value.reply.isNull());
  EXPECT_TRUE(null_value.error.isNull());

  EXPECT_TRUE(send("app.nevo.storage.app.value.remove", get).error.isNull());
  EXPECT_EQ(send("app.nevo.storage.app.value.get", get).error["code"].asUInt(), 2u);
}

// What the storage throws becomes the error; expected kinds are logged quietly, a missing
// value in a read not at all.
TEST_F(StorageTest, StorageFailuresAnswerTheirCodeAndText) {
  const GUID id = stage_identified_network(1);
  auto identifying = nevo_testing::make_network(make_guid(2), L"new", {nevo::INTERNET, nevo::NONE});
  identifying->network_class = nevo::network_class_identifying;
  notifier_->add_network(identifying);
  write_sz(L"A\\Networks\\" + to_wide(id_text(id)) + L"\\v2", L"broken", L"{");
  serve_requests();
  struct Case {
    const char* path;
    GUID network;
    const char* key;
    unsigned code;
    const char* description;
    const char* logged_level;  // of the handler's line: "7" error, "0" expected, "" none
  };
  const Case cases[] = {
      {"app.nevo.storage.app.value.get", id, "missing", 2, "Requested value doesn't exist.", ""},
      {"app.nevo.storage.app.value.get", id, "broken", 1358, "Storage value has been corrupted.", "7"},
      {"app.nevo.storage.app.value.set", make_guid(2), "k", 775,
       "Operation with given network cannot be performed, because network profile record is temporary", "0"},
      {"app.nevo.storage.app.value.get", make_guid(3), "k", 1168, "Network with requested ID doesn't exist.", "0"},
  };
  for (const Case& c : cases) {
    Json::Value args = set_args("A", c.network, c.key, 1);
    if (std::string(c.path).find(".get") != std::string::npos) args.removeMember("value");
    const auto a = send(c.path, args);
    EXPECT_EQ(a.error["code"].asUInt(), c.code) << c.path << " " << c.key;
    EXPECT_EQ(a.error["description"].asString(), c.description) << c.path << " " << c.key;
    // The handler's line with the exception: its level, or none.
    const std::string operation = std::string(c.path).find(".get") != std::string::npos ? "request_app_storage_get"
                                                                                         : "request_app_storage_set";
    std::string levels;
    for (const std::string& l : logged())
      if (l.find("event_routing_storage_handler::" + operation + " [e:'" + c.description) != std::string::npos)
        levels += l.substr(0, 1);
    EXPECT_EQ(levels, c.logged_level) << c.key;
  }
  EXPECT_EQ(count_logged("Requested value doesn't exist."), 0u) << "a read of a missing value logs nothing";

  // Before the notifier has started: writes refused, reads by id.
  notifier_->set_started(false);
  const auto refused = send("app.nevo.storage.app.value.set", set_args("A", id, "k", 1));
  EXPECT_EQ(refused.error["code"].asUInt(), 1062u);
  Json::Value get = set_args("A", id, "broken", 1);
  get.removeMember("value");
  EXPECT_EQ(send("app.nevo.storage.app.value.get", get).error["code"].asUInt(), 1358u) << "read by the network id";
}

TEST_F(StorageTest, ArgumentsThatAreRefusedWriteNothing) {
  stage_identified_network(1);
  serve_requests();
  const std::string network = id_text(make_guid(1)), adapter = id_text(make_guid(0xAD));
  auto args = [](const std::string& text) { return kq::testing::json(text); };
  struct Case {
    const char* path;
    Json::Value arguments;
    const char* description;
    unsigned code;
  };
  const std::string long_id(256, 'a');
  Json::Value nul_id = args(R"({"key":"k","value":1})");
  nul_id["app_id"] = std::string("Common\0x", 8);
  nul_id["network_id"] = network;
  const Case cases[] = {
      {"app.nevo.storage.app.value.set", args("[1]"), kObjectExpected, 87},
      {"app.nevo.storage.app.value.set", args(R"({"app_id":"A","network_id":")" + network + R"(","key":"k"})"),
       kObjectExpected, 87},
      {"app.nevo.storage.app.value.set", args(R"({"app_id":"A","network_id":")" + network + R"(","key":7,"value":1})"),
       kObjectExpected, 87},
      {"app.nevo.storage.app.value.set", args(R"({"app_id":"A","network_id":"abc","key":"k","value":1})"),
       "Argument args.network_id has to be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 87},
      {"app.nevo.storage.app.adapter_value.get", args(R"({"app_id":"A","adapter_name":"abc","key":"k"})"),
       "Argument args.adapter_name have to be in Microsoft Guid format : '{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 87},
      {"app.nevo.storage.app.preferred_network_value.set", args(R"({"app_id":"A","key":"k","value":1,"ip_version":5})"),
       kOptionalIpText, 87},
      {"app.nevo.storage.app.preferred_network_value.set",
       args(R"({"app_id":"A","key":"k","value":1,"ip_version":"6"})"), kOptionalIpText, 87},
      {"app.nevo.storage.app.preferred_network_value.remove", args(R"({"app_id":"A","key":"k","ip_version":true})"),
       kOptionalIpText, 87},
      {"app.nevo.storage.app.preferred_network_value.get", args(R"({"app_id":"A","key":"k","ip_version":5})"), kIpText,
       87},
      {"app.nevo.storage.app.preferred_network_value.get", args(R"({"app_id":"A","key":"k","ip_version":"6"})"),
       kIpText, 87},
      {"app.nevo.storage.app.preferred_network_value.get", args(R"({"app_id":"A","key":"k","ip_version":true})"),
       kIpText, 87},
      {"app.nevo.storage.common.adapter_value.get.IS_VPN", args(R"({"adapter_name":")" + adapter + R"("})"),
       kNotSupported, 50},
      {"app.nevo.storage.common.adapter_value.set.is_vpn", args(R"({"adapter_name":")" + adapter + R"(","value":1})"),
       kObjectExpected, 87},
      {"app.nevo.storage.common.value.get.anything", args(R"({"network_id":")" + network + R"("})"), kNotSupported, 50},
      {"app.nevo.storage.common.value.get.is_vpn", args(R"({"network_id":")" + network + R"("})"), kNotSupported, 50},
      {"app.nevo.storage.common.value.set.geo", args(R"({"network_id":")" + network + R"(","value":1})"), kNotSupported,
       50},
      {"app.nevo.storage.common.value.remove.x", args(R"({"network_id":")" + network + R"("})"), kNotSupported, 50},
      // Application ids that would nest keys, overwrite the engine's own or are too long.
      {"app.nevo.storage.app.value.set", set_args("", make_guid(1), "k", 1), kAppIdText, 87},
      {"app.nevo.storage.app.value.set", set_args(long_id.c_str(), make_guid(1), "k", 1), kAppIdText, 87},
      {"app.nevo.storage.app.value.set", set_args("x\\Networks", make_guid(1), "k", 1), kAppIdText, 87},
      {"app.nevo.storage.app.value.set", set_args("common", make_guid(1), "IsVPN", 1), kAppIdText, 87},
      {"app.nevo.storage.app.adapter_value.set",
       args(R"({"app_id":"NEVO","adapter_name":")" + adapter + R"(","key":"IsVPN","value":1})"), kAppIdText, 87},
      {"app.nevo.storage.app.value.set", nul_id, kAppIdText, 87},
      {"app.nevo.storage.app.value.remove", args(R"({"app_id":"Common","network_id":")" + network + R"(","key":"k"})"),
       kAppIdText, 87},
      {"app.nevo.storage.app.value.get", args(R"({"app_id":"..\\Nevo","network_id":")" + network + R"(","key":"k"})"),
       kAppIdText, 87},
      // Control characters, the first and last of C0, DEL and one of C1 (U+0085).
      {"app.nevo.storage.app.value.set", set_args("a\x01", make_guid(1), "k", 1), kAppIdText, 87},
      {"app.nevo.storage.app.value.set", set_args("a\x1f", make_guid(1), "k", 1), kAppIdText, 87},
      {"app.nevo.storage.app.adapter_value.set",
       args(R"({"app_id":"\u007f","adapter_name":")" + adapter + R"(","key":"k","value":1})"), kAppIdText, 87},
      {"app.nevo.storage.app.preferred_network_value.set", args(R"({"app_id":"x\u0085","key":"k","value":1})"),
       kAppIdText, 87},
      {"app.nevo.storage.app.value.get", args(R"({"app_id":"\ty","network_id":")" + network + R"(","key":"k"})"),
       kAppIdText, 87},
      {"app.nevo.storage.app.value.get",
       args(R"({"app_id":")" + long_id + R"(","network_id":")" + network + R"(","key":"k"})"), kAppIdText, 87},
  };
  for (const Case& c : cases) {
    const auto a = send(c.path, c.arguments);
    ASSERT_TRUE(a.processed) << c.path;
    EXPECT_EQ(a.error["code"].asUInt(), c.code) << c.path << " " << text_of(c.arguments);
    EXPECT_EQ(a.error["description"].asString(), c.description) << c.path << " " << text_of(c.arguments);
  }
  EXPECT_EQ(app_key_count(), 0u) << "nothing written";

  // The longest id is taken; 4.9 counts as 4; the empty id reads the common values.
  const std::string longest(255, 'b');
  EXPECT_TRUE(send("app.nevo.storage.app.value.set", set_args(longest.c_str(), make_guid(1), "k", 1)).error.isNull());
  notifier_->set_preferred_ipv4(make_guid(1));
  EXPECT_TRUE(
      send("app.nevo.storage.app.preferred_network_value.set", args(R"({"app_id":"A","key":"k","value":"v4","ip_version":4.9})"))
          .error.isNull());
  EXPECT_EQ(send("app.nevo.storage.app.preferred_network_value.get", args(R"({"app_id":"A","key":"k"})")).reply,
            Json::Value("v4"));
  app(L"Common")->save_value(make_guid(1), L"shared", "common value");
  EXPECT_EQ(send("app.nevo.storage.app.value.get", args(R"({"app_id":"","network_id":")" + network + R"(","key":"shared"})"))
                .reply,
            Json::Value("common value"));
}

// A value name with a NUL, and an id or value name that is no text (a lone surrogate, a
// byte of no character), would meet another name in the registry: they are refused as
// other bad names are, and each name reads only its own value.
TEST_F(StorageTest, NamesWithANulOrNoTextAreRefused) {
  const GUID id = stage_identified_network(1);
  serve_requests();
  const std::string network = id_text(id);
  constexpr char kKeyText[] = "Argument args.key is not a valid value name";
  auto with = [&](const std::string& app, const std::string& key) {
    Json::Value a = set_args("A", id, "k", 1);
    a["app_id"] = app;
    a["key"] = key;
    return a;
  };
  auto without_value = [](Json::Value a) {
    a.removeMember("value");
    return a;
  };
  // The reader turns "\udc00" into the three bytes of that code point, which is no text.
  const std::string lone = kq::testing::json(R"("\udc00")").asString();
  ASSERT_EQ(lone, "\xED\xB0\x80");
  ASSERT_TRUE(send("app.nevo.storage.app.value.set", with("A", "a")).error.isNull());
  struct Case {
    const char* path;
    Json::Value arguments;
    const char* description;
  } cases[] = {
      {"app.nevo.storage.app.value.set", with("A", std::string("a\0b", 3)), kKeyText},
      {"app.nevo.storage.app.value.get", without_value(with("A", std::string("a\0c", 3))), kKeyText},
      {"app.nevo.storage.app.value.remove", without_value(with("A", std::string("a\0", 2))), kKeyText},
      {"app.nevo.storage.app.value.set", with("A", lone), kKeyText},
      {"app.nevo.storage.app.value.get", without_value(with("A", "\xFF")), kKeyText},
      {"app.nevo.storage.app.value.set", with(lone, "k"), kAppIdText},
      {"app.nevo.storage.app.value.get", without_value(with(lone, "k")), kAppIdText},
      {"app.nevo.storage.app.adapter_value.set",
       kq::testing::json(R"({"app_id":"\udc00x","adapter_name":")" + id_text(make_guid(0xAD)) +
                         R"(","key":"k","value":1})"),
       kAppIdText},
      {"app.nevo.storage.app.preferred_network_value.set",
       kq::testing::json(R"({"app_id":"B","key":"\udc00","value":1})"), kKeyText},
      {"app.nevo.storage.app.value.set", with("B\xC0\xAF", "k"), kAppIdText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text_of(c.arguments));
    const auto a = send(c.path, c.arguments);
    ASSERT_TRUE(a.processed) << c.path;
    EXPECT_EQ(a.error["code"].asUInt(), 87u) << c.path;
    EXPECT_EQ(a.error["description"].asString(), c.description) << c.path;
  }
  EXPECT_EQ(app_key_count(), 1u) << "no key but A's";
  std::string data;
  DWORD type = 0;
  const std::wstring values = L"A\\Networks\\" + to_wide(network) + L"\\v2";
  EXPECT_TRUE(raw_value(values, L"a", data, type)) << "the removal with a NUL left it";
  EXPECT_FALSE(raw_value(values, L"\xFFFD", data, type));

  // A surrogate pair is one character: its name is taken, and is a name of its own.
  const std::string pair = kq::testing::json(R"("\ud83d\ude00")").asString();
  ASSERT_TRUE(send("app.nevo.storage.app.value.set", with("A", pair)).error.isNull());
  EXPECT_EQ(send("app.nevo.storage.app.value.get", without_value(with("A", pair))).reply, Json::Value(1));
  EXPECT_TRUE(send("app.nevo.storage.app.value.set", with(pair, "k")).error.isNull());
  EXPECT_EQ(app_key_count(), 2u);
}

TEST_F(StorageTest, CommonVpnFlagOfAnAdapter) {
  serve_requests();
  Json::Value args;
  args["adapter_name"] = id_text(make_guid(0xAD));
  const auto missing = send("app.nevo.storage.common.adapter_value.get.is_vpn", args);
  EXPECT_EQ(missing.error["code"].asUInt(), 2u);
  args["value"] = true;
  EXPECT_TRUE(send("app.nevo.storage.common.adapter_value.set.is_vpn", args).error.isNull());
  args.removeMember("value");
  EXPECT_EQ(send("app.nevo.storage.common.adapter_value.get.is_vpn", args).reply, Json::Value(true));
  EXPECT_TRUE(send("app.nevo.storage.common.adapter_value.remove.is_vpn", args).error.isNull());
  EXPECT_EQ(send("app.nevo.storage.common.adapter_value.get.is_vpn", args).error["code"].asUInt(), 2u);
  EXPECT_EQ(count_logged("request_common_storage_adapter_get [e:"), 0u);
}

// "/" and dots are plain characters of a key name: each id is one key of its own below the
// root, its values where the layout puts them, and nothing lands beside the root.
TEST_F(StorageTest, IdsWithSlashesOrDotsAreKeysOfTheirOwnBelowTheRoot) {
  const GUID id = stage_identified_network(1);
  serve_requests();
  const std::wstring nevo_key = L"SOFTWARE\\Zentu Software\\Nevo";
  const char* const ids[] = {"/x", "a/b", "x/", "..", "."};
  for (const char* app : ids) {
    SCOPED_TRACE(app);
    const auto set = send("app.nevo.storage.app.value.set", set_args(app, id, "k", app));
    ASSERT_TRUE(set.error.isNull()) << text_of(set.error);
    std::string data;
    DWORD type = 0;
    ASSERT_TRUE(raw_value(to_wide(app) + L"\\Networks\\" + to_wide(id_text(id)) + L"\\v2", L"k", data, type));
    EXPECT_EQ(nevo::storage_manager::scramble(data), text_of(app));
    Json::Value get = set_args(app, id, "k", Json::Value());
    get.removeMember("value");
    EXPECT_EQ(send("app.nevo.storage.app.value.get", get).reply, Json::Value(app));
  }
  EXPECT_EQ(subkeys(kRoot), (std::vector<std::wstring>{L".", L"..", L"/x", L"a/b", L"x/"}));
  EXPECT_EQ(subkeys(nevo_key), std::vector<std::wstring>{L"Storage"});
}

TEST_F(StorageTest, RequestsAddAtMostSixtyFourApplicationsBesideTheEnginesOwnKeys) {
  stage_identified_network(1);
  write_sz(L"Common", L"x", L"1");
  write_sz(L"Nevo", L"x", L"1");
  for (int i = 1; i <= 63; ++i) write_sz(L"app" + std::to_wstring(i), L"x", L"1");
  serve_requests();
  EXPECT_TRUE(send("app.nevo.storage.app.value.set", set_args("app64", make_guid(1), "k", 1)).error.isNull())
      << "the 64th application";
  const auto refused = send("app.nevo.storage.app.value.set", set_args("app65", make_guid(1), "k", 1));
  EXPECT_EQ(refused.error["code"].asUInt(), 1450u);
  EXPECT_EQ(refused.error["description"].asString(), "Too many applications in network storage.");
  Json::Value adapter = kq::testing::json(R"({"app_id":"app65","key":"k","value":1})");
  adapter["adapter_name"] = id_text(make_guid(0xAD));
  EXPECT_EQ(send("app.nevo.storage.app.adapter_value.set", adapter).error["code"].asUInt(), 1450u);
  // An id that once slipped past the count by naming a key beside the root.
  EXPECT_EQ(send("app.nevo.storage.app.value.set", set_args("/x", make_guid(1), "k", 1)).error["code"].asUInt(),
            1450u);
  EXPECT_EQ(app_key_count(), 66u);
  EXPECT_FALSE(key_exists(L"app65"));
  EXPECT_TRUE(send("app.nevo.storage.app.value.set", set_args("APP7", make_guid(1), "k", 2)).error.isNull())
      << "an application that has its key (names ignore case)";
}

}  // namespace
}  // namespace nevo_storage_test
