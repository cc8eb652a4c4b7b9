// kqctl in another process against this test process in the service's place: requests
// to handlers of the service's kind with their replies and error replies, requests
// nobody takes, the caller's session and user, events printed as they arrive, and events
// raised straight at an endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <windows.h>

#include <vector>

#include "event_routing/json_handlers.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "serialization/data_holders.h"
#include "utils/json_helpers.h"

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;

// Handlers that stand in for the service, living in this test process. Each one uses a different
// adapter (JSON, string, binary, or raw with routing parameters), so a reply shows which data type
// kqctl actually sent.
class Service final : public er::JsonHandlers {
 public:
  Service() {
    AddJsonRequestHandler("app.Test.Echo", &Service::Echo, "");
    AddJsonRequestHandler("app.Test.Fail", &Service::Fail, "");
    // Text takes only string data and Bytes only binary data. A request carrying plain JSON is
    // therefore not taken by them, and kqctl then exits 3.
    AddStringRequestHandler("app.Test.Text", &Service::Text, "");
    AddBinaryRequestHandler("app.Test.Bytes", &Service::Bytes, "");
    // Who answers with the caller's session, user and elevation, read from the routing parameters
    // that arrive with the request. The tests use it to tell which account and session kqctl ran
    // in.
    AddRequestHandler("app.Test.Who",
                      [](const std::string&, const er::data_holder&, er::mutable_data_holder& out,
                         er::mutable_data_holder&, const er::routing_parameters& p) {
                        Json::Value who;
                        who["session"] = Json::Int64(p.at(rpc::caller_session_parameter).number);
                        who["user"] = p.at(rpc::caller_user_parameter).text;
                        who["elevated"] = Json::Int64(p.at(rpc::caller_elevated_parameter).number);
                        out = tyk::serialization::make_json_data_holder(who);
                        return true;
                      },
                      "");
  }
  // The handlers are bound to this object, so they are cleared before it goes.
  ~Service() override { clear(); }
  void Echo(const Json::Value& params, Json::Value& result, Json::Value&) { result["got"] = params; }
  // The JSON adapter turns this throw into the error reply that the first test compares: code 5,
  // message "denied". kqctl then prints it and exits 1.
  void Fail(const Json::Value&, Json::Value&, Json::Value&) { throw tyk::exceptions::error(5, "denied"); }
  void Text(const std::string& text, std::string& result, std::string&) { result = "got:" + text; }
  // The reply is the input reversed: [1, 2, 255] comes back as [255, 2, 1]. A reversed array
  // proves the bytes went and returned as binary data, not as a JSON array.
  void Bytes(const er::bytes& in, er::bytes& result, er::bytes&) { result.assign(in.rbegin(), in.rend()); }
};

class KqctlTest : public kq::testing::MachineTest {
 protected:
  // The image gets the same list of library names in both folders.
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [
        {"folder": "C:\\Windows\\System32", "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter",
                                                       "tykrouterrpc", "tyktaskrun", "tykthreadstats"]},
        {"folder": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest",
         "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun", "tykthreadstats"]}]})");
  }
  // Endpoints opened in this process are closed before the base teardown. Otherwise one test's
  // service endpoint would still be listening when the next test checks for "nothing listens".
  void TearDown() override {
    if (auto module = er::rpc::detail::rpc_module()) module->CloseEndpoints();
    MachineTest::TearDown();
  }
  // Opens the service endpoint under the name kqctl uses by default, with a callback that answers
  // true to whatever it is given. The local pointer is dropped at return; the tests rely on the
  // module keeping the endpoint open until TearDown closes it.
  void open_service_endpoint() {
    std::shared_ptr<rpc::IRpcEndpoint> endpoint;
    er::rpc::detail::rpc_module()->CreateEndpoint(endpoint, {L"KilnquestSvcEndpoint", 0, {}}, 0, 0, 0,
                                                  [](unsigned long) { return true; }, {});
  }
  // Whether the session's user-interface endpoint can be reached (within a bound).
  static bool ui_listening(uint32_t session, bool expected = true) {
    // Probes the session's user-interface endpoint (kind 1, as kqctl's endpoint_of gives it) until
    // the probe's answer equals expected. With expected false, it waits for the endpoint to be
    // gone.
    return kq::testing::eventually([&] {
      return er::rpc::detail::rpc_module()->CreatePublicEndpoint({L"KilnquestGuiEndpoint", 1, {}}, session) == expected;
    });
  }
};

// Echo wraps its parameters under "got". So {"a": [1, "b"]} comes back as {"got": {"a": [1, "b"]}}
// with a null error, and the exit code is 0.
TEST_F(KqctlTest, ARequestFromAnotherProcessGetsTheJsonHandlersReply) {
  Service service;
  open_service_endpoint();
  std::string output;
  ASSERT_EQ(run_tool(R"(kqctl call app.Test.Echo '{"a": [1, "b"]}')", &output), 0) << output;
  EXPECT_EQ(kq::testing::json_reply(output), kq::testing::json(R"({"error": null, "result": {"got": {"a": [1, "b"]}}})"));

  // A handler that throws answers the error reply, and the request counts as taken.
  ASSERT_EQ(run_tool("kqctl call app.Test.Fail", &output), 1) << output;
  // The error reply carries the exception's type, code and message, and the result stays null.
  Json::Value reply = kq::testing::json_reply(output);
  EXPECT_TRUE(reply["result"].isNull());
  EXPECT_EQ(reply["error"].toStyledString(),
            kq::testing::json(R"({"exception": {"code": 5, "errorMessage": "denied",
                "type": "class tyk::exceptions::error"}, "type": "exception"})")
                .toStyledString());
}

// {"$type", "$value"} objects go as string or binary data, so only the typed handlers take them.
TEST_F(KqctlTest, TypedJsonGoesAsTextOrBytes) {
  Service service;
  open_service_endpoint();
  struct Case {
    const char* call;
    const char* reply;
  } cases[] = {
      {R"(app.Test.Text '{"$type": "string", "$value": "a b"}')", R"({"error": null, "result": "got:a b"})"},
      {R"(app.Test.Bytes '{"$type": "binary", "$value": [1, 2, 255]}')", R"({"error": null, "result": [255, 2, 1]})"},
  };
  for (const Case& c : cases) {
    std::string output;
    ASSERT_EQ(run_tool(std::string("kqctl call ") + c.call, &output), 0) << c.call << "\n" << output;
    EXPECT_EQ(kq::testing::json_reply(output), kq::testing::json(c.reply)) << c.call;
  }
  // Plain JSON stays JSON: the text handler does not take it.
  std::string output;
  // A bare JSON string stays JSON data; no string handler takes it, so the request goes
  // unprocessed and kqctl exits 3.
  EXPECT_EQ(run_tool(R"(kqctl call app.Test.Text '"a"')", &output), 3) << output;
}

// The call comes before any endpoint is open, so kqctl stops at its endpoint check with exit 3.
// Then, with the service up, an unknown request name also gives 3, bad JSON gives 2, and an
// unknown verb gives 2 from usage.
TEST_F(KqctlTest, ARequestNobodyTakesOrNoServiceIsReportedAsSuch) {
  std::string output;
  EXPECT_EQ(run_tool("kqctl call app.Test.Echo", &output), 3);
  EXPECT_NE(output.find("nothing listens at the endpoint KilnquestSvcEndpoint"), std::string::npos) << output;
  Service service;
  open_service_endpoint();
  EXPECT_EQ(run_tool("kqctl call app.Test.Nobody '{}'", &output), 3);
  EXPECT_NE(output.find("Request 'app.Test.Nobody' was not processed. Routing parameters: "), std::string::npos)
      << output;
  EXPECT_EQ(run_tool("kqctl call app.Test.Echo '{oops'", &output), 2);
  EXPECT_EQ(run_tool("kqctl frobnicate", &output), 2);
}

// Without --session, kqctl runs in its own account in session 0. With --session 1, it relaunches
// itself with session 1's user token, so the service sees session 1 and not elevated.
TEST_F(KqctlTest, TheServiceSeesTheCallersSessionAndUser) {
  Service service;
  open_service_endpoint();
  std::string output;
  ASSERT_EQ(run_tool("kqctl call app.Test.Who", &output), 0) << output;
  EXPECT_EQ(kq::testing::json_reply(output)["result"], kq::testing::json(R"({"elevated": 1, "session": 0, "user": "S-1-5-18"})"));
  ASSERT_EQ(run_tool("kqctl --session 1 call app.Test.Who", &output), 0) << output;
  EXPECT_EQ(kq::testing::json_reply(output)["result"],
            kq::testing::json(R"({"elevated": 0, "session": 1, "user": "S-1-5-21-1004336348-1177238915-682003330-1001"})"));
  // Exit 4 is what run_in_session returns when it cannot get the session's user token or cannot
  // start the process there.
  EXPECT_EQ(run_tool("kqctl --session 7 call app.Test.Who", &output), 4) << output;
}

TEST_F(KqctlTest, ListenPrintsTheEventsSentToItsSessionAsTheyArrive) {
  // kqctl relaunches itself in session 1. The child follows this parent, so killing the parent
  // ends the child too.
  auto ui = std::make_unique<kq::testing::HostProcess>("kqctl", std::vector<std::string>{"--session", "1", "listen", "app.Test.*"});
  ASSERT_TRUE(ui_listening(1));
  // The service's side: every event to the session's user interface.
  er::rpc::detail::rpc_module()->GetEndpoints()->ConnectSessionEndpoint(
      "*", {L"KilnquestGuiEndpoint", 1, {}},
      [](rpc::notification_type, const std::string&, const er::routing_parameters& p) {
        // Notifications that themselves arrived over an endpoint are not sent on. Everything
        // raised here goes to target 1, the session's user-interface endpoint.
        return p.count(rpc::receiver_endpoint_parameter) ? rpc::notification_targets{} : rpc::notification_targets{1};
      });
  // other.Event does not match "app.Test.*", so it is never printed. The first line read must
  // therefore be app.Test.Status, which also checks the order of arrival.
  er::RaiseJsonEvent("other.Event", 0, {});
  er::RaiseJsonEvent("app.Test.Status", kq::testing::json(R"({"x": 1})"), {});
  // String data is printed as a JSON string: "t".
  er::RaiseEvent("app.Test.Text", tyk::serialization::make_string_data_holder("t"), {});
  std::string line;
  ASSERT_TRUE(ui->read_line(&line, 20000));
  EXPECT_EQ(kq::testing::json(line), kq::testing::json(R"({"data": {"x": 1}, "event": "app.Test.Status"})"));
  ASSERT_TRUE(ui->read_line(&line, 20000));
  EXPECT_EQ(kq::testing::json(line), kq::testing::json(R"({"data": "t", "event": "app.Test.Text"})"));
  // The listener in the session ends with the tool, and its endpoint goes.
  EXPECT_TRUE(ui->kill_and_wait_gone(SIGTERM));
  // Killing the parent makes the child's follow_parent set the stop event; the endpoint then
  // closes before the process exits. Until that happens, the probe keeps reporting the endpoint as
  // reachable.
  EXPECT_TRUE(ui_listening(1, false));
}

TEST_F(KqctlTest, ListenWithAReplyAnswersTheRequestsSentToItsSession) {
  // With an answer given, requests matching the pattern get {"ok": 1} as their result, and each
  // one is printed.
  auto ui = std::make_unique<kq::testing::HostProcess>(
      "kqctl", std::vector<std::string>{"--session", "1", "listen", "app.Test.*", R"({"ok": 1})"});
  ASSERT_TRUE(ui_listening(1));
  er::rpc::detail::rpc_module()->GetEndpoints()->ConnectSessionEndpoint(
      "*", {L"KilnquestGuiEndpoint", 1, {}},
      [](rpc::notification_type, const std::string&, const er::routing_parameters& p) {
        return p.count(rpc::receiver_endpoint_parameter) ? rpc::notification_targets{} : rpc::notification_targets{1};
      });
  Json::Value result, error;
  ASSERT_TRUE(er::SendJsonRequest("app.Test.Ask", kq::testing::json(R"({"q": 2})"), result, error, {}));
  EXPECT_EQ(result, kq::testing::json(R"({"ok": 1})"));
  std::string line;
  ASSERT_TRUE(ui->read_line(&line, 20000));
  // The printed line carries the request's parameters as they arrived over the endpoint.
  EXPECT_EQ(kq::testing::json(line), kq::testing::json(R"({"params": {"q": 2}, "request": "app.Test.Ask"})"));
  // Requests outside the pattern are not its to answer.
  EXPECT_THROW(er::SendJsonRequest("app.Other.Ask", 1, result, error, {}), er::request_was_not_processed);
  EXPECT_TRUE(ui->kill_and_wait_gone(SIGTERM));
}

// Before the service endpoint is open, raise exits 3 with the same message that call gives.
TEST_F(KqctlTest, RaiseSendsAnEventStraightToTheEndpoint) {
  std::string output;
  EXPECT_EQ(run_tool(R"(kqctl raise app.Test.Note '{"n": 1}')", &output), 3);
  EXPECT_NE(output.find("nothing listens at the endpoint KilnquestSvcEndpoint"), std::string::npos) << output;
  open_service_endpoint();
  kq::testing::Arrivals<std::string> seen;
  er::registration_handle handle;
  er::get_named_event_router(rpc::adhoc_router_name)
      ->Subscribe(handle, nullptr, "app.Test.Note", {},
                  [&](const std::string&, const er::data_holder& data, const er::routing_parameters& p) {
                    Json::Value buffer;
                    const Json::Value* json = er::data_as_json(data, buffer, p);
                    seen.add(tyk::json::to_compact_string(json ? *json : Json::Value()) + " " +
                             p.at(rpc::receiver_endpoint_id_parameter).text);
                  },
                  "test");
  ASSERT_EQ(run_tool(R"(kqctl raise app.Test.Note '{"n": 1}')", &output), 0) << output;
  seen.wait_for(1);
  // The receiver endpoint id shows the event came in over the service endpoint, not through local
  // routing.
  EXPECT_EQ(seen.values(), std::vector<std::string>{R"({"n":1} ncalrpc:[KilnquestSvcEndpoint])"});
  // Bad JSON is refused with exit 2 before anything is sent.
  EXPECT_EQ(run_tool("kqctl raise app.Test.Note '{oops'", &output), 2);
}

TEST_F(KqctlTest, UiPlaysTheInterfacesMessagingSide) {
  open_service_endpoint();
  kq::testing::Arrivals<std::string> told;
  er::registration_handle handle;
  er::get_named_event_router(rpc::adhoc_router_name)
      ->Subscribe(handle, nullptr, "zentu_kq.opm.*", {},
                  [&](const std::string& name, const er::data_holder& data, const er::routing_parameters& p) {
                    Json::Value buffer;
                    const Json::Value* json = er::data_as_json(data, buffer, p);
                    told.add(name + " " + tyk::json::to_compact_string(json ? *json : Json::Value()));
                  },
                  "test");
  auto ui = std::make_unique<kq::testing::HostProcess>(
      "kqctl", std::vector<std::string>{"--session", "1", "ui", "--clients", "2", "--browser", R"("edge")", "--idle",
                                        "300"});
  ASSERT_TRUE(ui_listening(1));
  // On start, the listening callback raises register_client with the --clients value, 2, to the
  // service.
  ASSERT_TRUE(told.wait_for(1));
  EXPECT_EQ(told.values()[0], "zentu_kq.opm.register_client 2");
  er::rpc::detail::rpc_module()->GetEndpoints()->ConnectSessionEndpoint(
      "*", {L"KilnquestGuiEndpoint", 1, {}},
      [](rpc::notification_type, const std::string&, const er::routing_parameters& p) {
        return p.count(rpc::receiver_endpoint_parameter) ? rpc::notification_targets{} : rpc::notification_targets{1};
      });
  struct Case {
    const char* request;
    const char* answer;  // null: nobody answers
  } cases[] = {{"zentu_kq.opm.is_client_registered", "2"},
               {"zentu_kq.opm.collector.default_browser", R"("edge")"},
               {"zentu_kq.opm.collector.user_idle_timeout", "300"},
               {"zentu_kq.opm.collector.active_window_process_name", nullptr}};
  for (const Case& c : cases) {
    Json::Value result, error;
    if (!c.answer) {
      EXPECT_THROW(er::SendJsonRequest(c.request, Json::Value(), result, error, {}), er::request_was_not_processed);
      continue;
    }
    ASSERT_TRUE(er::SendJsonRequest(c.request, Json::Value(), result, error, {})) << c.request;
    EXPECT_EQ(result, kq::testing::json(c.answer)) << c.request;
  }
  // Only the refreshes are printed.
  er::RaiseJsonEvent("zentu_kq.opm.other", 1, {});
  // The endpoint's event pattern is refresh_placements alone, so zentu_kq.opm.other never reaches
  // the tool. The first printed line is therefore the refresh.
  er::RaiseJsonEvent("zentu_kq.opm.refresh_placements", kq::testing::json(R"({"placement": "P"})"), {});
  std::string line;
  ASSERT_TRUE(ui->read_line(&line, 20000));
  EXPECT_EQ(kq::testing::json(line),
            kq::testing::json(R"({"data": {"placement": "P"}, "event": "zentu_kq.opm.refresh_placements"})"));
  // Its end unregisters the client.
  EXPECT_TRUE(ui->kill_and_wait_gone(SIGTERM));
  // On the stop event, the listening callback runs with false and raises unregister_client with
  // null data before the endpoint closes.
  ASSERT_TRUE(told.wait_for(2));
  EXPECT_EQ(told.values()[1], "zentu_kq.opm.unregister_client null");

  std::string output;
  // "x" is not JSON (exit 2 from parsing), -1 fails the unsigned check, --frobnicate is not a
  // known option, and --idle has no value. Each ends in exit 2.
  EXPECT_EQ(run_tool("kqctl ui --clients x", &output), 2);
  EXPECT_EQ(run_tool("kqctl ui --clients -1", &output), 2);
  EXPECT_EQ(run_tool("kqctl ui --frobnicate 1", &output), 2);
  EXPECT_EQ(run_tool("kqctl ui --idle", &output), 2);
}

}  // namespace
