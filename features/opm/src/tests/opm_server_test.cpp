// The messaging server in this process with the real engine, router and network watcher:
// pushes to the user interface (kqctl in session 1) only while it is online, pulls and
// pushes of the highest priority with their query strings, events that wait for the
// definitions, malformed requests, and cookie changes in their order.
#include <signal.h>

#include <string>
#include <vector>

#include "cookie_accessor.h"
#include "event_routing/routing_module.h"
#include "kq/testing/host_process.h"
#include "server_fixture.h"
#include "standalone/ui_sessions.h"

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;
using kq::testing::eventually;
using kq::testing::json;
using opm_test::ServerTest;
using tyk::opm::msg_item;

// Ids of a message list ("P: A B").
std::string ids_of(const Json::Value& list) {
  // Starts with the placement, then appends each message id after a space.
  std::string text = list["placement"].asString() + ":";
  for (const Json::Value& entry : list["messages_list"]) text += " " + entry["message_def"]["id"].asString();
  return text;
}

class RecordingHandler final : public tyk::opm::opm_newtwork_change_handler_intf {
 public:
  // Records each flag in arrival order so the test can wait for a given count.
  void on_network_change(bool connected) override { calls.add(connected); }
  kq::testing::Arrivals<bool> calls;
};

TEST_F(ServerTest, TheWatcherAsksWithItsFlagAndCountsOnlyInternetAsConnected) {
  // The false flag passed here is sent as the payload of every connectivity request.
  auto watcher = tyk::opm::opm_nevo_factory().create(nullptr, false);
  struct Case {
    const char* reply;
    bool connected;
  } cases[] = {
      {R"({"ipv4": 500, "ipv6": 0})", true},  {R"({"ipv4": 0, "ipv6": 500})", true},
      {R"({"ipv4": 400, "ipv6": 300})", false}, {R"({"ipv4": 500})", false},
      {R"({"ipv4": "500", "ipv6": 0})", false}, {R"("online")", false},
  };
  for (const Case& c : cases) {
    neighbours_->answer_connectivity(c.reply);
    EXPECT_EQ(watcher->is_connected(), c.connected) << c.reply;
  }
  EXPECT_EQ(neighbours_->connectivity_payloads.values(), std::vector<std::string>(std::size(cases), "false"));
  EXPECT_EQ(logged_count("7 opm_nevo: Get connection state fail with exception. Invalid data"), 2u);
  // Nobody answers: not connected.
  neighbours_.reset();
  EXPECT_FALSE(watcher->is_connected());
  EXPECT_TRUE(logged_containing("7 opm_nevo: Get connection state fail with exception. Request "
                                "'app.nevo.global.get_connectivity' was not processed."));

  RecordingHandler handler;
  auto token = watcher->register_handler(&handler);
  // Both identical changes reach the handler. The two raised events with incomplete data reach it
  // not at all, and 400/200 arrives as false.
  connectivity_changed(500, 0);
  connectivity_changed(500, 0);  // the same again still calls
  raise("app.nevo.global.connectivity_changed", json(R"({"timestamp": 1})"));
  raise("app.nevo.global.connectivity_changed", json(R"({"connectivity": {"ipv6": 500}})"));
  connectivity_changed(400, 200);
  ASSERT_TRUE(handler.calls.wait_for(3));
  EXPECT_EQ(handler.calls.values(), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(has_logged("7 opm_nevo: On connection change failed. Invalid data"));
}

// An engine that cannot be made.
class failing_server final : public tyk::opm::interprocess::opm_event_routing_server {
 public:
  failing_server() : opm_event_routing_server(nullptr, nullptr) {}
  std::unique_ptr<tyk::opm::opm_base_intf> create(const std::wstring&, std::shared_ptr<tyk::opm::opm_collector_intf>,
                                                  std::shared_ptr<tyk::opm::opm_common_event_watcher_intf>,
                                                  std::shared_ptr<tyk::opm::dorvak_reporter_intf>,
                                                  std::shared_ptr<tyk::log::ILogger>) override {
    // Creation always fails with code 5, so initialize cannot finish.
    throw tyk::exceptions::error(5, "no engine");
  }
};

TEST_F(ServerTest, AFailedStartLeavesNothingBehind) {
  auto server = std::make_unique<failing_server>();
  // initialize logs the failure and rethrows it.
  EXPECT_THROW(server->initialize(L"zentu_kq", 154), tyk::exceptions::error);
  EXPECT_TRUE(has_logged("7 opm_svc: Initialize opm server failed. no engine"));
  Json::Value result, error;
  // The failed start registered no handler, so the request is not processed.
  EXPECT_THROW(er::SendJsonRequest("zentu_kq.opm.set_event", json(R"({"version": 1, "id": "e"})"), result, error, {}),
               er::request_was_not_processed);
  server.reset();
  // Destroying the server logs the teardown even after a failed start.
  EXPECT_TRUE(has_logged("2 opm_svc: Uninitialized OPM"));
}

// The service's side of the transport: its endpoint, and the user interface of the
// active session connected, as the RPC service makes them.
class UserInterfaceTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The session list is refreshed before the endpoints are created so that session 1 can be
    // found.
    rpc::ui_sessions::refresh();
    std::shared_ptr<rpc::IRpcEndpoint> endpoint;
    auto module = rpc::detail::rpc_module();
    // The service endpoint is created with a callback that returns true for any value.
    module->CreateEndpoint(endpoint, {L"KilnquestSvcEndpoint", 0, {}}, 0, 0, 0, [](unsigned long) { return true; },
                           {});
    // Connects the service to the interface endpoint in session 1, for every session
    // target_sessions yields.
    module->GetEndpoints()->ConnectSessionEndpoint("*", {L"KilnquestGuiEndpoint", 1, {}},
                                                   &rpc::ui_sessions::target_sessions);
  }
  void TearDown() override {
    if (ui_) {
      // Stops the interface and waits for it to exit before the endpoints close.
      EXPECT_TRUE(ui_->kill_and_wait_gone(SIGTERM));
    }
    if (auto module = rpc::detail::rpc_module()) module->CloseEndpoints();
    ServerTest::TearDown();
  }
  // The next refresh kqctl printed, as its message list.
  Json::Value next_refresh() {
    std::string line;
    // A refresh must arrive within the limit passed to read_line. Each printed line must be the
    // refresh event, and its data is returned.
    EXPECT_TRUE(ui_->read_line(&line, 20000));
    Json::Value printed = json(line);
    EXPECT_EQ(printed["event"], "zentu_kq.opm.refresh_placements") << line;
    return printed["data"];
  }
  std::unique_ptr<kq::testing::HostProcess> ui_;
};

TEST_F(UserInterfaceTest, PlacementsArePushedToTheInterfaceWhileOnlineAndAllAgainWhenBackOnline) {
  start_server();
  // Empty definitions give the server something to validate when the interface registers.
  define("[]");
  ui_ = std::make_unique<kq::testing::HostProcess>("kqctl",
                                                   std::vector<std::string>{"--session", "1", "ui", "--clients", "1"});
  // The interface says it is there, and answers when asked; the refreshes that follow
  // find nothing to send.
  ASSERT_TRUE(eventually([&] {
    return has_logged("2 opm_svc: Call register new client (means refresh validation).") &&
           has_logged("0 opm_svc: Client has been already registered (UI side was probably started before the "
                      "service).");
  }));
  drain();
  // Version 2 pushes P. The provider's part comes first in each query string, and B's fixed
  // parameter follows URL-encoded, so "v w" becomes "v%20w".
  define(R"([{"id": "A", "placement": "P", "constraints": {}},
             {"id": "B", "placement": "P", "constraints": {}, "url": {"params": [{"name": "n", "value": "v w"}]}}])",
         2);
  Json::Value list = next_refresh();
  EXPECT_EQ(ids_of(list), "P: A B");
  EXPECT_EQ(list["messages_list"][0]["url_query_string"], "?data=QUJD");
  EXPECT_EQ(list["messages_list"][1]["url_query_string"], "?data=QUJD&n=v%20w");
  EXPECT_EQ(list["messages_list"][1]["message_def"]["url"], json(R"({"params": [{"name": "n", "value": "v w"}]})"));

  // Offline: a change of placement "Q" is not sent.
  connectivity_changed(500, 200);  // repeated online: nothing to do
  // 200 over IPv4 alone counts as offline, and the change is logged.
  connectivity_changed(200, 0);
  ASSERT_TRUE(eventually([&] {
    return has_logged("5 opm_svc: Connection is changed, the machine has not been connected to Internet yet!");
  }));
  // Version 3 adds C on Q. Its push is refused while offline, and the refusal names the placement
  // and the client count.
  define(R"([{"id": "A", "placement": "P", "constraints": {}},
             {"id": "B", "placement": "P", "constraints": {}, "url": {"params": [{"name": "n", "value": "v w"}]}},
             {"id": "C", "placement": "Q", "constraints": {}}])",
         3);
  ASSERT_TRUE(eventually([&] {
    return has_logged("5 opm_svc: The active messages can not be send to client because the other side is offline "
                      "(placement: 'Q', internet: 'offline', registered clients: '1').");
  }));
  // Back online over IPv6: every placement, in order, and nothing before them.
  connectivity_changed(0, 500);
  EXPECT_EQ(ids_of(next_refresh()), "P: A B");
  EXPECT_EQ(ids_of(next_refresh()), "Q: C");
}

TEST_F(ServerTest, PullListsTheHighestPriorityAndOnlyAPushReschedulesTheRest) {
  start_server();
  // The engine hands them over by id: "A0" (priority 2) first.
  define(R"([{"id": "A0", "placement": "P", "constraints": {}, "priority": 2,
                "options": {"launchOption": {"repeater": {"tryAgainAfter": 3600}}}},
             {"id": "X1", "placement": "P", "constraints": {}, "priority": 5},
             {"id": "X2", "placement": "P", "constraints": {}, "priority": 5}])");
  drain();
  // The pull lists only the priority-5 pair. It does not reschedule A0, so A0's repeat line is
  // absent.
  Json::Value reply = request("zentu_kq.opm.pull_active_massages", json(R"({"placement": "P"})"));
  EXPECT_TRUE(reply["error"].isNull());
  EXPECT_EQ(ids_of(reply["result"]), "P: X1 X2");
  EXPECT_TRUE(has_logged("2 opm_svc: Selected message(s) (count: '2') with priority '5', placement 'P'."));
  EXPECT_EQ(logged_containing("'A0' is going to by activated again"), 0u);
  // Nothing active: no result, no error.
  EXPECT_EQ(request("zentu_kq.opm.pull_active_massages", json(R"({"placement": "none"})")),
            json(R"({"result": null, "error": null})"));

  kq::testing::Arrivals<std::string> pushed;
  // Records each pushed list together with its target session number.
  auto subscription = er::subscribe_event(
      "zentu_kq.opm.refresh_placements",
      [&](const std::string&, const er::data_holder& data, const er::routing_parameters& parameters) {
        Json::Value buffer;
        const Json::Value* list = er::data_as_json(data, buffer, parameters);
        pushed.add(ids_of(*list) + " to " + std::to_string(parameters.at("target_session").number));
      },
      "test");
  // Registering a client pushes P to target -1. That push reschedules A0 after its tryAgainAfter
  // of 3600 s.
  raise("zentu_kq.opm.register_client", 1);
  ASSERT_TRUE(pushed.wait_for(1));
  EXPECT_EQ(pushed.values()[0], "P: X1 X2 to -1");
  ASSERT_TRUE(eventually([&] {
    return has_logged("2 opm: Set message repeat (message 'A0' is going to by activated again after: '3600' sec).");
  }));
}

TEST_F(ServerTest, NegativePrioritiesRankBelowZeroAndAnAllNegativePlacementListsItsHighest) {
  start_server();
  // Builds an item from the given definition with no event context.
  auto item = [](const char* definition) { return msg_item{json(definition), std::nullopt}; };
  struct Case {
    std::vector<const char*> messages;
    const char* listed;
  } cases[] = {
      {{R"({"id": "n", "priority": -3})", R"({"id": "z"})", R"({"id": "y"})"}, "P: z y"},
      {{R"({"id": "a", "priority": -3})", R"({"id": "b", "priority": -1})", R"({"id": "c", "priority": -1})"},
       "P: b c"},
      {{R"({"id": "a"})", R"({"id": "b"})"}, "P: a b"},
  };
  // The provider's answer is set before any selection, so select_messages has one to use.
  neighbours_->answer_provider("{}");
  for (const Case& c : cases) {
    std::vector<msg_item> items;
    for (const char* message : c.messages) items.push_back(item(message));
    EXPECT_EQ(ids_of(server_->select_messages(items, L"P", false)), c.listed);
  }
  EXPECT_TRUE(has_logged("2 opm_svc: Selected message(s) (count: '2') with priority '-1', placement 'P'."));
  // A definition that is no object, a priority out of range or a "url" that is no
  // object fails the whole list.
  for (const char* bad : {R"("text")", R"({"id": "a", "priority": 2147483648})", R"({"id": "a", "url": "x"})"}) {
    std::vector<msg_item> items{item(R"({"id": "ok"})"), item(bad)};
    EXPECT_THROW(server_->select_messages(items, L"P", false), tyk::opm::exceptions::parse_json_error) << bad;
  }
}

TEST_F(ServerTest, TheQueryStringJoinsTheProvidersPartTheFixedAndTheEventsParameters) {
  start_server();
  // Event values available to evaluateParams. The cases show that parameters appear in name order,
  // whatever order they were given in.
  const char* values = R"({"ipm_values": [{"p_b": "2", "p_a": 1, "p_c": "x y"}]})";
  struct Case {
    const char* message;
    const char* context;  // null: none
    const char* query;
    const char* provider;  // what it was asked; null: not asked
  } cases[] = {
      {R"({"url": {"params": [{"name": "fixed", "value": "v"}]}})", nullptr, "?data=QUJD&fixed=v",
       R"({"elementNumber":0})"},
      {R"({"url": {"collectIpmParams": false}})", nullptr, "", nullptr},
      {R"({"url": {"collectIpmParams": false, "params": [{"name": "k", "value": 3}]}})", nullptr, "?k=3", nullptr},
      // Two needed, the event has both and a third: those two, the provider not asked.
      {R"({"url": {"evaluateParams": [{"name": "p_c"}, {"name": "p_a"}]}})", values, "?p_a=1&p_c=x%20y", nullptr},
      // A needed one the event lacks: the provider is asked for it.
      {R"({"element": 4, "url": {"evaluateParams": [{"name": "p_z"}]}})", values, "?data=QUJD",
       R"({"elementNumber":4,"tags":["p_z"]})"},
      // None named: every event value, and the provider without tags.
      {R"({})", values, "?data=QUJD&p_a=1&p_b=2&p_c=x%20y", R"({"elementNumber":0})"},
  };
  for (const Case& c : cases) {
    const size_t asked = neighbours_->provider_requests.size();
    // A null context stands for none.
    msg_item item{json(c.message), c.context ? std::optional<Json::Value>(json(c.context)) : std::nullopt};
    EXPECT_EQ(server_->collect_ipm_params(item), c.query) << c.message;
    std::vector<std::string> requests = neighbours_->provider_requests.values();
    // The provider counts as asked only when exactly one request was added during this call.
    if (c.provider) {
      ASSERT_EQ(requests.size(), asked + 1) << c.message;
      EXPECT_EQ(requests.back(), c.provider) << c.message;
    } else {
      EXPECT_EQ(requests.size(), asked) << c.message;
    }
  }
  EXPECT_TRUE(has_logged("5 opm_svc: No IPM url params are specified."));
  EXPECT_TRUE(has_logged("5 opm_svc: Collect product specific IPM params was skipped."));

  // A refused provider request leaves its part out.
  neighbours_->answer_provider("null", R"({"code": 87, "description": "bad"})");
  EXPECT_EQ(server_->collect_ipm_params(msg_item{json(R"({"url": {"params": [{"name": "a", "value": "b"}]}})"),
                                                 std::nullopt}),
            "?a=b");
  EXPECT_TRUE(has_logged("7 opm_svc: Get IPM url params failed (error '87', description: 'bad'.)."));
}

TEST_F(ServerTest, EventsWaitTenMinutesForTheDefinitionsAndADismissOvertakesQueuedActions) {
  start_server();
  // "Late" came 601 s before the definitions, "Early" 600 s.
  for (const char* event : {"Late", "Early"}) {
    Json::Value params;
    params["version"] = 1;
    params["id"] = event;
    EXPECT_EQ(request("zentu_kq.opm.set_event", params), json(R"({"result": null, "error": null})"));
    clock_->set(clock_->now() + 1);
  }
  ASSERT_TRUE(eventually(
      [&] { return has_logged("2 opm_svc: The processing of event 'Early' was skip - missing OPM definitions."); }));
  // At kNow + 601, "Late" is past the 600 s limit and is cancelled. "Early", at exactly 600 s, is
  // still processed, which makes E active.
  clock_->set(kNow + 601);
  define(R"([{"id": "L", "placement": "P", "constraints": {},
                "options": {"triggerOption": {"eventOption": {"event": "Late"}}}},
             {"id": "E", "placement": "P", "constraints": {},
                "options": {"triggerOption": {"eventOption": {"event": "Early"}}}}])");
  drain();
  EXPECT_TRUE(has_logged("5 opm_svc: The processing of event 'Late' was canceled - timeout is expired."));
  EXPECT_FALSE(has_logged("5 opm_svc: The processing of event 'Early' was canceled - timeout is expired."));
  EXPECT_EQ(ids_of(request("zentu_kq.opm.pull_active_massages", json(R"({"placement": "P"})"))["result"]), "P: E");

  // With the worker held inside a push, two actions of priority 0 and then a dismiss.
  hold_worker();
  EXPECT_TRUE(request("opm.set_event", json(R"({"version": 1, "id": "first"})"))["error"].isNull());
  EXPECT_TRUE(request("opm.set_event", json(R"({"version": 1, "id": "second"})"))["error"].isNull());
  EXPECT_TRUE(request("zentu_kq.opm.dismiss_event", json(R"({"version": 1, "id": "Early"})"))["error"].isNull());
  release_worker();
  drain();
  std::vector<std::string> order;
  // Keeps the first 28 characters of each matching log line, in order, so that only the order of
  // the lines is compared.
  for (const std::string& line : logged()) {
    if (line == "2 opm: Dismiss event name: 'Early' started." ||
        line.rfind("0 opm: This event type 'first'", 0) == 0 || line.rfind("0 opm: This event type 'second'", 0) == 0)
      order.push_back(line.substr(0, 28));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"2 opm: Dismiss event name: '", "0 opm: This event type 'firs",
                                             "0 opm: This event type 'seco"}));
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndQueueNothing) {
  start_server();
  define("[]");
  struct Case {
    const char* name;  // base name; sent prefixed and bare where it is registered so
    const char* params;
    const char* error;
    const char* line;
  } cases[] = {
      {"opm.set_event", R"({"id": "v0"})", R"({"code": 13})", "Message create event request - is not correctly set."},
      {"opm.set_event", R"({"version": 2, "id": "v2"})", R"({"code": 13})",
       "Unsupported version of reserved data (CREATE_EVENT)."},
      {"opm.set_event", R"({"version": 1})", R"({"code": 13})", "Message create event request - bad event id."},
      {"opm.set_event", R"("text")", R"({"code": 13})", "Message create event request - is not correctly set."},
      {"opm.set_cookie", R"({"version": 1, "name": "g", "value": 1, "isGlobal": "yes"})", R"({"code": 13})",
       R"(Not supported type of cookie global, skip set cookie action ({"isGlobal":"yes","name":"g","value":1,"version":1}).)"},
      {"opm.set_cookie", R"("text")", R"({"code": 13})", R"(Message set cookie request - is not correctly set ("text").)"},
      {"opm.set_cookie", "null", R"({"code": 13})", "Message set cookie request - unsupported version (null)."},
      {"opm.set_cookie", R"({"version": -1, "name": "n", "value": 1})", R"({"code": 13})",
       R"(Message set cookie request - is not correctly set ({"name":"n","value":1,"version":-1}).)"},
      {"opm.set_cookie", R"({"version": 1, "name": "e", "value": 1, "expiration": -5})", R"({"code": 13})",
       R"(Not supported type of cookie expiration, skip set cookie action ({"expiration":-5,"name":"e","value":1,"version":1}).)"},
      {"opm.remove_cookie", R"([1])", R"({"code": 13})", "Message remove cookie request - is not correctly set."},
      {"opm.remove_cookie", R"({"version": 1})", R"({"code": 13})", "Message remove cookie request - is not correctly set."},
      {"opm.message_shown", R"({"message_id": 5})", R"({"code": 13})",
       "Message shown request - message ID is not correctly set."},
      {"opm.message_shown", "null", R"({"code": 13})", "Message shown request - message ID is not correctly set."},
      {"opm.dismiss_event", R"({"version": -1, "id": "d"})", R"({"code": 13})",
       "Message dismiss event request - is not correctly set."},
      {"opm.dismiss_event", R"({"version": 3, "id": "d"})", R"({"code": 13})", "Unsupported version (DISMISS_EVENT)."},
      {"opm.pull_active_massages", R"({"placement": 5})", "null",
       "Pull active message(s) data request - placement name is not correctly set."},
  };
  // remove_cookie is sent only under its bare name and pull only under the prefixed name. The
  // other four are sent under both names.
  const std::vector<std::string> bare_too{"opm.set_event", "opm.set_cookie", "opm.message_shown", "opm.dismiss_event"};
  for (const Case& c : cases) {
    std::vector<std::string> names;
    if (std::string(c.name) != "opm.remove_cookie") names.push_back(std::string("zentu_kq.") + c.name);
    if (std::find(bare_too.begin(), bare_too.end(), c.name) != bare_too.end() ||
        std::string(c.name) == "opm.remove_cookie")
      names.push_back(c.name);
    for (const std::string& name : names) {
      // Each name sent must add exactly one level-7 line. Pull answers with a null error even so.
      const size_t before = logged_count(std::string("7 opm_svc: ") + c.line);
      Json::Value reply = request(name, json(c.params));
      // Errors are compared as compact strings, so key order cannot affect the result.
      EXPECT_EQ(tyk::json::to_compact_string(reply["error"]), tyk::json::to_compact_string(json(c.error)))
          << name << " " << c.params;
      EXPECT_TRUE(reply["result"].isNull()) << name << " " << c.params;
      EXPECT_EQ(logged_count(std::string("7 opm_svc: ") + c.line), before + 1) << name << " " << c.params;
    }
  }
  // The events refuse theirs without a reply.
  raise("zentu_kq.opm.message_repeat", json(R"({"message_id": "m", "repeat_after": -1})"));
  raise("zentu_kq.opm.message_repeat", json(R"("text")"));
  raise("zentu_kq.opm.message_processed", json(R"("text")"));
  raise("zentu_kq.opm.messages_shown", json(R"({"message_id": "m"})"));
  ASSERT_TRUE(eventually([&] {
    return logged_count("7 opm_svc: Message repeat request is not correctly set.") == 2 &&
           has_logged("7 opm_svc: Message processed request is not correctly set.") &&
           has_logged("7 opm_svc: Message shown request for list of messages is not correctly set.");
  }));
  // Nothing reached the engine.
  drain();
  // None of the refused ids appears quoted in the log, so no request reached the engine.
  for (const char* id : {"v0", "v2", "d"})
    EXPECT_EQ(logged_containing(std::string("'") + id + "'"), 0u) << id;
  EXPECT_EQ(logged_containing("Set message repeat"), 0u);
  auto cookies = tyk::opm::cookie_accessor::factory().create(L"zentu_kq", nullptr);
  // Each refused cookie is absent both globally and for the product.
  for (const char* name : {"g", "n", "e"}) {
    EXPECT_TRUE(cookies->get_cookie(name).isNull()) << name;
    EXPECT_TRUE(cookies->get_product_cookie(L"zentu_kq", name).isNull()) << name;
  }
}

TEST_F(UserInterfaceTest, ASetAndARemoveOfOneCookieSentBackToBackLeaveItRemoved) {
  start_server();
  define(R"([{"id": "A", "placement": "P", "constraints": {}}])");
  drain();
  hold_worker();  // so that everything below waits in the queue together
  // Cookie ci is global when i is even and per product otherwise.
  auto cookie = [](int i) {
    Json::Value made;
    made["version"] = 1;
    made["name"] = "c" + std::to_string(i);
    made["isGlobal"] = i % 2 == 0;
    return made;
  };
  // From other processes, as the interface sends them, and from this one.
  for (int i = 0; i < 4; ++i) {
    Json::Value set = cookie(i);
    set["value"] = i;
    std::string output;
    ASSERT_EQ(run_tool("kqctl call zentu_kq.opm.set_cookie '" + tyk::json::to_compact_string(set) + "'", &output), 0)
        << output;
    ASSERT_EQ(run_tool("kqctl call opm.remove_cookie '" + tyk::json::to_compact_string(cookie(i)) + "'", &output), 0)
        << output;
  }
  for (int i = 4; i < 40; ++i) {
    Json::Value set = cookie(i);
    set["value"] = i;
    // The rest come from this process. The prefixed name is used when i is a multiple of 3, and
    // the bare name otherwise.
    ASSERT_TRUE(request(i % 3 ? "opm.set_cookie" : "zentu_kq.opm.set_cookie", set)["error"].isNull());
    ASSERT_TRUE(request("opm.remove_cookie", cookie(i))["error"].isNull());
  }
  // One that stays, to show the sets ran.
  ASSERT_TRUE(request("app.zentu_kq.opm.set_cookie", json(R"({"version": 1, "name": "kept", "value": "v"})"))["error"]
                  .isNull());
  release_worker();
  drain();
  auto cookies = tyk::opm::cookie_accessor::factory().create(L"zentu_kq", nullptr);
  // The kept cookie shows the queued sets ran. Every ci is gone from its own scope, so each remove
  // took effect after its set.
  EXPECT_EQ(cookies->get_product_cookie(L"zentu_kq", "kept"), "v");
  for (int i = 0; i < 40; ++i) {
    const std::string name = "c" + std::to_string(i);
    EXPECT_TRUE((i % 2 == 0 ? cookies->get_cookie(name) : cookies->get_product_cookie(L"zentu_kq", name)).isNull())
        << name;
  }
}

}  // namespace
