// The push client against a loopback push server: registrations and their confirmation,
// notifications, releases, connection watchers, proxies, failures and the engine's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>

#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/proxies.h"
#include "kq/testing/net/push_server.h"
#include "zib/transport.h"
#include "zib/wire_protocol.h"
#include "zib_fixture.h"

namespace {

using kq::testing::Arrivals;
using kq::testing::eventually;
using kq::testing::net::PushServer;
using zib_test::bytes;
using zib_test::client_ptr;
using zib_test::error_of;
using zib_test::sid;
using zib_test::ZibTest;

// The same three bytes as one number: the push server addresses services numerically, while
// to_string gives "0a0b0c".
const tyk::zib::service_id kService = sid(0x0a, 0x0b, 0x0c);
constexpr uint32_t kServiceNumber = 0x0a0b0c;

class ZibEngine : public ZibTest {
 protected:
  // Notifications as "<service> <payload>".
  tyk::zib::notification_callback recorder() {
    return [this](tyk::zib::service_id id, std::vector<char> payload) {
      notifications.add(tyk::zib::to_string(id) + " " + std::string(payload.begin(), payload.end()));
    };
  }
  // A leading-dot name sends the engine straight to the loopback server, with no DNS lookup.
  void use_server(const PushServer& push) const { set_server_list_name(".127.0.0.1:" + std::to_string(push.port())); }
  // The tests read type-1 messages as registrations and type-4 messages as deregistrations.
  std::vector<PushServer::Message> of_type(const PushServer& push, int type) const {
    std::vector<PushServer::Message> found;
    for (const auto& m : push.messages())
      if (m.type == type) found.push_back(m);
    return found;
  }
  // 0xFFFFFFFF marks "nothing stored", so it differs from a stored 0.
  static uint32_t stored(const std::string& key) {
    uint32_t value = 0;
    return tyk::zib::storage().get_value(key, value) ? value : 0xFFFFFFFF;
  }

  Arrivals<std::string> notifications;
  Arrivals<bool> connection;
};

// Storage holds 77 for "010203", so that registration carries message id 77, while 0a0b0c, with
// nothing stored, carries 0.
TEST_F(ZibEngine, RegistersReceivesAndDeregistersOnRelease) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  use_server(push);
  tyk::zib::storage().set_value("010203", 77);
  auto module = make_module();
  auto engine = module->get_engine();
  // A separate client that only watches the connection: it sees down at once, up on connect and
  // down when the last registration goes.
  client_ptr watcher(engine->create_client());
  watcher->register_connection_watcher([this](bool up) { connection.add(up); });
  client_ptr client(engine->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  client->register_watcher(sid(1, 2, 3), bytes("user-b"), recorder());
  EXPECT_TRUE(client->wait_for_registration(kService, -1));
  EXPECT_TRUE(client->wait_for_registration(sid(1, 2, 3), -1));
  // A zero wait returns at once; it is true here only because the unlimited waits already saw
  // confirmation.
  EXPECT_TRUE(client->wait_for_registration(kService, 0)) << "already confirmed";

  // Written is not yet read: the server's record follows.
  const auto records_sent = [&] {
    // Both registrations may arrive in one message or several, so records are counted across all
    // type-1 messages.
    size_t n = 0;
    for (const auto& m : of_type(push, 1)) n += m.records.size();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return records_sent() == 2; }));
  std::vector<PushServer::Message> registrations = of_type(push, 1);
  // first is 1 on the first registration pass of a new connection.
  EXPECT_EQ(registrations[0].first, 1);
  EXPECT_EQ(registrations[0].magic, "ZIBA");
  std::map<std::string, PushServer::Registration> sent;
  for (const auto& m : registrations) {
    EXPECT_TRUE(m.checksum_ok);
    for (const auto& r : m.records) sent[r.service] = r;
  }
  EXPECT_EQ(sent["0a0b0c"].message_id, 0u);
  EXPECT_EQ(sent["0a0b0c"].user, "user-a");
  EXPECT_EQ(sent["010203"].message_id, 77u);

  // A delivered notification also stores its message id, 80, under the service's hex key.
  ASSERT_TRUE(push.send({{kServiceNumber, "user-a", 80, "hello"}}));
  ASSERT_TRUE(notifications.wait_for(1));
  EXPECT_EQ(notifications.values()[0], "0a0b0c hello");
  EXPECT_EQ(stored("0a0b0c"), 80u);
  // Another user id is dropped, without storing its message id.
  ASSERT_TRUE(push.send({{kServiceNumber, "stranger", 90, "no"}, {kServiceNumber, "user-a", 81, "again"}}));
  ASSERT_TRUE(notifications.wait_for(2));
  EXPECT_EQ(notifications.values(), (std::vector<std::string>{"0a0b0c hello", "0a0b0c again"}));
  EXPECT_EQ(stored("0a0b0c"), 81u);

  // Releasing the client deregisters both services, each record naming its user. With nothing left
  // registered, the connection closes once and the watcher sees false. One connection served the
  // whole test.
  client.reset();
  std::set<std::string> deregistered;
  ASSERT_TRUE(eventually([&] {
    deregistered.clear();
    for (const auto& m : of_type(push, 4))
      for (const auto& r : m.records) deregistered.insert(r.service + " " + r.user);
    return deregistered.size() == 2;
  }));
  EXPECT_EQ(deregistered, (std::set<std::string>{"0a0b0c user-a", "010203 user-b"}));
  ASSERT_TRUE(connection.wait_for(3));
  EXPECT_EQ(connection.values(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(logged_starting("no more registrations; close the connection").size(), 1u);
  EXPECT_EQ(push.connections(), 1);
}

// A 256-byte user id throws "service id too long" and is never sent. A 255-byte one registers, and
// the refused service then throws "not registered" instead of returning false.
TEST_F(ZibEngine, ATooLongUserIdIsRefusedAndTheOthersKeepWorking) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  use_server(push);
  auto module = make_module();
  auto engine = module->get_engine();
  client_ptr client(engine->create_client());
  EXPECT_EQ(error_of([&] { client->register_watcher(kService, std::vector<char>(256, 'u'), recorder()); }),
            "service id too long");
  client->register_watcher(sid(1, 2, 3), std::vector<char>(255, 'u'), recorder());
  EXPECT_TRUE(client->wait_for_registration(sid(1, 2, 3), -1));
  ASSERT_TRUE(eventually([&] { return of_type(push, 1).size() == 1; }));
  EXPECT_EQ(of_type(push, 1)[0].records.size(), 1u);
  EXPECT_EQ(error_of([&] { client->wait_for_registration(kService, 0); }), "service id 0a0b0c is not registered");
}

// A client with only a connection watcher makes no DNS query and no connection, yet the watcher
// still gets its first report, false.
TEST_F(ZibEngine, NothingIsAskedWithoutRegistrations) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  set_server_list_name("_zib._tcp.push.test.");
  dns.add_srv("_zib._tcp.push.test", 1, 1, push.port(), "127.0.0.1");
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_connection_watcher([this](bool up) { connection.add(up); });
  client.reset();
  module.reset();
  EXPECT_TRUE(dns.queries().empty());
  EXPECT_EQ(push.connections(), 0);
  EXPECT_EQ(connection.values(), std::vector<bool>{false});
}

// Registering the same service again sends the old user's deregistration first, then a
// registration with first 0, since the connection already stands.
TEST_F(ZibEngine, ANewUserIdReplacesTheOldOneAtOnce) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  use_server(push);
  auto module = make_module();
  auto engine = module->get_engine();
  client_ptr client(engine->create_client());
  client->register_watcher(kService, bytes("old"), recorder());
  ASSERT_TRUE(client->wait_for_registration(kService, -1));
  client->register_watcher(kService, bytes("new"), recorder());
  ASSERT_TRUE(client->wait_for_registration(kService, -1));
  ASSERT_TRUE(eventually([&] { return push.messages().size() == 3; }));
  const auto messages = push.messages();
  EXPECT_EQ(messages[1].type, 4);
  EXPECT_EQ(messages[1].records.at(0).user, "old");
  EXPECT_EQ(messages[2].type, 1);
  EXPECT_EQ(messages[2].first, 0);
  EXPECT_EQ(messages[2].records.at(0).user, "new");
  // Only the new user id is heard.
  ASSERT_TRUE(push.send({{kServiceNumber, "old", 5, "stale"}, {kServiceNumber, "new", 6, "fresh"}}));
  ASSERT_TRUE(notifications.wait_for(1));
  EXPECT_EQ(notifications.values(), std::vector<std::string>{"0a0b0c fresh"});
}

// Proxy type 2 goes through the HTTP proxy with basic credentials. The proxy must see a CONNECT to
// the push server and answer 200, and no logged line may hold the password.
TEST_F(ZibEngine, ThroughAnHttpProxyWithBasicCredentials) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  use_server(push);
  kq::testing::net::ForwardProxy proxy({"zib-user", "s3cret:pass", false});
  write_proxy_ini(2, proxy.port(), "zib-user", "s3cret:pass");
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  ASSERT_TRUE(client->wait_for_registration(kService, -1));
  ASSERT_TRUE(push.send({{kServiceNumber, "user-a", 1, "via proxy"}}));
  ASSERT_TRUE(notifications.wait_until_has("0a0b0c via proxy"));
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "CONNECT");
  EXPECT_EQ(requests.back().target, "127.0.0.1:" + std::to_string(push.port()));
  EXPECT_EQ(requests.back().status, 200);
  for (const std::string& line : logged()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Proxy type 1 ignores the configured proxy: the proxy records no request.
TEST_F(ZibEngine, ProxyTypeOneConnectsDirectly) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  use_server(push);
  kq::testing::net::ForwardProxy proxy;
  write_proxy_ini(1, proxy.port());
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  ASSERT_TRUE(client->wait_for_registration(kService, -1));
  EXPECT_TRUE(proxy.requests().empty());
}

// The silent proxy accepts but never replies. With ctimeout 1 s the attempt fails as a connection
// timeout through the proxy, and the proxy still received the CONNECT line for the target.
TEST_F(ZibEngine, ANeverAnsweringProxyEndsInAConnectionTimeout) {
  kq::testing::net::SilentServer proxy;
  write_proxy_ini(2, proxy.port());
  set_timeouts("cwait=0-0,ctimeout=1-1,rwait=0-0,ewait=0-0,retry=3600-3600,kainterval=600-600,karetry=1-1");
  set_server_list_name(".127.0.0.1:9");
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  EXPECT_EQ(error_of([&] { client->wait_for_registration(kService, -1); }), "failed to connect to all servers");
  EXPECT_EQ(logged_starting("failed to connect to 127.0.0.1:9 via proxy: connection timeout").size(), 1u);
  ASSERT_TRUE(eventually([&] { return !proxy.received().empty(); }));
  EXPECT_EQ(proxy.received()[0].rfind("CONNECT 127.0.0.1:9 HTTP/1.1", 0), 0u) << proxy.received()[0];
}

TEST(Tunnel, TheUrlNamesThePortUnless80) {
  // Only port 80 is left out of the URL.
  EXPECT_EQ(tyk::zib::detail::tunnel_url("h", 80), "http://h");
  EXPECT_EQ(tyk::zib::detail::tunnel_url("h", 443), "http://h:443");
}

// Three refusing ports at priorities 1..3 are tried in priority order, each logging its own
// async_connect failure, before "failed to connect to all servers". retry 3600 then starts an
// hour's wait.
TEST_F(ZibEngine, UnreachableServersAreTriedInTurnThenTheRetryWait) {
  kq::testing::net::RefusingPort one, two, three;
  set_timeouts("cwait=0-0,ctimeout=5-5,rwait=0-0,ewait=0-0,retry=3600-3600,kainterval=600-600,karetry=1-1");
  for (auto [priority, port] : {std::pair{1, one.port()}, {2, two.port()}, {3, three.port()}})
    dns.add_srv("_zib._tcp.push.test", static_cast<uint16_t>(priority), 0, port, "127.0.0.1");
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  EXPECT_EQ(error_of([&] { client->wait_for_registration(kService, -1); }), "failed to connect to all servers");
  const auto attempts = logged_starting("failed to connect to 127.0.0.1:");
  ASSERT_EQ(attempts.size(), 3u);
  for (const auto& [i, port] : {std::pair{0, one.port()}, {1, two.port()}, {2, three.port()}})
    EXPECT_EQ(attempts[i].rfind("failed to connect to 127.0.0.1:" + std::to_string(port) + ": boost async_connect", 0),
              0u)
        << attempts[i];
  ASSERT_TRUE(eventually([&] { return logged_starting("failed to connect to all servers").size() == 1; }));
  // The engine now waits an hour; destroying the module ends that wait.
  client.reset();
  module.reset();
  EXPECT_EQ(logged_starting("shutting down").size(), 1u);
}

// TXT entries with no colon, a port above 65535 or trailing text after the port each fail with
// their own reason before the overall failure.
TEST_F(ZibEngine, MalformedServerTextsAreSkipped) {
  set_timeouts("cwait=0-0,ctimeout=5-5,rwait=0-0,ewait=0-0,retry=3600-3600,kainterval=600-600,karetry=1-1");
  dns.add_txt("_zib._tcp.push.test", {"nocolon", "127.0.0.1:70000", "127.0.0.1:65536x"});
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  EXPECT_EQ(error_of([&] { client->wait_for_registration(kService, -1); }), "failed to connect to all servers");
  const auto attempts = logged_starting("failed to connect to ");
  EXPECT_EQ(std::set<std::string>(attempts.begin(), attempts.end()),
            (std::set<std::string>{"failed to connect to nocolon: wrong server format",
                                   "failed to connect to 127.0.0.1:70000: wrong port format",
                                   "failed to connect to 127.0.0.1:65536x: wrong port format",
                                   "failed to connect to all servers"}));
}

TEST_F(ZibEngine, ConnectionEndsReachTheWaitersAndTheEngineTriesAgain) {
  // greet=false: the server never sends the initial response, so registrations are written but not
  // confirmed.
  PushServer push(tyk::zib::detail::kChecksumConstant, /*greet=*/false);
  use_server(push);
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_connection_watcher([this](bool up) { connection.add(up); });
  client->register_watcher(kService, bytes("user-a"), recorder());
  // Half a header, then the end: the pending wait gets the error.
  ASSERT_TRUE(eventually([&] { return of_type(push, 1).size() == 1; }));
  // Written but not confirmed: no initial response yet.
  EXPECT_FALSE(client->wait_for_registration(kService, 0));
  // The failed zero wait logs a timeout line.
  EXPECT_EQ(logged_starting("service id 0a0b0c: waiting for registration timeouted").size(), 1u);
  auto waited = std::async(std::launch::async, [&] { return error_of([&] { client->wait_for_registration(kService, -1); }); });
  // Its line follows the zero wait's.
  ASSERT_TRUE(eventually([&] { return logged_starting("service id 0a0b0c: registration pending; waiting").size() == 2; }));
  // The first 8 of the 16 header bytes, then a close: the pending unlimited wait receives
  // "unexpected end of data".
  push.send(push.notification({}).substr(0, 8));
  push.close();
  EXPECT_EQ(waited.get(), "unexpected end of data");
  EXPECT_TRUE(
      eventually([&] { return logged_starting("connection no longer usable: unexpected end of data").size() == 1; }));

  // The engine comes back at once (rwait 0): a close between messages.
  ASSERT_TRUE(eventually([&] { return of_type(push, 1).size() == 2; }));
  EXPECT_EQ(of_type(push, 1)[1].first, 1) << "a new connection's first pass";
  // A complete empty notification acts as the initial response and confirms the registration.
  push.send(push.notification({}));
  EXPECT_TRUE(client->wait_for_registration(kService, -1));
  // A close between whole messages is reported as "connection closed", not as an end of data.
  push.close();
  ASSERT_TRUE(eventually([&] { return !logged_starting("connection no longer usable: connection closed").empty(); }));
  ASSERT_TRUE(connection.wait_for(5));
  const std::vector<bool> states = connection.values();
  // Down at start, up and down for each of the two connections.
  EXPECT_EQ(std::vector<bool>(states.begin(), states.begin() + 5), (std::vector<bool>{false, true, false, true, false}));

  // A bad checksum ends a connection too.
  ASSERT_TRUE(eventually([&] { return of_type(push, 1).size() == 3; }));
  // Flipping one bit in byte 15, inside the header, must fail the checksum and end the connection.
  std::string broken = push.notification({});
  broken[15] ^= 1;
  push.send(broken);
  ASSERT_TRUE(eventually([&] { return !logged_starting("connection no longer usable: crc mismatch").empty(); }));
}

// Calling the client from its own notification or connection callback throws instead of blocking.
// The three errors come from those two callbacks, each of them release() or a zero wait.
TEST_F(ZibEngine, CallbacksThatCallTheClientThrowInsteadOfDeadlocking) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  use_server(push);
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  Arrivals<std::string> errors;
  client->register_watcher(kService, bytes("user-a"), [&](tyk::zib::service_id id, std::vector<char>) {
    errors.add(error_of([&] { client->wait_for_registration(id, 0); }));
  });
  client->register_connection_watcher([&](bool) { errors.add(error_of([&] { client->release(); })); });
  ASSERT_TRUE(client->wait_for_registration(kService, -1));
  ASSERT_TRUE(push.send({{kServiceNumber, "user-a", 1, "x"}}));
  ASSERT_TRUE(errors.wait_for(3));
  for (const std::string& e : errors.values()) EXPECT_EQ(e, "ZIB client called from inside its callback");
}

// shared_self gives a pointer that keeps the holder alive past release. After release it returns
// empty, and every call through the kept pointer throws "ZIB client canceled".
TEST_F(ZibEngine, AReleasedClientAnswersCanceled) {
  auto module = make_module();
  auto engine = module->get_engine();
  tyk::zib::client_holder_if* client = engine->create_client();
  std::shared_ptr<tyk::zib::client_holder_if> kept = client->shared_self();
  client->register_watcher(kService, bytes("user-a"), recorder());
  client->release();
  EXPECT_FALSE(kept->shared_self());
  EXPECT_EQ(error_of([&] { kept->register_watcher(kService, bytes("x"), recorder()); }), "ZIB client canceled");
  EXPECT_EQ(error_of([&] { kept->wait_for_registration(kService, -1); }), "ZIB client canceled");
  EXPECT_EQ(error_of([&] { kept->register_connection_watcher([](bool) {}); }), "ZIB client canceled");
  module.reset();
  engine.reset();
  // Still defined through the copy once the engine is gone.
  EXPECT_EQ(error_of([&] { kept->wait_for_registration(kService, 0); }), "ZIB client canceled");
}

TEST_F(ZibEngine, TheModuleOfTheProcessIsMadeOnFirstUse) {
  // The process module is created on first call; later calls return the same pointer.
  tyk::zib::zib_module_intf* module = tyk::zib::detail::zib_module();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module, tyk::zib::detail::zib_module());
  EXPECT_TRUE(module->get_engine());
}

// Waits of a second: the keep-alive's idle time, no probe interval; a second's back-off
// after a connection failed.
constexpr char kBoundedWaits[] =
    "cwait=0-0,ctimeout=5-5,rwait=1-1,ewait=0-0,retry=0-0,kainterval=1-1,karetry=0-0";

// The processor time of this process, all its threads.
std::chrono::milliseconds processor_time() {
  // Multiplying before dividing keeps milliseconds when CLOCKS_PER_SEC is coarse.
  return std::chrono::milliseconds(std::clock() * 1000 / CLOCKS_PER_SEC);
}

// What wait_for_registration without limit ends with. One that outlasts `bound` is ended
// by releasing the client: it then answers "ZIB client canceled".
std::string unlimited_wait(client_ptr& client, tyk::zib::service_id id, std::chrono::milliseconds bound) {
  // The raw pointer is captured by value, so client.reset below does not race with the waiting
  // thread reading client.
  tyk::zib::client_holder_if* waiting = client.get();
  auto waited = std::async(std::launch::async, [=] { return error_of([&] { waiting->wait_for_registration(id, -1); }); });
  if (waited.wait_for(bound) != std::future_status::ready) client.reset();
  return waited.get();
}

// The limit is time plus ten intervals: 600000 + 10×1000 = 610000, and 1 + 10×1 = 11. A time of 0
// means keep-alive is off and gives 610000 whatever the interval. 4294967295 + 10×1000 saturates
// at 4294967295 instead of wrapping.
TEST(IdleLimit, KeepAlivesTimeAndTenProbesOrTheDefaultsLeast) {
  struct Case {
    ULONG time, interval;
    DWORD limit;
  } cases[] = {
      {600000, 1000, 610000}, {1000, 0, 1000}, {1, 1, 11},
      {0, 0, 610000},  // keep-alive off
      {0, 5000, 610000}, {4294967295u, 1000, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(tyk::zib::detail::idle_limit(c.time, c.interval), c.limit) << c.time << " " << c.interval;
}

// Both cases must end the quiet connection after the 1000 ms no-data limit but within 10 s, wait
// at least the back-off, reconnect and register anew, all without busy-waiting the processor.
TEST_F(ZibEngine, ASilentOrStallingServerIsLeftWithinTheBoundAndTriedAgain) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  set_timeouts(kBoundedWaits);
  // kBoundedWaits' one-second idle time and zero interval give idle_limit 1000 ms, the number in
  // this message.
  const std::string failure = "no data from the server for 1000 ms";
  struct Case {
    const char* what;
    bool greet;
  } cases[] = {{"a server that never answers", false}, {"a server that begins a message and stalls", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases leave their lines in the log, so the count is taken as a baseline.
    const size_t failures = logged_starting("connection no longer usable: " + failure).size();
    PushServer push(tyk::zib::detail::kChecksumConstant, c.greet);
    use_server(push);
    auto module = make_module();
    client_ptr client(module->get_engine()->create_client());
    // Before the connection: the client counts from its own end of it.
    steady_clock::time_point quiet_from = steady_clock::now();
    client->register_watcher(kService, bytes("user-a"), recorder());
    std::string waited;
    if (c.greet) {
      ASSERT_TRUE(client->wait_for_registration(kService, -1));
      // A header that announces the largest message, ten bytes of it, then nothing.
      std::string begun = push.notification({});
      begun[4] = '\xFF';
      begun[5] = '\xFF';
      begun += std::string(10, 'x');
      // Quiet now starts after the confirmed registration, when the stalled message is sent.
      quiet_from = steady_clock::now();
      ASSERT_TRUE(push.send(begun));
    } else {
      ASSERT_TRUE(eventually([&] { return push.connections() == 1; }));
    }
    const milliseconds processor = processor_time();
    const steady_clock::time_point start = steady_clock::now();
    // The client leaves within 10 s of quiet (asserted below): the waits give up 5 s after
    // that, when the first connection did not end within it, instead of at their whole bound.
    const steady_clock::time_point past_bound = quiet_from + milliseconds(15000);
    // Waiting without limit ends with the connection's failure.
    if (!c.greet) {
      // The remaining time can already be negative; it is clamped to zero.
      const auto left = std::chrono::duration_cast<milliseconds>(past_bound - steady_clock::now());
      EXPECT_EQ(unlimited_wait(client, kService, std::max(left, milliseconds(0))), failure);
    }
    bool stands = false;
    // The check ends early, with stands set, once the bound has passed while the first connection
    // is still open or ended too late. again holds only when a second connection appears without
    // that.
    const bool again = eventually(
                           [&] {
                             const auto lifetimes = push.lifetimes();
                             if (lifetimes.size() == 2) return true;
                             stands = !lifetimes.empty() && steady_clock::now() > past_bound &&
                                      (!lifetimes[0].ended || *lifetimes[0].ended - quiet_from >= milliseconds(10000));
                             return stands;
                           },
                           milliseconds(20000)) &&
                       !stands;
    const milliseconds spent = processor_time() - processor;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    ASSERT_TRUE(again) << "connected once more";
    const auto lifetimes = push.lifetimes();
    ASSERT_TRUE(lifetimes[0].ended) << "the client closed the first connection";
    EXPECT_GE(*lifetimes[0].ended - quiet_from, milliseconds(1000)) << "not before the bound";
    EXPECT_LT(*lifetimes[0].ended - quiet_from, milliseconds(10000)) << "within the bound";
    // rwait is 1 s; at least 500 ms must pass between the first close and the next accept.
    EXPECT_GE(lifetimes[1].accepted - *lifetimes[0].ended, milliseconds(500)) << "after the back-off wait";
    EXPECT_EQ(logged_starting("connection no longer usable: " + failure).size(), failures + 1);
    // Processor time below a quarter of wall time shows the wait is idle, not polling.
    EXPECT_LT(spent * 4, elapsed) << "the processor stays idle meanwhile: " << spent.count() << " ms of "
                                  << elapsed.count() << " ms";
    // The new connection registers anew.
    ASSERT_TRUE(eventually([&] {
      for (const auto& m : of_type(push, 1))
        if (m.connection == 2) return m.first == 1;
      return false;
    }));
  }
}

// The no-data limit applies only until the server's first answer. A silent server is still dropped
// after 1000 ms, while an answered connection, quiet longer, stays open and delivers.
TEST_F(ZibEngine, AnAnsweredConnectionMayStayQuiet) {
  set_timeouts(kBoundedWaits);
  PushServer answered(tyk::zib::detail::kChecksumConstant);
  use_server(answered);
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  ASSERT_TRUE(client->wait_for_registration(kService, -1));

  // A second engine's connection to a silent server is closed once the bound has passed.
  PushServer silent(tyk::zib::detail::kChecksumConstant, /*greet=*/false);
  use_server(silent);
  auto other = make_module();
  client_ptr waiting(other->get_engine()->create_client());
  waiting->register_watcher(kService, bytes("user-b"), [](tyk::zib::service_id, std::vector<char>) {});
  // A second module pointed at a silent server hits the limit within 20 s.
  EXPECT_EQ(unlimited_wait(waiting, kService, std::chrono::milliseconds(20000)), "no data from the server for 1000 ms");

  // The answered one, quiet for longer, stands: the client waits for nothing from it.
  EXPECT_EQ(answered.connections(), 1);
  EXPECT_FALSE(answered.lifetimes().at(0).ended);
  ASSERT_TRUE(answered.send({{kServiceNumber, "user-a", 1, "still here"}}));
  ASSERT_TRUE(notifications.wait_until_has("0a0b0c still here"));
}

// Each record is its payload plus 22 bytes here: 255 + 22 = 277 and 125 + 22 = 147. 236×277 + 147
// + 16 = 65535, the largest length.
TEST_F(ZibEngine, AMessageOfTheLargestLengthIsTaken) {
  PushServer push(tyk::zib::detail::kChecksumConstant);
  use_server(push);
  auto module = make_module();
  client_ptr client(module->get_engine()->create_client());
  client->register_watcher(kService, bytes("user-a"), recorder());
  ASSERT_TRUE(client->wait_for_registration(kService, -1));
  // 236 records of 277 bytes and one of 147: 16 + 65519 bytes, the 16-bit length full.
  std::vector<PushServer::Notification> records;
  for (uint32_t i = 1; i <= 236; ++i) records.push_back({kServiceNumber, "user-a", i, std::string(255, 'p')});
  records.push_back({kServiceNumber, "user-a", 237, std::string(125, 'q')});
  const std::string message = push.notification(records);
  ASSERT_EQ(message.size(), tyk::zib::detail::kMaxMessageSize);
  ASSERT_TRUE(push.send(message));
  ASSERT_TRUE(notifications.wait_for(237));
  EXPECT_EQ(notifications.values().back(), "0a0b0c " + std::string(125, 'q'));
  // All 237 records are delivered, the last stored id is 237, and the connection stays up.
  EXPECT_EQ(stored("0a0b0c"), 237u);
  EXPECT_EQ(push.connections(), 1);
}

}  // namespace
