// The route manager: its records and best routes at start, the changes it follows, and
// its recovery when the route notification cannot be registered.
#include <gtest/gtest.h>

#include <kq_clock.h>

#include "engine_fixture.h"
#include "kq/machine/network.h"
#include "kq/testing/settled.h"

namespace nevo_engine_test {
namespace {

namespace network = kq::machine::network;

Json::Value route(ULONG64 luid, const char* destination, const char* next_hop, unsigned metric) {
  Json::Value r(Json::objectValue);
  r["adapter"] = Json::UInt64(luid);
  r["destination"] = destination;
  r["next_hop"] = next_hop;
  r["metric"] = metric;
  return r;
}

// The wired adapter up, on 10.0.0.5/24 behind 10.0.0.1.
void ethernet_up() {
  network::put_adapter(kq::testing::json(R"({"luid": )" + std::to_string(kEthernet) +
                                         R"(, "up": true, "addresses": ["10.0.0.5/24"], "gateways": ["10.0.0.1"]})"));
}

class RouteManagerTest : public EngineTest {
 protected:
  void make() {
    resolver_ = make_resolver();
    manager_ = tyk::nevo::route_manager::factory().create(resolver_, process_logger(), {});
    token_ = manager_->register_handler(&recorder_);
  }
  void TearDown() override {
    token_.reset();
    manager_.reset();
    EngineTest::TearDown();
  }
  std::vector<std::string> records_of(ULONG64 luid) {
    std::vector<std::string> out;
    auto records = manager_->get_adapter_route_records(luid_of(luid));
    EXPECT_TRUE(records.owns_lock());
    for (const auto& r : records) out.push_back(describe(r));
    return out;
  }
  std::string best(ADDRESS_FAMILY family) {
    auto b = manager_->get_best_default_route(family);
    EXPECT_EQ(b.owns_lock(), static_cast<bool>(b));
    return b ? describe(*b.get()) : "none";
  }

  std::shared_ptr<tyk::nevo::mac_resolver_intf> resolver_;
  std::unique_ptr<tyk::nevo::route_manager_intf> manager_;
  RouteRecorder recorder_;
  std::shared_ptr<void> token_;
};

const std::string kWifiDefault = std::to_string(kWifi) + " /0 192.168.1.1 m0";
const std::string kEthernetHalf = std::to_string(kEthernet) + " /1 10.0.0.1 m5";

TEST_F(RouteManagerTest, HalfDefaultRoutesMakeOneRecordThatIsTheBestRoute) {
  ethernet_up();
  network::put_route(route(kEthernet, "0.0.0.0/1", "10.0.0.1", 5));
  network::put_route(route(kEthernet, "128.0.0.0/1", "10.0.0.1", 5));
  make();
  {
    std::unique_lock<std::mutex> held = manager_->start();
    EXPECT_TRUE(held.owns_lock());
    EXPECT_EQ(records_of(kWifi), std::vector<std::string>{kWifiDefault});
    EXPECT_EQ(records_of(kEthernet), std::vector<std::string>{kEthernetHalf});
    EXPECT_EQ(records_of(kLoopback), std::vector<std::string>{});
    EXPECT_EQ(best(AF_INET), kEthernetHalf);
    EXPECT_EQ(best(4), kEthernetHalf);  // any family but 23 is IPv4's
    EXPECT_EQ(best(AF_INET6), "none");
    // A change while the caller holds the lock waits for it.
    network::put_route(route(kWifi, "0.0.0.0/0", "192.168.1.1", 3));
    EXPECT_TRUE(kq::testing::eventually([&] { return count_logged("notification received for route to internet") == 1; }));
    EXPECT_EQ(recorder_.events.size(), 0u);
  }
  ASSERT_TRUE(recorder_.events.wait_for(1));
  EXPECT_EQ(recorder_.events.values()[0], "changed " + kWifiDefault + " -> " + std::to_string(kWifi) + " /0 192.168.1.1 m3");

  // A narrower route is no route to the internet: nothing, not even a line.
  network::put_route(route(kEthernet, "0.0.0.0/2", "10.0.0.1", 1));
  network::remove_route(route(kEthernet, "0.0.0.0/2", "10.0.0.1", 1));
  // One half going keeps the record while the other stays (the system's best route to
  // 0.0.0.0 is the default route again); the other going deletes it.
  network::remove_route(route(kEthernet, "0.0.0.0/1", "10.0.0.1", 5));
  ASSERT_TRUE(recorder_.events.wait_until_has("best 2 192.168.1.1"));
  EXPECT_EQ(records_of(kEthernet), std::vector<std::string>{kEthernetHalf});
  network::remove_route(route(kEthernet, "128.0.0.0/1", "10.0.0.1", 5));
  ASSERT_TRUE(recorder_.events.wait_until_has("deleted " + kEthernetHalf));
  EXPECT_EQ(recorder_.events.size(), 3u);
  EXPECT_EQ(count_logged("notification received for route to internet"), 3u);
  EXPECT_EQ(best(AF_INET), std::to_string(kWifi) + " /0 192.168.1.1 m3");
}

TEST_F(RouteManagerTest, WithoutADefaultRouteTheBestRouteIsEmptyAndHoldsNoLock) {
  network::remove_route(route(kWifi, "0.0.0.0/0", "192.168.1.1", 0));
  make();
  manager_->start().unlock();
  EXPECT_EQ(best(AF_INET), "none");
  EXPECT_EQ(best(AF_INET6), "none");
  // A default route appearing is a record and the best route.
  network::put_route(route(kWifi, "0.0.0.0/0", "192.168.1.1", 0));
  ASSERT_TRUE(recorder_.events.wait_for(2));
  const auto events = recorder_.events.values();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            (std::vector<std::string>{"added " + kWifiDefault, "best 2 192.168.1.1"}));
  // A record's next hop gets its MAC once resolved.
  EXPECT_TRUE(kq::testing::eventually([&] {
    auto records = manager_->get_adapter_route_records(luid_of(kWifi));
    return records.begin() != records.end() && mac_text(records.begin()->next_hop_mac) == "F4-92-BF-12-34-56";
  }));
}

class RouteRecoveryTest : public RouteManagerTest {
 protected:
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"network": {"faults": {"NotifyRouteChange2": {"code": 8, "count": )" +
                             std::to_string(count_) + "}}}}");
  }
  int count_ = 1;
};

TEST_F(RouteRecoveryTest, AfterAMinuteTheRegistrationReturnsAndWhatChangedMeanwhileIsReported) {
  ethernet_up();
  network::put_route(route(kEthernet, "0.0.0.0/0", "10.0.0.1", 10));
  make();
  manager_->start().unlock();
  EXPECT_EQ(count_logged("route_manager.start.fail to register callbacks, will try to recover from this."), 1u);
  EXPECT_EQ(records_of(kWifi), std::vector<std::string>{kWifiDefault});

  network::put_route(route(kWifi, "0.0.0.0/0", "192.168.1.1", 7));                 // re-metricked
  network::remove_route(route(kEthernet, "0.0.0.0/0", "10.0.0.1", 10));            // re-hopped: the count stays
  network::put_route(route(kEthernet, "0.0.0.0/0", "10.0.0.254", 10));
  network::put_route(route(kWifi, "::/0", "fe80::1", 0));                          // added
  EXPECT_TRUE(kq::testing::eventually([&] {
    EXPECT_TRUE(kq::testing::settled());
    kq_clock_advance(60000);
    return count_logged("route_manager.recover_from_failed_registration.success") == 1;
  }));
  const auto events = recorder_.events.values();
  const std::string wifi = std::to_string(kWifi), ethernet = std::to_string(kEthernet);
  for (const std::string& expected :
       {"changed " + kWifiDefault + " -> " + wifi + " /0 192.168.1.1 m7", "deleted " + ethernet + " /0 10.0.0.1 m10",
        "added " + ethernet + " /0 10.0.0.254 m10", "added " + wifi + " /0 fe80::1 m0"})
    EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end()) << expected;
  // From now on changes arrive one by one.
  network::put_route(route(kWifi, "0.0.0.0/0", "192.168.1.1", 9));
  EXPECT_TRUE(recorder_.events.wait_until_has("changed " + wifi + " /0 192.168.1.1 m7 -> " + wifi + " /0 192.168.1.1 m9"));
}

class RouteRecoveryStoppedTest : public RouteRecoveryTest {
 protected:
  void SetUp() override {
    count_ = -1;
    RouteRecoveryTest::SetUp();
  }
};

TEST_F(RouteRecoveryStoppedTest, DestroyingTheManagerEndsTheWaitingRecovery) {
  make();
  manager_->start().unlock();
  EXPECT_TRUE(kq::testing::eventually(
      [&] { return count_logged("route_manager.recover_from_failed_registration.start") == 1; }));
  token_.reset();
  manager_.reset();  // joins the recovery thread
  EXPECT_EQ(count_logged("route_manager.recover_from_failed_registration.stop"), 1u);
}

}  // namespace
}  // namespace nevo_engine_test
