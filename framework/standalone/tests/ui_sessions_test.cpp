// The user-interface session table: what the machine's sessions fill in, how session
// changes move sessions in and out of front, and which sessions a request or an event
// goes to for each "target_session".
#include <gtest/gtest.h>

#include "exceptions/exceptions.h"
#include "kq/machine/sessions.h"
#include "standalone/ui_sessions.h"
#include "standalone_fixture.h"

namespace standalone_test {
namespace {

using tyk::event_routing::routing_parameters;
using tyk::event_routing::rpc::event_notification;
using tyk::event_routing::rpc::notification_type;
using tyk::event_routing::rpc::request_notification;
using tyk::event_routing::rpc::snowball_notification;
using S = tyk::event_routing::rpc::ui_sessions;
using Sessions = std::vector<uint32_t>;

// The no-session value is never returned as a receiver, so emptying the table removes it directly.
constexpr uint32_t kNone = 0xFFFFFFFF;

// The table is the process's: each test empties it first, through its own operations.
void empty_table() {
  // Only the front session receives requests, so removing front[0] repeatedly drains every front
  // candidate. Events then list the remaining sessions, and kNone goes last because it is never
  // listed.
  for (Sessions front = S::target_sessions(request_notification, "", {}); !front.empty();
       front = S::target_sessions(request_notification, "", {}))
    S::RemoveSession(front[0]);
  for (uint32_t session : S::target_sessions(event_notification, "", {})) S::RemoveSession(session);
  S::RemoveSession(kNone);
}

// "app.x" is an arbitrary receiver name; both helpers pass the routing parameters through
// unchanged.
Sessions to_request(const routing_parameters& parameters = {}) {
  return S::target_sessions(request_notification, "app.x", parameters);
}
Sessions to_event(const routing_parameters& parameters = {}) {
  return S::target_sessions(event_notification, "app.x", parameters);
}
// A target_session parameter holding the number, with an empty text part.
routing_parameters target(int64_t session) { return {{"target_session", {session, ""}}}; }

class UiSessions : public StandaloneTest {
 protected:
  void SetUp() override {
    StandaloneTest::SetUp();
    empty_table();
  }
};

TEST_F(UiSessions, ChangesMoveSessionsInAndOutOfFront) {
  // The logon adds 3 to the table; the unlock puts 5 in front without adding it.
  S::session_change(WTS_SESSION_LOGON, 3);
  S::session_change(WTS_SESSION_UNLOCK, 5);
  EXPECT_EQ(to_event(), Sessions{3}) << "an unlock does not add a session";
  EXPECT_EQ(to_request(), Sessions{5}) << "the most recent in front, known or not";

  S::session_change(WTS_SESSION_LOCK, 5);
  EXPECT_EQ(to_request(), Sessions{3});
  S::session_change(WTS_SESSION_LOCK, 3);
  // After both are locked, the fallback is 5, which was made active after 3.
  EXPECT_EQ(to_request(), Sessions{5}) << "nobody in front: the last made active";
  EXPECT_EQ(to_event(), Sessions{3});

  S::session_change(WTS_SESSION_LOGON, 4);
  // Neither disconnect takes 4 out of front; only the logoff below does.
  S::session_change(WTS_CONSOLE_DISCONNECT, 4);
  S::session_change(WTS_REMOTE_DISCONNECT, 4);
  EXPECT_EQ(to_request(), Sessions{4});
  S::session_change(WTS_SESSION_LOGOFF, 4);
  EXPECT_EQ(to_request(), Sessions{}) << "the last active logged off, nobody in front";
  EXPECT_EQ(to_event(), Sessions{3});

  // A known session added again: not in front it stays where it is; in front it is last.
  S::AddSession(3, false);
  EXPECT_EQ(to_event(), Sessions{3});
  EXPECT_EQ(to_request(), Sessions{});
  S::AddSession(6, true);
  // Re-adding 3 as front makes it the request target. Events keep 3 before 6, its existing place.
  S::AddSession(3, true);
  EXPECT_EQ(to_request(), Sessions{3});
  EXPECT_EQ(to_event(), (Sessions{3, 6}));
  // With 3 inactive, requests fall back to 6, the other front session.
  S::SetInactiveSession(3);
  EXPECT_EQ(to_request(), Sessions{6});
  S::session_change(0x9, 6);  // remote control: nothing
  // An unknown change code is ignored like the remote-control one.
  S::session_change(42, 6);
  EXPECT_EQ(to_request(), Sessions{6});
}

TEST_F(UiSessions, TargetSessionChoosesTheReceivers) {
  S::AddSession(1, true);
  S::AddSession(2, false);
  // Expected receivers for each target: request is for request notifications, event is for event
  // and snowball ones.
  struct Case {
    int64_t target;  // INT64_MIN: absent
    Sessions request, event;
  } cases[] = {
      {INT64_MIN, {1}, {1, 2}}, {-1, {1}, {1}}, {-3, {}, {}}, {-4, {}, {}}, {-100, {}, {}}, {0, {0}, {0}},
      {2, {2}, {2}},           {7, {7}, {7}},   {0xFFFFFFFF, {}, {}},         {0x100000005, {5}, {5}},
  };
  // Summary of the table: absent means front for requests and all sessions for events. -1 means
  // front only. Other negatives and kNone mean none. Any other value means that session, known or
  // not, using only its low 32 bits, so 0x100000005 gives 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    routing_parameters p = c.target == INT64_MIN ? routing_parameters{} : target(c.target);
    EXPECT_EQ(to_request(p), c.request);
    EXPECT_EQ(to_event(p), c.event);
    EXPECT_EQ(S::target_sessions(snowball_notification, "", p), c.event);
    // Notification type 3 reaches no session whatever the target.
    EXPECT_EQ(S::target_sessions(static_cast<notification_type>(3), "", p), Sessions{});
  }
  // -2 means every session: allowed for events, but a request throws.
  EXPECT_EQ(to_event(target(-2)), (Sessions{1, 2}));
  try {
    to_request(target(-2));
    ADD_FAILURE() << "a request to every session was sent";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Request cannot be sent to all sessions.");
    EXPECT_EQ(e.code(), 0xFFFFFFFFu);
  }

  // Addressed to one endpoint: no session, unless it goes to the others as well.
  routing_parameters addressed{{"rpc_receiver_endpoint_name", {0, "KilnquestSvcEndpoint"}}};
  // Naming a receiver endpoint sends to no session, unless the resend flag is present; then events
  // go to all, and target -1 narrows them to front.
  EXPECT_EQ(to_event(addressed), Sessions{});
  EXPECT_EQ(to_request(addressed), Sessions{});
  addressed["resend_to_other_connected_endpoints"] = {0, ""};
  EXPECT_EQ(to_event(addressed), (Sessions{1, 2}));
  addressed["target_session"] = {-1, ""};
  EXPECT_EQ(to_event(addressed), Sessions{1});

  // kNone made front is filtered out, so requests reach nobody while events still list 1 and 2.
  S::AddSession(kNone, true);
  EXPECT_EQ(to_event(), (Sessions{1, 2})) << "the no-session value is never answered";
  EXPECT_EQ(to_request(), Sessions{});
}

class UiSessionsOfTheMachine : public UiSessions {
 protected:
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"sessions": [
        {"id": 0, "user": null, "state": "active", "console": false},
        {"id": 1, "user": "S-1-5-21-1004336348-1177238915-682003330-1001", "state": "active", "console": true},
        {"id": 2, "user": null, "state": "disconnected", "console": false},
        {"id": 3, "user": "S-1-5-21-1004336348-1177238915-682003330-1001", "state": "disconnected", "console": false}]})");
  }
};

TEST_F(UiSessionsOfTheMachine, ARefreshReadsTheSessionsButNeverSessionZero) {
  // 9 is made active before the refresh to show that the refresh keeps it.
  S::AddSession(9, true);
  ASSERT_TRUE(S::refresh());
  EXPECT_EQ(to_event(), (Sessions{1, 2, 3})) << "session 0 holds no user interface";
  EXPECT_EQ(to_request(), Sessions{1}) << "the last active session in the list";
  S::SetInactiveSession(1);
  // Session 0 is excluded from events, yet it becomes the request target once 1 is inactive,
  // because the image lists it active.
  EXPECT_EQ(to_request(), Sessions{0}) << "session 0 is in front as the system lists it";
  S::SetInactiveSession(0);
  EXPECT_EQ(to_request(), Sessions{9}) << "the last made active survives a refresh";

  // A connect asks the system whether the session is in front.
  empty_table();
  // Session 3 is disconnected in the image, so the connect adds it without putting it in front.
  S::session_change(WTS_CONSOLE_CONNECT, 3);
  EXPECT_EQ(to_request(), Sessions{});
  // Logging on 2 on the machine makes the remote connect below find it in front.
  kq::machine::session_logon(2, L"S-1-5-21-1004336348-1177238915-682003330-1001");
  S::session_change(WTS_REMOTE_CONNECT, 2);
  S::session_change(WTS_CONSOLE_CONNECT, 77);  // no such session: not in front
  EXPECT_EQ(to_request(), Sessions{2});
  // Sessions are listed in the order they were added; 77 is included although the machine has no
  // such session.
  EXPECT_EQ(to_event(), (Sessions{3, 2, 77}));
}

TEST_F(UiSessions, TheSessionChangeHookSwallowsWhatFails) {
  // The notification carries its size and session id 4, which the hook uses for the logon.
  WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), 4};
  tyk::standalone::EventRoutingSessionChange(WTS_SESSION_LOGON, &n);
  EXPECT_EQ(to_request(), Sessions{4});
  // The null notification makes the hook fail inside; it logs the exception instead of letting it
  // out, and 4 stays in front.
  tyk::standalone::EventRoutingSessionChange(WTS_SESSION_LOGOFF, nullptr);
  EXPECT_EQ(to_request(), Sessions{4});
  bool logged = false;
  for (const std::string& line : this->logged())
    logged |= line.find("tyk::standalone::EventRoutingSessionChange exception: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace standalone_test
