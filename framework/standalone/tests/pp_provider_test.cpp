// The product-parameters provider in this process with no other product on the machine:
// its requests asked through event routing as the user interface and other products
// ask them, over a parameters extractor whose table each test gives; the message filled
// field by field; bad element numbers and tags; what a missing extractor or a failing
// getter makes of every form. Joining other products' answers is the service's test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "rpc_fixture.h"
#include "serialization/data_holders.h"
#include "standalone/parameters_extractor.h"
#include "standalone/plugin_manager.h"
#include "standalone/pp_provider.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "utils/base64.h"
#include "utils/json_helpers.h"
#include "utils/replace_all.h"

namespace standalone_test {
namespace {

namespace er = tyk::event_routing;
namespace ser = tyk::serialization;
using com::zentu::ipm::ClientParameters;
using kq::testing::json;
using tyk::standalone::ParameterTable;

// Prefix of the public request names; the tests append "GetJson", "GetOpmJson" or "GetGPB2". The
// in-process requests use "app.ppprovider." instead.
constexpr char kPublicName[] = "public.ZentuKilnquest.ppprovider.";
// Text a form reports when no extractor is registered: the GetUrlParams error and the description
// of the JSON error.
constexpr char kNoExtractor[] = "Unable to retrieve pointer to IParametersExtractor interface";

// One parameter of a table: its key, the field it fills and what its getter delivers.
struct Param {
  std::string key;
  std::string field;
  Json::Value value;
};

// Each row maps one key to one field name, with a getter that returns a one-entry map of key to
// value. The lambda captures the Param by value, so the table stays valid after the vector
// argument is gone.
ParameterTable table_of(const std::vector<Param>& params) {
  ParameterTable table;
  for (const Param& p : params)
    table.push_back({{{p.key, p.field}}, [p] { return std::map<std::string, Json::Value>{{p.key, p.value}}; }});
  return table;
}

// "?data=" and escaped base64 back to the message.
ClientParameters from_data(const std::string& reply) {
  // rfind with position 0 tests only for the prefix. A failure is reported, but decoding still
  // goes on.
  EXPECT_EQ(reply.rfind("?data=", 0), 0u) << reply;
  // std::min keeps substr from throwing on replies shorter than six characters, which then decode
  // from empty text.
  std::string text = reply.substr(std::min<size_t>(reply.size(), 6));
  // The provider escapes "+", "/" and "=" as %2B, %2F and %3D. They are restored here before
  // base64 decoding, so "Kg%2B" becomes "Kg+".
  tyk::replace_all(text, "%2B", "+");
  tyk::replace_all(text, "%2F", "/");
  tyk::replace_all(text, "%3D", "=");
  std::vector<uint8_t> bytes = tyk::base64::decode(text.data(), text.size());
  ClientParameters message;
  // A failed parse is reported with the reply, but the possibly partial message is still returned.
  EXPECT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << reply;
  return message;
}

// Parses a raw message reply, as GetGpb and GetGPB2 give it.
ClientParameters from_bytes(const std::vector<unsigned char>& bytes) {
  ClientParameters message;
  EXPECT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return message;
}

// Each test gets a fresh provider named "kq_short" with its request handlers registered. The
// extractor is picked per test through use, use_none or use_failing, and each registration
// replaces the one before.
class PpProviderTest : public StandaloneTest {
 protected:
  // Appends four library names to the first libraries entry of the base image.
  Json::Value image_overrides() const override {
    Json::Value image = StandaloneTest::image_overrides();
    for (const char* name : {"tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"})
      image["libraries"][0]["names"].append(name);
    return image;
  }

  void SetUp() override {
    StandaloneTest::SetUp();
    // The name reappears as the key prefix of the in-process OPM JSON, for example "kq_short.o1".
    provider = std::make_shared<tyk::standalone::PpProvider>("kq_short");
    // The requests the tests send by name are served by the handlers registered here.
    provider->RegisterHandlers();
  }

  void TearDown() override {
    // The provider is released before the extractor slot is emptied and before the base teardown.
    provider.reset();
    // Puts a Vacant entry in the extractor slot, so no test inherits the previous test's table.
    tyk::standalone::GetPluginManager()->Register(std::make_shared<Vacant>(L"ParametersExtractor"));
    StandaloneTest::TearDown();
  }

  // The extractor plug-in with these parameters, or none.
  static void use(const std::vector<Param>& ipm, const std::vector<Param>& opm = {}) {
    tyk::standalone::GetPluginManager()->Register(std::make_shared<tyk::standalone::ParametersExtractor>(
        table_of(opm), table_of(ipm), tyk::standalone::ParameterGroups{}, tyk::standalone::ParameterGroups{}));
  }
  static void use_none() {
    tyk::standalone::GetPluginManager()->Register(std::make_shared<Vacant>(L"ParametersExtractor"));
  }
  // A getter of both sets that fails with a framework error of code 5.
  static void use_failing() {
    // A single row whose getter always throws. The same table serves as both sets, so IPM and OPM
    // requests fail alike with code 5 and "denied".
    ParameterTable table{{{{"p_pro", "Product"}}, []() -> std::map<std::string, Json::Value> {
                            throw tyk::exceptions::error(5, "denied");
                          }}};
    tyk::standalone::GetPluginManager()->Register(std::make_shared<tyk::standalone::ParametersExtractor>(
        table, table, tyk::standalone::ParameterGroups{}, tyk::standalone::ParameterGroups{}));
  }

  // A text request: (reply, error).
  static std::pair<std::string, std::string> text_request(const std::string& name, const std::string& text) {
    // Holders left empty by the request give empty strings, so (empty, empty) means no reply and
    // no error.
    er::mutable_data_holder output, error;
    // This only checks that routing accepted the request; handler failures come back in the error
    // holder.
    EXPECT_TRUE(er::SendRequest(name, ser::make_string_data_holder(std::string(text)), output, error, {}));
    std::string buffer, reply, failure;
    // Both conversions share one buffer, so the reply is copied out before the second conversion
    // may reuse it.
    if (const std::string* out = output ? ser::data_to_string(output, buffer) : nullptr) reply = *out;
    if (const std::string* err = error ? ser::data_to_string(error, buffer) : nullptr) failure = *err;
    return {reply, failure};
  }
  // A JSON request: {"error", "result"}.
  static Json::Value json_request(const std::string& name, const Json::Value& params) {
    // Both members are always present; "error" is null when the request succeeded.
    Json::Value reply(Json::objectValue);
    EXPECT_TRUE(er::SendJsonRequest(name, params, reply["result"], reply["error"], {})) << name;
    return reply;
  }
  // The result of SendRequest is not checked here. No output, or output that is not bytes, yields
  // an empty vector, which parses to an empty message.
  static std::vector<unsigned char> gpb() {
    er::mutable_data_holder output, error;
    er::SendRequest("app.ppprovider.GetGpb", ser::make_blob_data_holder({}), output, error, {});
    std::vector<unsigned char>* bytes = output ? ser::data_to_bytes(output) : nullptr;
    return bytes ? *bytes : std::vector<unsigned char>{};
  }

  std::shared_ptr<tyk::standalone::PpProvider> provider;
};

TEST_F(PpProviderTest, FillsTheMessageByFieldNameAndTheFieldsType) {
  // A two-string array: it fills a repeated string field, but makes a singular string field throw.
  const Json::Value both = json(R"(["a", "b"])");
  struct Case {
    const char* what;
    std::vector<Param> params;
    int element;
    tyk::pp_provider::Tags tags;
    const char* message;  // null: the JSON library's error leaves the fill
  } cases[] = {
      {"p_osv of two numbers", {{"p_osv", "OSVersion", "10.0"}}, -1, {}, "OSVersion: 10 OSVersion: 0 Element: 4294967295"},
      {"p_osv of three numbers", {{"p_osv", "OSVersion", "10.0.19041"}}, 5, {}, "OSVersion: 10 OSVersion: 0 Element: 5"},
      {"p_osv of one number", {{"p_osv", "OSVersion", "10"}}, 5, {}, "Element: 5"},
      {"p_osv without a dot", {{"p_osv", "OSVersion", "ten"}}, 5, {}, "Element: 5"},
      {"p_osv under another field", {{"p_osv", "Product", "6.1"}}, 0, {}, "OSVersion: 6 OSVersion: 1 Element: 0"},
      {"booleans into int64", {{"a", "InstallationAge", true}, {"b", "Product", false}}, 5, {},
       "Product: 0 Element: 5 InstallationAge: 1"},
      {"a number into bool and string", {{"a", "DisableCookies", 2}, {"b", "VersionType", 7}}, 5, {},
       "Element: 5 DisableCookies: true VersionType: \"7\""},
      {"strings into a repeated string", {{"p_bld", "BuildName", both}}, 5, {},
       "BuildName: \"a\" BuildName: \"b\" Element: 5"},
      {"one string into a repeated string", {{"p_bld", "BuildName", "c"}}, 5, {}, "BuildName: \"c\" Element: 5"},
      {"numbers into a repeated int32", {{"a", "FlashVersion", json("[1, 2]")}, {"b", "UIVersion", 3}}, 5, {},
       "Element: 5 UIVersion: 3"},
      {"no field name, an unknown one", {{"a", "", 1}, {"b", "NoSuchField", 2}}, 5, {}, "Element: 5"},
      {"the tags pick keys", {{"p_pro", "Product", 134}, {"p_lng", "ProgramLanguageIsoCode", "de"}}, 5, {"p_lng"},
       "ProgramLanguageIsoCode: \"de\" Element: 5"},
      {"strings into a singular string", {{"p_vty", "VersionType", both}}, 5, {}, nullptr},
      {"text into int64", {{"p_pro", "Product", "abc"}}, 5, {}, nullptr},
      {"p_osv as a number", {{"p_osv", "OSVersion", 10}}, 5, {}, nullptr},
  };
  // Each case registers its own extractor and fills a fresh message, so no fields carry over
  // between cases.
  for (const Case& c : cases) {
    use(c.params);
    ClientParameters message;
    if (!c.message) {
      // Null cases: the JSON library's LogicError escapes FillClientParameters, as for an array
      // read as one string, "abc" read as int64, or a p_osv number read as text.
      EXPECT_THROW(provider->FillClientParameters(c.element, message, c.tags), Json::LogicError) << c.what;
      continue;
    }
    // Zero means the fill succeeded.
    EXPECT_EQ(provider->FillClientParameters(c.element, message, c.tags), 0u) << c.what;
    // ShortDebugString lists fields by field number, not in table order. That is why Element sits
    // between Product and InstallationAge. Element -1 prints as 4294967295 because the field is
    // unsigned 32-bit.
    EXPECT_EQ(message.ShortDebugString(), c.message) << c.what;
  }
}

TEST_F(PpProviderTest, JsonFormsAndMessagesOfTheOwnParameters) {
  // p_x has no field, so it appears in the JSON forms but never in a message. The OPM set holds
  // only "o1".
  use({{"p_pro", "Product", 134}, {"p_lng", "ProgramLanguageIsoCode", "en"}, {"p_x", "", 5}}, {{"o1", "", 1}});
  const Json::Value own = json(R"({"p_pro": 134, "p_lng": "en", "p_x": 5})");
  // The request is not read; the public request answers the same.
  EXPECT_EQ(json_request("app.ppprovider.GetJson", json(R"({"anything": 1})")),
            json(R"({"error": null, "result": {"p_pro": 134, "p_lng": "en", "p_x": 5}})"));
  // Called with a null request, the public form still answers the same member set.
  EXPECT_EQ(json_request(std::string(kPublicName) + "GetJson", Json::Value())["result"], own);
  // The in-process OPM form prefixes each key with the provider's name, and the public one below
  // does not.
  EXPECT_EQ(json_request("app.ppprovider.GetOpmJson", Json::Value()),
            json(R"({"error": null, "result": {"kq_short.o1": 1}})"));
  EXPECT_EQ(json_request(std::string(kPublicName) + "GetOpmJson", Json::Value())["result"], json(R"({"o1": 1})"));

  // The message: the default element, every parameter with a field.
  EXPECT_EQ(from_bytes(gpb()).ShortDebugString(),
            "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 4294967295");
  // The public request: the pair, or its JSON form; other data is not taken.
  std::vector<unsigned char> bytes = er::SendBinaryRequest(std::string(kPublicName) + "GetGPB2", {3, {"p_pro"}}, {});
  EXPECT_EQ(from_bytes(bytes).ShortDebugString(), "Product: 134 Element: 3");
  er::mutable_data_holder output, error;
  // The same pair sent as a JSON array [element, tags] is also accepted.
  ASSERT_TRUE(er::SendRequest(std::string(kPublicName) + "GetGPB2", ser::make_json_data_holder(json(R"([4, ["p_lng"]])")),
                              output, error, {}));
  ASSERT_NE(ser::data_to_bytes(output), nullptr);
  EXPECT_EQ(from_bytes(*ser::data_to_bytes(output)).ShortDebugString(), "ProgramLanguageIsoCode: \"en\" Element: 4");
  // A string holder is refused outright: routing throws request_was_not_processed instead of
  // reporting an error.
  EXPECT_THROW(er::SendRequest(std::string(kPublicName) + "GetGPB2", ser::make_string_data_holder("3"), output, error, {}),
               er::request_was_not_processed);

  // Without OPM parameters: no members at all.
  use({{"p_pro", "Product", 134}});
  // With an empty OPM table the result is null rather than an empty object.
  EXPECT_EQ(json_request("app.ppprovider.GetOpmJson", Json::Value()), json(R"({"error": null, "result": null})"));
}

TEST_F(PpProviderTest, UrlTextIsEscapedAndLeavesOutWhatHasNoText) {
  // Keys and values are both escaped ("&" as %26, "=" as %3D). A null value gives an empty value
  // ("c="), and the array and object members are left out of the text.
  use({{"a", "", "a&b=c"},
       {"b", "", true},
       {"c", "", Json::Value()},
       {"d", "", json("[1]")},
       {"e", "", 1.5},
       {"n&m", "", -2},
       {"z", "", json(R"({"k": 1})")}});
  EXPECT_EQ(text_request("app.ppprovider.GetUrlParams", ""),
            std::make_pair(std::string("?a=a%26b%3Dc&b=true&c=&e=1.5&n%26m=-2"), std::string()));
  // Each member that has no text must leave exactly one log line, matched by its prefix.
  auto lines = logged();
  for (const char* member : {"d", "z"})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.rfind("7 pp_provider: pp_provider::OnGetUrlParams, elm:  (value of " +
                                                    std::string(member) + " not convertible to string) [e:'",
                                                0) == 0;
                            }),
              1)
        << member;

  // An empty table gives an empty reply with no error, whatever element number is sent.
  use({});
  EXPECT_EQ(text_request("app.ppprovider.GetUrlParams", "3"), std::make_pair(std::string(), std::string()));

  // "+", "/" and "=" of the base64 text reach the reply escaped.
  use({{"p_bld", "BuildName", ">  ?"}});
  // The element number "0" is filled into the encoded message too.
  EXPECT_EQ(text_request("app.ppprovider.GetUrlParamsBase64", "0"),
            std::make_pair(std::string("?data=KgQ%2BICA%2FeAA%3D"), std::string()));
}

TEST_F(PpProviderTest, BadElementNumbersAndTags) {
  use({{"p_pro", "Product", 134}, {"p_lng", "ProgramLanguageIsoCode", "en"}});
  struct TextCase {
    const char* request;
    const char* text;
    const char* error;       // empty: answered
    const char* message;     // of the answer, when one is expected
  } text_cases[] = {
      {"GetUrlParams", "abc", "invalid stoi argument", nullptr},
      {"GetUrlParams", "99999999999", "stoi argument out of range", nullptr},
      {"GetUrlParams", " 7x", "", nullptr},
      {"GetUrlParamsBase64", "abc", "87", nullptr},
      {"GetUrlParamsBase64", "99999999999", "87", nullptr},
      {"GetUrlParamsBase64", " 7x", "", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 7"},
      {"GetUrlParamsBase64", "", "", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 4294967295"},
      {"GetUrlParamsBase64", "-2147483648", "", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 2147483648"},
  };
  // GetUrlParams reports std::stoi's exception text, while the base64 form reports only a code. "
  // 7x" is accepted because stoi skips leading blanks and stops at the first non-digit, giving 7.
  // Empty text gives the default element. -2147483648 prints as 2147483648 in the unsigned field.
  for (const TextCase& c : text_cases) {
    auto [reply, error] = text_request(std::string("app.ppprovider.") + c.request, c.text);
    EXPECT_EQ(error, c.error) << c.request << " " << c.text;
    // The message is checked only for cases that expect an answer.
    if (c.message) {
      EXPECT_EQ(from_data(reply).ShortDebugString(), c.message) << c.text;
    }
  }

  struct ExCase {
    const char* request;
    const char* message;
  } ex_cases[] = {
      {R"({"elementNumber": "5"})", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 4294967295"},
      {R"({"elementNumber": 5.0})", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 5"},
      {R"({"elementNumber": 5.5})", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 4294967295"},
      {R"({"elementNumber": 2147483648})", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 4294967295"},
      {R"({"elementNumber": 2, "tags": ["p_lng", 1, "p_none"]})", "ProgramLanguageIsoCode: \"en\" Element: 2"},
      {R"({"tags": "p_lng"})", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 4294967295"},
      {R"(["p_lng"])", "Product: 134 ProgramLanguageIsoCode: \"en\" Element: 4294967295"},
  };
  // elementNumber must be a JSON integer that fits in an int: "5", 5.5 and 2147483648 fall back to
  // the default, while 5.0 is taken as 5. Non-string tags are skipped and logged, unknown tags
  // match nothing, and a non-array "tags" or a non-object request means no filtering.
  for (const ExCase& c : ex_cases) {
    Json::Value reply = json_request("app.ppprovider.GetUrlParamsBase64Ex", json(c.request));
    EXPECT_TRUE(reply["error"].isNull()) << c.request;
    // The result is an object whose "data" member holds the "?data=" text.
    EXPECT_EQ(from_data(reply["result"]["data"].asString()).ShortDebugString(), c.message) << c.request;
  }
  auto lines = logged();
  // Only the number 1 inside the tags array logs a bad tag. The string "tags" and the array
  // request add no line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "5 pp_provider: bad format of tag in json"), 1);
}

TEST_F(PpProviderTest, AMissingExtractorOrAFailingGetterReachesEveryForm) {
  struct Case {
    const char* what;
    // Called at the start of each case to register the extractor state under test.
    void (*setup)();
    const char* json_error;
    const char* text_error;  // GetUrlParams
    const char* code;        // GetUrlParamsBase64
  } cases[] = {
      {"no extractor", &use_none,
       R"({"code": -2147418113, "description": "Unable to retrieve pointer to IParametersExtractor interface"})",
       kNoExtractor, "632"},
      {"a failing getter", &use_failing, R"({"code": 5, "description": "denied"})", "denied", "5"},
  };
  // Codes compare by their text: an unsigned one is no other JSON number.
  auto text = [](const Json::Value& value) { return tyk::json::to_compact_string(value); };
  // Each case walks every request form against the same extractor state.
  for (const Case& c : cases) {
    c.setup();
    // The JSON forms report the failure as an object with code and description, and a null result.
    EXPECT_EQ(text(json_request("app.ppprovider.GetJson", Json::Value())),
              text(json(std::string(R"({"result": null, "error": )") + c.json_error + "}")))
        << c.what;
    // The public OPM form fails too: there is no extractor at all, or the failing getter sits in
    // both tables.
    EXPECT_EQ(text(json_request(std::string(kPublicName) + "GetOpmJson", Json::Value())["error"]), text(json(c.json_error)))
        << c.what;
    // The plain text form returns the description as the error text, with an empty reply.
    EXPECT_EQ(text_request("app.ppprovider.GetUrlParams", ""), std::make_pair(std::string(), std::string(c.text_error)))
        << c.what;
    // The base64 text form gives only the code, as decimal text.
    EXPECT_EQ(text_request("app.ppprovider.GetUrlParamsBase64", "1"), std::make_pair(std::string(), std::string(c.code)))
        << c.what;
    // The extended JSON form's error carries a code and no description.
    EXPECT_EQ(text(json_request("app.ppprovider.GetUrlParamsBase64Ex", Json::Value())),
              text(json(std::string(R"({"result": null, "error": {"code": )") + c.code + "}}")))
        << c.what;
    er::mutable_data_holder output, error;
    // The raw message form throws from SendRequest instead of filling the error holder.
    EXPECT_THROW(er::SendRequest("app.ppprovider.GetGpb", ser::make_blob_data_holder({}), output, error, {}),
                 std::exception)
        << c.what;
    // The public message request fails rather than answer a message the fill left half done.
    try {
      // Reaching the next line means no exception was thrown, which fails the case.
      er::SendBinaryRequest(std::string(kPublicName) + "GetGPB2", {1, {}}, {});
      ADD_FAILURE() << c.what;
    } catch (const tyk::exceptions::error& e) {
      // The exception's code matches the code the text forms report.
      EXPECT_EQ(std::to_string(e.code()), c.code) << c.what;
    }
    // The fill sets the element in any case.
    ClientParameters message;
    // The fill returns the failure code instead of zero.
    EXPECT_EQ(std::to_string(provider->FillClientParameters(-1, message, {})), c.code) << c.what;
    EXPECT_EQ(message.ShortDebugString(), "Element: 4294967295") << c.what;
  }
}

}  // namespace
}  // namespace standalone_test
