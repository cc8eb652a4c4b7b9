/*
 * Provides helpers for network profiles: comparing preferred routes, taking a detached copy of a
 * profile, and collecting change bits per profile. record_change takes a snapshot only on a
 * profile's first change. Later changes only add bits, so the snapshot keeps the state from that
 * first call.
 */
#include "tyk/framework/nevo/network_profile.h"

namespace tyk::nevo {

// Connections are compared as shared_ptr, that is by identity, so routes over equal but distinct
// connection objects differ.
bool same_preferred_route(const preferred_route& a, const preferred_route& b) {
  return a.connection == b.connection && a.destination_prefix_length == b.destination_prefix_length &&
         ip::addr::compare(a.next_hop, b.next_hop) == 0 && a.next_hop_mac == b.next_hop_mac;
}

// The copied connection set shared its objects with the live profile. It is rebuilt from new
// objects that hold only connectivity and adapter.
network_profile_snapshot::network_profile_snapshot(const network_profile& live) : network_profile(live) {
  // Own copies of the connections (without their networks), and routes that refer to them.
  connections.clear();
  for (const auto& connection : live.connections) {
    auto copy = std::make_shared<nevo_connection>();
    copy->connectivity = connection->connectivity;
    copy->adapter = connection->adapter;
    connections.insert(std::move(copy));
  }
  // Each route is pointed at the snapshot's connection with the same adapter id, or at a private
  // copy if there is none. This way no route refers to a live connection.
  for (preferred_route* route : {&preferred_route_ipv4, &preferred_route_ipv6}) {
    if (!route->connection) continue;
    auto own = connections.find(route->connection->adapter_id());
    if (own != connections.end()) {
      route->connection = *own;
    } else {
      auto copy = std::make_shared<nevo_connection>();
      copy->connectivity = route->connection->connectivity;
      copy->adapter = route->connection->adapter;
      route->connection = std::move(copy);
    }
  }
}

network_change_record& record_change(network_change_records& records, const std::shared_ptr<network_profile>& profile,
                                     DWORD bits) {
  auto found = records.find(profile);
  if (found == records.end())
    found = records.emplace(profile, network_change_record{network_profile_snapshot(*profile), bits, GUID{}}).first;
  else
    found->second.changes |= bits;
  return found->second;
}

}  // namespace tyk::nevo
