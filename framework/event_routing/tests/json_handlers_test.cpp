// Components' member functions as handlers: the JSON, text and binary request adapters
// with their error replies, the event adapters, and registrations that end with their
// owner.
#include <gtest/gtest.h>

#include "event_routing/json_handlers.h"
#include "event_routing/requests.h"
#include "routing_fixture.h"
#include "serialization/data_holders.h"

namespace {

using namespace tyk::event_routing;
using routing_test::Arrivals;
using routing_test::RoutingTest;
namespace ser = tyk::serialization;

// Component registers member functions as request handlers, one adapter per payload kind: JSON
// values, strings and byte vectors.
class Component final : public JsonHandlers {
 public:
  Component() {
    AddJsonRequestHandler("app.c.echo", &Component::Echo, "");
    AddJsonRequestHandler("app.c.fail", &Component::Fail, "component");
    AddStringRequestHandler("app.c.text", &Component::Text, "");
    AddBinaryRequestHandler("app.c.bytes", &Component::Bytes, "");
  }
  // Calling clear() here ends the registrations while the Component is still whole;
  // RegistrationsEndWithTheirOwner checks that a request sent after destruction finds no handler.
  ~Component() override { clear(); }

  // Echo reports whether its input was null, which shows what the adapter passes when a request
  // has no payload.
  void Echo(const Json::Value& in, Json::Value& out, Json::Value&) {
    out["got"] = in;
    out["null"] = in.isNull();
  }
  // Fail writes out before it throws, so the test can see that output written before an exception
  // stays in the reply. The input string picks the exception, and any other string throws an int.
  void Fail(const Json::Value& in, Json::Value& out, Json::Value&) {
    out = "partial";
    std::string kind = in.asString();
    if (kind == "code") throw tyk::exceptions::error(5, "denied");
    if (kind == "message") throw tyk::exceptions::error("no code");
    if (kind == "std") throw std::runtime_error("plain");
    if (kind == "canceled") throw tyk::tasklib::canceled_exception();
    throw 42;
  }
  // For "silent" both strings stay empty, which the adapter turns into no reply holders. An empty
  // input also leaves err empty.
  void Text(const std::string& in, std::string& out, std::string& err) {
    if (in == "silent") return;
    if (in == "throw") throw std::runtime_error("text handler failed");
    out = in + "!";
    err = in.empty() ? "" : "e";
  }
  // Bytes answers with the input reversed, so {1, 2, 3} gives {3, 2, 1}.
  void Bytes(const bytes& in, bytes& out, bytes&) { out.assign(in.rbegin(), in.rend()); }
};

TEST_F(RoutingTest, JsonRequestsReachTheMemberAndFailuresBecomeErrorReplies) {
  Component component;
  Json::Value out, err;
  ASSERT_TRUE(SendJsonRequest("app.c.echo", kq::testing::json(R"({"a": 1})"), out, err, {}));
  EXPECT_EQ(out["got"]["a"].asInt(), 1);
  EXPECT_TRUE(err.isNull());

  // Without payload the member gets null.
  mutable_data_holder raw_out, raw_err;
  // A null payload still reaches Echo, as a null Json::Value, so "null" in the reply is true.
  ASSERT_TRUE(SendRequest("app.c.echo", nullptr, raw_out, raw_err, {}));
  Json::Value buffer;
  EXPECT_TRUE((*data_as_json(raw_out, buffer, {}))["null"].asBool());

  // The string Fail receives, and the error reply the sender gets. A tyk error without a code
  // reports 4294967295. std exceptions have no code field, and a non-exception throw becomes type
  // "unknown".
  struct Case {
    const char* kind;
    const char* reply;
  } cases[] = {
      {"code", R"({"exception": {"code": 5, "errorMessage": "denied", "type": "class tyk::exceptions::error"}, "type": "exception"})"},
      {"message", R"({"exception": {"code": 4294967295, "errorMessage": "no code", "type": "class tyk::exceptions::error"}, "type": "exception"})"},
      {"std", R"({"exception": {"errorMessage": "plain", "type": "class std::runtime_error"}, "type": "exception"})"},
      {"canceled", R"({"exception": {"errorMessage": "canceled", "type": "canceled_exception"}, "type": "exception"})"},
      {"int", R"({"exception": {"errorMessage": "unknown exception", "type": "unknown"}, "type": "exception"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The request counts as processed even though the member threw: the failure arrives as the err
    // value, not as an exception.
    EXPECT_TRUE(SendJsonRequest("app.c.fail", c.kind, out, err, {}));
    EXPECT_EQ(err.toStyledString(), kq::testing::json(c.reply).toStyledString());
    EXPECT_EQ(out, Json::Value("partial"));  // what the member wrote before it threw
  }
}

TEST_F(RoutingTest, RequestsOfAnotherPayloadAreNotTakenByTheJsonAdapter) {
  Component component;
  mutable_data_holder out, err;
  // The loop runs once without parameters and once with "custom_as_json"; in both cases a string
  // payload is not taken by the JSON handler.
  for (routing_parameters parameters : {routing_parameters{}, routing_parameters{{"custom_as_json", {}}}}) {
    EXPECT_THROW(SendRequest("app.c.echo", ser::make_string_data_holder("x"), out, err, parameters),
                 request_was_not_processed);
    // parameters is a per-iteration copy, so the suppression key added here does not carry into
    // the next case.
    parameters[suppress_not_processed_parameter] = {};
    EXPECT_FALSE(SendRequest("app.c.echo", ser::make_string_data_holder("x"), out, err, parameters));
  }
  // The JSON request to the text handler is not taken either.
  Json::Value jout, jerr;
  // The text adapter does not take a JSON payload either.
  EXPECT_THROW(SendJsonRequest("app.c.text", "x", jout, jerr, {}), request_was_not_processed);
}

TEST_F(RoutingTest, TextAndBinaryHandlersReplyWithTheirOwnHolders) {
  Component component;
  mutable_data_holder out, err;
  std::string buffer;
  ASSERT_TRUE(SendRequest("app.c.text", ser::make_string_data_holder("hi"), out, err, {}));
  EXPECT_EQ(*ser::data_to_string(out, buffer), "hi!");
  EXPECT_EQ(*ser::data_to_string(err, buffer), "e");
  // Nothing written: taken, with no reply holders.
  ASSERT_TRUE(SendRequest("app.c.text", ser::make_string_data_holder("silent"), out, err, {}));
  // out and err held "hi!" and "e" from the earlier send; after "silent" both are empty, so the
  // holders are cleared, not left as they were.
  EXPECT_FALSE(out);
  EXPECT_FALSE(err);
  // A text handler's exception reaches the sender.
  EXPECT_THROW(SendRequest("app.c.text", ser::make_string_data_holder("throw"), out, err, {}), std::runtime_error);

  ASSERT_TRUE(SendRequest("app.c.bytes", ser::make_blob_data_holder({1, 2, 3}), out, err, {}));
  EXPECT_EQ(*ser::data_to_bytes(out), (bytes{3, 2, 1}));
  EXPECT_FALSE(err);
  // A string payload is not taken by the binary adapter.
  EXPECT_THROW(SendRequest("app.c.bytes", ser::make_string_data_holder("x"), out, err, {}), request_was_not_processed);
}

TEST_F(RoutingTest, RegistrationsEndWithTheirOwner) {
  auto component = std::make_unique<Component>();
  Json::Value out, err;
  EXPECT_TRUE(SendJsonRequest("app.c.echo", 1, out, err, {}));
  // Destroying the component ends its registrations, so the same request now finds no handler.
  component.reset();
  EXPECT_THROW(SendJsonRequest("app.c.echo", 1, out, err, {}), request_was_not_processed);
}

// Two names get two handlers each, so one raise can add two entries to seen; the "app.ev.*"
// handler records every raise in raw.
class Listener final : public JsonHandlers {
 public:
  explicit Listener(const subscription_context& context) {
    AddJsonEventHandler<Listener>("app.ev.json", &Listener::OnJson, context, "");
    AddJsonEventHandler<Listener>("app.ev.json", &Listener::OnJsonWithName, context, "");
    // This text handler is registered without a subscription context, unlike the others.
    AddStringEventHandler("app.ev.text", &Listener::OnText, "");
    AddStringEventHandler<Listener>("app.ev.text", &Listener::OnNamedText, context, "");
    AddRawEventHandler("app.ev.*", &Listener::OnRaw, context, "");
    AddBinaryEventHandler("app.ev.bytes", &Listener::OnBytes, context, "");
  }
  ~Listener() override { clear(); }

  void OnJson(const Json::Value& data) { seen.add("json " + data.toStyledString()); }
  void OnJsonWithName(const std::string& name, const Json::Value& data, const routing_parameters&) {
    seen.add(name + " " + data.toStyledString());
  }
  void OnText(const std::string& text) { seen.add("text " + text); }
  void OnNamedText(const std::string& name, const std::string& text) { seen.add(name + " " + text); }
  // raw notes only whether data was present, whatever its type.
  void OnRaw(const std::string& name, const data_holder& data) { raw.add(name + (data ? " data" : " none")); }
  void OnBytes(const std::string&, const bytes& data) { seen.add("bytes " + std::to_string(data.size())); }

  Arrivals<std::string> seen;
  Arrivals<std::string> raw;
};

TEST_F(RoutingTest, EventAdaptersHandTheirMembersTheValueOrSkipThem) {
  Listener listener(create_subscription_context());
  RaiseJsonEvent("app.ev.json", 7, {});
  RaiseEvent("app.ev.json", ser::make_string_data_holder("not json"), {});
  RaiseEvent("app.ev.text", ser::make_string_data_holder("t"), {});
  RaiseJsonEvent("app.ev.text", "json is no text", {});
  RaiseEvent("app.ev.bytes", ser::make_blob_data_holder({1, 2}), {});
  RaiseJsonEvent("app.ev.bytes", kq::testing::json("[1, 2, 3]"), {});
  // With "custom_as_json" the array [4] reaches OnBytes as one byte; the array [1, 2, 3] raised
  // just before, without it, is skipped.
  RaiseJsonEvent("app.ev.bytes", kq::testing::json("[4]"), {{"custom_as_json", {}}});
  RaiseEvent("app.ev.bytes", nullptr, {});
  // Seven typed entries: two each from the JSON and text raises that match, and three from the
  // bytes raises. Every one of the eight raises reaches raw.
  ASSERT_TRUE(listener.seen.wait_for(7));
  ASSERT_TRUE(listener.raw.wait_for(8));
  // Sorted before comparing, so the check does not depend on the order the handlers ran in.
  std::vector<std::string> seen = listener.seen.values();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"app.ev.json 7\n", "app.ev.text t", "bytes 0", "bytes 1", "bytes 2",
                                            "json 7\n", "text t"}));
}

}  // namespace
