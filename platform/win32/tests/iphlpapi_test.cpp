// The IP Helper over the machine's network: the adapter list and its sizes, the best
// route, neighbours, devices that stop, and change notifications with their cancellation.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/device_control.h"
#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/hold.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::testing::json;
namespace network = kq::machine::network;

// The NET_LUID value carries the interface type in its top 16 bits (71 here, which the adapter's
// IfType check repeats) and the index 1 in bits 24 to 47.
constexpr ULONG64 kWifi = (71ull << 48) | (1ull << 24);
constexpr ULONG64 kEthernet = (6ull << 48) | (1ull << 24);

class IpHelperTest : public kq::testing::MachineTest {};

// Two-call pattern: with no buffer the call must report ERROR_BUFFER_OVERFLOW and the needed size,
// which the second call then fills. The default flags include gateway addresses, which flags 0
// leaves out.
std::vector<BYTE> adapter_list(ULONG flags = 0x8E) {
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  std::vector<BYTE> buffer(size);
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size),
            0u);
  return buffer;
}

// Walks the Next chain and matches the whole LUID value. Returns nullptr when no adapter matches.
const IP_ADAPTER_ADDRESSES* find(const std::vector<BYTE>& list, ULONG64 luid) {
  for (auto* e = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data()); e; e = e->Next)
    if (e->Luid.Value == luid) return e;
  return nullptr;
}

// IPv4 prints dotted. IPv6 prints only its first two bytes as "v6:xxxx", enough to tell the test
// addresses apart.
std::string text(const SOCKET_ADDRESS& a) {
  char out[64] = "";
  const BYTE* b = a.lpSockaddr->sa_family == AF_INET
                      ? reinterpret_cast<const BYTE*>(&reinterpret_cast<const SOCKADDR_IN*>(a.lpSockaddr)->sin_addr)
                      : reinterpret_cast<const SOCKADDR_IN6*>(a.lpSockaddr)->sin6_addr.u.Byte;
  if (a.lpSockaddr->sa_family == AF_INET) std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  else std::snprintf(out, sizeof out, "v6:%02x%02x", b[0], b[1]);
  return out;
}

TEST_F(IpHelperTest, TheAdapterListFollowsTheDevicesAndTheDocument) {
  auto list = adapter_list();
  const IP_ADAPTER_ADDRESSES* wifi = find(list, kWifi);
  ASSERT_TRUE(wifi);
  EXPECT_STREQ(wifi->AdapterName, "{3B9C1E05-5A1E-4E9C-9F7A-6A0D2B1C4E71}");
  EXPECT_EQ(std::wstring(wifi->FriendlyName), L"Wi-Fi");
  EXPECT_EQ(wifi->IfType, 71u);
  EXPECT_EQ(wifi->OperStatus, IfOperStatusUp);
  ASSERT_TRUE(wifi->FirstUnicastAddress);
  EXPECT_EQ(text(wifi->FirstUnicastAddress->Address), "192.168.1.23");
  EXPECT_EQ(wifi->FirstUnicastAddress->OnLinkPrefixLength, 24);
  ASSERT_TRUE(wifi->FirstGatewayAddress);
  EXPECT_EQ(text(wifi->FirstGatewayAddress->Address), "192.168.1.1");
  EXPECT_FALSE(find(adapter_list(0), kWifi)->FirstGatewayAddress);  // only when asked for
  EXPECT_EQ(find(list, kEthernet)->OperStatus, IfOperStatusDown);

  // A disabled device takes its adapter down, without addresses, and its routes with it.
  {
    // The device change only reaches the network view once the transaction commits. The scope ends
    // it before the adapter list is read again.
    auto& c = kq::machine::db();
    kq::machine::Transaction t(c);
    kq::machine::set_device_enabled(c, L"PCI\\VEN_8086&DEV_A0F0&SUBSYS_02448086&REV_20\\3&11583659&0&A3", false,
                                    kq::machine::DeviceScope::global);
    t.commit();
  }
  list = adapter_list();
  EXPECT_EQ(find(list, kWifi)->OperStatus, IfOperStatusDown);
  EXPECT_FALSE(find(list, kWifi)->FirstUnicastAddress);
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  // The IPv4 forward table must hold no route on the disabled adapter. The table is freed with
  // FreeMibTable.
  ASSERT_EQ(GetIpForwardTable2(AF_INET, &table), 0u);
  for (ULONG i = 0; i < table->NumEntries; ++i) EXPECT_NE(table->Table[i].InterfaceLuid.Value, kWifi);
  FreeMibTable(table);
}

TEST_F(IpHelperTest, TheBestRouteIsTheLongestPrefixThenTheLowestMetric) {
  network::put_adapter(json(R"({"luid": )" + std::to_string(kEthernet) + R"(, "up": true, "addresses": ["10.0.0.5/24"]})"));
  // The destination is the all-zero IPv4 address. The result is the error code on failure, or
  // "1/<prefix>" for Wi-Fi and "2/<prefix>" for any other adapter.
  const auto best = [] {
    SOCKADDR_INET to{};
    to.si_family = AF_INET;
    MIB_IPFORWARD_ROW2 row;
    SOCKADDR_INET source;
    const DWORD code = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &row, &source);
    if (code) return std::to_string(code);
    return std::to_string(row.InterfaceLuid.Value == kWifi ? 1 : 2) + "/" + std::to_string(row.DestinationPrefix.PrefixLength);
  };
  EXPECT_EQ(best(), "1/0");
  // Another default route: route plus interface metric decide (Wi-Fi 0 + 35, wired 20 + 25).
  network::put_route(json(R"({"adapter": )" + std::to_string(kEthernet) + R"(, "destination": "0.0.0.0/0", "next_hop": "10.0.0.1", "metric": 20})"));
  EXPECT_EQ(best(), "1/0");
  // 5 + 25 = 30 beats Wi-Fi's 0 + 35 = 35. The earlier route metric of 20 gave 45, which lost.
  network::put_route(json(R"({"adapter": )" + std::to_string(kEthernet) + R"(, "destination": "0.0.0.0/0", "next_hop": "10.0.0.1", "metric": 5})"));
  EXPECT_EQ(best(), "2/0");
  // A half-default route beats both, whatever its metric.
  network::put_route(json(R"({"adapter": )" + std::to_string(kWifi) + R"(, "destination": "0.0.0.0/1", "next_hop": "192.168.1.1", "metric": 900})"));
  EXPECT_EQ(best(), "1/1");
  network::remove_route(json(R"({"adapter": )" + std::to_string(kWifi) + R"(, "destination": "0.0.0.0/1", "next_hop": "192.168.1.1"})"));
  network::remove_route(json(R"({"adapter": )" + std::to_string(kEthernet) + R"(, "destination": "0.0.0.0/0", "next_hop": "10.0.0.1"})"));
  network::remove_route(json(R"({"adapter": )" + std::to_string(kWifi) + R"(, "destination": "0.0.0.0/0", "next_hop": "192.168.1.1"})"));
  // With every default and half-default route gone, no route covers the destination.
  EXPECT_EQ(best(), std::to_string(ERROR_NOT_FOUND));
}

// Shared by the test and the callback thread. With hold set, the callback signals entered and then
// blocks on gate until the test releases it.
struct Seen {
  kq::testing::Arrivals<std::string> rows;
  kq::testing::Event entered;
  kq::testing::Hold gate;
  std::atomic<bool> hold{false};
};

VOID WINAPI on_address(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
  auto* seen = static_cast<Seen*>(context);
  if (seen->hold) {
    seen->entered.set();
    seen->gate.hold();
  }
  // Records the MIB_NOTIFICATION_TYPE number and the prefix length. The initial notification (3)
  // has a null row. Adds are 1, deletes 2.
  seen->rows.add(std::to_string(type) + " " + (row ? std::to_string(row->OnLinkPrefixLength) : "initial"));
}

TEST_F(IpHelperTest, NotificationsArriveInOrderAndCancellingWaitsForARunningCallback) {
  Seen seen;
  HANDLE handle = nullptr;
  ASSERT_EQ(NotifyUnicastIpAddressChange(AF_INET, &on_address, &seen, TRUE, &handle), 0u);
  network::put_adapter(json(R"({"luid": )" + std::to_string(kWifi) + R"(, "addresses": ["192.168.1.23/24", "192.168.7.1/16", "fe80::1/64"]})"));
  ASSERT_TRUE(seen.rows.wait_for(2));
  EXPECT_EQ(seen.rows.values(), (std::vector<std::string>{"3 initial", "1 16"}));  // the IPv6 one is filtered out

  seen.hold = true;
  network::put_adapter(json(R"({"luid": )" + std::to_string(kWifi) + R"(, "addresses": ["192.168.1.23/24"]})"));
  ASSERT_TRUE(seen.entered.wait());
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    CancelMibChangeNotify2(handle);
    cancelled = true;
  });
  // It waits for the callback (a bounded look: it must not return meanwhile).
  EXPECT_FALSE(kq::testing::eventually([&] { return cancelled.load(); }, std::chrono::milliseconds(200)));
  seen.gate.release();
  canceller.join();
  EXPECT_EQ(seen.rows.values().back(), "2 16");
  // After the cancel completes the handle is gone, and a second cancel reports
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(CancelMibChangeNotify2(handle), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(IpHelperTest, AChosenFailureAndAGrowingList) {
  // As the checks below show, the next two calls report ERROR_BUFFER_OVERFLOW even with a big
  // enough buffer. Each reports a size larger than the one passed in, and the third call succeeds.
  network::set_fault("GetAdaptersAddresses", ERROR_BUFFER_OVERFLOW, 2);
  ULONG size = 100000;
  std::vector<BYTE> buffer(size);
  auto* out = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, out, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  EXPECT_GT(size, 100000u);  // always more than was given
  buffer.resize(size);
  out = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
  const ULONG second = size;
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, out, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
  EXPECT_GT(size, second);
  buffer.resize(size);
  EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size), 0u);

  // Only the first registration fails. The retry with the same arguments succeeds and its handle
  // is cancelled.
  network::set_fault("NotifyRouteChange2", ERROR_NOT_ENOUGH_MEMORY, 1);
  HANDLE handle = nullptr;
  EXPECT_EQ(NotifyRouteChange2(AF_UNSPEC, [](PVOID, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {}, nullptr, FALSE, &handle),
            static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  ASSERT_EQ(NotifyRouteChange2(AF_UNSPEC, [](PVOID, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {}, nullptr, FALSE, &handle), 0u);
  CancelMibChangeNotify2(handle);
}

}  // namespace
