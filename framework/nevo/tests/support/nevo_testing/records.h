// Builders of the engine's records for tests: GUIDs, addresses, adapters and network
// profiles joined to their connections as the notifier joins them.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "tyk/framework/nevo/network_profile.h"

namespace nevo_testing {

// {n-0000-0000-0000-00000000000b}: `n` in the first part, `b` in the last byte.
GUID make_guid(DWORD n, BYTE last = 0);
// An IPv4 or IPv6 address from its text; family 0 for text that is neither.
ip::addr address(const char* text);
// A hardware address of these bytes.
ip::macaddr_lite mac(std::initializer_list<BYTE> bytes);

// An Ethernet adapter (type 6) with one IPv4 address/prefix and, when given, a gateway.
tyk::nevo::adapter wired_adapter(const GUID& id, const char* name, const char* ipv4 = nullptr, BYTE prefix = 24,
                                 const char* gateway = nullptr);
// A wireless adapter (type 71) with its SSID, authentication algorithm and radio standard.
tyk::nevo::adapter wireless_adapter(const GUID& id, const char* name, const std::string& ssid, ULONG auth_algorithm,
                                    ULONG phy_standard);

// A profile with its id, name, connectivity, category 1 and class 2.
std::shared_ptr<tyk::nevo::network_profile> make_network(const GUID& id, const std::wstring& name,
                                                         tyk::nevo::connectivity_pair connectivity);
// Adds a connection over `record` to the network (and the network to the connection).
std::shared_ptr<tyk::nevo::nevo_connection> connect(const std::shared_ptr<tyk::nevo::network_profile>& network,
                                                    const tyk::nevo::adapter& record,
                                                    tyk::nevo::connectivity_pair connectivity);
// Makes the connection the network's preferred route of the next hop's family.
void prefer_route(tyk::nevo::network_profile& network, const std::shared_ptr<tyk::nevo::nevo_connection>& connection,
                  const char* next_hop, ULONG metric, BYTE prefix_length = 0);

}  // namespace nevo_testing
