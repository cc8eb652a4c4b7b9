// The sender's side of failures: the text of routing parameters, "not processed" with and
// without its suppression, the typed errors of the binary request, and local RPC
// bindings.
#include <gtest/gtest.h>

#include "event_routing/json_handlers.h"
#include "event_routing/ncalrpc_binding.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "kq/testing/error_of.h"
#include "routing_fixture.h"
#include "serialization/data_holders.h"

namespace {

using namespace tyk::event_routing;
using routing_test::RoutingTest;
using kq::testing::error_of;
namespace ser = tyk::serialization;

// The exact text of routing parameters, how SendRequest fails when no handler takes a request, and
// how check_request_processed decides from the processed flag, the error holder and the
// suppression key.
TEST_F(RoutingTest, NotProcessedIsAnErrorUnlessSuppressed) {
  // Each entry reads "name= text: '...', number: N" and entries are joined with "; ", so {"a", {5,
  // "x"}} gives "a= text: 'x', number: 5"; an empty set gives an empty string.
  EXPECT_EQ(routing_parameters_to_string({{"a", {5, "x"}}, {"b", {-1, ""}}}), "a= text: 'x', number: 5; b= text: '', number: -1");
  EXPECT_EQ(routing_parameters_to_string({}), "");

  mutable_data_holder out, err;
  try {
    // Nothing is registered for "app.y", so the send throws instead of returning false; the
    // parameters given travel into the exception's message and its parameters().
    SendRequest("app.y", nullptr, out, err, {{"a", {0, ""}}});
    FAIL() << "no error";
  } catch (const request_was_not_processed& e) {
    EXPECT_STREQ(e.what(), "Request 'app.y' was not processed. Routing parameters: a= text: '', number: 0");
    EXPECT_EQ(e.name(), "app.y");
    EXPECT_EQ(e.parameters().count("a"), 1u);
    EXPECT_EQ(e.code(), 0xFFFFFFFFu);
  }
  // The key's value is empty; adding the key turns the missing handler into a plain false return.
  routing_parameters suppressed{{suppress_not_processed_parameter, {0, ""}}};
  EXPECT_FALSE(SendRequest("app.y", nullptr, out, err, suppressed));

  // After a send: processed, with and without an error, with and without the key.
  mutable_data_holder error = ser::make_string_data_holder("e");
  mutable_data_holder empty_error;
  // A holder created as "json" with nothing in it counts as no error, unlike the string holder "e"
  // above.
  tyk::serialization::detail::bin_serialization_module()->CreateDataHolder(empty_error, "json");
  // A processed request passes with no error or an empty JSON error and gives false with a real
  // error unless the key is present. An unprocessed one gives false with the key and throws
  // without it.
  EXPECT_TRUE(check_request_processed("n", {}, true, nullptr));
  EXPECT_TRUE(check_request_processed("n", {}, true, empty_error));
  EXPECT_FALSE(check_request_processed("n", {}, true, error));
  EXPECT_TRUE(check_request_processed("n", suppressed, true, error));
  EXPECT_FALSE(check_request_processed("n", suppressed, false, nullptr));
  EXPECT_THROW(check_request_processed("n", {}, false, nullptr), request_was_not_processed);
}

// Handlers answer only when the pair's first element is 9, so a pair that arrived changed would
// show up as a not-processed error, not as a wrong answer.
TEST_F(RoutingTest, BinaryRequestsTakeBytesOrTheirJsonAndReportEverythingElse) {
  Registrations registrations;
  auto answer = [&](const std::string& name, std::function<void(mutable_data_holder&, mutable_data_holder&)> reply) {
    registration_handle handle;
    get_router()->Register(handle, name, 0,
                           [reply](const std::string&, const data_holder& input, mutable_data_holder& out,
                                   mutable_data_holder& err, const routing_parameters&) {
                             // The pair arrives as it was sent.
                             if (!ser::data_to_pair(input) || ser::data_to_pair(input)->first != 9) return false;
                             reply(out, err);
                             return true;
                           },
                           "test");
    // Each handle is kept in registrations, declared before the sends, so it outlives them.
    registrations.add(handle);
  };
  answer("app.bytes", [](auto& out, auto&) { out = ser::make_blob_data_holder({7, 8}); });
  answer("app.json", [](auto& out, auto&) { out = ser::make_json_data_holder(kq::testing::json("[1, 2]")); });
  answer("app.z", [](auto& out, auto&) { out = ser::make_string_data_holder("s"); });
  answer("app.none", [](auto&, auto&) {});
  answer("app.err", [](auto& out, auto& err) {
    out = ser::make_blob_data_holder({1});
    err = ser::make_string_data_holder("bad");
  });

  // The handler ignores the pair's tag list, so {"a"} and {} are answered alike.
  EXPECT_EQ(SendBinaryRequest("app.bytes", {9, {"a"}}, {}), (bytes{7, 8}));
  // A JSON array answer is turned into bytes: [1, 2] comes back as bytes{1, 2}.
  EXPECT_EQ(SendBinaryRequest("app.json", {9, {}}, {}), (bytes{1, 2}));
  // Any other holder type, or a handler that takes the request but writes nothing, becomes an
  // error naming the request and what came back.
  EXPECT_EQ(error_of([] { SendBinaryRequest("app.z", {9, {}}, {}); }),
            "Request app.z: 'binary' data type expected but 'string' returned.");
  EXPECT_EQ(error_of([] { SendBinaryRequest("app.none", {9, {}}, {}); }),
            "Request app.none: 'binary' data type expected but no data returned.");
  try {
    // The handler wrote both a blob and an error; the error wins, and the exception carries the
    // "bad" string and the parameters of the send.
    SendBinaryRequest("app.err", {9, {}}, {{"p", {1, ""}}});
    FAIL() << "no error";
  } catch (const request_error& e) {
    EXPECT_STREQ(e.what(), "Request handler failed with error.");
    std::string buffer;
    EXPECT_EQ(*ser::data_to_string(e.error_data(), buffer), "bad");
    EXPECT_EQ(e.parameters().count("p"), 1u);
  }
  // A name nobody registered gives the generic not-processed exception, not one of the type errors
  // above.
  EXPECT_THROW(SendBinaryRequest("app.nobody", {9, {}}, {}), request_was_not_processed);
}

TEST_F(RoutingTest, LocalBindingsLeadWithTheObjectUuidUnlessItIsNil) {
  // With the nil UUID the binding is only the protocol and endpoint.
  EXPECT_EQ(rpc::make_ncalrpc_binding(L"E", UUID{}), L"ncalrpc:[E]");
  // Data1 0x01020304 prints as "01020304", Data2 and Data3 as "0506" and "0708", and the bytes 9
  // to 16 as "090a" then "0b0c0d0e0f10", all before "@".
  UUID object{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  EXPECT_EQ(rpc::make_ncalrpc_binding(L"E", object), L"01020304-0506-0708-090a-0b0c0d0e0f10@ncalrpc:[E]");
}

}  // namespace
