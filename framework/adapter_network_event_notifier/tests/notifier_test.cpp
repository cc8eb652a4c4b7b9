// The notifier on the simulated machine: its first state and start, the NLM batches it
// applies (through the machine's network list), connections that wait for their adapter,
// connectivity and route changes, the queries and the geolocation query.
#include <gtest/gtest.h>

#include <kq_clock.h>

#include <stdexcept>
#include <thread>

#include "kq/machine/network.h"
#include "kq/machine/nlm.h"
#include "kq/machine/text.h"
#include "kq/testing/net/loopback_internet.h"
#include "kq/testing/settled.h"
#include "nlm_fixture.h"
#include "notifier_fixture.h"
#include "tyk/framework/nevo/nevo_exceptions.h"
#include "utils/registry.h"

namespace nevo_engine_test {
namespace {

using namespace tyk::nevo;
namespace nlm = kq::machine::nlm;
namespace net = kq::machine::network;
using kq::testing::eventually;

constexpr wchar_t kHome[] = L"{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}";    // the image's, on the Wi-Fi
constexpr wchar_t kOffice[] = L"{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}";  // the image's; here on the wire
constexpr wchar_t kLobby[] = L"{10000000-0000-0000-0000-000000000001}";   // identifying, on the Wi-Fi
constexpr char kOfficeText[] = "{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}";
constexpr char kLobbyText[] = "{10000000-0000-0000-0000-000000000001}";
constexpr char kNewAdapter[] = "{AAAAAAAA-1111-2222-3333-444444444444}";

// The bits of a "changed <name> 0x<bits> was ..." event.
DWORD changes_of(const std::string& event) {
  const size_t at = event.find(" 0x");
  return static_cast<DWORD>(std::stoul(event.substr(at + 3), nullptr, 16));
}

std::string id_of(const locked_network& view) { return view ? guid_to_string(view->network_id) : "none"; }

// The machine of the first case: the Wi-Fi (default route, metric 0 + 35), the wire
// (default route 20 + 25, and an on-link IPv6 default route), three networks.
class NotifierStateTest : public NotifierTest {
 protected:
  void SetUp() override {
    NotifierTest::SetUp();
    ethernet_up(20);
    net::put_route(kq::testing::json(R"({"adapter": )" + std::to_string(kEthernet) +
                                         R"(, "destination": "::/0", "next_hop": "::", "metric": 10})"));
    put_network(kOfficeText, "Network", 2, {adapter_guid(kEthernet)});
    put_network(kLobbyText, "Identifying...", 1, {adapter_guid(kWifi)});
  }
};

TEST_F(NotifierStateTest, StartBuildsTheFirstStateAndAnnouncesInitialisedOnce) {
  make();
  {
    auto held = notifier_->start();
    EXPECT_TRUE(held.owns_lock());
    EXPECT_TRUE(notifier_->is_started());
    EXPECT_EQ(recorder_.events.values(), std::vector<std::string>{"initialized"});
  }
  const GUID wifi = adapter_guid(kWifi);
  network_profile home = profile(kHome);
  ASSERT_EQ(home.connections.size(), 1u);
  EXPECT_EQ(guid_to_string((*home.connections.begin())->adapter_id()), guid_to_string(wifi));
  ASSERT_TRUE(home.preferred_route_ipv4.connection);
  EXPECT_EQ(home.preferred_route_ipv4.next_hop.to_string(), "192.168.1.1");
  EXPECT_EQ(home.preferred_route_ipv4.metric, 35u);  // route plus interface metric
  EXPECT_FALSE(home.preferred_route_ipv6.connection);
  EXPECT_EQ(home.connectivity.ipv4, LOCAL_NETWORK);
  EXPECT_EQ(home.connectivity.ipv6, NONE);  // no IPv6 route
  EXPECT_EQ(mac_text(home.first_identified_gateway_mac), "F4-92-BF-12-34-56");  // its signature
  EXPECT_FALSE(home.has_basic_name);
  EXPECT_EQ(home.network_suggested_name, L"home");

  network_profile office = profile(kOffice);
  EXPECT_EQ(office.preferred_route_ipv4.metric, 45u);
  EXPECT_EQ(office.preferred_route_ipv4.next_hop.to_string(), "10.0.0.1");
  ASSERT_TRUE(office.preferred_route_ipv6.connection);  // on-link: the adapter's own address
  EXPECT_EQ(mac_text(office.preferred_route_ipv6.next_hop_mac), "54-E1-AD-3C-7D-21");
  EXPECT_EQ(office.preferred_route_ipv6.metric, 35u);
  EXPECT_TRUE(office.has_basic_name);
  EXPECT_EQ(office.network_suggested_name, L"Ethernet");  // the wire's friendly name

  EXPECT_EQ(profile(kLobby).network_class, 1);
  // Behind the best default route (the Wi-Fi), the lowest id of its two networks.
  EXPECT_EQ(id_of(notifier_->get_preferred_network(5)), kLobbyText);
  EXPECT_EQ(id_of(notifier_->get_preferred_network(23)), kOfficeText);
  EXPECT_EQ(id_of(notifier_->get_preferred_network(0)), "none");
  const connectivity_pair global = notifier_->get_connectivity(false);
  EXPECT_EQ(global.ipv4, LOCAL_NETWORK);
  EXPECT_EQ(global.ipv6, NONE);
  EXPECT_EQ(notifier_->checker->check_all_calls(), 0);
  notifier_->get_connectivity(true);
  EXPECT_EQ(notifier_->checker->check_all_calls(), 1);

  // A second start changes nothing.
  EXPECT_TRUE(notifier_->start().owns_lock());
  EXPECT_EQ(count_logged("nevo.start.info already started, skipping start"), 1u);
  EXPECT_EQ(recorder_.starting("initialized").size(), 1u);
}

TEST_F(NotifierStateTest, ConnectivityReportsAndRouteChangesMoveNetworksAndTheGlobalPair) {
  // A handler that throws comes first: the recorder still gets everything.
  struct Throwing : adapter_network_change_handler {
    void on_network_changed(const network_profile_snapshot&, const network_profile&, DWORD, const GUID&) override {
      throw std::runtime_error("boom");
    }
  } throwing;
  make();
  token_.reset();
  auto throwing_token = notifier_->register_handler(&throwing);
  token_ = notifier_->register_handler(&recorder_);
  notifier_->start().unlock();
  const GUID wifi = adapter_guid(kWifi);

  notifier_->checker->report(wifi, address("192.168.1.23"), INTERNET);
  EXPECT_TRUE(recorder_.events.wait_until_has("connectivity 500 100"));
  EXPECT_EQ(recorder_.starting("connectivity 500").size(), 1u);  // once per pass
  // Both networks of the Wi-Fi moved (the change may come with a gateway's resolution).
  for (const char* name : {"changed home ", "changed Identifying... "}) {
    bool moved = false;
    for (const auto& e : recorder_.starting(name)) moved = moved || (changes_of(e) & change_connectivity);
    EXPECT_TRUE(moved) << name;
  }
  EXPECT_GE(count_logged("adapter_network_event_notifier.register_handler.exception stl [e:boom]"), 2u);
  EXPECT_EQ(profile(kHome).connectivity.ipv4, INTERNET);
  std::vector<std::string> online;
  notifier_->for_each_network([&](const network_profile& n) { online.push_back(RecordingHandler::name(n)); }, INTERNET);
  EXPECT_EQ(online, (std::vector<std::string>{"Identifying...", "home"}));
  size_t all = 0;
  notifier_->for_each_network([&](const network_profile&) { ++all; }, DISCONNECTED);
  EXPECT_EQ(all, 3u);

  // The Wi-Fi's default route goes: its connection loses IPv4, the best route moves to the
  // wire, and with it the preferred network and the global pair.
  net::remove_route(kq::testing::json(R"({"adapter": )" + std::to_string(kWifi) +
                                          R"(, "destination": "0.0.0.0/0", "next_hop": "192.168.1.1"})"));
  EXPECT_TRUE(recorder_.events.wait_until_has("preferred4 Network"));
  EXPECT_TRUE(eventually([&] { return notifier_->get_connectivity(false).ipv4 == LOCAL_NETWORK; }));
  EXPECT_TRUE(recorder_.events.wait_until_has("connectivity 200 100"));
  EXPECT_TRUE(eventually([&] { return profile(kHome).connectivity.ipv4 == NONE; }));
  EXPECT_EQ(id_of(notifier_->get_preferred_network_ipv4()), kOfficeText);
  EXPECT_FALSE(profile(kHome).preferred_route_ipv4.connection);
  // The deleted route refreshed the Wi-Fi networks' preferred routes.
  bool route_change = false;
  for (const auto& e : recorder_.starting("changed home ")) route_change = route_change || (changes_of(e) & change_preferred_route);
  EXPECT_TRUE(route_change);
  throwing_token.reset();
}

TEST_F(NotifierStateTest, GeolocationQueries) {
  make_and_start();
  const GUID wifi = adapter_guid(kWifi);
  // Not on the internet (the preferred network is only on the local network).
  EXPECT_THROW(notifier_->get_geo(GUID{}), tyk::exceptions::nevo::network_is_offline);
  EXPECT_THROW(notifier_->get_geo(guid(L"{00000000-0000-0000-0000-0000000000AB}")),
               tyk::exceptions::nevo::network_doesnt_exist);
  notifier_->checker->report(wifi, address("192.168.1.23"), CAPTIVE_PORTAL);
  EXPECT_TRUE(recorder_.events.wait_until_has("connectivity 400 100"));
  EXPECT_THROW(notifier_->get_geo(guid(kHome)), tyk::exceptions::nevo::network_is_offline);
  notifier_->checker->report(wifi, address("192.168.1.23"), INTERNET);
  EXPECT_TRUE(recorder_.events.wait_until_has("connectivity 500 100"));
  EXPECT_THROW(notifier_->get_geo(guid(kHome)), tyk::exceptions::nevo::no_geo_found);  // no answer
  {
    std::lock_guard<std::mutex> hold(geo_.lock);
    geo_.answers = {""};
  }
  EXPECT_THROW(notifier_->get_geo(GUID{}), tyk::exceptions::nevo::no_geo_found);  // an empty first answer
  {
    std::lock_guard<std::mutex> hold(geo_.lock);
    geo_.answers = {R"({"ip": "203.0.113.9", "country": "NL", "asnNumber": 64500})"};
    geo_.hold = true;
    EXPECT_EQ(geo_.sources, (std::vector<std::string>{"192.168.1.23", "192.168.1.23"}));
  }
  // A pass runs while the geolocation request waits: the state lock is not held through it.
  std::string answer;
  std::thread query([&] { answer = notifier_->get_geo(guid(kHome)); });
  ASSERT_TRUE(geo_.entered.wait_for(3));
  notifier_->checker->report(wifi, address("192.168.1.23"), LOCAL_NETWORK);
  EXPECT_TRUE(recorder_.events.wait_until_has("connectivity 200 100"));
  geo_.released.add(3);
  query.join();
  EXPECT_EQ(answer, R"({"ip": "203.0.113.9", "country": "NL", "asnNumber": 64500})");

  // On the internet through the wire, which has no address: no source.
  net::put_adapter(kq::testing::json(R"({"luid": )" + std::to_string(kEthernet) + R"(, "addresses": []})"));
  ASSERT_TRUE(eventually([&] {
    const network_profile office = profile(kOffice);
    return office.preferred_route_ipv4.connection && office.preferred_route_ipv4.connection->adapter.ipv4.addresses.empty();
  }));
  notifier_->checker->report(adapter_guid(kEthernet), address("10.0.0.5"), INTERNET);
  EXPECT_TRUE(eventually([&] { return profile(kOffice).connectivity.ipv4 == INTERNET; }));
  try {
    notifier_->get_geo(guid(kOffice));
    ADD_FAILURE() << "no exception";
  } catch (const tyk::exceptions::nevo::network_no_ips& e) {
    EXPECT_EQ(e.code(), 487u);
    EXPECT_STREQ(e.what(), "Network without source IPs");
  }
}

TEST_F(NotifierTest, WithoutAPreferredNetworkTheGeolocationOfTheZeroIdIsOffline) {
  net::remove_route(kq::testing::json(R"({"adapter": )" + std::to_string(kWifi) +
                                          R"(, "destination": "0.0.0.0/0", "next_hop": "192.168.1.1"})"));
  make_and_start();
  EXPECT_FALSE(notifier_->get_preferred_network_ipv4());
  EXPECT_THROW(notifier_->get_geo(GUID{}), tyk::exceptions::nevo::network_is_offline);
  const connectivity_pair global = notifier_->get_connectivity(false);
  EXPECT_EQ(global.ipv4, NONE);  // no preferred network, but a network with NONE
}

TEST_F(NotifierTest, AnUnidentifiedNetworkBehindACompanyVpnAdapterIsRenamed) {
  const ULONG64 tunnel = (53ull << 48) | (41ull << 24);
  net::put_adapter(kq::testing::json(R"({"luid": )" + std::to_string(tunnel) + R"(, "index": 41, "type": 53, "up": true,
      "guid": "{BBBBBBBB-1111-2222-3333-444444444444}", "description": "PELLAM TAP Adapter v3",
      "friendly_name": "Corp tunnel", "mac": "00-ff-11-22-33-44", "addresses": ["10.8.0.6/24"], "gateways": ["10.8.0.1"]})"));
  net::put_route(kq::testing::json(R"({"adapter": )" + std::to_string(tunnel) +
                                   R"(, "destination": "0.0.0.0/0", "next_hop": "10.8.0.1", "metric": 1})"));
  put_network("{40000000-0000-0000-0000-000000000004}", "Unidentified network", 3,
              {guid(L"{BBBBBBBB-1111-2222-3333-444444444444}")});
  put_network("{50000000-0000-0000-0000-000000000005}", "Unidentified network", 3, {adapter_guid(kWifi)});
  make_and_start();
  const network_profile behind_vpn = profile(L"{40000000-0000-0000-0000-000000000004}");
  ASSERT_TRUE(behind_vpn.preferred_route_ipv4.connection);
  EXPECT_TRUE(behind_vpn.preferred_route_ipv4.connection->adapter.is_company_vpn);
  EXPECT_EQ(behind_vpn.network_suggested_name, L"Corp tunnel");
  EXPECT_EQ(behind_vpn.network_friendly_name, L"Corp tunnel (Unidentified network)");
  const network_profile plain = profile(L"{50000000-0000-0000-0000-000000000005}");
  EXPECT_EQ(plain.network_friendly_name, L"Unidentified network");
  EXPECT_EQ(plain.network_suggested_name, L"home");  // the Wi-Fi's DNS suffix
}

// Batches of the machine's network list.
TEST_F(NotifierStateTest, NetworkListBatches) {
  // A managed signature of the network to come, beside the machine's unmanaged one.
  const wchar_t* managed =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\Managed\\Cafe";
  const BYTE managed_mac[] = {0x02, 0, 0, 0, 0, 1};
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, managed, L"ProfileGuid",
                                        L"{20000000-0000-0000-0000-000000000002}", REG_SZ, KEY_WOW64_64KEY));
  ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, managed, L"DefaultGatewayMac", managed_mac, 6, REG_BINARY,
                                       KEY_WOW64_64KEY));
  make_and_start();
  gateways_resolved({"home", "Identifying...", "Network"});  // none of them later, among the batches

  ASSERT_EQ(run_tool(R"(kqmachine nlm add Guest "{\"class\": 1}")"), 0);
  EXPECT_TRUE(recorder_.events.wait_until_has("identify_start Guest"));

  put_network("{20000000-0000-0000-0000-000000000002}", "Cafe", 2, {adapter_guid(kWifi)},
              R"(, "gateway_mac": "0a-0b-0c-0d-0e-0f")");
  EXPECT_TRUE(recorder_.events.wait_until_has("added Cafe"));
  EXPECT_EQ(mac_text(profile(L"{20000000-0000-0000-0000-000000000002}").first_identified_gateway_mac),
            "0A-0B-0C-0D-0E-0F");  // the unmanaged signature wins

  // Name and category in one batch: one change with the state before.
  nlm::put(kq::testing::json(std::string(R"({"id": ")") + kOfficeText + R"(", "name": "Network 2", "category": 1})"));
  EXPECT_TRUE(recorder_.events.wait_until_has("changed Network 2 0x6 was 'Network'"));
  EXPECT_EQ(profile(kOffice).category, 1);
  EXPECT_TRUE(profile(kOffice).has_basic_name);

  // Records a batch may carry together: an added network gets no change from its batch;
  // one changed and then deleted gets only its deletion.
  const size_t before = recorder_.events.size();
  TykWinNLMChange added{NetAdded, network(L"{30000000-0000-0000-0000-000000000003}", L"Pier", 1), GUID{}};
  TykWinNLMChange renamed = added;
  renamed.type = NameChange;
  renamed.network.name = L"Pier 2";
  notifier_->on_network_changes({added, renamed});
  TykWinNLMChange office_renamed{NameChange, network(kOffice, L"Gone soon", 1), GUID{}};
  TykWinNLMChange office_deleted{NetDeleted, network(kOffice, L"Gone soon", 1), GUID{}};
  notifier_->on_network_changes({office_renamed, office_deleted});
  const std::vector<std::string> all = recorder_.events.values();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{"added Pier 2", "deleted Gone soon"}));
  EXPECT_FALSE(notifier_->get_network(guid(kOffice)));
}

// A default machine has both signature folders, as Windows has: the gateways' addresses are
// read at the start and again for an identified network, without an error line.
TEST_F(NotifierTest, ADefaultMachinesSignaturesAreReadWithoutErrorLines) {
  make_and_start();
  put_network("{20000000-0000-0000-0000-000000000002}", "Cafe", 2, {adapter_guid(kWifi)});
  ASSERT_TRUE(recorder_.events.wait_until_has("added Cafe"));
  EXPECT_GE(count_logged("get_default_gateways_macs.start"), 2u);
  // Level 7 is an error line; a signature without a gateway's address is a warning (5).
  for (const std::string& line : logged()) EXPECT_NE(line.rfind("7 ", 0), 0u) << line;
  EXPECT_EQ(mac_text(profile(kHome).first_identified_gateway_mac), "F4-92-BF-12-34-56");
}

// Connection-added records whose adapter comes later, never, or while the notifier goes.
class ConnectionWaitTest : public NotifierTest {
 protected:
  // Home gets a connection through an adapter the machine does not have (yet).
  static void connect_home_to_new_adapter() {
    nlm::put(kq::testing::json(R"({"id": "{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}", "connections": [
        {"id": "{8E1B2C7D-3F40-4A59-B6C8-D9E0F1A2B3C4}", "adapter": "{3B9C1E05-5A1E-4E9C-9F7A-6A0D2B1C4E71}", "connectivity": 576},
        {"id": "{8E1B2C7D-0000-0000-0000-000000000002}", "adapter": ")" + std::string(kNewAdapter) + R"(", "connectivity": 64}]})"));
  }
  bool waiting() {
    return eventually([&] { return count_logged("on_network_changes.start [changes:") >= 1; });
  }
  // A network the list reports before the adapter manager has its adapter (it reads the
  // adapters on its own notifications, and may come second): the network is announced
  // without that connection, which the adapter's arrival adds. `known_as`: the adapter's
  // LUID is known before, with that other GUID.
  void dock_reported_before_its_adapter(const std::string& known_as) {
    constexpr wchar_t kDock[] = L"{20000000-0000-0000-0000-000000000003}";
    auto dock_adapter = [](const std::string& guid) {
      return kq::testing::json(R"({"luid": 2533274790395904, "index": 40, "type": 6, "up": true,
          "guid": ")" + guid + R"(", "friendly_name": "Dock", "addresses": ["10.9.0.5/24"]})");
    };
    if (!known_as.empty()) net::put_adapter(dock_adapter(known_as));
    make_and_start();
    put_network("{20000000-0000-0000-0000-000000000003}", "Dock", 3, {guid(kq::text::from_utf8(kNewAdapter).c_str())});
    ASSERT_TRUE(recorder_.events.wait_until_has("added Dock"));
    EXPECT_TRUE(profile(kDock).connections.empty());
    net::put_adapter(dock_adapter(kNewAdapter));
    ASSERT_TRUE(eventually([&] { return profile(kDock).connections.size() == 1; }));
    EXPECT_EQ(guid_to_string((*profile(kDock).connections.begin())->adapter_id()), kNewAdapter);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> hold(recorder_.lock);
      for (const GUID& g : recorder_.changed_adapters)
        if (guid_to_string(g) == kNewAdapter) return true;
      return false;
    }));
    EXPECT_EQ(count_logged("connection of a known network completed [net:'{20000000-0000-0000-0000-000000000003}'"), 1u);
  }
};

TEST_F(ConnectionWaitTest, AConnectionWhoseAdapterComesLaterIsAppliedAfterIt) {
  make_and_start();
  connect_home_to_new_adapter();
  ASSERT_TRUE(waiting());
  net::put_adapter(kq::testing::json(R"({"luid": 2533274790395904, "index": 40, "type": 6, "up": true,
      "guid": ")" + std::string(kNewAdapter) + R"(", "friendly_name": "Dock", "addresses": ["10.9.0.5/24"]})"));
  ASSERT_TRUE(eventually([&] { return profile(kHome).connections.size() == 2; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> hold(recorder_.lock);
    for (const GUID& g : recorder_.changed_adapters)
      if (guid_to_string(g) == kNewAdapter) return true;
    return false;
  }));
  EXPECT_EQ(count_logged("did not come"), 0u);
}

// The batch goes on after the bound; the adapter, when it comes, completes the network.
TEST_F(ConnectionWaitTest, AConnectionWhoseAdapterComesAfterTheBoundIsAppliedWhenItComes) {
  make_and_start();
  connect_home_to_new_adapter();
  ASSERT_TRUE(waiting());
  ASSERT_TRUE(kq::testing::settled());  // the batch asleep in its wait for the adapter
  kq_clock_advance(31000);
  EXPECT_TRUE(eventually([&] {
    return count_logged("did not come yet, added when it comes [adapter:'" + std::string(kNewAdapter)) == 1;
  }));
  EXPECT_EQ(profile(kHome).connections.size(), 1u);
  // Later batches flow.
  nlm::rename(kHome, L"home 2");
  EXPECT_TRUE(recorder_.events.wait_until_has("changed home 2 0x102 was 'home'"));
  net::put_adapter(kq::testing::json(R"({"luid": 2533274790395904, "index": 40, "type": 6, "up": true,
      "guid": ")" + std::string(kNewAdapter) + R"(", "friendly_name": "Dock", "addresses": ["10.9.0.5/24"]})"));
  EXPECT_TRUE(eventually([&] { return profile(kHome).connections.size() == 2; }));
  EXPECT_EQ(count_logged("connection of a known network completed [net:'{5D3F8A21"), 1u);
}

TEST_F(ConnectionWaitTest, ANetworkReportedBeforeItsAdapterGetsItsConnectionWhenTheAdapterComes) {
  dock_reported_before_its_adapter("");
}

// The adapter manager keys adapters by LUID: one it knew under another GUID counts as
// the adapter coming.
TEST_F(ConnectionWaitTest, ANetworkWaitingForAGuidGetsItsConnectionWhenAKnownAdapterTakesThatGuid) {
  dock_reported_before_its_adapter("{BBBBBBBB-0000-0000-0000-000000000001}");
}

// Three connections whose adapters never come, in one batch: they hold it (and another
// network's change queued behind it) for one bound altogether, not one each.
TEST_F(ConnectionWaitTest, AdaptersThatNeverComeHoldABatchForOneBoundAltogether) {
  make_and_start();
  std::string connections =
      R"({"id": "{8E1B2C7D-3F40-4A59-B6C8-D9E0F1A2B3C4}", "adapter": "{3B9C1E05-5A1E-4E9C-9F7A-6A0D2B1C4E71}", "connectivity": 576})";
  for (int i = 1; i <= 3; ++i)
    connections += R"(, {"id": "{8E1B2C7D-0000-0000-0000-00000000000)" + std::to_string(i) +
                   R"(}", "adapter": "{AAAAAAAA-0000-0000-0000-00000000000)" + std::to_string(i) +
                   R"(}", "connectivity": 64})";
  nlm::put(kq::testing::json(R"({"id": "{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}", "connections": [)" + connections + "]}"));
  ASSERT_TRUE(eventually([&] { return count_logged("waiting for the adapter of an added connection") == 1; }));
  nlm::rename(kOffice, L"Office 2");
  ASSERT_TRUE(kq::testing::settled());  // the batch asleep in its wait for the adapter
  kq_clock_advance(31000);
  EXPECT_TRUE(eventually([&] { return !recorder_.starting("changed Office 2 ").empty(); }))
      << count_logged("did not come yet, added when it comes") << " of 3 records gave up";
  EXPECT_EQ(count_logged("did not come yet, added when it comes"), 3u);
  EXPECT_EQ(profile(kHome).connections.size(), 1u);
}

TEST_F(ConnectionWaitTest, DestroyingTheNotifierEndsAWaitingBatchWithoutApplyingIt) {
  make_and_start();
  gateways_resolved({"home"});  // else its change may come while the batch waits
  nlm::rename(kHome, L"home 2");
  EXPECT_TRUE(recorder_.events.wait_until_has("changed home 2 0x102 was 'home'"));
  const size_t before = recorder_.events.size();
  connect_home_to_new_adapter();
  ASSERT_TRUE(eventually([&] { return count_logged("on_network_changes.start [changes:") >= 2; }));
  token_.reset();
  notifier_.reset();
  EXPECT_EQ(count_logged("adapter_network_event_notifier.on_network_changes.info stop requested"), 1u);
  EXPECT_EQ(count_logged("on_network_changes.start processing"), 1u);  // the rename's only
  EXPECT_EQ(recorder_.events.size(), before);
}

// The notifier's own connectivity checker, probing from the adapters' loopback addresses a
// local server that answers as the internet does.
class RealCheckerTest : public NotifierTest {
 protected:
  void SetUp() override {
    NotifierTest::SetUp();
    real_checker_ = true;
  }

  kq::testing::net::LoopbackInternet internet_;
};

TEST_F(RealCheckerTest, LoopbackAdaptersReachTheInternetThroughTheRealChecker) {
  ASSERT_TRUE(internet_.put_machine_online());  // the Wi-Fi on 127.0.0.23
  kq::testing::net::LoopbackInternet::put_loopback_adapter(kEthernet, "127.0.0.5", 20);
  put_network(kOfficeText, "Network", 2, {adapter_guid(kEthernet)});
  make_and_start();
  // Both adapters' addresses are probed; each network and the global pair reach the internet,
  // and the pair's move is announced once.
  EXPECT_TRUE(recorder_.events.wait_until_has("connectivity 500 100"));
  EXPECT_EQ(notifier_->get_connectivity(false).ipv4, INTERNET);
  EXPECT_TRUE(eventually([&] {
    return profile(kHome).connectivity.ipv4 == INTERNET && profile(kOffice).connectivity.ipv4 == INTERNET;
  }));
  EXPECT_GE(internet_.probes_from("127.0.0.23"), 1u);
  EXPECT_GE(internet_.probes_from("127.0.0.5"), 1u);
  EXPECT_EQ(recorder_.starting("connectivity 500").size(), 1u);
}

}  // namespace
}  // namespace nevo_engine_test
