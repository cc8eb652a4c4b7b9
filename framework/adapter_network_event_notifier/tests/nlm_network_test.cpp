// Snapshots and list access over the machine's Network List Manager: listings, lookups,
// the property bag's class, the adapter of a network, the setters' checks, the text form,
// and the apartment of the calling thread.
#include <gtest/gtest.h>

#include <objbase.h>

#include <thread>

#include "engine_fixture.h"
#include "kq/machine/machine.h"
#include "kq/machine/nlm.h"
#include "nlm_fixture.h"
#include "tyk/framework/nevo/nlm_network.h"

namespace nevo_engine_test {
namespace {

namespace nlm = kq::machine::nlm;

// The default image's networks.
constexpr wchar_t kHome[] = L"{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}";
constexpr wchar_t kOffice[] = L"{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}";
// kWifi is the adapter of home's only connection; Office has no connections, so its adapter id is
// GUID_NULL.
constexpr wchar_t kWifi[] = L"{3B9C1E05-5A1E-4E9C-9F7A-6A0D2B1C4E71}";

std::vector<std::wstring> names(const std::vector<TykWinNLMNetwork>& list) {
  std::vector<std::wstring> out;
  for (const auto& n : list) out.push_back(n.name);
  return out;
}

// A fault stays listed in the machine's document until a call takes it, so its presence shows that
// the faulted step never ran.
bool fault_left(const std::string& step) { return nlm::document(kq::machine::db())["faults"].isMember(step); }

class NlmNetworkTest : public EngineTest {};

TEST_F(NlmNetworkTest, ListsAllOrConnectedNetworksWithEveryField) {
  TykWinNLMManager access(process_logger());
  std::vector<TykWinNLMNetwork> all, connected;
  ASSERT_TRUE(SUCCEEDED(access.ListNetworks(all, false)));
  // Listing with true keeps only connected networks: home appears in both lists, Office only in
  // the full one.
  ASSERT_TRUE(SUCCEEDED(access.ListNetworks(connected, true)));
  EXPECT_EQ(names(all), (std::vector<std::wstring>{L"home", L"Office"}));
  EXPECT_EQ(names(connected), (std::vector<std::wstring>{L"home"}));

  const TykWinNLMNetwork& home = all[0];
  EXPECT_EQ(home.network_id, guid(kHome));
  EXPECT_EQ(home.description, L"home");
  EXPECT_EQ(home.category, 1u);
  EXPECT_EQ(home.network_class, 2u);
  EXPECT_EQ(home.connectivity, 0x240u);
  EXPECT_TRUE(home.is_connected);
  EXPECT_TRUE(home.is_connected_to_internet);
  EXPECT_NE(home.time_created_high, 0u);
  ASSERT_EQ(home.connections.size(), 1u);
  EXPECT_EQ(home.connections[0].adapter_id, guid(kWifi));
  EXPECT_EQ(home.connections[0].network_id, guid(kHome));
  EXPECT_TRUE(home.connections[0].is_connected_to_internet);
  EXPECT_EQ(home.adapter_id, guid(kWifi));
  EXPECT_FALSE(all[1].is_connected);
  EXPECT_EQ(all[1].adapter_id, GUID_NULL);

  // The output is emptied first.
  ASSERT_TRUE(SUCCEEDED(access.ListNetworks(all, true)));
  // Had the earlier two entries been kept, the size would be 3.
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(NlmNetworkTest, UnknownIdLeavesTheOutputAlone) {
  TykWinNLMManager access(process_logger());
  TykWinNLMNetwork out;
  ASSERT_EQ(access.GetNetwork(out, guid(kOffice)), S_OK);
  EXPECT_EQ(out.name, L"Office");
  // An id that no network has returns E_UNEXPECTED, and the fields from the earlier lookup stay in
  // out untouched.
  EXPECT_EQ(access.GetNetwork(out, guid(L"{01234567-89AB-CDEF-0123-456789ABCDEF}")), E_UNEXPECTED);
  EXPECT_EQ(out.name, L"Office");
  EXPECT_EQ(out.network_id, guid(kOffice));
}

TEST_F(NlmNetworkTest, UnreadableNetworkClassKeepsIdentifyingAndTheRest) {
  nlm::set_fault("IPropertyBag.Read", 0x80004005, 1);
  TykWinNLMManager access(process_logger());
  TykWinNLMNetwork home;
  // After one failed property-bag read, GetNetwork still succeeds. network_class falls back to 1,
  // the other fields are still read, and the failure is logged once with its HRESULT.
  ASSERT_EQ(access.GetNetwork(home, guid(kHome)), S_OK);
  EXPECT_EQ(home.network_class, 1u);
  EXPECT_EQ(home.category, 1u);
  EXPECT_EQ(home.connections.size(), 1u);
  EXPECT_NE(home.time_connected_high, 0u);
  EXPECT_EQ(count_logged("TykWinNLMNetwork.InitFromInterface.Read.NA_NetworkClass.fail [hr:0x80004005]"), 1u);
}

TEST_F(NlmNetworkTest, AdapterIsTheConnectionWithTheNetworksConnectivity) {
  struct Case {
    const char* what;
    const char* network;
    const wchar_t* adapter;
  } cases[] = {
      {"the second connection matches",
       R"({"id": "{77777777-0000-0000-0000-000000000001}", "name": "two", "connectivity": 1088,
           "connections": [{"adapter": "{AAAAAAAA-0000-0000-0000-000000000001}", "connectivity": 64},
                           {"adapter": "{BBBBBBBB-0000-0000-0000-000000000002}", "connectivity": 1088}]})",
       L"{BBBBBBBB-0000-0000-0000-000000000002}"},
      {"none matches: the first",
       R"({"id": "{77777777-0000-0000-0000-000000000001}", "name": "two", "connectivity": 16,
           "connections": [{"adapter": "{AAAAAAAA-0000-0000-0000-000000000001}", "connectivity": 64},
                           {"adapter": "{BBBBBBBB-0000-0000-0000-000000000002}", "connectivity": 1088}]})",
       L"{AAAAAAAA-0000-0000-0000-000000000001}"},
      {"no connection", R"({"id": "{77777777-0000-0000-0000-000000000001}", "name": "none", "connections": []})",
       L"{00000000-0000-0000-0000-000000000000}"},
  };
  TykWinNLMManager access(process_logger());
  // The adapter is that of the connection whose connectivity equals the network's. With 1088 the
  // second connection matches. With 16 none matches and the first is taken. With no connections
  // the result is GUID_NULL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one network id, and each put is read back before the next case.
    nlm::put(kq::testing::json(c.network));
    TykWinNLMNetwork n;
    ASSERT_EQ(access.GetNetwork(n, guid(L"{77777777-0000-0000-0000-000000000001}")), S_OK);
    EXPECT_EQ(n.adapter_id, guid(c.adapter));
  }
}

TEST_F(NlmNetworkTest, SettersRefuseWithoutOpeningTheManager) {
  // Opening the manager would take the fault.
  nlm::set_fault("CoCreateInstance", 0x80004005, 1);
  TykWinNLMManager access(process_logger());
  TykWinNLMNetwork home = network(kHome, L"home", 1);
  // Category 255, a default-constructed snapshot with no network id, and a null name are each
  // refused with RPC_E_INVALID_PARAMETER before CoCreateInstance runs. The snapshot keeps category
  // 1.
  EXPECT_EQ(home.SetNetworkCategory(255), RPC_E_INVALID_PARAMETER);
  TykWinNLMNetwork nobody;
  EXPECT_EQ(nobody.SetNetworkCategory(0), RPC_E_INVALID_PARAMETER);
  EXPECT_EQ(nobody.SetNetName(L"x"), RPC_E_INVALID_PARAMETER);
  EXPECT_EQ(home.SetNetName(nullptr), RPC_E_INVALID_PARAMETER);
  EXPECT_TRUE(fault_left("CoCreateInstance"));
  EXPECT_EQ(home.category, 1u);

  // A good change reaches the machine, then the snapshot.
  nlm::set_fault("CoCreateInstance", 0, 0);
  // With the fault cleared, the setters reach the machine and also update the snapshot; nlm::find
  // reads the stored network back to confirm both values.
  ASSERT_EQ(home.SetNetworkCategory(0), S_OK);
  ASSERT_EQ(home.SetNetName(L"house"), S_OK);
  EXPECT_EQ(home.category, 0u);
  auto stored = nlm::find(kq::machine::db(), kHome);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->category, 0u);
  EXPECT_EQ(stored->name, L"house");
}

TEST_F(NlmNetworkTest, TextFormOfConnectivity) {
  struct Case {
    DWORD connectivity;
    const wchar_t* lines;
  } cases[] = {
      {0x440, L"   Connectivity:\n      IPv4Internet\n      IPv6Internet\n"},
      {0, L"   Connectivity: None\n"},
      {0xC, L"   Connectivity:\n   AdapterGuid"},
  };
  for (const auto& c : cases) {
    TykWinNLMNetwork n = network(kHome, L"home", 1);
    n.connectivity = c.connectivity;
    std::wstring text;
    n.ToText(text);
    // Each connectivity value is checked only for the lines it must produce, found anywhere in the
    // text.
    EXPECT_NE(text.find(c.lines), std::wstring::npos) << std::hex << c.connectivity;
  }
  TykWinNLMNetwork n = network(kHome, L"home", 1);
  n.domain_type = 7;
  std::wstring text;
  n.ToText(text);
  // The full text shows the layout: a "Network:" heading, fields indented by three spaces,
  // category 1 printed as Private, and class 2 as Identified. domain_type gets no line even though
  // it is set to 7.
  EXPECT_EQ(text,
            L"Network:\n   Name: home\n   Description: home\n   Guid: {5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}\n"
            L"   Category: Private\n   CategoryDesc: Private\n   Class: Identified\n   Connectivity: None\n"
            L"   AdapterGuid: {00000000-0000-0000-0000-000000000000}\n");
}

TEST_F(NlmNetworkTest, ApartmentOfTheCallingThreadIsLeftAsFound) {
  // Runs a listing on a new thread inside the given apartment and returns the HRESULT of the
  // second CoInitializeEx. The references stay valid because the thread is joined before
  // returning.
  auto listing_on = [&](DWORD apartment) {
    HRESULT after = E_FAIL;
    size_t listed = 0;
    std::thread([&] {
      EXPECT_EQ(CoInitializeEx(nullptr, apartment), S_OK);
      TykWinNLMManager access(process_logger());
      std::vector<TykWinNLMNetwork> list;
      EXPECT_TRUE(SUCCEEDED(access.ListNetworks(list, false)));
      listed = list.size();
      // Still in its first apartment: the other kind is refused.
      after = CoInitializeEx(nullptr, apartment == COINIT_MULTITHREADED ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
      // The one CoUninitialize balances the successful first CoInitializeEx; the refused call
      // needs none.
      CoUninitialize();
    }).join();
    // Both apartment kinds must still see the default image's two networks.
    EXPECT_EQ(listed, 2u);
    return after;
  };
  EXPECT_EQ(listing_on(COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(listing_on(COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // A thread outside any apartment is outside again afterwards.
  HRESULT fresh = E_FAIL;
  std::thread([&] {
    TykWinNLMManager access(process_logger());
    std::vector<TykWinNLMNetwork> list;
    access.ListNetworks(list, false);
    fresh = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CoUninitialize();
  }).join();
  // S_OK rather than S_FALSE shows that the listing left no COM initialization behind on the
  // thread.
  EXPECT_EQ(fresh, S_OK);
}

}  // namespace
}  // namespace nevo_engine_test
