// The system loaders: the adapter list's overflow protocol, tables that cannot be read,
// missing libraries and functions, the WLAN service stopped, and neighbours that do not
// answer.
#include <gtest/gtest.h>

#include <winsvc.h>

#include <functional>
#include <string>

#include "engine_fixture.h"
#include "exceptions/exceptions.h"
#include "kq/machine/network.h"
#include "tyk/framework/nevo/ip_helper_api_loader.h"
#include "tyk/framework/nevo/wireless_lan_api_loader.h"

namespace nevo_engine_test {
namespace {

class LoadersTest : public EngineTest {
 protected:
  std::unique_ptr<tyk::nevo::ip_helper_api_loader_intf> ip_helper() {
    return tyk::nevo::ip_helper_api_loader::factory().create(process_logger(), {});
  }
  std::unique_ptr<tyk::nevo::wireless_lan_api_loader_intf> wlan() {
    return tyk::nevo::wireless_lan_api_loader::factory().create(process_logger(), {});
  }
};

size_t adapters_in(const tyk::nevo::adapter_list& list) {
  size_t n = 0;
  for (const IP_ADAPTER_ADDRESSES* e = list.get(); e; e = e->Next) ++n;
  return n;
}

TEST_F(LoadersTest, TheAdapterListIsReadThroughOverflowsUpToTheFourthCall) {
  const struct {
    int overflows;
    bool read;
  } cases[] = {{0, true}, {2, true}, {3, true}, {4, false}, {-1, false}};
  auto loader = ip_helper();
  for (const auto& c : cases) {
    SCOPED_TRACE("overflows " + std::to_string(c.overflows));
    kq::machine::network::set_fault("GetAdaptersAddresses", ERROR_BUFFER_OVERFLOW, c.overflows);
    tyk::nevo::adapter_list quiet = loader->get_adapters_addresses(std::nothrow);
    EXPECT_EQ(adapters_in(quiet), c.read ? 3u : 0u);
    if (!c.read) {
      kq::machine::network::set_fault("GetAdaptersAddresses", ERROR_BUFFER_OVERFLOW, c.overflows);
      try {
        loader->get_adapters_addresses();
        ADD_FAILURE() << "no error";
      } catch (const tyk::exceptions::error& e) {
        EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_BUFFER_OVERFLOW));
        EXPECT_STREQ(e.what(), "Failed to get adapters addresses");
      }
    }
    kq::machine::network::set_fault("GetAdaptersAddresses", 0, 0);
  }
  EXPECT_EQ(count_logged("ip_helper_api_loader.get_adapters_addresses_impl.fail get adapters addresses [code=0x0000006f]"),
            4u);
}

TEST_F(LoadersTest, ATableThatCannotBeReadIsLoggedAndThrownWithTheSystemsCode) {
  auto loader = ip_helper();
  const struct {
    const char* function;
    std::function<ULONG()> read;  // the entries of a table read
    const char* text;
    const char* line;
  } cases[] = {
      {"GetIpInterfaceTable", [&] { return loader->get_ip_interface_table(AF_UNSPEC)->NumEntries; },
       "Failed to get ip interface table", "get_ip_interface_table.fail [code:0x00000008]"},
      {"GetIpForwardTable2", [&] { return loader->get_ip_forward_table(AF_UNSPEC)->NumEntries; },
       "Failed to get ip forward table", "get_ip_forward_table.fail [code:0x00000008]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_GT(c.read(), 0u);
    kq::machine::network::set_fault(c.function, ERROR_NOT_ENOUGH_MEMORY, 1);
    try {
      c.read();
      ADD_FAILURE() << "no error";
    } catch (const tyk::exceptions::error& e) {
      EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(count_logged(c.line), 1u);
    EXPECT_GT(c.read(), 0u) << "the fault was spent";
  }
}

TEST_F(LoadersTest, AnUnreachableOrInvalidNeighbourGivesAnEmptyMacAfterBothLines) {
  auto loader = ip_helper();
  const struct {
    const char* state;
    const char* first_line;
  } cases[] = {{"unreachable", "Neighbor IP address is unreachable"}, {"invalid", "IP address is no longer valid neighbor"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Json::Value n(Json::objectValue);
    n["adapter"] = Json::UInt64(kWifi);
    n["address"] = "192.168.1.1";
    n["state"] = c.state;
    kq::machine::network::put_neighbour(n);
    const size_t before = logged().size();
    EXPECT_EQ(loader->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi)).length, 0);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), before + 3);
    EXPECT_NE(lines[before].find("find_mac_for_ip.info [ip_address:'192.168.1.1']"), std::string::npos);
    EXPECT_NE(lines[before + 1].find(std::string("resolve_ip_net_entry.info ") + c.first_line), std::string::npos);
    EXPECT_NE(lines[before + 2].find("find_mac_for_ip.info unresolved for [ip_address:'192.168.1.1']"), std::string::npos);
  }
  // A reachable one answers its address; another failure is an error.
  Json::Value n(Json::objectValue);
  n["adapter"] = Json::UInt64(kWifi);
  n["address"] = "192.168.1.1";
  n["state"] = "reachable";
  kq::machine::network::put_neighbour(n);
  EXPECT_EQ(mac_text(loader->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi))), "F4-92-BF-12-34-56");
  kq::machine::network::set_fault("ResolveIpNetEntry2", ERROR_NOT_SUPPORTED, 1);
  EXPECT_THROW(loader->find_mac_for_ip(address("192.168.1.1"), luid_of(kWifi)), tyk::exceptions::error);
  EXPECT_EQ(count_logged("resolve_ip_net_entry.fail [code:0x00000032]"), 1u);
}

TEST_F(LoadersTest, AStoppedWlanServiceGivesAHandleNobodyCallsWith) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(manager);
  SC_HANDLE service = OpenServiceW(manager, L"WlanSvc", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(kq::testing::eventually([&] {
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
  }));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);

  auto loader = wlan();
  ASSERT_TRUE(loader->is_loaded());
  DWORD negotiated = 0;
  tyk::nevo::wlan_client_handle handle = loader->open_handle(2, &negotiated);
  EXPECT_EQ(handle.get(), INVALID_HANDLE_VALUE);
  GUID wifi{};
  EXPECT_FALSE(loader->query_interface(handle, wifi, wlan_intf_opcode_current_connection, nullptr, nullptr));
  EXPECT_EQ(count_logged("open_handle.warn cannot open wlan handle, because wlan service is not active"), 1u);
  EXPECT_EQ(count_logged("wireless_lan_api_loader.query_interface"), 0u);  // no call, so no failure to tell
}

class NoWlanLibraryTest : public LoadersTest {
 protected:
  Json::Value extra_image() const override { return kq::testing::json(R"({"os": {"leave_out": ["wlanapi.dll"]}})"); }
};

TEST_F(NoWlanLibraryTest, TheLoaderSaysSoOnceAndIsNotLoaded) {
  auto loader = wlan();
  EXPECT_FALSE(loader->is_loaded());
  EXPECT_EQ(count_logged("5 nevo: wireless_lan_api_loader.info Wireless LAN service is not installed, computer network "
                         "cannot be connected trough wi-fi."),
            1u);
}

class MissingFunctionTest : public LoadersTest {
 protected:
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"os": {"leave_out": ["iphlpapi.dll!GetIpForwardEntry2"]}})");
  }
};

TEST_F(MissingFunctionTest, TheLoaderCannotBeMadeAndNamesTheFunction) {
  try {
    ip_helper();
    ADD_FAILURE() << "made";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Failed to load procedure 'GetIpForwardEntry2'");
  }
}

}  // namespace
}  // namespace nevo_engine_test
