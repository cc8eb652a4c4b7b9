/*
 * Checks the event_routing_emitter, which turns notifier callbacks into "app.nevo.*" events. The
 * fixture subscribes a listener to those events and builds the emitter over the fixture's
 * notifier. Each test raises a callback through the notifier and reads the n-th event the listener
 * received. Payloads are compared as compact JSON against hand-written forms in which connectivity
 * and category are plain numbers. Timestamps are bounded by performance-counter readings taken
 * around the raise. The last test shows that the three-argument network change raises nothing and
 * that a destroyed emitter leaves the notifier without handlers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "event_routing/requests.h"
#include "services_fixture.h"
#include "tyk/framework/nevo/nevo_event_routing_emitter.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace nevo_services_test {
namespace {

namespace nevo = tyk::nevo;
using namespace nevo_testing;
using kq::testing::json;

const GUID kNetwork = make_guid(0x10);
const GUID kWired = make_guid(0xA1, 1);
const GUID kWireless = make_guid(0xA2, 2);

// The performance counter in nanoseconds, read as the test reads it.
LONG64 counter_ns() {
  LARGE_INTEGER counter{}, frequency{};
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const LONGLONG ticks = counter.QuadPart, rate = frequency.QuadPart;
  // Dividing first and scaling only the remainder keeps ticks * 1000000000 from overflowing for
  // large counter values. For example, 25 ticks at rate 10 give 2 * 1e9 + 5 * 1e9 / 10 =
  // 2500000000 ns. The emitter's timestamp is expected to fall between two such readings.
  return ticks / rate * 1000000000 + ticks % rate * 1000000000 / rate;
}

// "Home": a wired connection with the IPv4 preferred route, and a wireless one without a
// hardware address; an IPv6 route with a next hop but no connection.
std::shared_ptr<nevo::network_profile> home_network() {
  auto network = make_network(kNetwork, L"Home", {nevo::INTERNET, nevo::LOCAL_NETWORK});
  auto wired = connect(network, wired_adapter(kWired, "{000000A1-0000-0000-0000-000000000001}", "192.168.1.10", 24,
                                              "192.168.1.1"),
                       {nevo::INTERNET, nevo::NONE});
  nevo::adapter wireless = wireless_adapter(kWireless, "{000000A2-0000-0000-0000-000000000002}", "HomeNet", 7, 9);
  // An empty hardware address becomes "mac_address": "" in kWirelessJson.
  wireless.mac_address = {};
  connect(network, wireless, {nevo::LOCAL_NETWORK, nevo::LOCAL_NETWORK});
  prefer_route(*network, wired, "192.168.1.1", 35);
  // This IPv6 next hop has no connection, so the expected payload's "ipv6" route is null.
  network->preferred_route_ipv6.next_hop = address("fe80::1");
  return network;
}

constexpr const char* kWiredJson = R"({
  "adapter": {"adapter_name": "{000000A1-0000-0000-0000-000000000001}", "adapter_type": 6,
    "description": "Wired adapter", "dns_suffix": "lan", "friendly_name": "Ethernet",
    "gateways": [{"address": "192.168.1.1", "mac": "00-50-56-00-00-01"}],
    "ipv4": {"addresses": [{"address": "192.168.1.10", "broadcast": "192.168.1.255",
                            "net_mask": "255.255.255.0", "subnet": "192.168.1.0"}], "index": 4, "metric": 25},
    "ipv6": {"addresses": [], "index": 4, "metric": 25},
    "is_company_vpn": false, "is_connected": true, "is_virtual": false, "is_wireless": false,
    "mac_address": "00-1A-2B-3C-4D-A1"},
  "connectivity": {"ipv4": 500, "ipv6": 100}})";

constexpr const char* kWirelessJson = R"({
  "adapter": {"adapter_name": "{000000A2-0000-0000-0000-000000000002}", "adapter_type": 71,
    "auth_algorithm": 7, "description": "Wireless adapter", "dns_suffix": "lan", "friendly_name": "Wi-Fi",
    "gateways": [], "ipv4": {"addresses": [], "index": 4, "metric": 25},
    "ipv6": {"addresses": [], "index": 4, "metric": 25},
    "is_company_vpn": false, "is_connected": true, "is_virtual": false, "is_wireless": true,
    "mac_address": "", "phy_standard": 9, "ssid": "HomeNet"},
  "connectivity": {"ipv4": 200, "ipv6": 200}})";

// Builds the payload form of home_network, or of its state before the wireless connection when
// with_wireless is false. The network's INTERNET/LOCAL_NETWORK pair appears as {"ipv4": 500,
// "ipv6": 200}, the wired connection's INTERNET/NONE as 500/100, and the wireless one's pair as
// 200/200.
Json::Value expected_network(bool with_wireless, unsigned category) {
  Json::Value n = json(R"({"class": 2, "connectivity": {"ipv4": 500, "ipv6": 200},
    "date_time_last_connected": 1700000100, "date_time_record_created": 1700000000,
    "first_identified_gateway_mac": "", "has_basic_name": false, "network_friendly_name": "Home",
    "network_id": "{00000010-0000-0000-0000-000000000000}", "network_suggested_name": "Home",
    "preferred_route": {"ipv4": {"adapter_name": "{000000A1-0000-0000-0000-000000000001}",
      "destination_prefix_length": 0, "metric": 35, "next_hop": "192.168.1.1",
      "next_hop_mac": "00-50-56-00-00-01"}, "ipv6": null}})");
  // The category differs between the two states, so each call sets it: 255 for an undefined
  // category (as payload_json_test also shows), 1 for the current state.
  n["category"] = category;
  n["connections"].append(json(kWiredJson));
  if (with_wireless) n["connections"].append(json(kWirelessJson));
  return n;
}

class EmitterTest : public ServicesTest {
 protected:
  // The listener exists before the emitter, so events raised from then on reach it. TearDown
  // destroys them in reverse order, the emitter first, before the base fixture's teardown.
  void SetUp() override {
    ServicesTest::SetUp();
    listener_ = std::make_unique<EventListener>("app.nevo.*");
    emitter_ = std::make_unique<nevo::event_routing_emitter>(notifier_, process_logger(), bxlog::logger_holder());
  }
  void TearDown() override {
    emitter_.reset();
    listener_.reset();
    ServicesTest::TearDown();
  }
  // Raises the callback and waits for the event it gives (the n-th arrival).
  std::pair<std::string, Json::Value> raised(size_t n, const std::function<void(nevo::adapter_network_change_handler&)>& call) {
    notifier_->raise(call);
    EXPECT_TRUE(listener_->events.wait_for(n));
    // n counts arrivals from 1 within a test. If fewer than n came, the failed wait is recorded
    // and at() throws std::out_of_range.
    return listener_->events.values().at(n - 1);
  }

  std::unique_ptr<EventListener> listener_;
  std::unique_ptr<nevo::event_routing_emitter> emitter_;
};

TEST_F(EmitterTest, NetworkChangedCarriesBothStatesInTheirExactForm) {
  auto network = home_network();
  // The previous state: before the wireless connection came, with no category yet.
  auto before = make_network(kNetwork, L"Home", {nevo::INTERNET, nevo::LOCAL_NETWORK});
  auto wired = connect(before, wired_adapter(kWired, "{000000A1-0000-0000-0000-000000000001}", "192.168.1.10", 24,
                                             "192.168.1.1"),
                       {nevo::INTERNET, nevo::NONE});
  prefer_route(*before, wired, "192.168.1.1", 35);
  before->category = nevo::network_category_undefined;
  const nevo::network_profile_snapshot previous(*before);

  const LONG64 start = counter_ns();
  auto [name, payload] = raised(1, [&](nevo::adapter_network_change_handler& h) {
    h.on_network_changed(previous, *network, nevo::change_connection_added | nevo::change_connection_connectivity, kWireless);
  });
  const LONG64 end = counter_ns();
  EXPECT_EQ(name, "app.nevo.network.changed");
  ASSERT_TRUE(payload["timestamp"].isInt64());
  EXPECT_GE(payload["timestamp"].asInt64(), start);
  EXPECT_LE(payload["timestamp"].asInt64(), end);
  // The timestamp has no fixed value to write into the expected payload, so it is checked against
  // the bounds and then removed.
  payload.removeMember("timestamp");
  Json::Value expected(Json::objectValue);
  expected["adapter_name"] = "{000000A2-0000-0000-0000-000000000002}";
  // 0x88 is the value the payload is expected to carry for change_connection_added and
  // change_connection_connectivity raised together.
  expected["changes"] = 0x88;
  expected["network"] = expected_network(true, 1);
  expected["network_previous_state"] = expected_network(false, 255);
  EXPECT_EQ(compact(payload), compact(expected));

  // The zero adapter id is null.
  auto second = raised(2, [&](nevo::adapter_network_change_handler& h) {
    h.on_network_changed(previous, *network, nevo::change_name, GUID{});
  });
  EXPECT_TRUE(second.second.isMember("adapter_name") && second.second["adapter_name"].isNull());
  EXPECT_GE(second.second["timestamp"].asInt64(), end);
}

TEST_F(EmitterTest, EachCallbackRaisesItsEventWithItsKeys) {
  auto network = home_network();
  using call = std::function<void(nevo::adapter_network_change_handler&)>;
  struct Case {
    call raise;
    const char* event;
    std::set<std::string> keys;
  };
  // Every network callback is expected to give exactly the keys timestamp and network. The
  // connectivity callback gives timestamp and connectivity.
  const std::set<std::string> with_network = {"timestamp", "network"};
  const Case cases[] = {
      {[&](auto& h) { h.on_network_added(*network); }, "app.nevo.network.added", with_network},
      {[&](auto& h) { h.on_network_deleted(*network); }, "app.nevo.network.deleted", with_network},
      {[&](auto& h) { h.on_network_identify_start(*network); }, "app.nevo.network.identify.started", with_network},
      {[&](auto& h) { h.on_network_identify_finish(*network); }, "app.nevo.network.identify.finished", with_network},
      {[&](auto& h) { h.on_ipv4_preferred_adapter_change(*network); }, "app.nevo.global.ipv4.preferred_adapter_changed",
       with_network},
      {[&](auto& h) { h.on_ipv6_preferred_adapter_change(*network); }, "app.nevo.global.ipv6.preferred_adapter_changed",
       with_network},
      {[&](auto& h) { h.on_connectivity_changed({nevo::INTERNET, nevo::CAPTIVE_PORTAL}); },
       "app.nevo.global.connectivity_changed", {"timestamp", "connectivity"}},
  };
  LONG64 last = 0;
  size_t n = 0;
  for (const Case& c : cases) {
    // ++n makes each case wait for its own arrival: the first case reads event 1, the seventh
    // reads event 7.
    auto [name, payload] = raised(++n, c.raise);
    EXPECT_EQ(name, c.event);
    const auto members = payload.getMemberNames();
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), c.keys) << c.event;
    // Payloads built one after another never go back in time.
    EXPECT_GE(payload["timestamp"].asInt64(), last) << c.event;
    last = payload["timestamp"].asInt64();
    if (payload.isMember("network")) {
      // The network part is the same full form as in the change event, with the wireless
      // connection and category 1.
      EXPECT_EQ(compact(payload["network"]), compact(expected_network(true, 1)));
    }
  }
  // The last case's INTERNET/CAPTIVE_PORTAL pair is written as numbers, 500 and 400.
  EXPECT_EQ(compact(listener_->events.values().back().second["connectivity"]), R"({"ipv4":500,"ipv6":400})");
  // Each payload is logged at level 0, as one line.
  EXPECT_EQ(count_logged("0 nevo_events: event_routing_emitter.on_connectivity_changed [message:{\"connectivity\":"
                         "{\"ipv4\":500,\"ipv6\":400},\"timestamp\":"),
            1u);
}

TEST_F(EmitterTest, InitializedIsNullTheShortFormRaisesNothingAndADestroyedEmitterIsGone) {
  auto network = home_network();
  // on_initialized carries a null Json::Value as its payload.
  auto initialized = raised(1, [](nevo::adapter_network_change_handler& h) { h.on_initialized(); });
  EXPECT_EQ(initialized.first, "app.nevo.initialized");
  EXPECT_TRUE(initialized.second.isNull());

  // The short form raises nothing: the next event is the connectivity one.
  notifier_->raise([&](nevo::adapter_network_change_handler& h) {
    h.on_network_changed(*network, nevo::change_name, kWired);
  });
  // The connectivity event is found at arrival 2, which shows that the short-form change raised
  // before it added no event.
  auto next = raised(2, [](nevo::adapter_network_change_handler& h) { h.on_connectivity_changed({}); });
  EXPECT_EQ(next.first, "app.nevo.global.connectivity_changed");

  emitter_.reset();
  // Resetting the emitter is expected to remove its handler from the notifier, so the raise on the
  // next line reaches no emitter.
  EXPECT_FALSE(notifier_->has_handlers());
  notifier_->raise([&](nevo::adapter_network_change_handler& h) { h.on_network_added(*network); });
  // A sentinel raised straight through event routing becomes the third arrival. The test then
  // checks that network.added is not among the three events and that no other event arrived.
  tyk::event_routing::RaiseJsonEvent("app.nevo.test.sentinel", Json::Value(1), {});
  ASSERT_TRUE(listener_->events.wait_for(3));
  for (const auto& e : listener_->events.values()) EXPECT_NE(e.first, "app.nevo.network.added");
  EXPECT_EQ(listener_->events.size(), 3u);
}

}  // namespace
}  // namespace nevo_services_test
