/*
 * Checks the text dumps written to logs, which spell values by name rather than by number. It
 * covers the connectivity and authentication-algorithm tables and the one-line JSON strings made
 * from an adapter, a network profile, a route record and a connectivity check record. Values
 * outside a table come out as an empty string for connectivity, and as kFixIt for algorithms,
 * adapter types and categories. Several keys differ from the payload form checked in
 * payload_json_test, such as "mask" instead of "net_mask".
 */
#include <gtest/gtest.h>

#include "services_fixture.h"
#include "tyk/framework/nevo/nevo_log_dumps.h"
#include "utils/json_helpers.h"

namespace nevo_services_test {
namespace {

namespace nevo = tyk::nevo;
using namespace nevo_testing;
using kq::testing::json;

// The text the dumps give for a value their tables do not list.
constexpr const char* kFixIt = "this should not happen. FIX IT!!!";

// Parses a dump's text so single keys can be checked, failing the test if the text is not JSON.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(tyk::json::parse_text(text.data(), text.data() + text.size(), value)) << text;
  return value;
}

TEST(LogDumps, NameTablesAndTheirLastRows) {
  struct Case {
    LONG value;
    const char* name;
  };
  const Case connectivity[] = {{0, "DISCONNECTED"}, {100, "NONE"},     {200, "LOCAL_NETWORK"}, {300, "INTERNET_NO_DNS"},
                               {400, "CAPTIVE_PORTAL"}, {500, "INTERNET"}, {250, ""},           {-1, ""}};
  for (const Case& c : connectivity)
    EXPECT_STREQ(nevo::connectivity_to_string(static_cast<nevo::connectivity_e>(c.value)), c.name) << c.value;
  // Only listed values have names. 8 and 0x80000001 fall between listed rows and give kFixIt,
  // while 0x80000000 and 0xFFFFFFFF are rows of their own.
  const std::pair<ULONG, const char*> algorithms[] = {{0, "NOT_DEFINED"}, {4, "WPA_PSK"},        {7, "RSNA_PSK"},
                                                      {8, kFixIt},        {0x80000000, "IHV_START"}, {0x80000001, kFixIt},
                                                      {0xFFFFFFFF, "IHV_END"}};
  for (const auto& [value, name] : algorithms) EXPECT_STREQ(nevo::auth_algorithm_to_string(value), name) << value;
  // A pair is dumped as one name per family, and the unlisted 250 becomes "".
  EXPECT_EQ(compact(nevo::connectivity_pair_to_json({nevo::INTERNET, static_cast<nevo::connectivity_e>(250)})),
            R"({"ipv4":"INTERNET","ipv6":""})");
}

TEST(LogDumps, AdapterDumpSpellsNamesAndKeepsItsOwnKeys) {
  nevo::adapter wireless = wireless_adapter(make_guid(0xA2), "{A2}", "Cafe", 0x80000000, 9);
  wireless.ipv6.addresses.insert({address("fe80::1"), ip::addr::netmask(64, AF_INET6), address("fe80::"), {}});
  wireless.gateways.insert({address("10.1.1.1"), {}});
  // The adapter dump is compact text. Its auth algorithm 0x80000000 is spelled IHV_START, the
  // gateway's unset hardware address is "", and the IPv6 address uses the "mask" key.
  EXPECT_EQ(nevo::adapter_to_json(wireless),
            compact(json(R"({"adapter_name": "{A2}", "adapter_type": "WIFI", "auth_algorithm": "IHV_START",
              "gateways": [{"address": "10.1.1.1", "mac": ""}],
              "ipv4": {"addresses": [], "index": 4, "metric": 25},
              "ipv6": {"addresses": [{"address": "fe80::1", "mask": "ffff:ffff:ffff:ffff::", "subnet": "fe80::"}],
                       "index": 4, "metric": 25},
              "is_company_vpn": false, "is_connected": true, "is_virtual": false, "is_wireless": true,
              "luid": {"Value": 19984723346456738}, "ssid": "Cafe"})")));
  // A wired adapter has no wireless keys; an unlisted type is the last row; IPv4 keeps "broadcast".
  nevo::adapter wired = wired_adapter(make_guid(0xA1), "{A1}", "192.168.7.5", 24);
  wired.adapter_type = 24;
  const Json::Value dump = parsed(nevo::adapter_to_json(wired));
  EXPECT_EQ(dump["adapter_type"], kFixIt);
  EXPECT_FALSE(dump.isMember("ssid") || dump.isMember("auth_algorithm") || dump.isMember("phy_standard"));
  EXPECT_EQ(compact(dump["ipv4"]["addresses"][0]),
            R"({"address":"192.168.7.5","broadcast":"192.168.7.255","mask":"255.255.255.0","subnet":"192.168.7.0"})");
}

TEST(LogDumps, NetworkDumpNestsAdapterTextsAndOnlyTheIpv4RouteWithANextHop) {
  auto network = make_network(make_guid(0x10), L"Caf\u00e9", {nevo::INTERNET, nevo::NONE});
  // Category 3 is not in the dump's table, so it comes out as kFixIt.
  network->category = 3;
  const nevo::adapter wired = wired_adapter(make_guid(0xA1), "{A1}", "192.168.7.5", 24, "192.168.7.1");
  auto connection = connect(network, wired, {nevo::INTERNET, static_cast<nevo::connectivity_e>(250)});
  // No IPv4 next hop (an IPv6 route does not count): null.
  prefer_route(*network, connection, "fe80::1", 5);
  std::string text = nevo::network_profile_to_json(*network);
  // The whole network dump is a single line, with no newline anywhere.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  Json::Value dump = parsed(text);
  Json::Value expected = json(R"({"category": "this should not happen. FIX IT!!!",
      "connections": [{"connectivity": {"ipv4": "INTERNET", "ipv6": ""}}],
      "date_time_record_created": 1700000000, "network_friendly_name": "Caf\u00e9",
      "network_id": "{00000010-0000-0000-0000-000000000000}", "preferred_route": null})");
  expected["connections"][0]["adapter"] = nevo::adapter_to_json(wired);
  EXPECT_EQ(compact(dump), compact(expected));
  EXPECT_EQ(dump["category"], kFixIt);
  EXPECT_TRUE(dump["preferred_route"].isNull());
  // The adapter is its own dump's text, escaped inside the network's.
  EXPECT_EQ(dump["connections"][0]["adapter"].asString(), nevo::adapter_to_json(wired));
  EXPECT_NE(text.find(R"("adapter":"{\"adapter_name\":\"{A1}\")"), std::string::npos) << text;
  EXPECT_EQ(compact(dump["connections"][0]["connectivity"]), R"({"ipv4":"INTERNET","ipv6":""})");

  // With an IPv4 next hop the route appears, under the dump's own keys "gateway" and "router_mac".
  prefer_route(*network, connection, "192.168.7.1", 40, 0);
  EXPECT_EQ(compact(parsed(nevo::network_profile_to_json(*network))["preferred_route"]),
            R"({"adapter_name":"{A1}","destination_prefix_length":0,"gateway":"192.168.7.1","metric":40,)"
            R"("router_mac":"00-50-56-00-00-01"})");
  // A next hop without its connection names no adapter.
  network->preferred_route_ipv4.connection.reset();
  EXPECT_EQ(parsed(nevo::network_profile_to_json(*network))["preferred_route"]["adapter_name"], "");
}

TEST(LogDumps, RouteAndCheckRecords) {
  nevo::route_record route;
  // The luid is written as its decimal value inside {"Value": ...}: 0x0006000001000000 is
  // 1688849877041152. The field keys keep their m_ prefix.
  route.luid = 0x0006000001000000ull;
  route.index = 8;
  route.metric = 25;
  route.next_hop = address("192.168.7.1");
  EXPECT_EQ(nevo::route_record_to_json(route),
            R"({"luid":{"Value":1688849877041152},"m_index":8,"m_metric":25,"m_next_hop":"192.168.7.1"})");
  nevo::connectivity_check_record check;
  check.m_adapter_name = make_guid(0xA1, 1);
  check.m_connectivity = nevo::CAPTIVE_PORTAL;
  check.m_source_ip = address("192.168.7.5");
  EXPECT_EQ(nevo::check_record_to_json(check),
            R"({"m_adapter_name":"{000000A1-0000-0000-0000-000000000001}","m_connectivity":"CAPTIVE_PORTAL",)"
            R"("m_source_ip":"192.168.7.5"})");
}

}  // namespace
}  // namespace nevo_services_test
