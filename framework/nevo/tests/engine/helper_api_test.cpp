// The helper API over a notifier double and the engine's real registry store, reached
// through its requests as other components reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "services_fixture.h"
#include "tyk/framework/nevo/app_storage.h"
#include "tyk/framework/nevo/helper_api.h"
#include "tyk/framework/nevo/nevo_event_routing_helper_api_handler.h"
#include "tyk/framework/nevo/nevo_exceptions.h"
#include "tyk/framework/nevo/storage_manager.h"
#include "tyk/framework/nevo/storage_watcher.h"

namespace nevo_services_test {
namespace {

using nevo_testing::connect;
using nevo_testing::make_guid;
using nevo_testing::make_network;
using nevo_testing::prefer_route;
using nevo_testing::wired_adapter;
using tyk::nevo::connectivity_pair;
using tyk::nevo::INTERNET;
using tyk::nevo::NONE;

// The registry path under which this fixture's storage manager, watcher and both stores keep their
// values.
constexpr wchar_t kRoot[] = L"SOFTWARE\\Zentu Software\\Nevo\\Storage";
// 100 ns ticks in a day: 86,400 s times 10,000,000.
constexpr LONG64 kTicksPerDay = 864000000000;

std::string id_text(const GUID& id) { return tyk::nevo::guid_to_string(id); }

// Builds the storage stack on kRoot and scripts the notifier double's geo lookup. The helper API
// is made later by start_helper, so a test can set up networks, stored values and the started
// state first.
class HelperApiTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    manager_ = tyk::nevo::storage_manager::factory().create(kRoot, notifier_, process_logger(), {});
    watcher_ = tyk::nevo::storage_watcher::factory().create(kRoot, process_logger(), {});
    common_ = tyk::nevo::common_storage::factory().create(manager_, watcher_, process_logger(), {});
    internal_ = tyk::nevo::internal_storage::factory().create(manager_, watcher_, process_logger(), {});
    // Each lookup bumps fetches_ and returns JSON whose asnNumber is that count, so a stored
    // asnNumber tells which fetch produced it. fail_fetch_ makes the lookup throw no_geo_found
    // instead.
    notifier_->set_geo([this](const GUID&) -> std::string {
      ++fetches_;
      if (fail_fetch_) throw tyk::exceptions::nevo::no_geo_found();
      return R"({"ip": "203.0.113.7", "country": "CZ", "asnNumber": )" + std::to_string(fetches_.load()) + "}";
    });
  }
  void TearDown() override {
    // The handler, then the helper, are released before the base fixture tears down.
    handler_.reset();
    helper_.reset();
    ServicesTest::TearDown();
  }

  // The helper API as the engine makes it, and its requests.
  void start_helper() {
    // The helper gets its own internal storage over the same manager and watcher, so the test's
    // internal_ reads and writes the values the helper keeps.
    helper_ = tyk::nevo::helper_api::factory().create(
        notifier_, common_, tyk::nevo::internal_storage::factory().create(manager_, watcher_, process_logger(), {}),
        process_logger(), {});
    handler_ = std::make_unique<tyk::nevo::event_routing_helper_api_handler>(checker_, helper_, process_logger(),
                                                                            bxlog::logger_holder());
  }

  // A network on the internet through one Ethernet adapter, the preferred IPv4 network.
  std::shared_ptr<tyk::nevo::network_profile> internet_network(DWORD n, const wchar_t* adapter_name = L"Ethernet",
                                                               bool is_virtual = false) {
    // IPv4 internet, no IPv6.
    auto network = make_network(make_guid(n), L"Office", {INTERNET, NONE});
    // Adapter ids of 0x100 + n keep the adapters of different networks apart.
    tyk::nevo::adapter record = wired_adapter(make_guid(0x100 + n), "eth", "192.168.1.10", 24, "192.168.1.1");
    record.friendly_name = adapter_name;
    record.is_virtual = is_virtual;
    prefer_route(*network, connect(network, record, {INTERNET, NONE}), "192.168.1.1", 10);
    notifier_->add_network(network);
    notifier_->set_preferred_ipv4(network->network_id);
    return network;
  }

  // Sends get_geo with the given argument text and expects it processed without error.
  Json::Value geo(const char* arguments = "{}") {
    const answer a = send("app.nevo.helper_api.get_geo", kq::testing::json(arguments));
    EXPECT_TRUE(a.processed);
    EXPECT_TRUE(a.error.isNull()) << a.error.toStyledString();
    return a.reply;
  }

  tyk::nevo::request_checker_empty checker_;
  std::shared_ptr<tyk::nevo::storage_manager_intf> manager_;
  std::shared_ptr<tyk::nevo::storage_watcher_intf> watcher_;
  std::shared_ptr<tyk::nevo::common_storage_intf> common_;
  std::shared_ptr<tyk::nevo::app_storage_intf> internal_;
  std::shared_ptr<tyk::nevo::helper_api_intf> helper_;
  std::unique_ptr<tyk::nevo::event_routing_helper_api_handler> handler_;
  std::atomic<int> fetches_{0};
  std::atomic<bool> fail_fetch_{false};
};

TEST_F(HelperApiTest, JudgesVpnByThePreferredAdapterAndStoresWhatItDecides) {
  start_helper();
  // Asks through the request, with the id as GUID text.
  const auto is_vpn = [&](const GUID& id) { return send("app.nevo.helper_api.is_network_vpn", Json::Value(id_text(id))); };
  // Not started: undecided.
  auto vpn = internet_network(1, L"My Vpn", true);
  // Before the notifier is started the answer is 0 (undecided), even for a virtual adapter named
  // like a VPN.
  EXPECT_EQ(is_vpn(vpn->network_id).reply, 0);
  notifier_->set_started(true);
  // A virtual adapter named like a VPN on the preferred network.
  const GUID vpn_adapter = (*vpn->connections.begin())->adapter_id();
  // Reply 4, and the common store now marks that adapter as VPN.
  EXPECT_EQ(is_vpn(vpn->network_id).reply, 4);
  EXPECT_TRUE(common_->get_is_vpn(vpn_adapter));
  // Without "vpn" in its name: probably, and nothing stored.
  auto tunnel = internet_network(2, L"Tunnel", true);
  // Reply 3 for the virtual adapter named Tunnel. get_is_vpn then throws value_not_found because
  // nothing was stored.
  EXPECT_EQ(is_vpn(tunnel->network_id).reply, 3);
  EXPECT_THROW(common_->get_is_vpn((*tunnel->connections.begin())->adapter_id()),
               tyk::exceptions::nevo::storage::value_not_found);
  // Split routing: IPv6 through another adapter; both stored as not VPN.
  auto split = internet_network(3, L"My Vpn", true);
  // A second adapter, made without addresses, carries the network's IPv6 internet.
  tyk::nevo::adapter other = wired_adapter(make_guid(0x300), "eth6");
  // Its connection becomes the preferred IPv6 route through fe80::1.
  prefer_route(*split, connect(split, other, {NONE, INTERNET}), "fe80::1", 10);
  // Added again so the notifier holds the network with its second connection.
  notifier_->add_network(split);
  // Reply 1: with the two families on different adapters, both adapters are stored as not VPN.
  EXPECT_EQ(is_vpn(split->network_id).reply, 1);
  EXPECT_FALSE(common_->get_is_vpn((*split->connections.begin())->adapter_id()));
  EXPECT_FALSE(common_->get_is_vpn(make_guid(0x300)));
  // An unknown network; and an object for the id.
  EXPECT_EQ(is_vpn(make_guid(99)).reply, 1);
  const answer bad = send("app.nevo.helper_api.is_network_vpn", Json::Value(Json::objectValue));
  EXPECT_EQ(bad.error["code"].asUInt(), 87u);
  // The description names the expected GUID format.
  EXPECT_NE(bad.error["description"].asString().find("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"), std::string::npos);
}

// Here the notifier is started before the helper is made.
TEST_F(HelperApiTest, TheCurrentNetworksGeolocationIsFetchedOnceUntilTheGatewayChanges) {
  auto network = internet_network(1);
  notifier_->set_started(true);
  start_helper();
  Json::Value first = geo();
  EXPECT_EQ(first["result"], 0);
  // false: this location was just fetched, not read from the store.
  EXPECT_EQ(first["last-known-location"], false);
  EXPECT_EQ(first["geo"]["country"], "CZ");
  // On a fresh fetch the timestamp is an int64.
  EXPECT_TRUE(first["last-refresh-timestamp"].isInt64());
  const Json::Value common = common_->get_geo();
  EXPECT_EQ(common["geo"], first["geo"]);
  // The common store keeps the gateway's MAC next to the location, with the same timestamp.
  EXPECT_EQ(common["mac"], "00-50-56-00-00-01");
  EXPECT_EQ(common["timestamp"], first["last-refresh-timestamp"]);
  // Stored: the second answer comes from the store.
  Json::Value second = geo();
  EXPECT_EQ(second["last-known-location"], true);
  EXPECT_EQ(second["geo"], first["geo"]);
  EXPECT_EQ(second["last-refresh-timestamp"], first["last-refresh-timestamp"]);
  // Still one fetch: the second answer needed none.
  EXPECT_EQ(fetches_, 1);
  // The gateway's MAC changes: the next request fetches again.
  network->preferred_route_ipv4.next_hop_mac = nevo_testing::mac({0x00, 0x50, 0x56, 0x00, 0x00, 0x02});
  notifier_->add_network(network);
  notifier_->raise([&](tyk::nevo::adapter_network_change_handler& h) { h.on_ipv4_preferred_adapter_change(*network); });
  Json::Value third = geo();
  EXPECT_EQ(third["last-known-location"], false);
  // asnNumber 2 shows this came from the second fetch.
  EXPECT_EQ(third["geo"]["asnNumber"], 2);
  EXPECT_EQ(common_->get_geo()["mac"], "00-50-56-00-00-02");
  // A failed fetch with a stored value answers that value.
  fail_fetch_ = true;
  // refresh forces a fetch attempt, which throws. The answer falls back to the stored location and
  // keeps result 0.
  Json::Value fourth = geo(R"({"refresh": true})");
  EXPECT_EQ(fourth["result"], 0);
  EXPECT_EQ(fourth["last-known-location"], true);
  EXPECT_EQ(fourth["geo"]["asnNumber"], 2);
  // Three fetches: the first, the one after the MAC change, and the failed refresh.
  EXPECT_EQ(fetches_, 3);
}

TEST_F(HelperApiTest, WithoutInternetAndNothingStoredTheAnswerIsNotConnected) {
  notifier_->set_started(true);
  start_helper();
  // The double's lookup without a preferred network: network_is_offline.
  notifier_->set_geo([](const GUID&) -> std::string { throw tyk::exceptions::nevo::network_is_offline(); });
  // Offline with nothing stored: result 2250 with its message, and no geo member.
  Json::Value answer = geo();
  EXPECT_EQ(answer["result"], 2250);
  EXPECT_EQ(answer["result-msg"], "Not connected to internet");
  EXPECT_EQ(answer["last-known-location"], false);
  EXPECT_FALSE(answer.isMember("geo"));
}

// Both cases worked through. 10 stored plus the fetched one makes 11, beyond ten, so the
// 31-day-old entry goes and 10 remain. 9 plus 1 makes 10, not beyond ten, so the old entry stays
// and 10 remain too.
TEST_F(HelperApiTest, ANetworksRecordDropsEntriesOlderThan30DaysOnlyBeyondTen) {
  struct Case {
    int stored;  // one of them 31 days old; the fetch adds one under the current MAC
    Json::ArrayIndex kept;
  };
  // Each case uses its own network id, make_guid(stored), so the two cases' records stay apart in
  // the shared store.
  for (const Case c : {Case{10, 10}, Case{9, 10}}) {
    auto network = internet_network(static_cast<DWORD>(c.stored));
    notifier_->set_started(true);
    Json::Value record;
    record["v"] = 1;
    // Now in 100 ns ticks since the clock's epoch, the unit kTicksPerDay counts in.
    const LONG64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() / 100;
    for (int i = 0; i < c.stored; ++i) {
      // MAC keys run from AA-00-00-00-00-10 upward; i == 0, the key ending in 10, is the
      // 31-day-old entry.
      Json::Value& entry = record["1"]["AA-00-00-00-00-" + std::to_string(10 + i)];
      entry["geo"]["ip"] = "198.51.100.1";
      // Every other entry is only a few ticks old.
      entry["timestamp"] = static_cast<Json::Int64>(i == 0 ? now - 31 * kTicksPerDay : now - i);
    }
    // Written straight into the internal store before the helper starts, so the helper finds the
    // record already there.
    internal_->save_value(network->network_id, L"geo", record);
    start_helper();
    // refresh makes the helper fetch and add an entry for the current gateway.
    Json::Value answer = geo((R"({"network-id": ")" + id_text(network->network_id) + R"(", "refresh": true})").c_str());
    EXPECT_EQ(answer["last-known-location"], false);
    const Json::Value stored = internal_->load_value(network->network_id, L"geo");
    EXPECT_EQ(stored["1"].size(), c.kept) << c.stored;
    // The old entry survives only in the case where the total stayed at ten.
    EXPECT_EQ(stored["1"].isMember("AA-00-00-00-00-10"), c.stored == 9) << c.stored;
    // Asked again for the same network and gateway: the stored entry, its time as text.
    Json::Value again = geo((R"({"network-id": ")" + id_text(network->network_id) + R"("})").c_str());
    EXPECT_EQ(again["last-known-location"], true);
    // Read back from the store, the timestamp comes as text, unlike the int64 of a fresh fetch;
    // compared as text, the two are equal.
    EXPECT_TRUE(again["last-refresh-timestamp"].isString());
    EXPECT_EQ(again["last-refresh-timestamp"].asString(), answer["last-refresh-timestamp"].asString());
    // Released so the next case starts a new helper over its own prepared record.
    handler_.reset();
    helper_.reset();
  }
}

TEST_F(HelperApiTest, AdapterTypesFollowTheNetworksConnections) {
  notifier_->set_started(true);
  start_helper();
  const auto types = [&](const GUID& id) {
    return send("app.nevo.helper_api.get_network_connections_types", Json::Value(id_text(id))).reply;
  };
  auto network = make_network(make_guid(1), L"Home", {INTERNET, NONE});
  connect(network, wired_adapter(make_guid(0x20), "eth"), {INTERNET, NONE});
  // The wireless adapter's id, 0x10, is lower than the wired one's, 0x20, which is why its type
  // comes first below.
  connect(network, nevo_testing::wireless_adapter(make_guid(0x10), "wlan", "home", 7, 9), {INTERNET, NONE});
  notifier_->add_network(network);
  // Announced as added, so the helper records the network's adapter types.
  notifier_->raise([&](tyk::nevo::adapter_network_change_handler& h) { h.on_network_added(*network); });
  EXPECT_EQ(types(network->network_id), kq::testing::json("[71, 6]"));  // in connection (adapter id) order
  tyk::nevo::adapter cellular = wired_adapter(make_guid(0x30), "wwan");
  // A third adapter, with type 243 set explicitly.
  cellular.adapter_type = 243;
  connect(network, cellular, {INTERNET, NONE});
  notifier_->add_network(network);
  // Raised twice for the same added connection, yet the types list it once.
  for (int i = 0; i < 2; ++i) {
    // Each raise passes a snapshot of the network as the previous state.
    tyk::nevo::network_profile_snapshot previous(*network);
    notifier_->raise([&](tyk::nevo::adapter_network_change_handler& h) {
      h.on_network_changed(previous, *network, tyk::nevo::change_connection_added, make_guid(0x30));
    });
  }
  EXPECT_EQ(types(network->network_id), kq::testing::json("[71, 6, 243]"));
  // An unknown network gets an empty array, not an error.
  EXPECT_EQ(types(make_guid(77)), Json::Value(Json::arrayValue));
  // The direct call returns the same list.
  EXPECT_EQ(helper_->get_network_connections_types(network->network_id), (std::vector<DWORD>{71, 6, 243}));
  // None of the raised changes threw into the notifier.
  EXPECT_EQ(notifier_->caught_exceptions(), 0u);
}

TEST_F(HelperApiTest, ANetworkTheStoreCannotPlaceStopsNeitherOtherNetworksNorTheStart) {
  // Unidentified, two connections, no gateway MAC: the store has no key for it.
  auto unplaced = make_network(make_guid(1), L"Unidentified network", {tyk::nevo::LOCAL_NETWORK, NONE});
  // The unidentified class is set after make_network.
  unplaced->network_class = tyk::nevo::network_class_unidentified;
  connect(unplaced, wired_adapter(make_guid(0x10), "eth0"), {tyk::nevo::LOCAL_NETWORK, NONE});
  connect(unplaced, wired_adapter(make_guid(0x11), "eth1"), {tyk::nevo::LOCAL_NETWORK, NONE});
  notifier_->add_network(unplaced);
  auto placed = internet_network(2);
  start_helper();
  notifier_->start();  // on_initialized: every network's types brought up to date, then the machine-wide check
  // The network the store cannot place threw nothing into the notifier.
  EXPECT_EQ(notifier_->caught_exceptions(), 0u);
  // The placed network still got its single type.
  EXPECT_EQ(helper_->get_network_connections_types(placed->network_id), (std::vector<DWORD>{6}));
  // Nothing could be stored for the unplaced one.
  EXPECT_TRUE(helper_->get_network_connections_types(unplaced->network_id).empty());
  // Its failure is logged once, with the store's message and code 232.
  EXPECT_EQ(count_logged("helper_api.save_adapters_types.fail storing to registry fail [network_id:'" +
                         id_text(unplaced->network_id) + "'] [e:'Operation can't be completed, because there is not "
                         "enough informations about network.', code:232]"),
            1u);
  // Made while the notifier runs, a helper API does the same update at once.
  handler_.reset();
  helper_.reset();
  start_helper();
  // result 0, from the placed, preferred network.
  EXPECT_EQ(geo()["result"], 0);
}

}  // namespace
}  // namespace nevo_services_test
