// The in-product messaging page address in the service's process: "app.IPM.BuildURL"
// and the four debug overrides asked by kqctl as the user interface of session 1, with a
// parameters extractor of one parameter, the host from the settings or the default, and
// the hooks the service calls; the overrides under requests from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "event_routing/requests.h"
#include "rpc_fixture.h"
#include "standalone/ipm.h"
#include "standalone/parameters_extractor.h"
#include "standalone/plugin_manager.h"
#include "utils/json_helpers.h"

namespace standalone_test {
namespace {

using kq::testing::json;
using tyk::standalone::GetPluginManager;

// The settings key the host is read from. The tests write it through the fixture's settings
// object, and an empty value counts the same as an unset one.
constexpr wchar_t kHostSetting[] = L"zedef://servers/IPM/IPMURL";
// The prefix of every expected URL when neither an override nor the setting gives a host. The
// sorted parameters follow directly after the "?".
constexpr char kDefaultPrefix[] = "https://ipm.kilnquest.example/?";

// The extractor's IPM default group: "p_pro" 9.
std::shared_ptr<tyk::standalone::ParametersExtractor> one_parameter_extractor() {
  tyk::standalone::ParameterTable table{{{{"p_pro", "Product"}}, [] {
                                           return std::map<std::string, Json::Value>{{"p_pro", "9"}};
                                         }}};
  tyk::standalone::ParameterGroups groups{{tyk::standalone::kIpmUrlParamsDefault, {"p_pro"}}};
  // The one-parameter table and group go in the second and fourth positions, with empty ones in
  // the first and third.
  return std::make_shared<tyk::standalone::ParametersExtractor>(tyk::standalone::ParameterTable{}, std::move(table),
                                                                tyk::standalone::ParameterGroups{}, std::move(groups));
}

class IpmTest : public RpcServiceTest {
 protected:
  void SetUp() override {
    RpcServiceTest::SetUp();
    // The extractor is registered before InitIpm, so the plug-in's first request already finds it.
    GetPluginManager()->Register(one_parameter_extractor());
    tyk::standalone::InitIpm();
  }
  void TearDown() override {
    tyk::standalone::ShutdownIpm();
    // Puts a Vacant entry in both plug-in slots, so the next test starts with neither the IPM
    // plug-in nor this test's extractor in place.
    for (const wchar_t* name : {L"IPM", L"ParametersExtractor"}) GetPluginManager()->Register(std::make_shared<Vacant>(name));
    RpcServiceTest::TearDown();
  }

  // The reply to the user interface of session 1; kqctl's exit status in `status`.
  Json::Value call(const std::string& request, const std::string& params = "", int* status = nullptr) const {
    Json::Value reply;
    std::string output;
    // The parameters are quoted as a single kqctl argument. When they are empty they are left off,
    // as the reset requests need.
    int code = kqctl("--session 1 call " + request + (params.empty() ? "" : " " + quoted(params)), &reply, &output);
    if (status) *status = code;
    return reply;
  }
  std::string url(const std::string& params) const {
    // An error reply records a test failure, and the null "url" then reads as the empty string.
    Json::Value reply = call("app.IPM.BuildURL", params);
    EXPECT_TRUE(reply["error"].isNull()) << tyk::json::to_compact_string(reply);
    return reply["result"]["url"].asString();
  }
  // Whether this process logged the text as an error of the plug-in.
  bool error_logged(const std::string& text) const {
    // Only lines that start with "7 IPM: " and end with the text count.
    for (const std::string& line : logged())
      if (line.starts_with("7 IPM: ") && line.ends_with(text)) return true;
    return false;
  }
  // The complete reply a refused request must match: a null result, code 87 and the reason.
  static Json::Value failure(const std::string& description) {
    Json::Value reply;
    reply["result"] = Json::Value();
    reply["error"]["code"] = 87;
    reply["error"]["description"] = description;
    return reply;
  }
};

// Host "H" comes from the setting. The keys come out sorted (p_elm, p_pro, x), the array repeats x
// once per element, and the space in "b c" becomes %20.
TEST_F(IpmTest, TheUrlJoinsTheExtractorsAndTheCallersParametersInKeyOrder) {
  ASSERT_EQ(settings->SetString(kHostSetting, L"H"), 0);
  int status = -1;
  EXPECT_EQ(call("app.IPM.BuildURL", R"({"p_elm": 3, "x": ["a", "b c"]})", &status),
            json(R"({"error": null, "result": {"url": "https://H/?p_elm=3&p_pro=9&x=a&x=b%20c"}})"));
  EXPECT_EQ(status, 0);
}

// Values and keys are percent-encoded byte by byte; "-._~" and alphanumerics pass. A key
// cannot add a parameter, a fragment or a path.
TEST_F(IpmTest, ValuesAndKeysArePercentEncodedAndEveryJsonValueHasItsText) {
  // Keys sort by their raw bytes: '#' (0x23) before '/' (0x2F) before 'a'. Nested arrays flatten
  // in order, null gives an empty value, an empty array adds nothing, and é becomes its two UTF-8
  // bytes %C3%A9.
  EXPECT_EQ(url(R"({"p_elm": "1", "v": " &=\u00e9-._~", "a&b=c": "1", "#f": "2", "/p": "3", "t": true, "r": 1.5,
                    "n": null, "deep": [["x", ["y"]], "z"], "none": []})"),
            std::string(kDefaultPrefix) +
                "%23f=2&%2Fp=3&a%26b%3Dc=1&deep=x&deep=y&deep=z&n=&p_elm=1&p_pro=9&r=1.5&t=true&v=%20%26%3D%C3%A9-._~");
}

TEST_F(IpmTest, TheCallerReplacesTheExtractorAndAnOverrideReplacesBoth) {
  EXPECT_EQ(url(R"({"p_elm": 1, "p_pro": "caller"})"), std::string(kDefaultPrefix) + "p_elm=1&p_pro=caller");
  // The request's single array element is itself a JSON text, parsed into override members.
  EXPECT_EQ(call("app.IPM.SetOverriddenUrlParamsDbg", R"(["{\"p_pro\": \"debug\", \"p_elm\": 7}"])"),
            json(R"({"error": null, "result": null})"));
  EXPECT_EQ(url(R"({"p_elm": 1, "p_pro": "caller"})"), std::string(kDefaultPrefix) + "p_elm=7&p_pro=debug");
  // An override of "p_elm" stands in for the caller's.
  EXPECT_EQ(url("{}"), std::string(kDefaultPrefix) + "p_elm=7&p_pro=debug");
}

TEST_F(IpmTest, OverridesAccumulateUntilReset) {
  call("app.IPM.SetOverriddenUrlParamsDbg", R"(["{\"p_elm\": \"1\", \"a\": \"x\"}"])");
  // The parser skips the leading comment, reads the first object and ignores the text after it.
  call("app.IPM.SetOverriddenUrlParamsDbg", R"(["// comments and trailing text are read past\n{\"b\": 2} tail"])");
  // The text null is no object, and adds nothing.
  EXPECT_EQ(call("app.IPM.SetOverriddenUrlParamsDbg", R"(["null"])"), json(R"({"error": null, "result": null})"));
  // The members before one without a text are stored; the request fails.
  EXPECT_EQ(call("app.IPM.SetOverriddenUrlParamsDbg", R"(["{\"c\": 1, \"d\": {}}"])")["error"]["code"], 87);
  // From the earlier requests, a, b and c are stored and d is not. p_elm=1 comes from the first
  // override, since the caller passes "{}".
  EXPECT_EQ(url("{}"), std::string(kDefaultPrefix) + "a=x&b=2&c=1&p_elm=1&p_pro=9");

  EXPECT_EQ(call("app.IPM.ResetOverriddenUrlParamsDbg"), json(R"({"error": null, "result": null})"));
  // Once the reset clears the overrides, nothing supplies p_elm, so the required-parameter check
  // fails again.
  EXPECT_EQ(call("app.IPM.BuildURL", "{}"), failure("p_elm is a required parameter"));
}

TEST_F(IpmTest, TheHostComesFromTheOverrideElseTheSettingElseTheDefault) {
  // With the setting unset, the default host applies.
  EXPECT_EQ(url(R"({"p_elm": 1})"), std::string(kDefaultPrefix) + "p_elm=1&p_pro=9");
  ASSERT_EQ(settings->SetString(kHostSetting, L""), 0);
  EXPECT_EQ(url(R"({"p_elm": 1})"), std::string(kDefaultPrefix) + "p_elm=1&p_pro=9");
  ASSERT_EQ(settings->SetString(kHostSetting, L"pages.test"), 0);
  EXPECT_EQ(url(R"({"p_elm": 1})"), "https://pages.test/?p_elm=1&p_pro=9");

  // The override wins over the setting and keeps its port in the URL.
  EXPECT_EQ(call("app.IPM.SetOverriddenHostDbg", R"(["debug.test:8443"])"), json(R"({"error": null, "result": null})"));
  EXPECT_EQ(url(R"({"p_elm": 1})"), "https://debug.test:8443/?p_elm=1&p_pro=9");
  EXPECT_EQ(call("app.IPM.ResetOverriddenHostDbg"), json(R"({"error": null, "result": null})"));
  // After the reset, the setting applies again.
  EXPECT_EQ(url(R"({"p_elm": 1})"), "https://pages.test/?p_elm=1&p_pro=9");
}

// The override is a host name with an optional port, nothing a URL reads as more.
TEST_F(IpmTest, OnlyAHostNameWithAnOptionalPortOverridesTheHost) {
  // Letters, digits, hyphens, dotted labels and ports from 1 to 65535 are accepted.
  for (const char* host : {"localhost", "a-b.c-d.test", "127.0.0.1:8080", "h:1", "h:65535"}) {
    EXPECT_EQ(call("app.IPM.SetOverriddenHostDbg", "[\"" + std::string(host) + "\"]"),
              json(R"({"error": null, "result": null})"))
        << host;
    EXPECT_EQ(url(R"({"p_elm": 1})"), "https://" + std::string(host) + "/?p_elm=1&p_pro=9");
  }
  // Each entry is refused: empty, a path, a scheme, user info, a query, a fragment, spaces, an
  // empty, zero, too large or non-numeric port, empty labels, a bracketed address and a non-ASCII
  // name.
  for (const char* host : {"", "h/x", "https://h", "user@h", "h?q", "h#f", "h x", " h", "h:", "h:0", "h:65536",
                           "h:100000", "h:8a", "a..b", ".h", "h.", "[::1]", "\\u00e9.test"}) {
    EXPECT_EQ(call("app.IPM.SetOverriddenHostDbg", "[\"" + std::string(host) + "\"]"), failure("Invalid host")) << host;
  }
  // h:65535 was the last host accepted in the first loop, and none of the refusals replaced it.
  EXPECT_EQ(url(R"({"p_elm": 1})"), "https://h:65535/?p_elm=1&p_pro=9") << "a refused host changes nothing";
}

TEST_F(IpmTest, BadRequestsAnswerCode87WithTheirReason) {
  struct Case {
    const char* request;
    const char* params;
    const char* description;
  } cases[] = {
      {"app.IPM.BuildURL", "[1]", "BuildURL argument must be an object"},
      {"app.IPM.BuildURL", R"("text")", "BuildURL argument must be an object"},
      {"app.IPM.BuildURL", "{}", "p_elm is a required parameter"},
      {"app.IPM.SetOverriddenHostDbg", "[]", "Invalid parameter"},
      {"app.IPM.SetOverriddenHostDbg", "[5]", "Invalid parameter"},
      {"app.IPM.SetOverriddenHostDbg", R"({"host": "h"})", "Invalid parameter"},
      {"app.IPM.SetOverriddenUrlParamsDbg", "[]", "Invalid parameter"},
      {"app.IPM.SetOverriddenUrlParamsDbg", R"(["{"])", "Invalid JSON"},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ(call(c.request, c.params, &status), failure(c.description)) << c.request << " " << c.params;
    // kqctl exits with 1 whenever the service answers with an error.
    EXPECT_EQ(status, 1);
  }
  // The JSON library's own reasons, still as code 87.
  EXPECT_EQ(call("app.IPM.SetOverriddenUrlParamsDbg", R"(["[1]"])")["error"]["code"], 87);
  // An object value has no text form for the URL, so the whole request fails.
  EXPECT_EQ(call("app.IPM.BuildURL", R"({"p_elm": 1, "o": {"a": 1}})")["error"]["code"], 87);
}

TEST_F(IpmTest, WithoutAnExtractorTheUrlEndsAfterTheHost) {
  // The extractor is looked up on each request. With the slot vacant, even the caller's p_elm is
  // dropped, and the URL ends at the "?".
  GetPluginManager()->Register(std::make_shared<Vacant>(L"ParametersExtractor"));
  EXPECT_EQ(url(R"({"p_elm": 1})"), kDefaultPrefix);
  // The error is logged asynchronously, so the check polls until it appears.
  EXPECT_TRUE(eventually([&] { return error_logged("Ipm::BuildURL - unable to get IParametersExtractor pointer"); }));
}

// A name already taken ends the registration there; the stop withdraws what is there.
TEST_F(IpmTest, ARefusedRegistrationKeepsTheRequestsBeforeItAndTheStopWithdrawsThem) {
  tyk::standalone::ShutdownIpm();
  int status = -1;
  call("app.IPM.BuildURL", R"({"p_elm": 1})", &status);
  // With the plug-in stopped, kqctl exits with 3 for a request nobody handles.
  EXPECT_EQ(status, 3);

  // Takes this name before InitIpm, so the plug-in's registration of it collides.
  rpc->RegisterHandler("app.IPM.ResetOverriddenHostDbg",
                       [](const std::string&, const Json::Value&, Json::Value& result, Json::Value&) {
                         result = "taken";
                         return true;
                       });
  // The results show the registration order: BuildURL and SetOverriddenHostDbg succeed,
  // ResetOverriddenHostDbg collides and stops the rest, and the two UrlParams requests stay
  // unregistered.
  tyk::standalone::InitIpm();
  EXPECT_TRUE(eventually([&] { return error_logged("InitIPM - exception: duplicate handler registration detected"); }));
  EXPECT_EQ(url(R"({"p_elm": 1})"), std::string(kDefaultPrefix) + "p_elm=1&p_pro=9");
  EXPECT_EQ(call("app.IPM.SetOverriddenHostDbg", R"(["h"])")["error"], Json::Value());
  // The test's own handler still answers the taken name.
  EXPECT_EQ(call("app.IPM.ResetOverriddenHostDbg")["result"], "taken");
  for (const char* request : {"app.IPM.SetOverriddenUrlParamsDbg", "app.IPM.ResetOverriddenUrlParamsDbg"}) {
    call(request, R"(["{}"])", &status);
    EXPECT_EQ(status, 3) << request;
  }
}

// Debug requests and page addresses from several threads at once: every address is
// whole, with the host and parameters of one moment.
TEST_F(IpmTest, OverridesAndAddressesFromSeveralThreadsStayWhole) {
  // Two writer threads and two reader threads run 400 rounds each.
  constexpr int kRounds = 400;
  std::atomic<int> broken{0};
  // Calls the request in-process rather than through kqctl and returns its error value, which is
  // null on success.
  auto request = [](const char* name, const Json::Value& params, Json::Value& result) {
    Json::Value error;
    tyk::event_routing::SendJsonRequest(name, params, result, error, {});
    return error;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      Json::Value host(Json::arrayValue), values(Json::arrayValue), result;
      host.append("writer" + std::to_string(t) + ".test");
      // A 64-character value under k0 or k1. Both keys sort before p_elm, so a complete value is
      // always followed by "&".
      values.append("{\"k" + std::to_string(t) + "\": \"" + std::string(64, 'v') + "\"}");
      for (int i = 0; i < kRounds; ++i) {
        if (!request("app.IPM.SetOverriddenHostDbg", host, result).isNull()) ++broken;
        if (!request("app.IPM.SetOverriddenUrlParamsDbg", values, result).isNull()) ++broken;
        // The reset results are not checked, because each writer's resets interleave with the
        // other writer's sets.
        request("app.IPM.ResetOverriddenUrlParamsDbg", Json::Value(), result);
        request("app.IPM.ResetOverriddenHostDbg", Json::Value(), result);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      Json::Value params;
      params["p_elm"] = 1;
      for (int i = 0; i < kRounds; ++i) {
        Json::Value result;
        if (!request("app.IPM.BuildURL", params, result).isNull()) {
          ++broken;
          continue;
        }
        const std::string url = result["url"].asString();
        const std::string vs = std::string(64, 'v');
        // The URL must have a scheme, a query start and the fixed parameters. If the long value
        // appears at all, it must be followed by "&", so a cut-off value counts as broken.
        const bool whole = url.starts_with("https://") && url.find("/?") != std::string::npos &&
                           url.find("p_elm=1&p_pro=9") != std::string::npos &&
                           (url.find("=" + vs) == std::string::npos || url.find("=" + vs + "&") != std::string::npos);
        if (!whole) ++broken;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace standalone_test
