// The connectivity gate against the routing core: what the engine's answer and events make
// of the levels, asked again after "app.nevo.initialized", and events racing readers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "event_routing/json_handlers.h"
#include "event_routing/requests.h"
#include "kelvaransync/network_connectivity.h"
#include "kelvaransync_fixture.h"
#include "kq/testing/eventually.h"

namespace {

using kelvaransync_test::KelvaranTest;
using kq::testing::eventually;
using kq::testing::json;
using tyk::kelvaransync::NetworkConnectivity;

// Answers "app.nevo.global.get_connectivity" with the reply it holds, counting the asks.
class Responder : public tyk::event_routing::JsonHandlers {
 public:
  explicit Responder(Json::Value reply) : reply_(std::move(reply)) {
    AddJsonRequestHandler("app.nevo.global.get_connectivity", &Responder::Answer, "connectivity responder");
  }
  void set_reply(Json::Value reply) {
    std::lock_guard hold(lock_);
    reply_ = std::move(reply);
  }
  int asked() const { return asked_.load(); }

 private:
  // Counting and copying happen under the same lock as set_reply, so an ask never sees a reply
  // half replaced.
  void Answer(const Json::Value&, Json::Value& result, Json::Value&) {
    std::lock_guard hold(lock_);
    ++asked_;
    result = reply_;
  }

  std::mutex lock_;
  Json::Value reply_;
  std::atomic<int> asked_{0};
};

void raise(const char* name, const Json::Value& data) { tyk::event_routing::RaiseJsonEvent(name, data, {}); }

bool levels_are(const NetworkConnectivity& gate, int32_t ipv4, int32_t ipv6) {
  // Change events may reach the gate after raise returns, so the levels are polled until they
  // match or eventually gives up.
  return eventually([&] { return gate.ipv4() == ipv4 && gate.ipv6() == ipv6; });
}

class ConnectivityTest : public KelvaranTest {};

TEST_F(ConnectivityTest, WithoutTheEngineTheSyncersAreNotHeldBack) {
  NetworkConnectivity gate;
  // With no responder registered, the gate starts at 500 for both families and counts as online.
  EXPECT_EQ(gate.ipv4(), 500);
  EXPECT_EQ(gate.ipv6(), 500);
  EXPECT_TRUE(gate.HasInternet());
  EXPECT_EQ(count_logged("0 kelvsync: Internet connectivity: 500"), 1u);
}

TEST_F(ConnectivityTest, TheEnginesAnswerSetsBothLevels) {
  // A string level reads as 0 while a whole-number double is taken, so {"ipv4": "500", "ipv6":
  // 300.0} gives 0 and 300. An empty object gives 0 and 0. A top-level array leaves the starting
  // 500 and 500.
  struct Case {
    const char* reply;
    int32_t ipv4, ipv6;
  } cases[] = {
      {R"({"ipv4": 300, "ipv6": 200})", 300, 200},
      {R"({"ipv4": 500, "ipv6": 100})", 500, 100},
      {R"({"ipv4": "500", "ipv6": 300.0})", 0, 300},
      {R"({})", 0, 0},
      {R"([500, 500])", 500, 500},  // no object: the levels stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Responder responder(json(c.reply));
    NetworkConnectivity gate;
    EXPECT_EQ(responder.asked(), 1);
    EXPECT_EQ(gate.ipv4(), c.ipv4);
    EXPECT_EQ(gate.ipv6(), c.ipv6);
    // Per these cases, HasInternet holds exactly when one family is at 500: (500, 100) and (500,
    // 500) are online, (300, 200) is not.
    EXPECT_EQ(gate.HasInternet(), std::max(c.ipv4, c.ipv6) == 500);
  }
  // The logged level appears to be the higher of the two: 300 for (300, 200) and for (0, 300), 500
  // or 0 for the rest, hence 2.
  EXPECT_EQ(count_logged("0 kelvsync: Internet connectivity: 300"), 2u);
}

TEST_F(ConnectivityTest, ChangeEventsAndAskingAgainAfterInitialisation) {
  Responder responder(json(R"({"ipv4": 100, "ipv6": 100})"));
  NetworkConnectivity gate;
  ASSERT_FALSE(gate.HasInternet());

  // The event names only ipv4, and the absent ipv6 becomes 0 rather than keeping its 100.
  raise("app.nevo.global.connectivity_changed", json(R"({"connectivity": {"ipv4": 500}})"));
  ASSERT_TRUE(levels_are(gate, 500, 0));
  EXPECT_TRUE(gate.HasInternet());

  // Each malformed payload is preceded by a full 500/500 event, so the drop to 0/0 shows the
  // malformed one was taken as zeros and not ignored. This includes a bare ipv4/ipv6 object
  // without the "connectivity" wrapper, and "null".
  for (const char* malformed : {R"({"connectivity": 500})", R"({"ipv4": 500, "ipv6": 500})", "[1]", "null"}) {
    SCOPED_TRACE(malformed);
    raise("app.nevo.global.connectivity_changed", json(R"({"connectivity": {"ipv4": 500, "ipv6": 500}})"));
    ASSERT_TRUE(levels_are(gate, 500, 500));
    raise("app.nevo.global.connectivity_changed", json(malformed));
    EXPECT_TRUE(levels_are(gate, 0, 0));
  }

  // A change came first; the engine's initialisation asks again all the same.
  responder.set_reply(json(R"({"ipv4": 200, "ipv6": 500})"));
  raise("app.nevo.initialized", Json::Value());
  EXPECT_TRUE(levels_are(gate, 200, 500));
  // One ask at construction and one after "app.nevo.initialized".
  EXPECT_EQ(responder.asked(), 2);
}

TEST_F(ConnectivityTest, EventsRacingReadersSeeWholeLevels) {
  Responder responder(json(R"({"ipv4": 500, "ipv6": 500})"));
  auto gate = std::make_shared<NetworkConnectivity>();
  std::atomic<bool> done{false};
  // Every event in the storm or responder reply sets each family to 0, 100 or 500, so level()
  // returning anything else counts as a mixed read.
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!done) {
        const int32_t level = gate->level();
        if (level != 0 && level != 100 && level != 500) ++odd;
      }
    });
  for (int i = 0; i < 200; ++i) {
    raise("app.nevo.global.connectivity_changed",
          json(i % 2 ? R"({"connectivity": {"ipv4": 100, "ipv6": 0}})" : R"({"connectivity": {"ipv4": 500}})"));
    // Every fiftieth round also raises "initialized", so the responder's 500/500 replies
    // interleave with the change events.
    if (i % 50 == 0) raise("app.nevo.initialized", Json::Value());
  }
  // Events of the storm may still be on their way: the last word is repeated until it holds.
  EXPECT_TRUE(eventually([&] {
    // Only ipv6 is named, so ipv4 must end at 0 once this event is the last one applied.
    raise("app.nevo.global.connectivity_changed", json(R"({"connectivity": {"ipv6": 500}})"));
    return gate->ipv4() == 0 && gate->ipv6() == 500;
  }));
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(odd, 0);
  // Its handlers end with it while events are still on their way.
  for (int i = 0; i < 20; ++i) raise("app.nevo.global.connectivity_changed", json("{}"));
  // The gate is destroyed while the twenty events raised just before may still be in flight, and
  // one more is raised with no gate alive.
  gate.reset();
  raise("app.nevo.global.connectivity_changed", json("{}"));
}

}  // namespace
