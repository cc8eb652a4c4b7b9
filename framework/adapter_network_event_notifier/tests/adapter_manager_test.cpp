// The adapter manager: its records as the machine has them, the changes that count and
// those that do not, late gateway addresses, the virtual and company-VPN flags, and a
// burst of changes from both notification threads.
#include <gtest/gtest.h>

#include <kq_clock.h>
#include <winreg.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "host_logger.h"
#include "kq/testing/event.h"
#include "kq/testing/settled.h"
#include "tyk/framework/nevo/nevo_log_dumps.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/device_control.h"
#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/machine/text.h"

namespace nevo_engine_test {
namespace {

namespace network = kq::machine::network;
using tyk::nevo::adapter;

// Device instance ID of the Wi-Fi adapter, used to disable that device in the simulated machine.
constexpr wchar_t kWifiDevice[] = L"PCI\\VEN_8086&DEV_A0F0&SUBSYS_02448086&REV_20\\3&11583659&0&A3";
// Expected both as the adapter's name and as its GUID in text form.
constexpr char kWifiName[] = "{3B9C1E05-5A1E-4E9C-9F7A-6A0D2B1C4E71}";

std::vector<std::string> texts(const std::set<tyk::nevo::adapter_address, tyk::nevo::adapter_address_less>& set,
                               bool broadcast) {
  std::vector<std::string> out;
  for (const auto& a : set)
    out.push_back(a.address.to_string() + " " + a.net_mask.to_string() + " " + a.subnet.to_string() +
                  (broadcast ? " " + a.broadcast.to_string() : ""));
  return out;
}

void put(const std::string& json) { network::put_adapter(kq::testing::json(json)); }

// An ASSERT in a void helper returns only from the helper, so a failure here is recorded but the
// calling test goes on. The size passed counts the terminating null.
void set_string(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            0);
  RegCloseKey(k);
}

// Works like set_string for a DWORD value, with the same effect when an ASSERT fails.
void set_dword(const std::wstring& key, const wchar_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
  RegCloseKey(k);
}

// The context is the test's own Event; the callback only signals it.
VOID WINAPI signal_event(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<kq::testing::Event*>(context)->set();
}

class AdapterManagerTest : public EngineTest {
 protected:
  // The recorder is registered before start, so it also sees the events that follow from start's
  // work.
  void make(bxlog::logger_holder channel = {}) {
    resolver_ = make_resolver();
    manager_ = tyk::nevo::adapter_manager::factory().create(resolver_, process_logger(), std::move(channel));
    token_ = manager_->register_handler(&recorder_);
  }
  // start returns the manager's lock still held; releasing it at once lets notifications be
  // handled.
  void start() { manager_->start().unlock(); }
  void TearDown() override {
    token_.reset();
    manager_.reset();
    EngineTest::TearDown();
  }
  // A missing adapter fails the check with its LUID but returns a default adapter, so the test
  // keeps running.
  adapter record(ULONG64 luid) {
    auto found = manager_->find_adapter_by_luid(luid_of(luid));
    EXPECT_TRUE(found) << luid;
    return found ? *found.get() : adapter{};
  }
  // Only the first gateway is checked; a MAC of length 0 is one not yet resolved.
  bool gateway_mac_known(ULONG64 luid) {
    auto found = manager_->find_adapter_by_luid(luid_of(luid));
    return found && !found->gateways.empty() && found->gateways.begin()->mac.length != 0;
  }

  std::shared_ptr<tyk::nevo::mac_resolver_intf> resolver_;
  std::unique_ptr<tyk::nevo::adapter_manager_intf> manager_;
  AdapterRecorder recorder_;
  std::shared_ptr<void> token_;
};

TEST_F(AdapterManagerTest, StartReadsEveryAdapterAsTheMachineHasIt) {
  make();
  start();
  const adapter wifi = record(kWifi);
  EXPECT_TRUE(wifi.is_wireless);
  EXPECT_TRUE(wifi.is_connected);
  EXPECT_FALSE(wifi.is_virtual);
  EXPECT_FALSE(wifi.is_company_vpn);
  EXPECT_EQ(wifi.adapter_name, kWifiName);
  EXPECT_EQ(tyk::nevo::guid_to_string(wifi.adapter_guid), kWifiName);
  EXPECT_EQ(wifi.friendly_name, L"Wi-Fi");
  EXPECT_EQ(wifi.description, L"Intel(R) Wi-Fi 6 AX201 160MHz");
  EXPECT_EQ(wifi.adapter_type, 71u);
  EXPECT_EQ(wifi.dns_suffix, L"home");
  EXPECT_EQ(mac_text(wifi.mac_address), "8C-C6-81-2A-4B-0F");
  EXPECT_EQ(wifi.ssid, "KQ-Home");
  EXPECT_EQ(wifi.auth_algorithm, 7u);
  EXPECT_EQ(wifi.phy_standard, static_cast<ULONG>(dot11_phy_type_he));
  EXPECT_EQ(wifi.ipv4.index, 12u);
  EXPECT_EQ(wifi.ipv4.metric, 35u);
  EXPECT_EQ(texts(wifi.ipv4.addresses, true),
            std::vector<std::string>{"192.168.1.23 255.255.255.0 192.168.1.0 192.168.1.255"});
  EXPECT_EQ(texts(wifi.ipv6.addresses, false),
            std::vector<std::string>{"fe80::8ec6:81ff:fe2a:4b0f ffff:ffff:ffff:ffff:: fe80::"});
  ASSERT_EQ(wifi.gateways.size(), 1u);
  EXPECT_EQ(wifi.gateways.begin()->address.to_string(), "192.168.1.1");
  // The gateway MAC is resolved after start returns, so the test polls for it.
  EXPECT_TRUE(kq::testing::eventually([&] { return gateway_mac_known(kWifi); }));
  EXPECT_EQ(mac_text(record(kWifi).gateways.begin()->mac), "F4-92-BF-12-34-56");

  const adapter loopback = record(kLoopback);
  EXPECT_EQ(loopback.adapter_type, 1u);  // 24 is none of the kept types
  EXPECT_TRUE(loopback.is_connected);
  const adapter ethernet = record(kEthernet);
  EXPECT_EQ(ethernet.adapter_type, 6u);
  EXPECT_FALSE(ethernet.is_connected);
  EXPECT_TRUE(ethernet.ipv4.addresses.empty() && ethernet.ipv6.addresses.empty() && ethernet.gateways.empty());

  EXPECT_EQ(manager_->find_adapter_by_guid(wifi.adapter_guid)->luid, kWifi);
  EXPECT_FALSE(manager_->find_adapter_by_guid(GUID{}));
  EXPECT_FALSE(manager_->find_adapter_by_luid(luid_of(12345)));

  // An adapter of type 53 arrives as type 1.
  put(R"({"luid": 777, "index": 30, "type": 53, "guid": "{00000000-0000-0000-0000-000000000777}", "addresses": ["10.8.0.2/24"]})");
  // The new adapter arrives through a notification, so the test waits for its added event before
  // reading the record.
  ASSERT_TRUE(recorder_.events.wait_until_has("added 777"));
  EXPECT_EQ(record(777).adapter_type, 1u);
}

TEST_F(AdapterManagerTest, StartDumpsEveryRecordToTheEngineChannel) {
  nevo_test::HostLogger host(1u << 16, 6);  // variant 1, every level up to 6
  make(host.holder());
  start();
  std::vector<std::string> dumps;
  // Level-5 slots that open with a brace are the JSON dumps of records; one is expected for each
  // adapter known at start.
  for (const auto& r : host.received())
    for (const auto& slot : r.slots)
      if (r.level == 5 && !slot.empty() && slot.front() == '{') dumps.push_back(slot);
  ASSERT_EQ(dumps.size(), 3u);
  // In LUID order.
  EXPECT_EQ(dumps[0], tyk::nevo::adapter_to_json(record(kEthernet)));
  EXPECT_EQ(dumps[1], tyk::nevo::adapter_to_json(record(kLoopback)));
  // The wireless one as it was at start (its gateway's hardware address comes later).
  EXPECT_NE(dumps[2].find(R"("adapter_type":"WIFI","auth_algorithm":"RSNA_PSK")"), std::string::npos) << dumps[2];
  EXPECT_NE(dumps[2].find(kWifiName), std::string::npos);
  token_.reset();
  manager_.reset();  // before the host logger it holds
}

TEST_F(AdapterManagerTest, ChangesThatCountAreReportedAndARenameIsNot) {
  make();
  start();
  // The gateway's address resolved, and its change handed out: the table has it a little
  // before the handlers do.
  ASSERT_TRUE(recorder_.events.wait_until_has("changed " + std::to_string(kWifi)));
  ASSERT_TRUE(gateway_mac_known(kWifi));
  // Counted after the gateway change, so only later events can raise the count.
  const size_t before = recorder_.events.size();

  // A rename: both notifications (one per family) handled, nothing raised.
  const std::string unchanged =
      "adapter_manager.universal_change_handler.info Parameter notification received, but no interesting parameter "
      "has changed";
  put(R"({"luid": )" + std::to_string(kWifi) + R"(, "friendly_name": "Wireless"})");
  EXPECT_TRUE(kq::testing::eventually([&] { return count_logged(unchanged) == 2; }));
  EXPECT_EQ(recorder_.events.size(), before);
  put(R"({"luid": )" + std::to_string(kWifi) + R"(, "addresses": ["192.168.1.24/24"]})");
  ASSERT_TRUE(recorder_.events.wait_for(before + 1));
  {
    std::lock_guard<std::mutex> hold(recorder_.lock);
    // The changed event carries the old stored record and the new one. The new address list
    // replaces the old one and leaves no IPv6 address, and the rename made earlier appears only
    // now.
    const auto& [previous, current] = recorder_.changes.back();
    EXPECT_EQ(texts(previous.ipv4.addresses, false), std::vector<std::string>{"192.168.1.23 255.255.255.0 192.168.1.0"});
    EXPECT_EQ(texts(current.ipv4.addresses, false), std::vector<std::string>{"192.168.1.24 255.255.255.0 192.168.1.0"});
    EXPECT_TRUE(current.ipv6.addresses.empty());
    EXPECT_EQ(previous.friendly_name, L"Wi-Fi");  // the stored record kept the old name
    EXPECT_EQ(current.friendly_name, L"Wireless");
  }

  // The adapter's device disabled: it goes down without addresses and is no Wi-Fi then.
  {
    // A transaction on the simulated machine disables the device globally; the manager's record is
    // then polled until it shows the adapter down.
    auto& c = kq::machine::db();
    kq::machine::Transaction t(c);
    kq::machine::set_device_enabled(c, kWifiDevice, false, kq::machine::DeviceScope::global);
    t.commit();
    kq::machine::ChangeFeed::poke();
  }
  EXPECT_TRUE(kq::testing::eventually([&] { return !record(kWifi).is_connected; }));
  const adapter down = record(kWifi);
  EXPECT_FALSE(down.is_wireless);
  EXPECT_TRUE(down.ipv4.addresses.empty() && down.ipv6.addresses.empty() && down.gateways.empty());
}

TEST_F(AdapterManagerTest, AGatewayAddressLearntLateChangesThatAddressAlone) {
  // The gateway's MAC becomes known only after 60000 ms on the test clock, so start records the
  // gateway without one.
  network::put_neighbour(kq::testing::json(R"({"adapter": )" + std::to_string(kWifi) +
                                           R"(, "address": "192.168.1.1", "mac": "f4-92-bf-12-34-56", "delay_ms": 60000})"));
  make();
  start();
  EXPECT_EQ(record(kWifi).gateways.begin()->mac.length, 0);
  // Each pass waits until the machine has settled and then moves the clock a minute, until the
  // late change is reported.
  EXPECT_TRUE(kq::testing::eventually([&] {
    EXPECT_TRUE(kq::testing::settled());
    kq_clock_advance(60000);
    return recorder_.events.has("changed " + std::to_string(kWifi));
  }));
  std::lock_guard<std::mutex> hold(recorder_.lock);
  auto [previous, current] = recorder_.changes.front();
  EXPECT_EQ(previous.gateways.begin()->mac.length, 0);
  EXPECT_EQ(mac_text(current.gateways.begin()->mac), "F4-92-BF-12-34-56");
  // adapters_equal counts the gateway MAC: copying the gateways over makes the two records equal,
  // so the MAC was the only difference.
  EXPECT_FALSE(tyk::nevo::adapters_equal(previous, current));
  previous.gateways = current.gateways;
  EXPECT_TRUE(tyk::nevo::adapters_equal(previous, current));
}

TEST_F(AdapterManagerTest, VirtualAndCompanyVpnFlags) {
  const std::wstring network_key = L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
  const std::wstring tcpip_key = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  // Adapter 1 gets a PnPInstanceID under ROOT and adapter 2 a VPNInterface of 1. Adapter 3 gets
  // both a non-ROOT PnPInstanceID and a VPNInterface of 1.
  set_string(network_key + L"{00000000-0000-0000-0000-000000000001}\\Connection", L"PnPInstanceID", L"ROOT\\NET\\0000");
  set_dword(tcpip_key + L"{00000000-0000-0000-0000-000000000002}", L"VPNInterface", 1);
  set_string(network_key + L"{00000000-0000-0000-0000-000000000003}\\Connection", L"PnPInstanceID", L"PCI\\VEN_1");
  set_dword(tcpip_key + L"{00000000-0000-0000-0000-000000000003}", L"VPNInterface", 1);
  // Two registry lists of VPN adapter descriptions, one holding "a, b" and one empty, are used by
  // cases 4 to 9.
  set_string(L"SOFTWARE\\Zentu Software\\Nevo", L"VPNAdapterDescriptions", L"a, b");
  set_string(L"SOFTWARE\\Orlend\\Nevo", L"VPNAdapterDescriptions", L"");
  const struct {
    int n;
    const char* description;
    bool is_virtual;
    bool company_vpn;
  } cases[] = {
      {1, "Some adapter", true, false},                     // PnPInstanceID under ROOT
      {2, "Some adapter", true, false},                     // VPNInterface 1
      {3, "Some adapter", false, false},                    // a PnPInstanceID decides alone
      {4, "zentu! Tunnelmark TAP Adapter v3", false, false},  // replaced by the registry's "a, b"
      {5, "PELLAM TAP Adapter v3", false, true},            // another brand's built-in one
      {6, "b", false, false},                               // "a, b" holds " b", not "b"
      {7, " b", false, true},
      {8, "", false, false},                                // an empty entry matches nothing
      {9, "RUX TAP-Windows Adapter V9", false, false},      // its brand's list is the empty entry
  };
  // Case n becomes LUID 1000+n, index 40+n and a GUID whose last digit is n, so case 3 gives 1003
  // and 43. All are put before make, so start reads them.
  for (const auto& c : cases)
    put(R"({"luid": )" + std::to_string(1000 + c.n) + R"(, "index": )" + std::to_string(40 + c.n) +
        R"(, "guid": "{00000000-0000-0000-0000-00000000000)" + std::to_string(c.n) + R"(}", "description": ")" +
        c.description + R"("})");
  make();
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const adapter a = record(1000 + c.n);
    EXPECT_EQ(a.is_virtual, c.is_virtual);
    EXPECT_EQ(a.is_company_vpn, c.company_vpn);
  }
}

TEST_F(AdapterManagerTest, ABurstFromBothNotificationThreadsLeavesTheTableAsTheMachineAndNoCallbackFollowsDestruction) {
  make();
  start();
  // Twenty rounds, each setting the Wi-Fi addresses, with a last part from 10 to 29, and the
  // loopback metric, from 50 to 69.
  for (int round = 0; round < 20; ++round) {
    const std::string a = std::to_string(round % 200 + 10);
    put(R"({"luid": )" + std::to_string(kWifi) + R"(, "addresses": ["192.168.1.)" + a + R"(/24", "fe80::)" + a + R"(/64"]})");
    put(R"({"luid": )" + std::to_string(kLoopback) + R"(, "ipv4_metric": )" + std::to_string(50 + round) + "}");
  }
  // For each adapter of the machine, compares the up state, the IPv4 metric and the sorted address
  // texts with the manager's record.
  const auto machine_matches = [&] {
    const network::View v = network::view(kq::machine::db());
    for (const auto& m : v.adapters) {
      auto found = manager_->find_adapter_by_luid(luid_of(m.luid));
      if (!found || found->is_connected != m.up || found->ipv4.metric != m.ipv4_metric) return false;
      std::vector<std::string> want, have;
      for (const auto& x : m.addresses) want.push_back(x.text());
      for (const auto& x : found->ipv4.addresses) have.push_back(x.address.to_string());
      for (const auto& x : found->ipv6.addresses) have.push_back(x.address.to_string());
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      if (want != have) return false;
    }
    return true;
  };
  // Polled, because the notifications for the burst are handled on their own threads.
  EXPECT_TRUE(kq::testing::eventually(machine_matches));

  // Changes keep coming while the manager goes: none of its callbacks runs afterwards.
  std::atomic<bool> stop{false};
  // Keeps changing the Wi-Fi metric, cycling from 1 to 90, until the manager is gone.
  std::thread writer([&] {
    for (int round = 0; !stop; ++round)
      put(R"({"luid": )" + std::to_string(kWifi) + R"(, "ipv4_metric": )" + std::to_string(round % 90 + 1) + "}");
  });
  // More than 60 handled interface notifications means destruction happens while changes are still
  // arriving.
  EXPECT_TRUE(kq::testing::eventually([&] { return count_logged("ip_interface_change_handler.invoked") > 60; }));
  token_.reset();
  manager_.reset();
  // Counted after destruction, so any handler run after this point would raise it.
  const size_t at_end = count_logged("change_handler.invoked");
  stop = true;
  writer.join();
  // A registration of the test's own sees a change made after the end.
  kq::testing::Event seen;
  HANDLE own = nullptr;
  // The test's own registration shows that a change made after destruction is still delivered by
  // the system. So an unchanged count means the manager's callbacks were not called, and not that
  // no change happened.
  ASSERT_EQ(NotifyIpInterfaceChange(AF_UNSPEC, &signal_event, &seen, FALSE, &own), 0u);
  put(R"({"luid": )" + std::to_string(kWifi) + R"(, "ipv4_metric": 99})");
  EXPECT_TRUE(seen.wait());
  CancelMibChangeNotify2(own);
  EXPECT_EQ(count_logged("change_handler.invoked"), at_end);
}

class AdapterRecoveryTest : public AdapterManagerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Puts the parameter into the machine image as the network's faults; each case names one call
  // with a code and a count of 1.
  Json::Value extra_image() const override {
    return kq::testing::json(std::string(R"({"network": {"faults": )") + GetParam() + "}}");
  }
};

// A registration that fails, or an adapter list that cannot be read at start, leaves
// start a success; a minute later the recovery registers and reports what it missed.
TEST_P(AdapterRecoveryTest, AMinuteLaterTheTableIsResynchronised) {
  make();
  start();
  // Expects the start success log only when the failing call is not GetAdaptersAddresses.
  EXPECT_EQ(count_logged("adapter_manager.start.success"), std::string(GetParam()).find("GetAdaptersAddresses") ==
                                                                    std::string::npos
                                                                ? 1u
                                                                : 0u);
  // Both changes are made before the recovery round, and after it both must be in the manager's
  // table.
  put(R"({"luid": )" + std::to_string(kWifi) + R"(, "addresses": ["192.168.1.77/24"]})");
  put(R"({"luid": 888, "index": 31, "guid": "{00000000-0000-0000-0000-000000000888}"})");
  // Each pass waits for the machine to settle and moves the test clock a minute, until exactly one
  // recovery success is logged.
  EXPECT_TRUE(kq::testing::eventually([&] {
    EXPECT_TRUE(kq::testing::settled());
    kq_clock_advance(60000);
    return count_logged("adapter_manager.recover_from_failed_registration.success") == 1;
  }));
  // The adapter added before the recovery round is reported as added.
  EXPECT_TRUE(recorder_.events.has("added 888"));
  EXPECT_EQ(texts(record(kWifi).ipv4.addresses, false), std::vector<std::string>{"192.168.1.77 255.255.255.0 192.168.1.0"});
  // Registered again: a later change arrives by itself.
  put(R"({"luid": 888, "addresses": ["10.9.0.2/24"]})");
  EXPECT_TRUE(recorder_.events.wait_until_has("changed 888"));
}

INSTANTIATE_TEST_SUITE_P(Failures, AdapterRecoveryTest,
                         ::testing::Values(R"({"NotifyIpInterfaceChange": {"code": 8, "count": 1}})",
                                           R"({"NotifyUnicastIpAddressChange": {"code": 8, "count": 1}})",
                                           R"({"GetAdaptersAddresses": {"code": 5, "count": 1}})"));

TEST_F(AdapterManagerTest, DestroyingTheManagerEndsTheWaitingRecovery) {
  // The fault is set before the manager exists, so start cannot register and recovery begins. The
  // manager is then destroyed while recovery waits, and the stopped message is expected once.
  network::set_fault("NotifyIpInterfaceChange", 8, -1);
  make();
  start();
  EXPECT_TRUE(kq::testing::eventually(
      [&] { return count_logged("adapter_manager.recover_from_failed_registration.start.") == 1; }));
  token_.reset();
  manager_.reset();
  EXPECT_EQ(count_logged("adapter_manager.recover_from_failed_registration.abort thread stopped"), 1u);
}

}  // namespace
}  // namespace nevo_engine_test
