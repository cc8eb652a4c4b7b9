// The WLAN API over the machine's Wi-Fi adapter: interfaces, networks, connections.
#include <windows.h>
#include <wlanapi.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace {

// GUID of the machine's single Wi-Fi interface; every per-interface call in these tests names it.
const GUID kWifi = {0x3b9c1e05, 0x5a1e, 0x4e9c, {0x9f, 0x7a, 0x6a, 0x0d, 0x2b, 0x1c, 0x4e, 0x71}};

class Wlan : public kq::testing::MachineTest {
 protected:
  // Each test gets a client handle opened with version 2, and TearDown closes that same handle.
  // This holds even in the test that stops the service.
  void SetUp() override {
    MachineTest::SetUp();
    DWORD version = 0;
    ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &client_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(version, 2u);
  }
  void TearDown() override {
    EXPECT_EQ(WlanCloseHandle(client_, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    MachineTest::TearDown();
  }
  std::vector<WLAN_INTERFACE_INFO> interfaces() {
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    EXPECT_EQ(WlanEnumInterfaces(client_, nullptr, &list), static_cast<DWORD>(ERROR_SUCCESS));
    // Copies the entries out before WlanFreeMemory releases the list the API allocated.
    std::vector<WLAN_INTERFACE_INFO> out(list->InterfaceInfo, list->InterfaceInfo + list->dwNumberOfItems);
    WlanFreeMemory(list);
    return out;
  }
  // "ssid" with "*" when connected, or the error.
  std::vector<std::string> networks(DWORD* error = nullptr) {
    PWLAN_AVAILABLE_NETWORK_LIST list = nullptr;
    // Flags 0 ask for the plain list, one entry per network in range, in the order the machine
    // reports them.
    DWORD e = WlanGetAvailableNetworkList(client_, &kWifi, 0, nullptr, &list);
    if (error) *error = e;
    std::vector<std::string> out;
    // On error the caller gets an empty vector, with the code through error.
    if (e != ERROR_SUCCESS) return out;
    for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
      const auto& n = list->Network[i];
      // The SSID is a counted byte array without a terminator, so uSSIDLength bounds it.
      std::string ssid(reinterpret_cast<const char*>(n.dot11Ssid.ucSSID), n.dot11Ssid.uSSIDLength);
      out.push_back(ssid + ((n.dwFlags & WLAN_AVAILABLE_NETWORK_CONNECTED) ? "*" : ""));
    }
    WlanFreeMemory(list);
    return out;
  }
  HANDLE client_ = nullptr;
};

TEST_F(Wlan, TheAdapterIsOneInterfaceConnectedToItsNetwork) {
  auto list = interfaces();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].InterfaceGuid, kWifi);
  EXPECT_STREQ(list[0].strInterfaceDescription, L"Intel(R) Wi-Fi 6 AX201 160MHz");
  EXPECT_EQ(list[0].isState, wlan_interface_state_connected);
  EXPECT_EQ(networks(), (std::vector<std::string>{"KQ-Home*", "KQ-Office", "Cafe Guest"}));

  WLAN_CONNECTION_PARAMETERS p{};
  p.wlanConnectionMode = wlan_connection_mode_profile;
  p.strProfile = L"KQ-Office";
  p.dot11BssType = dot11_BSS_type_infrastructure;
  // Connecting by profile moves the "*" from the first network to the second, and the order of the
  // list stays the same.
  ASSERT_EQ(WlanConnect(client_, &kWifi, &p, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(networks(), (std::vector<std::string>{"KQ-Home", "KQ-Office*", "Cafe Guest"}));
  p.strProfile = L"Cafe Guest";  // in range, but no profile
  EXPECT_EQ(WlanConnect(client_, &kWifi, &p, nullptr), static_cast<DWORD>(ERROR_NOT_FOUND));
  ASSERT_EQ(WlanDisconnect(client_, &kWifi, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(interfaces()[0].isState, wlan_interface_state_disconnected);
  EXPECT_EQ(networks(), (std::vector<std::string>{"KQ-Home", "KQ-Office", "Cafe Guest"}));
}

TEST_F(Wlan, TheRadioSwitchedOffStaysAnInterfaceWithoutNetworks) {
  // Turning the radio off keeps the interface listed, but the network list then fails with
  // ERROR_NDIS_DOT11_POWER_STATE_INVALID.
  ASSERT_EQ(run_tool("kqmachine radio wifi off"), 0);
  ASSERT_EQ(interfaces().size(), 1u);
  DWORD error = 0;
  EXPECT_TRUE(networks(&error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NDIS_DOT11_POWER_STATE_INVALID));
  DWORD size = 0;
  PVOID data = nullptr;
  ASSERT_EQ(WlanQueryInterface(client_, &kWifi, wlan_intf_opcode_radio_state, nullptr, &size, &data, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  auto* rs = static_cast<PWLAN_RADIO_STATE>(data);
  EXPECT_EQ(rs->PhyRadioState[0].dot11SoftwareRadioState, dot11_radio_state_off);
  // The software state is off and the hardware state is on, so the off state comes from the
  // software switch alone.
  EXPECT_EQ(rs->PhyRadioState[0].dot11HardwareRadioState, dot11_radio_state_on);
  WlanFreeMemory(data);
  // Back on, it joins the network that connects on its own.
  ASSERT_EQ(run_tool("kqmachine radio wifi on"), 0);
  // The first network is connected again without any WlanConnect call.
  EXPECT_EQ(networks(), (std::vector<std::string>{"KQ-Home*", "KQ-Office", "Cafe Guest"}));
}

TEST_F(Wlan, ADisabledAdapterHasNoInterface) {
  ASSERT_EQ(run_tool("kqmachine adapter disable wifi"), 0);
  // A disabled adapter is gone from the list, and networks() for its GUID yields an empty vector.
  EXPECT_TRUE(interfaces().empty());
  EXPECT_TRUE(networks().empty());
  ASSERT_EQ(run_tool("kqmachine adapter enable wifi"), 0);
  ASSERT_EQ(interfaces().size(), 1u);
  EXPECT_EQ(interfaces()[0].isState, wlan_interface_state_connected);
}

TEST_F(Wlan, NoClientWhileTheServiceIsStopped) {
  ASSERT_EQ(run_tool("kqmachine service stop WlanSvc"), 0);
  HANDLE h = nullptr;
  DWORD version = 0;
  EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, &h), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  // While the service is stopped, version 2 fails as not active, and version 3 is refused as
  // unsupported.
  EXPECT_EQ(WlanOpenHandle(3, nullptr, &version, &h), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
