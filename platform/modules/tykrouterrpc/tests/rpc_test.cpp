// The RPC transport between endpoints: requests with reply and failure, events and
// snowballs, the receiver's routing parameters (who sent it), patterns, notification
// filters and session endpoints, endpoint events, a peer in another process that
// restarts, a listener that closes under a flood, refused peers, and frames that are
// malformed, truncated or oversized.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "../transport.h"
#include "kq/testing/host_process.h"
#include "rpc_fixture.h"

namespace {

using namespace rpc_testing;
using namespace std::chrono_literals;


// The echo handler answers only input "x" and sets err either way, so one call checks that
// parameters arrive and another checks that a null answer body crosses as null.
TEST_F(RpcTest, ARequestCrossesWithItsReplyAndTheReceiverSaysWhoSentIt) {
  auto service = endpoint(L"KqTestSvc");
  on_request("app.t.echo", [this](const std::string& name, const data_holder& input, mutable_data_holder& out,
                                   mutable_data_holder& err, const routing_parameters& p) {
    // A request that did not arrive over the endpoint has no receiver_endpoint_parameter;
    // returning false declines it, so only what crossed the socket is echoed.
    if (!p.count(receiver_endpoint_parameter)) return false;  // only what came over the endpoint
    std::ostringstream line;
    line << name << " " << text_of(input) << " p=" << p.at("p").number << p.at("p").text
         << " to=" << p.at(receiver_endpoint_parameter).text << " pid=" << p.at(caller_pid_parameter).number
         << " session=" << p.at(caller_session_parameter).number << " user=" << p.at(caller_user_parameter).text
         << " elevated=" << p.at(caller_elevated_parameter).number << " from=" << p.at(caller_endpoint_parameter).text;
    // Input "y" leaves out null, which the second call checks with EXPECT_FALSE(out), while err is
    // still "e".
    out = text_of(input) == "x" ? text(line.str()) : nullptr;
    err = text("e");
    return true;
  });
  // The thrown exception is expected to reach the sender as a std::runtime_error with the same
  // message, as the try block below checks.
  on_request("app.t.fail", [](const std::string&, const data_holder&, mutable_data_holder&, mutable_data_holder&,
                              const routing_parameters&) -> bool { throw std::runtime_error("handler failed"); });

  auto client = rpc_->GetDefaultEndpoint();
  mutable_data_holder out, err;
  // A sender cannot speak for the receiver: its own "rpc_caller_pid" is replaced.
  ASSERT_TRUE(client->SendRequest(kService, 0, "app.t.echo", text("x"), out, err,
                                  {{"p", {7, "a"}}, {caller_pid_parameter, {1, ""}}}));
  // The pid is this process's getpid() even though the sender passed 1 for caller_pid_parameter:
  // the receiver fills in who called. This test program reports session 0, LocalSystem and
  // elevated, and from= is empty for this sender.
  EXPECT_EQ(text_of(out), "app.t.echo x p=7a to=KqTestSvc pid=" + std::to_string(getpid()) +
                              " session=0 user=S-1-5-18 elevated=1 from=");
  EXPECT_EQ(text_of(err), "e");
  ASSERT_TRUE(client->SendRequest(kService, 0, "app.t.echo", text("y"), out, err, {{"p", {0, ""}}}));
  EXPECT_FALSE(out);
  // Nothing handles "app.t.nobody", so the request is not processed and SendRequest returns false.
  EXPECT_FALSE(client->SendRequest(kService, 0, "app.t.nobody", nullptr, out, err, {}));
  try {
    client->SendRequest(kService, 0, "app.t.fail", nullptr, out, err, {});
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler failed");
  }
  // Nobody listens there.
  EXPECT_FALSE(client->SendRequest({L"KqNobody", 0, {}}, 0, "app.t.echo", text("x"), out, err, {}));
  // A query for an endpoint that listens answers true, and one for a name nobody listens at
  // answers false.
  EXPECT_TRUE(rpc_->CreatePublicEndpoint(kService, 0));
  EXPECT_FALSE(rpc_->CreatePublicEndpoint({L"KqNobody", 0, {}}, 0));
}

TEST_F(RpcTest, EventsAndSnowballsArriveAndPatternsChooseWhat) {
  auto service = endpoint(L"KqTestSvc");
  // The service takes only events and requests that match "public.*", so "app.hidden", "app.q" and
  // the snowball "app.a" are not let through.
  service->AddEventPattern("public.*");
  service->AddRequestPattern("public.*");
  Seen seen;
  // Events raised in this process carry no receiver parameter and are not counted, so seen holds
  // only what came over the endpoint.
  on_event(events_, "*", [&seen](const std::string& name, const data_holder& data, const routing_parameters& p) {
    if (p.count(receiver_endpoint_parameter)) seen.add(name + " " + text_of(data));
  });
  on_request("*", [this](const std::string& name, const data_holder&, mutable_data_holder& out, mutable_data_holder&,
                         const routing_parameters&) {
    out = text(name);
    return true;
  });
  for (const char* name : {"public.a", "public.b"}) {
    registration_handle h;
    // The registration named "public.a" uses the prefix pattern "public.*", and the one named
    // "public.b" uses the exact "public.a". A "public.a" snowball runs both, so first grows from
    // "s" to "s+d+d", and second keeps the name written by whichever ran last.
    snowballs_->Register(
        h, name[7] == 'a' ? "public.*" : "public.a",
        [this, name](const std::string&, const data_holder& data, mutable_data_holder& first,
                     mutable_data_holder& second, const routing_parameters&) {
          first = text(text_of(first) + "+" + text_of(data));
          second = text(name);
        },
        "test");
    handles_.push_back(h);
  }
  auto client = rpc_->GetDefaultEndpoint();
  client->SendEvent(kService, 0, "app.hidden", text("1"), {});
  client->SendEvent(kService, 0, "public.shown", text("2"), {});
  mutable_data_holder out, err;
  EXPECT_FALSE(client->SendRequest(kService, 0, "app.q", nullptr, out, err, {}));
  EXPECT_TRUE(client->SendRequest(kService, 0, "public.q", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "public.q");
  mutable_data_holder first = text("s"), second;
  client->SendSnowball(kService, 0, "public.a", text("d"), first, second, {});
  EXPECT_EQ(text_of(first), "s+d+d");
  // The exact registration ran first, the prefix one last.
  EXPECT_EQ(text_of(second), "public.a");
  first = text("s");
  // "app.a" is outside the service's patterns, so no handler runs and first stays "s".
  client->SendSnowball(kService, 0, "app.a", text("d"), first, second, {});
  EXPECT_EQ(text_of(first), "s");
  ASSERT_TRUE(seen.wait_for(1));
  // The pause gives a wrongly admitted "app.hidden" time to arrive before the exact comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.values(), std::vector<std::string>{"public.shown 2"});
  drop_handlers();
}

TEST_F(RpcTest, ArrivingEventsAlsoReachTheAdhocRouterWithTheReceiversBinding) {
  // Before any endpoint exists, the service endpoint has an empty name.
  EXPECT_EQ(rpc_->GetEndpoints()->GetServiceEndpoint().name, L"");
  auto ui = endpoint(L"KqTestUi", 1);
  auto service = endpoint(L"KqTestSvc");
  auto second = endpoint(L"KqTestOther");
  // The first one-endpoint endpoint is the service's.
  EXPECT_EQ(rpc_->GetEndpoints()->GetServiceEndpoint().name, L"KqTestSvc");
  EXPECT_EQ(rpc_->GetEndpoints()->GetServiceEndpoint().kind, 0);

  Seen adhoc, plain;
  on_event(adhoc_, "*", [&adhoc](const std::string& name, const data_holder& data, const routing_parameters& p) {
    if (p.count(receiver_endpoint_id_parameter))
      adhoc.add(name + " " + text_of(data) + " " + p.at(receiver_endpoint_id_parameter).text);
  });
  on_event(events_, "app.notice", [&plain](const std::string& name, const data_holder& data, const routing_parameters& p) {
    plain.add(name + " " + text_of(data) + " " + p.at(receiver_endpoint_id_parameter).text);
  });
  auto client = rpc_->GetDefaultEndpoint();
  // The sender's forged receiver_endpoint_id_parameter is replaced: the expected binding for this
  // event is "ncalrpc:[KqTestSvc]", not "forged".
  client->SendEvent(kService, 0, "app.notice", text("1"), {{receiver_endpoint_id_parameter, {0, "forged"}}});
  // The kind-1 endpoint's binding carries this process's session, as "KqTestUi:0".
  client->SendEvent({L"KqTestUi", 1, {}}, 0, "app.notice", text("2"), {});
  client->SendEvent({L"KqTestOther", 0, {}}, 0, "app.notice", text("3"), {});
  // Names of the module's own endpoint events are not taken from peers there.
  client->SendEvent(kService, 0, endpoint_created_event, text("spoof"), {});
  ASSERT_TRUE(adhoc.wait_for(3));
  ASSERT_TRUE(plain.wait_for(3));
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> got = adhoc.values();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"app.notice 1 ncalrpc:[KqTestSvc]", "app.notice 2 ncalrpc:[KqTestUi:0]",
                                           "app.notice 3 ncalrpc:[KqTestOther]"}));
  // The plain router also sees the notice with the receiver's binding; has() is used because this
  // router gets the other notices as well.
  EXPECT_TRUE(plain.has("app.notice 1 ncalrpc:[KqTestSvc]"));

  // Closing the endpoints resets the service endpoint to an empty name.
  rpc_->CloseEndpoints();
  EXPECT_EQ(rpc_->GetEndpoints()->GetServiceEndpoint().name, L"");
  drop_handlers();
}

TEST_F(RpcTest, NotificationFiltersForwardTheProcesssOwnMessages) {
  auto service = endpoint(L"KqTestSvc");
  auto gui = endpoint(L"KqGui", 1);
  // A kind-1 endpoint's socket is named with the session appended, here ":0".
  EXPECT_EQ(access(socket("KqGui:0").c_str(), F_OK), 0);
  Seen arrived;
  on_event(events_, "app.fwd.*", [&arrived](const std::string& name, const data_holder&, const routing_parameters& p) {
    if (p.count(receiver_endpoint_parameter)) arrived.add(name + " at " + p.at(receiver_endpoint_parameter).text);
  });
  on_request("app.fwd.q", [this](const std::string&, const data_holder&, mutable_data_holder& out,
                                 mutable_data_holder&, const routing_parameters& p) {
    if (!p.count(receiver_endpoint_parameter)) return false;
    out = text("answered at " + p.at(receiver_endpoint_parameter).text);
    return true;
  });
  // What came in over an endpoint is not sent on.
  auto only_own = [](std::vector<uint32_t> numbers) {
    return [numbers](notification_type, const std::string&, const routing_parameters& p) {
      // The numbers are the sessions the message goes to; anything that arrived over an endpoint
      // gets none, so a forwarded message is not sent on again.
      return p.count(receiver_endpoint_parameter) ? notification_targets{} : notification_targets(numbers);
    };
  };
  // Messages of this process matching "app.fwd.*" go to KqTestSvc in session 0.
  rpc_->GetDefaultEndpoint()->SetNotificationFilter("app.fwd.*", kService, only_own({0}));
  // "app.fwd.ui*" also goes to KqGui in sessions 0 and 5. Only session 0 has an endpoint, so the
  // copy for session 5 is dropped and logged.
  rpc_->GetEndpoints()->ConnectSessionEndpoint("app.fwd.ui*", {L"KqGui", 1, {}}, only_own({0, 5}));

  // "app.fwd.a" matches only the first filter and "app.fwd.ui" matches both, giving three
  // arrivals: one at KqTestSvc and two for "app.fwd.ui".
  events_->Raise("app.fwd.a", nullptr, {}, {});
  events_->Raise("app.fwd.ui", nullptr, {}, {});
  ASSERT_TRUE(arrived.wait_for(3));
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> items = arrived.values();
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"app.fwd.a at KqTestSvc", "app.fwd.ui at KqGui", "app.fwd.ui at KqTestSvc"}));

  // The local handler declines; the forwarded request is answered over the endpoint.
  mutable_data_holder out, err;
  // "app.fwd.q" does not match "app.fwd.ui*", so only the KqTestSvc filter forwards it and the
  // answer names that endpoint.
  ASSERT_TRUE(requests_->Send("app.fwd.q", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "answered at KqTestSvc");
  // Session 5 has no endpoint: what goes there is dropped and logged.
  EXPECT_TRUE(logged("KqGui:5"));
  drop_handlers();
}

// What the service's RPC relies on: a session endpoint gets exactly what the target
// callback answers (nothing when it answers nothing), what the callback throws for a
// request reaches the sender, an endpoint query opens nothing, and endpoints and
// session connections last until CloseEndpoints.
TEST_F(RpcTest, SessionEndpointsGetWhatTheTargetCallbackAnswersUntilTheEndpointsClose) {
  // endpoint(L"KqGui", 1) binds the session endpoint of this process's session.
  auto gui = endpoint(L"KqGui", 1);  // this process's session: 0
  Seen arrived;
  on_event(events_, "app.ui.*", [&arrived](const std::string& name, const data_holder& data, const routing_parameters& p) {
    if (p.count(receiver_endpoint_parameter)) arrived.add(name + " " + text_of(data));
  });
  on_request("app.ui.*", [this](const std::string& name, const data_holder&, mutable_data_holder& out,
                                mutable_data_holder&, const routing_parameters& p) {
    if (!p.count(receiver_endpoint_parameter)) return false;
    out = text("answered " + name);
    return true;
  });
  std::atomic<int> asked{0};
  // The callback returns no targets for what arrived over an endpoint, throws when "boom" is
  // present, returns none for "none", and otherwise returns session 0. The asked counter shows
  // whether it was consulted at all.
  rpc_->GetEndpoints()->ConnectSessionEndpoint(
      "app.ui.*", {L"KqGui", 1, {}},
      [&asked](notification_type kind, const std::string& name, const routing_parameters& p) -> notification_targets {
        ++asked;
        if (p.count(receiver_endpoint_parameter)) return {};
        if (p.count("boom")) {
          // A throw for a request reaches the sender (checked below). A throw for the "boom" event
          // means only that this event goes nowhere, which the exact comparison of arrivals
          // checks.
          if (kind == request_notification) throw std::runtime_error("Request cannot be sent to all sessions.");
          throw std::runtime_error("no sessions for " + name);
        }
        return p.count("none") ? notification_targets{} : notification_targets{0};
      });

  // Of the three events only the one without "none" or "boom" reaches the endpoint.
  events_->Raise("app.ui.none", text("1"), {{"none", {}}}, {});
  events_->Raise("app.ui.boom", text("2"), {{"boom", {}}}, {});
  events_->Raise("app.ui.shown", text("3"), {}, {});
  ASSERT_TRUE(arrived.wait_for(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(arrived.values(), std::vector<std::string>{"app.ui.shown 3"}) << "events go where the callback says";

  mutable_data_holder out, err;
  ASSERT_TRUE(requests_->Send("app.ui.ask", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "answered app.ui.ask");
  // With no target and the local handler declining, the request is not processed.
  EXPECT_FALSE(requests_->Send("app.ui.ask", nullptr, out, err, {{"none", {}}})) << "no session: not processed";
  try {
    requests_->Send("app.ui.ask", nullptr, out, err, {{"boom", {}}});
    ADD_FAILURE() << "the callback's failure was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Request cannot be sent to all sessions.");
  }

  // An endpoint query opens nothing.
  EXPECT_TRUE(rpc_->CreatePublicEndpoint({L"KqGui", 1, {}}, 0));
  EXPECT_FALSE(rpc_->CreatePublicEndpoint({L"KqGui", 1, {}}, 4));
  EXPECT_FALSE(rpc_->CreatePublicEndpoint({L"KqNobody-public-endpoint", 0, {}}, rpc_->GetPublicEndpointContext()));
  // A query for an unknown name must not create its socket file.
  EXPECT_NE(access(socket("KqNobody-public-endpoint").c_str(), F_OK), 0);

  // Closed: the endpoint stops listening and the session connection is dropped.
  rpc_->CloseEndpoints();
  // After CloseEndpoints the same query that was true before is false.
  EXPECT_FALSE(rpc_->CreatePublicEndpoint({L"KqGui", 1, {}}, 0));
  int before = asked.load();
  events_->Raise("app.ui.after", text("4"), {}, {});
  // The request has no open endpoint to go to, and the local handler declines, so it is not
  // processed.
  EXPECT_FALSE(requests_->Send("app.ui.after", nullptr, out, err, {}));
  std::this_thread::sleep_for(100ms);
  // An unchanged asked count shows the dropped session connection no longer consults its callback.
  EXPECT_EQ(asked.load(), before) << "nothing is offered to a dropped session connection";
  drop_handlers();
}

TEST_F(RpcTest, EndpointsAnnounceThemselvesAndConnectionsComeAndGo) {
  Seen adhoc, connections;
  // The adhoc router is expected to carry created and initialized, and the event router connected
  // and disconnected; both record the same pattern.
  record(adhoc_, "event_routing.rpc.endpoint.*", adhoc);
  record(events_, "event_routing.rpc.endpoint.*", connections);
  auto service = endpoint(L"KqTestSvc");
  ASSERT_TRUE(adhoc.wait_until_has("event_routing.rpc.endpoint.created KqTestSvc"));
  ASSERT_TRUE(adhoc.wait_until_has("event_routing.rpc.endpoint.initialized KqTestSvc"));

  // Another process's endpoint appears.
  auto peer = std::make_unique<kq::testing::HostProcess>("rpc_peer", std::vector<std::string>{"KqPeer"});
  std::string line;
  ASSERT_TRUE(peer->read_line(&line, 20000));
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(adhoc.wait_until_has("event_routing.rpc.endpoint.initialized KqPeer"));

  // Our connection to it opens, and closes when it goes.
  mutable_data_holder out, err;
  // The request opens this process's connection to KqPeer, which is announced as connected.
  ASSERT_TRUE(rpc_->GetDefaultEndpoint()->SendRequest({L"KqPeer", 0, {}}, 0, "app.peer.x", nullptr, out, err, {}));
  ASSERT_TRUE(connections.wait_until_has("event_routing.rpc.endpoint.connected KqPeer"));
  // Destroying the HostProcess ends the peer, and the closed connection is announced as
  // disconnected.
  peer.reset();
  ASSERT_TRUE(connections.wait_until_has("event_routing.rpc.endpoint.disconnected KqPeer"));

  // A peer that connects to ours through a named endpoint is announced by its name.
  auto other = endpoint(L"KqOther");
  // KqOther's event opens a connection into KqTestSvc, announced under the sender's endpoint name.
  other->SendEvent(kService, 0, "app.hello", nullptr, {});
  ASSERT_TRUE(connections.wait_until_has("event_routing.rpc.endpoint.connected KqOther"));
  drop_handlers();
}

TEST_F(RpcTest, APeerThatRestartsIsReachedAgainAndItsEndpointIsItsOwn) {
  const endpoint_descr peer_endpoint{L"KqPeer", 0, {}};
  auto start_peer = [] {
    auto p = std::make_unique<kq::testing::HostProcess>("rpc_peer", std::vector<std::string>{"KqPeer"});
    std::string line;
    EXPECT_TRUE(p->read_line(&line, 20000));
    EXPECT_EQ(line, "ready");
    return p;
  };
  auto client = rpc_->GetDefaultEndpoint();
  mutable_data_holder out, err;
  auto first = start_peer();
  ASSERT_TRUE(client->SendRequest(peer_endpoint, 0, "app.peer.who", nullptr, out, err, {}));
  // The reply carries the peer's pid, which tells the two peer processes apart.
  EXPECT_EQ(text_of(out), "pid:" + std::to_string(first->pid()));
  // Another process holds the endpoint: this one cannot take it.
  EXPECT_THROW(endpoint(L"KqPeer"), std::runtime_error);

  // SIGKILL gives the peer no chance to remove its socket file, so the next peer starts with a
  // stale socket in place.
  first->kill(SIGKILL);
  first->wait();
  auto second = start_peer();  // the dead one's socket is replaced
  // The new pid in the answer shows the client reached the restarted process and not the dead
  // connection.
  ASSERT_TRUE(client->SendRequest(peer_endpoint, 0, "app.peer.who", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "pid:" + std::to_string(second->pid()));
}

// A listener closes while processes flood it on several connections: once the first of
// its connections has closed (its acceptor closed before), no frame of any connection
// reaches it, round after round.
TEST_F(RpcTest, NoFrameReachesAListenerThatHasBegunToClose) {
  // The same path is reused every round, so each listener must bind over the previous round's
  // socket.
  const std::string path = socket("KqClosing");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<long> arrived{0}, late{0};
    std::atomic<bool> closing{false};
    rpcx::listener_callbacks callbacks;
    // late counts frames delivered after the closed callback has fired; any nonzero value fails
    // the round.
    callbacks.message = [&](const std::shared_ptr<rpcx::server_session>&, rpcx::frame&&, rpcx::budget_hold) {
      ++arrived;
      if (closing) ++late;
    };
    // closing is set from the first closed connection on.
    callbacks.closed = [&](const std::shared_ptr<rpcx::server_session>&) { closing = true; };
    auto listener = rpcx::listen_at(path, callbacks);
    std::vector<std::unique_ptr<kq::testing::HostProcess>> floods;
    for (int i = 0; i < 4; ++i)
      floods.push_back(std::make_unique<kq::testing::HostProcess>(
          "rpc_plain_peer", std::vector<std::string>{path, "flood", "4", "20000", "app.t.flood"}));
    // Waiting for more than 4000 frames makes the close happen in the middle of the flood.
    ASSERT_TRUE(kq::testing::eventually([&] { return arrived > 4000; }));
    listener->close();
    EXPECT_EQ(late.load(), 0) << "of " << arrived.load() << " frames";
    for (auto& flood : floods) {
      std::string line;
      // Each flood process must see its connections closed and exit with status 0.
      EXPECT_TRUE(flood->read_line(&line, 60000)) << "the flood ends with its connections";
      EXPECT_EQ(flood->wait(), 0);
    }
  }
}

// More than the socket takes at once, sent on an open connection faster than the
// listener reads: every byte still goes, in order, and the request behind it is answered.
TEST_F(RpcTest, MoreThanTheSocketTakesGoesOutWholeAndInOrder) {
  auto service = endpoint(L"KqTestSvc");
  Seen seen;
  on_event(events_, "app.big", [&seen](const std::string&, const data_holder& data, const routing_parameters& p) {
    if (!p.count(receiver_endpoint_parameter)) return;
    std::string body = text_of(data);
    seen.add(body.substr(0, body.find(' ')) + " " + std::to_string(body.size()));
  });
  on_request("app.t.last", [this](const std::string&, const data_holder&, mutable_data_holder& out, mutable_data_holder&,
                              const routing_parameters&) {
    out = text("last");
    return true;
  });
  auto client = rpc_->GetDefaultEndpoint();
  mutable_data_holder out, err;
  // This first request opens the connection, so the large events below go over a connection that
  // is already open.
  ASSERT_TRUE(client->SendRequest(kService, 0, "app.t.last", nullptr, out, err, {}));  // the connection is open
  constexpr int kEvents = 24;
  // Each body leaves 4096 bytes under max_frame for the rest of the frame, so it encodes, while 24
  // of them exceed what the socket buffers at once.
  const size_t size = rpcx::max_frame - 4096;
  for (int i = 0; i < kEvents; ++i) {
    std::string body = std::to_string(i) + " ";
    body.resize(size, 'e');
    client->SendEvent(kService, 0, "app.big", text(body), {});
  }
  // This request is queued behind all the events and is answered only once they are written out.
  ASSERT_TRUE(client->SendRequest(kService, 0, "app.t.last", nullptr, out, err, {}));
  EXPECT_EQ(text_of(out), "last");
  ASSERT_TRUE(seen.wait_for(kEvents));
  std::vector<std::string> values = seen.values(), expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(std::to_string(i) + " " + std::to_string(size));
  // The sorted comparison checks that each index arrived exactly once, with its full size.
  std::sort(values.begin(), values.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(values, expected);
  drop_handlers();
}

// Requests of other processes that can only finish side by side (each waits until all
// of a round are running), round after round: the threads that ran one round and had no
// more work are called back for the next one, however many it needs.
TEST_F(RpcTest, RequestsThatWaitForEachOtherRunSideBySideRoundAfterRound) {
  constexpr int kCallers = 6;
  auto service = endpoint(L"KqTestSvc");
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0, round_size = 0;
  on_request("app.t.meet", [&](const std::string&, const data_holder&, mutable_data_holder& out,
                               mutable_data_holder&, const routing_parameters&) {
    std::unique_lock<std::mutex> hold(lock);
    ++inside;
    changed.notify_all();
    // Each handler waits until round_size handlers are inside at once, so "met" needs the endpoint
    // to run a whole round on separate threads; after 20 s it answers "alone".
    bool met = changed.wait_for(hold, 20s, [&] { return inside >= round_size; });
    out = text(met ? "met" : "alone");
    return true;
  });
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::lock_guard<std::mutex> hold(lock);
      // The count is reset under the lock before any caller of the round starts. The previous
      // round has fully answered, because every caller's line was read.
      inside = 0;
      // Odd rounds need kCallers + 1 = 7 threads and even rounds 6, so the round after a smaller
      // one needs a thread more.
      round_size = kCallers + round % 2;  // an odd round needs one thread more
    }
    std::vector<std::unique_ptr<kq::testing::HostProcess>> callers;
    for (int i = 0; i < kCallers + round % 2; ++i)
      callers.push_back(std::make_unique<kq::testing::HostProcess>(
          "rpc_peer", std::vector<std::string>{"--call", "KqTestSvc", "app.t.meet"}));
    for (auto& caller : callers) {
      std::string line;
      ASSERT_TRUE(caller->read_line(&line, 30000));
      EXPECT_EQ(line, "met");
    }
  }
  drop_handlers();
}

// Sends the bytes over a raw connection of this process, then everything is read until
// the endpoint closes it (true) or a bound passes.
bool closed_after(const std::string& path, const std::string& bytes) {
  RawPeer raw(path);
  raw.send(bytes);
  raw.finish();
  // The endpoint is expected to close the connection within wait_closed's default bound.
  return raw.wait_closed();
}

TEST_F(RpcTest, FramesRoundTripAndMalformedBodiesAreRefused) {
  rpcx::frame f = request("app.q", 9);
  f.parameters.push_back({"k", -5, "t"});
  f.holders.push_back({false, "", ""});
  std::string bytes = encoded(f);
  rpcx::frame back;
  std::string why;
  // decode takes the body after the 4-byte length prefix.
  ASSERT_TRUE(rpcx::decode(reinterpret_cast<const unsigned char*>(bytes.data()) + 4, bytes.size() - 4, back, why));
  EXPECT_EQ(back.name, "app.q");
  EXPECT_EQ(back.id, 9u);
  // request() supplies one holder with "x", and the test adds an absent one, so two come back.
  ASSERT_EQ(back.holders.size(), 2u);
  EXPECT_EQ(back.holders[0].bytes, "x");
  EXPECT_FALSE(back.holders[1].present);
  ASSERT_EQ(back.parameters.size(), 1u);
  EXPECT_EQ(back.parameters[0].number, -5);
  // Every cut of the body is refused, and so is a byte too many.
  for (size_t cut = 0; cut + 4 < bytes.size(); ++cut)
    EXPECT_FALSE(rpcx::decode(reinterpret_cast<const unsigned char*>(bytes.data()) + 4, cut, back, why)) << cut;
  std::string longer = bytes.substr(4) + "!";
  EXPECT_FALSE(rpcx::decode(reinterpret_cast<const unsigned char*>(longer.data()), longer.size(), back, why));
  // A message beyond the limit is not encoded.
  rpcx::frame big = request("app.big", 1);
  // A holder of exactly max_frame bytes, plus the rest of the frame, goes over the cap, so encode
  // refuses it.
  big.holders[0].bytes.assign(rpcx::max_frame, 'b');
  std::string out;
  EXPECT_FALSE(rpcx::encode(big, out, why));
}

TEST_F(RpcTest, RandomTruncatedAndOversizedFramesCloseOnlyTheirConnection) {
  auto service = endpoint(L"KqTestSvc");
  std::atomic<int> handled{0};
  on_request("app.t.*", [this, &handled](const std::string& name, const data_holder&, mutable_data_holder& out,
                                         mutable_data_holder&, const routing_parameters&) {
    ++handled;
    out = text(name);
    return true;
  });
  auto client = rpc_->GetDefaultEndpoint();
  auto good_call = [&](const std::string& name) {
    mutable_data_holder out, err;
    return client->SendRequest(kService, 0, name, nullptr, out, err, {}) && text_of(out) == name;
  };
  ASSERT_TRUE(good_call("app.t.before"));

  const std::string path = socket("KqTestSvc");
  const std::string greeting = encoded(hello(canonical_root()));
  std::vector<std::pair<std::string, std::string>> cases;  // what, bytes
  // A fixed seed makes the random cases the same on every run.
  std::mt19937 random(20240611);
  for (int i = 0; i < 120; ++i) {
    // Noise is 0 to 299 bytes long. Odd cases put it after a valid hello and even cases send it
    // first, so both states of the connection get noise.
    std::string noise(random() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    cases.push_back({"random", (i % 2 ? greeting : std::string()) + noise});
  }
  std::string valid = encoded(request("app.t.cut", 1));
  // Every third cut length from 1 is sent, each ending partway through the frame.
  for (size_t cut = 1; cut < valid.size(); cut += 3) cases.push_back({"truncated", greeting + valid.substr(0, cut)});
  // A length of 0x7fffffff is far above the cap and must be refused from the header alone, without
  // waiting for the body.
  cases.push_back({"oversized", greeting + length_bytes(0x7fffffff) + std::string(64, 'x')});
  cases.push_back({"one byte over the cap", greeting + length_bytes(rpcx::max_frame + 1) + std::string(64, 'x')});
  cases.push_back({"empty length", greeting + std::string(4, '\0')});
  cases.push_back({"before hello", valid});
  // A hello naming another root must close the connection even though the request behind it is
  // valid.
  cases.push_back({"another machine", encoded(hello("/elsewhere")) + valid});
  rpcx::frame stray;
  stray.kind = rpcx::kind::reply;
  // A default reply frame answers no call of this connection.
  cases.push_back({"reply to nobody", greeting + encoded(stray)});
  cases.push_back({"second hello", greeting + greeting});

  for (const auto& [what, bytes] : cases) {
    EXPECT_TRUE(closed_after(path, bytes)) << what;
    // Now and then the good client goes on working meanwhile.
    if (&bytes == &cases[cases.size() / 2].second) {
      EXPECT_TRUE(good_call("app.t.during"));
    }
  }
  // Well-formed requests over a raw connection of ours are answered after the endpoint's
  // hello, even when they came right behind ours: the smallest, and one at the cap.
  RawPeer raw(path);
  // Both requests are sent in one write right behind the hello, so the endpoint must handle frames
  // that arrive together with the hello; the second is at the frame cap.
  ASSERT_TRUE(raw.send(greeting + valid + encoded(request_of_size("app.t.full", 2, rpcx::max_frame))));
  std::optional<rpcx::frame> answer = raw.read_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, rpcx::kind::hello);
  // The endpoint's hello carries the canonical root in its name.
  EXPECT_EQ(answer->name, canonical_root());
  for (uint32_t id : {1u, 2u}) {
    answer = raw.read_frame();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(answer->kind, rpcx::kind::reply);
    EXPECT_EQ(answer->id, id);
    EXPECT_EQ(answer->status, rpcx::status::processed);
  }

  EXPECT_TRUE(good_call("app.t.after"));
  // Each fragment must appear in the log, one for each kind of refusal exercised above.
  for (const char* text : {"is oversized", "malformed frame", "truncated frame", "before its hello",
                           "belongs to another machine", "out of place"})
    EXPECT_TRUE(logged(text)) << text;
}

// A listener of this process that takes the client's hello, answers with a hello (of the
// machine given, or none), takes the request, and then answers the bytes given and
// closes.
class RogueListener {
 public:
  // Each case builds a new listener on the same path.
  RogueListener(const std::string& path, std::optional<std::string> root, std::string answer)
      : root_(std::move(root)), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The loop ends when accept fails, which the destructor's shutdown causes.
    thread_ = std::thread([this] {
      for (;;) {
        int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        // Without a root, or if no frame arrives, no hello is sent and no request is read; the
        // answer goes out at once.
        if (read_frame(peer) && root_) {
          std::string greeting = encoded(hello(*root_));
          (void)::send(peer, greeting.data(), greeting.size(), MSG_NOSIGNAL);
          read_frame(peer);  // the request
        }
        (void)::send(peer, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(peer);
      }
    });
  }
  // shutdown makes the blocked accept return an error so the thread ends; fd_ is closed only after
  // join, so the thread never uses a closed descriptor.
  ~RogueListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  // Each read waits up to 20 s; timeout, end of stream or error returns false.
  static bool read_exactly(int fd, char* to, size_t size) {
    while (size > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      ssize_t n = ::read(fd, to, size);
      if (n <= 0) return false;
      to += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool read_frame(int fd) {
    unsigned char header[4];
    if (!read_exactly(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    // The 4-byte length is little-endian.
    uint32_t length = header[0] | (uint32_t(header[1]) << 8) | (uint32_t(header[2]) << 16) | (uint32_t(header[3]) << 24);
    // Lengths over the cap are refused before any allocation.
    if (length > rpcx::max_frame) return false;
    std::string body(length, '\0');
    return read_exactly(fd, body.data(), length);
  }

  int fd_;
  std::optional<std::string> root_;
  std::string answer_;
  std::thread thread_;
};

TEST_F(RpcTest, AListenerThatAnswersNonsenseEndsOnlyThatCall) {
  auto service = endpoint(L"KqTestSvc");
  on_request("app.t.ok", [this](const std::string&, const data_holder&, mutable_data_holder& out, mutable_data_holder&,
                                const routing_parameters&) {
    out = text("ok");
    return true;
  });
  rpcx::frame event;
  event.kind = rpcx::kind::event;
  event.name = "app.stray";
  rpcx::frame stranger = request("app.t.x", 999);
  stranger.kind = rpcx::kind::reply;
  stranger.status = rpcx::status::processed;
  struct Case {
    const char* what;
    std::optional<std::string> root;  // of the listener's hello; none: no hello
    std::string answer;
  } cases[] = {
      {"no hello, an event", std::nullopt, encoded(event)},
      {"the hello of another machine", "/elsewhere", std::string()},
      {"an event to a client", canonical_root(), encoded(event)},
      {"noise", canonical_root(), std::string("\x10\x00\x00\x00garbage-garbage-", 20)},
      {"a reply to no call, then the end", canonical_root(), encoded(stranger)},
      {"nothing", canonical_root(), std::string()},
  };
  auto client = rpc_->GetDefaultEndpoint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RogueListener rogue(socket("KqRogue"), c.root, c.answer);
    mutable_data_holder out, err;
    // Each rogue answer must fail this call only; the request to the service right after must
    // still succeed.
    EXPECT_FALSE(client->SendRequest({L"KqRogue", 0, {}}, 0, "app.t.x", nullptr, out, err, {}));
    ASSERT_TRUE(client->SendRequest(kService, 0, "app.t.ok", nullptr, out, err, {}));
    EXPECT_EQ(text_of(out), "ok");
  }
  EXPECT_TRUE(logged("the listener sent a frame out of place"));
  EXPECT_TRUE(logged("the listener belongs to another machine"));
}

TEST_F(RpcTest, OnlyTheOwnerAndProcessesOfTheMachineGetIn) {
  // The accept filter refuses session 3 only.
  auto service = endpoint(L"KqTestSvc", 0, [](unsigned long session) { return session != 3; });
  struct stat st {};
  ASSERT_EQ(::stat(socket("KqTestSvc").c_str(), &st), 0);
  // The socket allows only its owner, and the run/rpc folder is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() + "/run/rpc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string greeting = encoded(hello(canonical_root())) + encoded(request("app.t.x", 1));

  // A plain Linux process (no process of the machine) is turned away before any answer.
  std::string hex;
  // The frames are hex-encoded so they can be passed as a command-line argument.
  for (unsigned char c : greeting) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  kq::testing::HostProcess outsider("rpc_raw_client", {socket("KqTestSvc"), hex},
                                    kq::testing::HostProcess::Origin::outside_the_machine);
  std::string line;
  ASSERT_TRUE(outsider.read_line(&line, 20000));
  EXPECT_EQ(line, "connected");
  ASSERT_TRUE(outsider.read_line(&line, 20000));
  EXPECT_EQ(line, "closed 0");
  EXPECT_TRUE(logged("is not a process of this machine"));

  // The endpoint's accept filter sees the peer's session.
  auto refusing = endpoint(L"KqRefuse", 0, [](unsigned long) { return false; });
  RawPeer refused(socket("KqRefuse"));
  refused.send(greeting);
  // received starts at 1, so 0 afterwards shows that wait_closed wrote it and that nothing was
  // answered before the close.
  size_t received = 1;
  EXPECT_TRUE(refused.wait_closed(&received));
  EXPECT_EQ(received, 0u);

  // An endpoint whose socket path would not fit is refused with a clear error.
  try {
    // 120 'n' characters make a socket path longer than sun_path holds, 107 bytes plus the
    // terminating zero.
    endpoint(std::wstring(120, L'n'));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("longer than 107 bytes"), std::string::npos) << e.what();
  }
  // A name with a slash is refused.
  EXPECT_THROW(endpoint(L"a/b"), std::runtime_error);
}

}  // namespace
