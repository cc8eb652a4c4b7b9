// The engine on the host's own network (the machine's network source "host"), in a
// network namespace the test makes: a link, an address and a default route added and
// removed on the host, each change reported by the adapter and route managers and, as the
// networks list follows, by the notifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/machine/text.h"
#include "kq/testing/network_namespace.h"
#include "notifier_fixture.h"

namespace nevo_engine_test {
namespace {

namespace net = kq::machine::network;
using kq::testing::eventually;

class HostNetworkEngineTest : public NotifierTest {
 protected:
  void TearDown() override {
    adapter_token_.reset();
    route_token_.reset();
    adapters_.reset();
    routes_.reset();
    NotifierTest::TearDown();
  }
  // The LUID of the host's link of that name, as the machine shows it.
  static std::string luid_of_link(const char* name) {
    for (const auto& a : net::view(kq::machine::db()).adapters)
      if (a.friendly_name == kq::text::from_utf8(name)) return std::to_string(a.luid);
    return "none";
  }

  std::shared_ptr<tyk::nevo::mac_resolver_intf> resolver_;
  std::unique_ptr<tyk::nevo::adapter_manager_intf> adapters_;
  std::unique_ptr<tyk::nevo::route_manager_intf> routes_;
  AdapterRecorder adapter_events_;
  RouteRecorder route_events_;
  std::shared_ptr<void> adapter_token_, route_token_;
};

TEST_F(HostNetworkEngineTest, EachChangeOfTheHostsNetworkIsReported) {
  KQ_IN_OWN_NETWORK_NAMESPACE();
  std::string why;
  if (kq::testing::run_ip("link add kqa type veth peer name kqb", &why) != 0)
    GTEST_SKIP() << "no veth pair can be made here: " << why;
  ASSERT_TRUE(kq::testing::ip("link set kqa addrgenmode none"));
  ASSERT_TRUE(kq::testing::ip("link set kqb addrgenmode none"));
  net::set_source("host");
  make_and_start();
  resolver_ = make_resolver();
  adapters_ = tyk::nevo::adapter_manager::factory().create(resolver_, process_logger(), {});
  adapter_token_ = adapters_->register_handler(&adapter_events_);
  adapters_->start().unlock();
  routes_ = tyk::nevo::route_manager::factory().create(resolver_, process_logger(), {});
  route_token_ = routes_->register_handler(&route_events_);
  routes_->start().unlock();
  const std::string kqa = luid_of_link("kqa");

  ASSERT_TRUE(kq::testing::ip("link set kqa up"));
  ASSERT_TRUE(kq::testing::ip("link set kqb up"));
  EXPECT_TRUE(adapter_events_.events.wait_until_has("changed " + kqa));  // up

  ASSERT_TRUE(kq::testing::ip("addr add 10.7.0.2/24 dev kqa"));
  EXPECT_TRUE(recorder_.events.wait_until_has("added Unidentified network"));

  ASSERT_TRUE(kq::testing::ip("neigh add 10.7.0.1 lladdr 02:00:00:00:00:01 dev kqa nud permanent"));
  ASSERT_TRUE(kq::testing::ip("route add default via 10.7.0.1 dev kqa metric 5"));
  EXPECT_TRUE(route_events_.events.wait_until_has("added " + kqa + " /0 10.7.0.1 m5"));
  EXPECT_TRUE(route_events_.events.wait_until_has("best 2 10.7.0.1"));
  EXPECT_TRUE(recorder_.events.wait_until_has("deleted Unidentified network"));
  EXPECT_TRUE(recorder_.events.wait_until_has("added Network"));

  ASSERT_TRUE(kq::testing::ip("route del default via 10.7.0.1 dev kqa metric 5"));
  EXPECT_TRUE(route_events_.events.wait_until_has("deleted " + kqa + " /0 10.7.0.1 m5"));
  EXPECT_TRUE(recorder_.events.wait_until_has("deleted Network"));

  const size_t changes = adapter_events_.events.size();
  ASSERT_TRUE(kq::testing::ip("addr del 10.7.0.2/24 dev kqa"));
  EXPECT_TRUE(adapter_events_.events.wait_for(changes + 1));
  EXPECT_EQ(adapter_events_.events.values().back(), "changed " + kqa);
  EXPECT_TRUE(eventually([&] { return recorder_.starting("deleted Unidentified network").size() == 2; }))
      << ::testing::PrintToString(recorder_.events.values());
  EXPECT_EQ(recorder_.starting("added ").size(), 3u) << ::testing::PrintToString(recorder_.events.values());
}

}  // namespace
}  // namespace nevo_engine_test
