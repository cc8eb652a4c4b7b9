/*
 * Checks the payload JSON of a network and of an adapter on edge cases, with values written as
 * numbers rather than names.
 */
#include <gtest/gtest.h>

#include "services_fixture.h"
#include "tyk/framework/nevo/nevo_json.h"

namespace nevo_services_test {
namespace {

namespace nevo = tyk::nevo;
using namespace nevo_testing;

TEST(PayloadJson, ANetworkWithoutConnectionsHasNoRoutes) {
  auto network = make_network(make_guid(7), L"Empty", {});
  network->category = nevo::network_category_undefined;
  // Without a connection this next hop gives no route, so both families are null. The undefined
  // category is written as 255.
  network->preferred_route_ipv4.next_hop = address("10.0.0.1");  // a next hop without connection
  const Json::Value out = nevo::network_to_json(*network);
  EXPECT_EQ(compact(out["connections"]), "[]");
  EXPECT_EQ(compact(out["preferred_route"]), R"({"ipv4":null,"ipv6":null})");
  EXPECT_EQ(out["category"].asUInt(), 255u);
}

TEST(PayloadJson, AddressesOfBothFamiliesAndUnsetValues) {
  nevo::adapter record = wired_adapter(make_guid(0xA1), "eth", "10.0.0.2", 8);
  record.ipv6.addresses.insert({address("2001:db8::2"), ip::addr::netmask(64, AF_INET6), address("2001:db8::"), {}});
  record.gateways.insert({ip::addr{}, {}});  // an unset address and hardware address
  record.mac_address = {};
  const Json::Value out = nevo::adapter_object_to_json(record);
  EXPECT_EQ(compact(out["ipv4"]["addresses"]),
            R"([{"address":"10.0.0.2","broadcast":"10.255.255.255","net_mask":"255.0.0.0","subnet":"10.0.0.0"}])");
  EXPECT_EQ(compact(out["ipv6"]["addresses"]),
            R"([{"address":"2001:db8::2","net_mask":"ffff:ffff:ffff:ffff::","subnet":"2001:db8::"}])");
  EXPECT_EQ(compact(out["gateways"]), R"([{"address":"","mac":""}])");
  EXPECT_EQ(out["mac_address"], "");
}

}  // namespace
}  // namespace nevo_services_test
