// The profile records: a change record's previous state is a deep copy taken before the
// pass's first change, whatever later steps of the pass do to the live records.
#include <gtest/gtest.h>

#include "nlm_fixture.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"

namespace {

using namespace tyk::nevo;
using nevo_engine_test::guid;

// Builds a connection on the given adapter named "Ethernet", with the given IPv4 connectivity and
// no IPv6 connectivity.
std::shared_ptr<nevo_connection> make_connection(const wchar_t* adapter_id, connectivity_e ipv4) {
  auto c = std::make_shared<nevo_connection>();
  c->adapter.adapter_guid = guid(adapter_id);
  c->adapter.friendly_name = L"Ethernet";
  c->connectivity = {ipv4, NONE};
  return c;
}

TEST(NetworkProfileRecords, ChangeRecordKeepsTheStateBeforeTheFirstChange) {
  // The live profile and its connection refer to each other: the connection's networks map points
  // back at the profile, and the profile's IPv4 route points at the connection.
  auto live = std::make_shared<network_profile>();
  live->network_id = guid(L"{00000000-0000-0000-0000-00000000000A}");
  live->network_friendly_name = L"Network";
  auto wired = make_connection(L"{00000000-0000-0000-0000-0000000000E1}", LOCAL_NETWORK);
  live->connections.insert(wired);
  wired->networks.emplace(live->network_id, live);
  live->preferred_route_ipv4.connection = wired;
  live->preferred_route_ipv4.metric = 25;

  network_change_records records;
  // The first change recorded for this profile is the moment the snapshot is taken; the edits on
  // the next three lines come after it.
  record_change(records, live, change_name);
  live->network_friendly_name = L"Home";
  wired->connectivity.ipv4 = INTERNET;
  wired->adapter.friendly_name = L"Renamed";
  // A second change to the same profile merges into the existing record and ORs its flag in, so
  // the record count stays at one.
  network_change_record& record = record_change(records, live, change_category);
  record.adapter_id = wired->adapter_id();

  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(record.changes, change_name | change_category);
  const network_profile_snapshot& before = record.previous;
  EXPECT_EQ(before.network_friendly_name, L"Network");
  ASSERT_EQ(before.connections.size(), 1u);
  const auto& copy = *before.connections.begin();
  // The snapshot holds its own connection object, not the live one, so the later edits to the live
  // connection do not reach it.
  EXPECT_NE(copy, wired);
  EXPECT_EQ(copy->connectivity.ipv4, LOCAL_NETWORK);
  EXPECT_EQ(copy->adapter.friendly_name, L"Ethernet");
  // The copied connection's networks map is empty, so the snapshot keeps no link back to any
  // profile.
  EXPECT_TRUE(copy->networks.empty());
  // The snapshot's route refers to the snapshot's own connection.
  EXPECT_EQ(before.preferred_route_ipv4.connection, copy);
  EXPECT_EQ(before.preferred_route_ipv4.metric, 25u);
  EXPECT_EQ(before.preferred_route_ipv6.connection, nullptr);
}

// Two routes to the same connection differ only in metric, and they still compare equal. A change
// to the prefix length, the next-hop MAC length or a next-hop byte makes them different.
TEST(NetworkProfileRecords, PreferredRoutesDifferByConnectionPrefixNextHopOrMacButNotMetric) {
  auto c = make_connection(L"{00000000-0000-0000-0000-0000000000E1}", NONE);
  preferred_route a;
  a.connection = c;
  a.next_hop.family = AF_INET;
  a.next_hop.bytes[0] = 10;
  preferred_route b = a;
  b.metric = 5;
  EXPECT_TRUE(same_preferred_route(a, b));
  b.destination_prefix_length = 1;
  EXPECT_FALSE(same_preferred_route(a, b));
  b = a;
  b.next_hop_mac.length = 6;
  EXPECT_FALSE(same_preferred_route(a, b));
  b = a;
  b.next_hop.bytes[3] = 1;
  EXPECT_FALSE(same_preferred_route(a, b));
  b = a;
  // A new connection object with the same adapter GUID still makes the routes different, so the
  // connection is compared by object, not by its adapter ID.
  b.connection = make_connection(L"{00000000-0000-0000-0000-0000000000E1}", NONE);
  EXPECT_FALSE(same_preferred_route(a, b));
}

}  // namespace
