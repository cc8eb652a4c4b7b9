// The store's registry layout and value forms through the storage manager and its views.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nevo_testing/records.h"
#include "storage_fixture.h"
#include "tyk/framework/nevo/nevo_exceptions.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace nevo_storage_test {
namespace {

namespace nevo = tyk::nevo;
using nevo_testing::make_guid;

// The code of what `call` throws; 0 when it throws nothing.
unsigned code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const tyk::exceptions::error& e) {
    return e.code();
  }
  return 0;
}

std::wstring id_text(const GUID& id) { return to_wide(nevo::guid_to_string(id)); }

TEST_F(StorageTest, ValuesAreScrambledBinaryOrDebugTextAndEachModeReadsTheOther) {
  const GUID id = stage_identified_network(1);
  const std::wstring network_key = L"A\\Networks\\" + id_text(id) + L"\\v2";
  app(L"A")->save_value(id, L"k", kq::testing::json(R"({"x":1})"));

  std::string data;
  DWORD type = 0;
  ASSERT_TRUE(raw_value(network_key, L"k", data, type)) << "under WOW6432Node";
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_NE(data, R"({"x":1})");
  EXPECT_EQ(nevo::storage_manager::scramble(data), R"({"x":1})");

  // The debug marker in any case: a new manager writes JSON text, and reads the binary.
  write_sz(L"", L"", L"TyKdBg");
  reset_manager();
  EXPECT_EQ(text_of(app(L"A")->load_value(id, L"k")), R"({"x":1})");
  app(L"A")->save_value(id, L"t", kq::testing::json(R"([1,"two"])"));
  ASSERT_TRUE(raw_value(network_key, L"t", data, type));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(data.size(), sizeof(wchar_t) * (9 + 1)) << "with its terminating character";
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(data.c_str())), LR"([1,"two"])");

  write_sz(L"", L"", L"something else");
  reset_manager();
  EXPECT_EQ(text_of(app(L"A")->load_value(id, L"t")), R"([1,"two"])");
}

// Where a network's values go, by what the engine knows of it.
TEST_F(StorageTest, NetworkKeyFollowsWhatIsKnownOfTheNetwork) {
  notifier_->set_started(true);
  const nevo::connectivity_pair online{nevo::INTERNET, nevo::NONE};
  using network_ptr = std::shared_ptr<nevo::network_profile>;
  auto wired = [&](const network_ptr& n, DWORD adapter, const char* name) {
    return nevo_testing::connect(n, nevo_testing::wired_adapter(make_guid(adapter), name, "10.0.0.5", 24, "10.0.0.1"),
                                 online);
  };
  struct Case {
    const char* what;
    int network_class;
    std::function<void(const network_ptr&)> stage;
    const wchar_t* key;  // A-relative on success
    unsigned code;
  };
  const Case cases[] = {
      {"unidentified with an IPv4 next-hop MAC", nevo::network_class_unidentified,
       [&](const network_ptr& n) {
         nevo_testing::prefer_route(*n, wired(n, 0xA1, "eth1"), "10.0.0.1", 10);
         n->preferred_route_ipv4.next_hop_mac = nevo_testing::mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
       },
       L"Gateways\\001A2B3C4D5E", 0},
      {"unidentified with only an IPv6 next-hop MAC", nevo::network_class_unidentified,
       [&](const network_ptr& n) {
         nevo_testing::prefer_route(*n, wired(n, 0xA2, "eth2"), "fe80::1", 10);
         n->preferred_route_ipv6.next_hop_mac = nevo_testing::mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x6F});
       },
       L"Gateways\\001A2B3C4D6F", 0},
      {"no next hop, one connection", nevo::network_class_unidentified,
       [&](const network_ptr& n) { wired(n, 0xA3, "{3C1F0A2B-0000-0000-0000-00000000A003}"); },
       L"Adapters\\{3C1F0A2B-0000-0000-0000-00000000A003}", 0},
      {"no next hop, two connections", nevo::network_class_unidentified,
       [&](const network_ptr& n) {
         wired(n, 0xA4, "eth4");
         wired(n, 0xA5, "eth5");
       },
       nullptr, 232},
      {"unknown class, IPv4 next hop", 7,
       [&](const network_ptr& n) {
         nevo_testing::prefer_route(*n, wired(n, 0xA6, "eth6"), "10.0.0.1", 10);
         n->preferred_route_ipv4.next_hop_mac = nevo_testing::mac({0x02, 0x00, 0x00, 0x00, 0x00, 0x07});
       },
       L"Gateways\\020000000007", 0},
      {"identifying", nevo::network_class_identifying,
       [&](const network_ptr& n) { nevo_testing::prefer_route(*n, wired(n, 0xA7, "eth7"), "10.0.0.1", 10); }, nullptr,
       775},
  };
  DWORD n = 10;
  for (const Case& c : cases) {
    const GUID id = make_guid(++n);
    auto network = nevo_testing::make_network(id, L"net", online);
    network->network_class = c.network_class;
    c.stage(network);
    notifier_->add_network(network);
    EXPECT_EQ(code_of([&] { app(L"A")->save_value(id, L"k", Json::Value(static_cast<int>(n))); }), c.code) << c.what;
    if (c.key) {
      EXPECT_TRUE(key_exists(std::wstring(L"A\\") + c.key + L"\\v2")) << c.what;
      EXPECT_EQ(app(L"A")->load_value(id, L"k"), Json::Value(static_cast<int>(n))) << c.what;
    }
    EXPECT_EQ(code_of([&] { app(L"A")->delete_value(id, L"k"); }), c.code) << c.what;
  }
  EXPECT_EQ(code_of([&] { app(L"A")->save_value(make_guid(99), L"k", 1); }), 1168u) << "unknown network";
  EXPECT_EQ(code_of([&] { app(L"A")->load_value(make_guid(99), L"k"); }), 1168u) << "unknown network";
}

TEST_F(StorageTest, BeforeTheNotifierStartsWritesAreRefusedAndReadsUseTheNetworkId) {
  const GUID id = stage_identified_network(1);
  notifier_->set_started(false);
  EXPECT_EQ(code_of([&] { app(L"A")->save_value(id, L"k", 1); }), 1062u);
  EXPECT_FALSE(key_exists(L"A"));
  write_sz(L"A\\Networks\\" + id_text(id), L"k", LR"({"old":true})");
  EXPECT_EQ(text_of(app(L"A")->load_value(id, L"k")), R"({"old":true})");
  EXPECT_EQ(code_of([&] { app(L"A")->load_value(make_guid(5), L"k"); }), 2u) << "unknown id: read by id, not found";
  EXPECT_EQ(code_of([&] { app(L"A")->save_value_to_preferred_network(L"k", 1, AF_INET); }), 1062u);
  EXPECT_EQ(code_of([&] { app(L"A")->load_value_from_preferred_network(L"k", AF_INET); }), 1062u);
}

TEST_F(StorageTest, PreferredNetworkOfTheFamily) {
  const GUID id = stage_identified_network(1);
  notifier_->set_preferred_ipv4(id);
  auto storage = app(L"A");
  EXPECT_EQ(code_of([&] { storage->save_value_to_preferred_network(L"k", 1, 0); }), 1168u) << "family 0";
  EXPECT_EQ(code_of([&] { storage->save_value_to_preferred_network(L"k", 1, AF_INET6); }), 1168u) << "no IPv6 one";
  storage->save_value_to_preferred_network(L"k", "five", 5);
  EXPECT_EQ(storage->load_value(id, L"k"), Json::Value("five")) << "family 5 is the IPv4 network";
  EXPECT_EQ(storage->load_value_from_preferred_network(L"k", AF_INET), Json::Value("five"));
  storage->delete_value_from_preferred_network(L"k", AF_INET);
  EXPECT_EQ(code_of([&] { storage->load_value(id, L"k"); }), 2u);
}

TEST_F(StorageTest, OlderFormIsReadAndNetworkValuesMoveToTheCurrentForm) {
  const GUID id = stage_identified_network(1);
  const std::wstring network_key = L"A\\Networks\\" + id_text(id);
  write_sz(network_key, L"old", LR"({"v":1})");
  write_sz(L"A\\Gateways\\001A2B3C4D5E", L"gw", L"[2]");
  write_sz(L"A", L"app", L"\"three\"");
  write_sz(network_key, L"broken", L"{");
  EXPECT_EQ(text_of(app(L"A")->load_value(id, L"old")), R"({"v":1})");

  reset_manager();
  manager();
  std::string data;
  DWORD type = 0;
  ASSERT_TRUE(raw_value(network_key + L"\\v2", L"old", data, type));
  EXPECT_EQ(nevo::storage_manager::scramble(data), R"({"v":1})");
  EXPECT_FALSE(tyk::registry::exists(HKEY_LOCAL_MACHINE, key(network_key).c_str(), L"old")) << "moved";
  EXPECT_TRUE(raw_value(L"A\\Gateways\\001A2B3C4D5E\\v2", L"gw", data, type));
  EXPECT_TRUE(tyk::registry::exists(HKEY_LOCAL_MACHINE, key(network_key).c_str(), L"broken")) << "left where it is";
  EXPECT_TRUE(tyk::registry::exists(HKEY_LOCAL_MACHINE, key(L"A").c_str(), L"app")) << "application values stay";
  EXPECT_EQ(app(L"A")->load_app_value(L"app"), Json::Value("three"));

  // Both forms: the current one is read; a delete removes both.
  write_sz(network_key, L"both", L"\"older\"");
  app(L"A")->save_value(id, L"both", "newer");
  EXPECT_EQ(app(L"A")->load_value(id, L"both"), Json::Value("newer"));
  app(L"A")->delete_value(id, L"both");
  EXPECT_EQ(code_of([&] { app(L"A")->load_value(id, L"both"); }), 2u);
  EXPECT_FALSE(tyk::registry::exists(HKEY_LOCAL_MACHINE, key(network_key).c_str(), L"both"));
  EXPECT_EQ(code_of([&] { app(L"A")->delete_value(id, L"never there"); }), 0u);

  EXPECT_EQ(code_of([&] { app(L"A")->load_value(id, L"broken"); }), 1358u);
  EXPECT_EQ(code_of([&] { app(L"A")->load_value(id, L"missing"); }), 2u);
}

TEST_F(StorageTest, ForgottenNetworksGoUnderEveryApplicationUnlessNoNetworkIsKnown) {
  const GUID known = make_guid(1), gone = make_guid(2);
  for (const wchar_t* owner : {L"A", L"B"}) {
    write_sz(std::wstring(owner) + L"\\Networks\\" + id_text(known) + L"\\v2", L"k", L"1");
    write_sz(std::wstring(owner) + L"\\Networks\\" + id_text(gone) + L"\\v2", L"k", L"1");
    write_sz(std::wstring(owner) + L"\\Gateways\\001A2B3C4D5E\\v2", L"k", L"1");
    write_sz(std::wstring(owner) + L"\\Adapters\\eth0\\v2", L"k", L"1");
  }
  // Nothing known (a network list that failed): nothing goes.
  manager();
  notifier_->start();
  EXPECT_TRUE(key_exists(L"A\\Networks\\" + id_text(gone)));

  notifier_->add_network(nevo_testing::make_network(known, L"Office", {nevo::INTERNET, nevo::NONE}));
  notifier_->raise([](nevo::adapter_network_change_handler& h) { h.on_initialized(); });
  for (const wchar_t* owner : {L"A", L"B"}) {
    const std::wstring o(owner);
    EXPECT_FALSE(key_exists(o + L"\\Networks\\" + id_text(gone))) << owner;
    EXPECT_TRUE(key_exists(o + L"\\Networks\\" + id_text(known))) << owner;
    EXPECT_TRUE(key_exists(o + L"\\Gateways\\001A2B3C4D5E")) << owner;
    EXPECT_TRUE(key_exists(o + L"\\Adapters\\eth0")) << owner;
  }
  // A network the notifier deletes goes the same way.
  notifier_->raise([&](nevo::adapter_network_change_handler& h) {
    h.on_network_deleted(*nevo_testing::make_network(known, L"Office", {}));
  });
  EXPECT_FALSE(key_exists(L"B\\Networks\\" + id_text(known)));
}

TEST_F(StorageTest, ViewsReadOtherApplicationsAndWriteOnlyTheirOwn) {
  const GUID adapter = make_guid(0xAD);
  auto a = app(L"A");
  common()->set_is_vpn(adapter, true);
  EXPECT_TRUE(common()->get_is_vpn(adapter));
  EXPECT_EQ(a->load_adapter_value(adapter, L"IsVPN", L"Common"), Json::Value(true));
  EXPECT_EQ(code_of([&] { a->load_adapter_value(adapter, L"IsVPN"); }), 2u) << "its own application by default";
  a->save_adapter_value(adapter, L"IsVPN", 1);
  EXPECT_TRUE(common()->get_is_vpn(adapter)) << "A wrote only its own key";
  EXPECT_EQ(common()->load_adapter_value(adapter, L"IsVPN", L"A"), Json::Value(1));
  EXPECT_EQ(code_of([&] { common()->get_is_vpn(make_guid(0xAE)); }), 2u);
  app(L"Common")->save_adapter_value(adapter, L"IsVPN", 1);
  EXPECT_EQ(code_of([&] { common()->get_is_vpn(adapter); }), 1358u) << "a number is no flag";
  common()->delete_is_vpn(adapter);
  EXPECT_EQ(code_of([&] { common()->get_is_vpn(adapter); }), 2u);

  common()->set_geo(kq::testing::json(R"({"country":"CZ"})"));
  EXPECT_EQ(text_of(common()->get_geo()), R"({"country":"CZ"})");
  EXPECT_EQ(text_of(app(L"B")->load_app_value(L"geo", L"Common")), R"({"country":"CZ"})");
  a->save_app_value(L"x", 1);
  a->delete_app_values();
  EXPECT_FALSE(key_exists(L"A"));
  EXPECT_TRUE(key_exists(L"Common"));
}

}  // namespace
}  // namespace nevo_storage_test
