// The RPC service seen from its user interface (kqctl in session 1) and from the
// components that use it: named handlers with their replies, refused duplicates,
// handlers that decline or throw, error replies, event handlers, public names and the
// forwarding of other products' requests to the user interface.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <signal.h>

#include "event_routing/src/cross_product/cross_product.h"
#include "event_routing/unique_product_id.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "kq/testing/host_process.h"
#include "rpc_fixture.h"
#include "serialization/data_holders.h"
#include "standalone/plugin_manager.h"

namespace standalone_test {
namespace {

using kq::testing::json;
using tyk::standalone::RpcHandler;
namespace er = tyk::event_routing;

// Builds a handler that echoes the method and params it got, tagged so a test can tell which
// registration answered; it always reports success.
RpcHandler echo(const std::string& tag) {
  return [tag](const std::string& method, const Json::Value& params, Json::Value& result, Json::Value&) {
    result["by"] = tag;
    result["method"] = method;
    result["params"] = params;
    return true;
  };
}

TEST_F(RpcServiceTest, AHandlerAnswersTheUserInterfaceAndADuplicateNameIsRefused) {
  rpc->RegisterHandler("app.Test.Echo", echo("first"));
  // A second registration under a name already taken throws, and the first handler stays in place.
  try {
    rpc->RegisterHandler("app.Test.Echo", echo("second"));
    ADD_FAILURE() << "a duplicate was taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "duplicate handler registration detected");
  }
  // Names are matched case sensitively, so this is a distinct registration, not a duplicate.
  rpc->RegisterHandler("app.Test.echo", echo("lower case"));

  Json::Value reply;
  ASSERT_EQ(kqctl(R"(--session 1 call app.Test.Echo '{"a": 1}')", &reply), 0);
  EXPECT_EQ(reply, json(R"({"error": null, "result": {"by": "first", "method": "app.Test.Echo", "params": {"a": 1}}})"));
  ASSERT_EQ(kqctl("--session 1 call app.Test.echo", &reply), 0);
  EXPECT_EQ(reply["result"]["by"], "lower case") << "names differing in case are two handlers";

  rpc->UnregisterHandler("app.Test.Echo");
  std::string output;
  // Exit status 3 is what kqctl returns here for a request no handler processed, as opposed to 1
  // for an error reply.
  EXPECT_EQ(kqctl("--session 1 call app.Test.Echo", nullptr, &output), 3) << output;
  // Unregistering an absent name does not throw; it only writes the warning checked below.
  rpc->UnregisterHandler("app.Test.Echo");
  bool logged = false;
  for (const std::string& line : this->logged())
    logged |= line.rfind("5 RPC: ", 0) == 0 && line.find("tyk::standalone::RemoveSorted: Handler not found: app.Test.Echo") !=
                                                   std::string::npos;
  EXPECT_TRUE(logged) << "the second unregistration is logged";
  // The name may be taken again.
  rpc->RegisterHandler("app.Test.Echo", echo("again"));
  // Without --session the call still reaches the handler.
  ASSERT_EQ(kqctl("call app.Test.Echo", &reply), 0);
  EXPECT_EQ(reply["result"]["by"], "again");
}

// Covers the four outcomes of a handler: it declines by returning false, it throws the framework's
// error type, it throws anything else, or it fills the error object through SetErrorReply and
// returns true.
TEST_F(RpcServiceTest, WhatAHandlerReturnsOrThrowsIsWhatTheCallerGets) {
  rpc->RegisterHandler("app.Test.Declines", [](const std::string&, const Json::Value&, Json::Value& result,
                                               Json::Value& error) {
    result["dropped"] = true;
    error["dropped"] = true;
    return false;
  });
  rpc->RegisterHandler("app.Test.Throws", [](const std::string&, const Json::Value&, Json::Value&, Json::Value&) -> bool {
    throw tyk::exceptions::error(5, "denied");
  });
  rpc->RegisterHandler("app.Test.ThrowsOther", [](const std::string&, const Json::Value&, Json::Value&, Json::Value&) -> bool {
    throw 42;
  });
  auto service = rpc;
  rpc->RegisterHandler("app.Test.Refuses", [service](const std::string&, const Json::Value& params, Json::Value&,
                                                     Json::Value& error) {
    service->SetErrorReply(error, params["code"].asUInt(), params["detail"].asString());
    return true;
  });

  Json::Value reply;
  std::string output;
  // Returning false counts as not processed, so neither the result nor the error the handler
  // filled in is sent back.
  EXPECT_EQ(kqctl("call app.Test.Declines", &reply, &output), 3) << "a declined request is not processed: " << output;
  EXPECT_TRUE(reply.isNull()) << "nothing the handler wrote reaches the caller";

  // A thrown framework error becomes an error reply with its message and code under "exception",
  // and a null result; kqctl exits with 1.
  ASSERT_EQ(kqctl("call app.Test.Throws", &reply), 1);
  EXPECT_TRUE(reply["result"].isNull());
  EXPECT_EQ(reply["error"]["exception"]["errorMessage"], "denied");
  EXPECT_EQ(reply["error"]["exception"]["code"], 5);
  // A thrown non-exception value still yields an error reply, with the fixed message "unknown
  // exception".
  ASSERT_EQ(kqctl("call app.Test.ThrowsOther", &reply), 1);
  EXPECT_EQ(reply["error"]["exception"]["errorMessage"], "unknown exception");

  // The detail is appended to the code's table name after a colon, as in "ERROR_ACCESS_DENIED:not
  // yours".
  ASSERT_EQ(kqctl(R"(--session 1 call app.Test.Refuses '{"code": 5, "detail": "not yours"}')", &reply), 1);
  EXPECT_EQ(reply, json(R"({"error": {"code": 5, "description": "ERROR_ACCESS_DENIED:not yours"}, "result": null})"));
}

// From the cases: code 0 turns the error into null and ignores the detail. Any other code keeps
// existing members and adds "code" and "description". An unnamed code such as 7 gets an empty
// name, so its detail still follows a colon (":lost"). A code above the signed range, such as
// 0xC0000006, is stored unsigned as 3221225478.
TEST_F(RpcServiceTest, SetErrorReplyFollowsTheTableOfCodesAndNames) {
  struct Case {
    uint32_t code;
    const char* detail;
    const char* expected;  // the error object afterwards, from {"keep": 1}
  } cases[] = {
      {0, "", "null"},
      {0, "detail", "null"},
      {5, "", R"({"keep": 1, "code": 5, "description": "ERROR_ACCESS_DENIED"})"},
      {5, "no", R"({"keep": 1, "code": 5, "description": "ERROR_ACCESS_DENIED:no"})"},
      {87, "bad", R"({"keep": 1, "code": 87, "description": "ERROR_INVALID_PARAMETER:bad"})"},
      {128, "", R"({"keep": 1, "code": 128, "description": "WAIT_ABANDONED"})"},
      {1064, "", R"({"keep": 1, "code": 1064, "description": "ERROR_EXCEPTION_IN_SERVICE"})"},
      {6009, "", R"({"keep": 1, "code": 6009, "description": "ERROR_FILE_READ_ONLY"})"},
      {0xC0000006, "", R"({"keep": 1, "code": 3221225478, "description": "EXCEPTION_IN_PAGE_ERROR"})"},
      {7, "", R"({"keep": 1, "code": 7, "description": ""})"},
      {7, "lost", R"({"keep": 1, "code": 7, "description": ":lost"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Json::Value error = json(R"({"keep": 1})");
    rpc->SetErrorReply(error, c.code, c.detail);
    // Compared as text: the code is an unsigned JSON number, the parser makes signed ones.
    EXPECT_EQ(error.toStyledString(), json(c.expected).toStyledString());
    if (c.code) {
      EXPECT_EQ(error["code"].type(), Json::uintValue);
    }
  }
  // An error object that is no object yet becomes one.
  Json::Value error("text");
  rpc->SetErrorReply(error, 2, "");
  EXPECT_EQ(error.toStyledString(), json(R"({"code": 2, "description": "ERROR_FILE_NOT_FOUND"})").toStyledString());
  // 75 codes have a name.
  int named = 0;
  // Scans every code below 7000 and then adds the single larger code named in the table above; 75
  // in all.
  for (uint32_t code = 0; code < 7000; ++code) named += !tyk::standalone::win32_error_name(code).empty();
  named += !tyk::standalone::win32_error_name(0xC0000006).empty();
  EXPECT_EQ(named, 75);
}

// An event handler stays registered only while its returned handle lives; an ad hoc handler is
// raised through its own named router instead.
TEST_F(RpcServiceTest, EventHandlersHearTheProcesssJsonEventsWhileTheirHandleLives) {
  Event heard, adhoc;
  Json::Value got;
  auto handle = rpc->RegisterEventHandler("app.Test.Status", [&](const std::string& name, const Json::Value& data) {
    got = data;
    got["name"] = name;
    heard.set();
  });
  auto adhoc_handle =
      rpc->RegisterAdhocHandler("app.Test.Adhoc", [&](const std::string&, const Json::Value&) { adhoc.set(); });
  rpc->SendEvent("app.Test.Status", json(R"({"x": 1})"));
  ASSERT_TRUE(heard.wait());
  EXPECT_EQ(got, json(R"({"x": 1, "name": "app.Test.Status"})"));
  // Ad hoc handlers listen on the router named "rpc_adhoc", so the event is raised there directly
  // rather than through SendEvent.
  er::get_named_event_router("rpc_adhoc")->Raise("app.Test.Adhoc", tyk::serialization::make_json_data_holder(1), {}, {});
  EXPECT_TRUE(adhoc.wait());

  // A text payload is no JSON: the handler is not called.
  heard.reset();
  // The string payload is raised while the handler still lives; the JSON event after the handle's
  // reset must also go unheard, and the single 300 ms wait covers both.
  er::RaiseEvent("app.Test.Status", tyk::serialization::make_string_data_holder("t"), {});
  handle.reset();
  rpc->SendEvent("app.Test.Status", json("2"));
  EXPECT_FALSE(heard.wait(300));
}

// From the cases: a leading "app." (case sensitive) is replaced by the public prefix, a name
// already starting with "public." is kept, and any other name, even an empty one, gets the prefix
// in front.
TEST_F(RpcServiceTest, PublicNamesAreMadeFromTheMethodName) {
  struct Case {
    const char* method;
    const char* expected;
  } cases[] = {
      {"app.Performance.SetProfile", "public.Kilnquest.Performance.SetProfile"},
      {"UI.*", "public.Kilnquest.UI.*"},
      {"public.Other.x", "public.Other.x"},
      {"x.app.y", "public.Kilnquest.x.app.y"},
      {"App.x", "public.Kilnquest.App.x"},
      {"", "public.Kilnquest."},
  };
  for (const Case& c : cases) EXPECT_EQ(rpc->MakePublicName(c.method), c.expected) << c.method;
  // A public handler answers under its public name; the forwarding of "UI.*" is taken.
  rpc->RegisterPublicHandler("app.Test.Echo", echo("public"));
  Json::Value result, error;
  ASSERT_TRUE(er::SendJsonRequest("public.Kilnquest.Test.Echo", json("1"), result, error, {}));
  EXPECT_EQ(result["by"], "public");
  // "UI.*" is already taken by the service's own forwarding, so registering it again counts as a
  // duplicate and throws.
  EXPECT_THROW(rpc->RegisterPublicHandler("UI.*", echo("again")), std::exception);
}

// From the cases: the id is the brand word followed by the product word. A brand without a word
// appears as its number (7, 4), as does product 6, while products 7, 12 and 14 add nothing.
TEST(UniqueProductId, IsTheBrandWordAndTheProductWord) {
  struct Case {
    int32_t brand, product;
    const char* expected;
  } cases[] = {
      {1, 10, "ZentuKilnquest"}, {7, 10, "7Kilnquest"},  {2, 2, "PELLAMVeilgate"},  {3, 2, "OrlendRUXProVPN"},
      {1, 2, "ZentuTunnelmark"}, {1, 6, "Zentu6"},       {2, 7, "PELLAM"},          {3, 12, "Orlend"},
      {1, 14, "Zentu"},          {1, 0, "ZentuBastide"}, {4, 13, "4Patchmill"},     {1, 11, "ZentuLeakwatch"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tyk::cross_product::detail::unique_product_id(c.brand, c.product), c.expected) << c.brand << "/" << c.product;
  // This program carries the product's identity.
  EXPECT_EQ(tyk::cross_product::GetUniqueProductId(), "ZentuKilnquest");
  EXPECT_EQ(tyk::cross_product::MakePublicEndpointName(L"ZentuKilnquest"), L"ZentuKilnquest-public-endpoint");
}

// The service rewrites the public "UI." prefix to "app.public." and passes the request to the
// interface listening in session 1, whose fixed reply comes back as the result.
TEST_F(RpcServiceTest, ARequestOfAnotherProductToTheUserInterfaceGoesToTheActiveSession) {
  kq::testing::HostProcess ui("kqctl", {"--session", "1", "listen", "app.public.*", R"({"shown": true})"});
  ASSERT_TRUE(ui_listens(1));
  Json::Value result, error;
  ASSERT_TRUE(er::SendJsonRequest("public.Kilnquest.UI.Toast.Show", json(R"({"x": 1})"), result, error, {}));
  EXPECT_EQ(result, json(R"({"shown": true})"));
  EXPECT_TRUE(error.isNull());
  std::string line;
  ASSERT_TRUE(ui.read_line(&line, 20000));
  EXPECT_EQ(json(line), json(R"({"params": {"x": 1}, "request": "app.public.Toast.Show"})"));
  // Even an empty remainder after "UI." is forwarded, as the bare "app.public.".
  ASSERT_TRUE(er::SendJsonRequest("public.Kilnquest.UI.", json("1"), result, error, {}));
  ASSERT_TRUE(ui.read_line(&line, 20000));
  EXPECT_EQ(json(line)["request"], "app.public.");

  // No user interface answers: not processed. kqctl runs the interface as a program of
  // the session's user, which ends with it: that program is what must be gone.
  ASSERT_TRUE(ui.kill_and_wait_gone(SIGTERM));
  // Waits until the endpoint is really gone, so the request after it fails for that reason rather
  // than racing the shutdown.
  ASSERT_TRUE(ui_listens(1, false));
  EXPECT_THROW(er::SendJsonRequest("public.Kilnquest.UI.Nobody", json("1"), result, error, {}),
               er::request_was_not_processed);
}

// True while the public endpoint answers, as the checks before and after the service is dropped
// show.
bool public_endpoint_listens() {
  return er::rpc::CreatePublicEndpoint(0, {L"ZentuKilnquest-public-endpoint", 0, {}});
}

// Looks in the 32-bit view of the machine hive for a string value named after the product id; the
// null outputs ask only whether it exists.
bool product_registered() {
  return RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Products", L"ZentuKilnquest",
                      RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

TEST_F(RpcServiceTest, OtherProductsReachTheUserInterfaceThroughThePublicEndpointWhileTheServiceLives) {
  EXPECT_TRUE(public_endpoint_listens());
  // The product is registered only when the cross-product module opened the endpoint itself.
  EXPECT_TRUE(product_registered()) << "nobody had the endpoint: the cross-product module opened it";

  kq::testing::HostProcess ui("kqctl", {"--session", "1", "listen", "app.public.*", R"({"shown": true})"});
  ASSERT_TRUE(ui_listens(1));
  Json::Value reply;
  ASSERT_EQ(kqctl(R"(--session 1 --endpoint ZentuKilnquest-public-endpoint call public.Kilnquest.UI.Show '{"x": 1}')",
                  &reply),
            0);
  EXPECT_EQ(reply, json(R"({"error": null, "result": {"shown": true}})"));
  std::string line;
  ASSERT_TRUE(ui.read_line(&line, 20000));
  EXPECT_EQ(json(line), json(R"({"params": {"x": 1}, "request": "app.public.Show"})"));

  // Gone with the service.
  tyk::standalone::GetPluginManager()->Register(std::make_shared<Vacant>(L"RPC"));
  rpc.reset();
  EXPECT_FALSE(public_endpoint_listens());
  EXPECT_FALSE(er::rpc::CreatePublicEndpoint(0, {L"KilnquestSvcEndpoint", 0, {}}));

  // An endpoint of that name that answers already is left to its owner.
  std::shared_ptr<er::rpc::IRpcEndpoint> held;
  // `held` keeps a new endpoint under the public name alive while a fresh service starts.
  er::rpc::detail::rpc_module()->CreateEndpoint(held, {L"ZentuKilnquest-public-endpoint", 0, {}}, 0, 0, 0, {}, {});
  HKEY products;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Products", 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                          &products),
            ERROR_SUCCESS);
  // The registration value is removed so that any new registration by the fresh service would
  // show.
  RegDeleteValueW(products, L"ZentuKilnquest");
  RegCloseKey(products);
  ASSERT_FALSE(product_registered());
  // Finding the public endpoint already answering, the new service neither registers the product
  // nor takes the endpoint, which stays with its holder.
  rpc = std::make_shared<tyk::standalone::RpcSvc>();
  EXPECT_FALSE(product_registered()) << "the cross-product module was not asked";
  EXPECT_TRUE(public_endpoint_listens());
}

}  // namespace
}  // namespace standalone_test
