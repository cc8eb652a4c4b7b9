#include "nevo_testing/records.h"

#include <ws2tcpip.h>

namespace nevo_testing {

namespace nevo = tyk::nevo;

GUID make_guid(DWORD n, BYTE last) {
  GUID g{};
  g.Data1 = n;
  g.Data4[7] = last;
  return g;
}

ip::addr address(const char* text) {
  ip::addr a;
  std::wstring wide(text, text + std::char_traits<char>::length(text));
  if (InetPtonW(AF_INET, wide.c_str(), a.bytes) == 1)
    a.family = AF_INET;
  else if (InetPtonW(AF_INET6, wide.c_str(), a.bytes) == 1)
    a.family = AF_INET6;
  return a;
}

ip::macaddr_lite mac(std::initializer_list<BYTE> bytes) {
  ip::macaddr_lite m;
  for (BYTE b : bytes) m.bytes[m.length++] = b;
  return m;
}

nevo::adapter wired_adapter(const GUID& id, const char* name, const char* ipv4, BYTE prefix, const char* gateway) {
  nevo::adapter a;
  a.adapter_guid = id;
  a.adapter_name = name;
  a.is_connected = true;
  a.adapter_type = 6;
  a.friendly_name = L"Ethernet";
  a.description = L"Wired adapter";
  a.dns_suffix = L"lan";
  a.luid = (6ull << 48) | id.Data1;
  a.mac_address = mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, static_cast<BYTE>(id.Data1)});
  a.ipv4.index = 4;
  a.ipv4.metric = 25;
  a.ipv6.index = 4;
  a.ipv6.metric = 25;
  if (ipv4) {
    nevo::adapter_address entry;
    entry.address = address(ipv4);
    entry.net_mask = ip::addr::netmask(prefix, AF_INET);
    for (int i = 0; i < 4; ++i) entry.subnet.bytes[i] = entry.address.bytes[i] & entry.net_mask.bytes[i];
    entry.subnet.family = AF_INET;
    entry.broadcast = ip::addr::broadcast(entry.address, prefix);
    a.ipv4.addresses.insert(entry);
  }
  if (gateway) a.gateways.insert(nevo::gateway{address(gateway), mac({0x00, 0x50, 0x56, 0x00, 0x00, 0x01})});
  return a;
}

nevo::adapter wireless_adapter(const GUID& id, const char* name, const std::string& ssid, ULONG auth_algorithm,
                               ULONG phy_standard) {
  nevo::adapter a = wired_adapter(id, name);
  a.is_wireless = true;
  a.adapter_type = 71;
  a.friendly_name = L"Wi-Fi";
  a.description = L"Wireless adapter";
  a.luid = (71ull << 48) | id.Data1;
  a.ssid = ssid;
  a.auth_algorithm = auth_algorithm;
  a.phy_standard = phy_standard;
  return a;
}

std::shared_ptr<nevo::network_profile> make_network(const GUID& id, const std::wstring& name,
                                                    nevo::connectivity_pair connectivity) {
  auto network = std::make_shared<nevo::network_profile>();
  network->network_id = id;
  network->network_friendly_name = name;
  network->network_suggested_name = name;
  network->connectivity = connectivity;
  network->category = 1;
  network->network_class = nevo::network_class_identified;
  network->date_time_record_created = 1700000000;
  network->date_time_last_connected = 1700000100;
  return network;
}

std::shared_ptr<nevo::nevo_connection> connect(const std::shared_ptr<nevo::network_profile>& network,
                                               const nevo::adapter& record, nevo::connectivity_pair connectivity) {
  auto connection = std::make_shared<nevo::nevo_connection>();
  connection->connectivity = connectivity;
  connection->adapter = record;
  connection->networks[network->network_id] = network;
  network->connections.insert(connection);
  return connection;
}

void prefer_route(nevo::network_profile& network, const std::shared_ptr<nevo::nevo_connection>& connection,
                  const char* next_hop, ULONG metric, BYTE prefix_length) {
  nevo::preferred_route route;
  route.next_hop = address(next_hop);
  route.next_hop_mac = mac({0x00, 0x50, 0x56, 0x00, 0x00, 0x01});
  route.metric = metric;
  route.destination_prefix_length = prefix_length;
  route.connection = connection;
  network.preferred(route.next_hop.family) = route;
}

}  // namespace nevo_testing
