// The MAC resolver: unspecified addresses start nothing, a slow neighbour answers later
// through the handlers and then from the table, requests share a running resolution, and
// a failure reaches the waiters while the next request tries again.
#include <gtest/gtest.h>

#include <kq_clock.h>

#include "engine_fixture.h"
#include "exceptions/exceptions.h"
#include "kq/machine/network.h"
#include "kq/testing/settled.h"

namespace nevo_engine_test {
namespace {

class Handler : public tyk::nevo::mac_resolution_handler {
 public:
  void on_mac_address_resolved(const ip::addr& a, const NET_LUID& luid, const ip::macaddr_lite& mac) override {
    resolved.add(a.to_string() + " " + std::to_string(luid.Value) + " " + mac_text(mac));
  }
  kq::testing::Arrivals<std::string> resolved;
};

class MacResolverTest : public EngineTest {
 protected:
  void neighbour(const char* state, unsigned delay_ms) {
    Json::Value n(Json::objectValue);
    n["adapter"] = Json::UInt64(kWifi);
    n["address"] = "192.168.1.1";
    n["state"] = state;
    n["delay_ms"] = delay_ms;
    kq::machine::network::put_neighbour(n);
  }
};

TEST_F(MacResolverTest, UnspecifiedAddressesStartNoResolution) {
  auto resolver = make_resolver();
  for (const char* text : {"0.0.0.0", "::"}) {
    EXPECT_EQ(resolver->find_mac_for_ip(address(text), luid_of(kWifi)).length, 0) << text;
    EXPECT_EQ(count_logged(std::string("mac_resolver.find_mac_for_ip.start [ip_address:'") + text + "']"), 1u);
  }
  EXPECT_EQ(count_logged("New mac resolution task"), 0u);
}

TEST_F(MacResolverTest, ASlowNeighbourAnswersThroughTheHandlersAndThenFromTheTable) {
  neighbour("reachable", 60000);  // of the test clock: it answers once the clock is advanced
  auto resolver = make_resolver();
  Handler first, second;
  auto first_token = resolver->register_handler(&first);
  auto second_token = resolver->register_handler(&second);

  EXPECT_EQ(resolver->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi)).length, 0);
  // A second request while the first resolution runs joins it.
  EXPECT_EQ(resolver->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi)).length, 0);
  EXPECT_EQ(count_logged("New mac resolution task"), 1u);
  EXPECT_EQ(count_logged("Mac address resolution already running"), 1u);

  const std::string expected = "192.168.1.1 " + std::to_string(kWifi) + " F4-92-BF-12-34-56";
  // The resolution may not have begun its wait yet: advance until it answers.
  EXPECT_TRUE(kq::testing::eventually([&] {
    EXPECT_TRUE(kq::testing::settled());
    kq_clock_advance(60000);
    return first.resolved.has(expected);
  }));
  EXPECT_TRUE(second.resolved.wait_until_has(expected));
  EXPECT_EQ(mac_text(resolver->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi))), "F4-92-BF-12-34-56");
  EXPECT_EQ(count_logged("Mac address is already resolved"), 1u);
  EXPECT_EQ(count_logged("New mac resolution task"), 1u);

  // Kept for the resolver's life, whatever the neighbour says later.
  neighbour("unreachable", 0);
  EXPECT_EQ(mac_text(resolver->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi))), "F4-92-BF-12-34-56");
  // The same address on another interface is another neighbour (none there).
  EXPECT_EQ(resolver->find_mac_for_ip(address("192.168.1.1"), luid_of(kEthernet)).length, 0);
}

TEST_F(MacResolverTest, AFailureReachesTheWaiterAndTheNextRequestTriesAgain) {
  auto resolver = make_resolver();
  kq::machine::network::set_fault("ResolveIpNetEntry2", ERROR_NOT_SUPPORTED, -1);
  // A resolution that ends within the wait hands its failure over (a slower one answers
  // empty and the next request starts another).
  EXPECT_TRUE(kq::testing::eventually([&] {
    try {
      resolver->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi));
      return false;
    } catch (const tyk::exceptions::error& e) {
      return e.code() == ERROR_NOT_SUPPORTED;
    }
  }));
  kq::machine::network::set_fault("ResolveIpNetEntry2", 0, 0);
  EXPECT_TRUE(kq::testing::eventually(
      [&] { return mac_text(resolver->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi))) == "F4-92-BF-12-34-56"; }));
}

}  // namespace
}  // namespace nevo_engine_test
