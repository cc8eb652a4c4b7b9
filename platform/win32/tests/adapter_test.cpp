// Network adapters: setup classes by name, enabling and disabling through the class
// installer, the device interface arrivals and removals that follow, driver keys, device
// sets opened from interface paths, and the Network Connections manager.
#include <windows.h>
#include <netcon.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "kq/testing/machine_test.h"

namespace {

// The setup class GUID that the "net" class name must resolve to.
const GUID kNetClass = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// Instance id of the Wi-Fi adapter the image carries; element() matches it exactly against each
// enumerated id.
const wchar_t kWifiDevice[] = L"PCI\\VEN_8086&DEV_A0F0&SUBSYS_02448086&REV_20\\3&11583659&0&A3";
// The network interface class GUID as text, 38 characters with braces; a change row's detail holds
// it, one space, then the interface path, so the path starts at offset 39.
const wchar_t kNetInterface[] = L"{cac88484-7515-4c03-82e6-71a87abac361}";

struct Row {
  std::string kind, path, detail;
};

// Each test sees only its own device changes: SetUp records the newest change sequence before the
// test acts, and device_events() moves that mark forward on every call.
class Adapters : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    mark_ = kq::machine::last_change(kq::machine::db());
  }
  // Device interface arrivals and removals since the last call.
  std::vector<Row> device_events() {
    auto& c = kq::machine::db();
    // Only rows after the mark whose kind starts with "device." count, in sequence order, so other
    // change kinds never reach the tests.
    auto& s = c.prepare("SELECT seq, kind, path, detail FROM changes WHERE seq > ?1 AND kind LIKE 'device.%' ORDER BY seq");
    s.bind(1, mark_);
    std::vector<Row> out;
    while (s.step()) out.push_back({s.text(1), s.text(2), s.text(3)});
    s.reset();
    // Advancing the mark after reading means a call made only to discard events, as in the
    // Connections test, empties the backlog for the next assertion.
    mark_ = kq::machine::last_change(c);
    return out;
  }
  // The present network adapters: (instance id, DEVINST) in a set kept open.
  HDEVINFO net_set() { return SetupDiGetClassDevsExW(&kNetClass, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr); }
  // Walks the set until SetupDiEnumDeviceInfo fails at its end; an id that does not fit 256
  // characters fails SetupDiGetDeviceInstanceIdW and is skipped, not matched.
  static bool element(HDEVINFO set, const wchar_t* instance, SP_DEVINFO_DATA* d) {
    d->cbSize = sizeof *d;
    wchar_t id[256];
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, d); ++i)
      if (SetupDiGetDeviceInstanceIdW(set, d, id, 256, nullptr) && std::wstring(id) == instance) return true;
    return false;
  }
  // Parameters must be set on the element before the class installer runs; with none set the call
  // fails with ERROR_NO_CLASSINSTALL_PARAMS, as the parameter checks below show.
  static BOOL change(HDEVINFO set, SP_DEVINFO_DATA* d, DWORD state, DWORD scope) {
    // Header, requested state, scope, and hardware profile 0 for the current profile.
    SP_PROPCHANGE_PARAMS p{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, state, scope, 0};
    if (!SetupDiSetClassInstallParamsW(set, d, &p.ClassInstallHeader, sizeof p)) return FALSE;
    return SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, d);
  }
  // Returns an empty string when the property cannot be read into the 512-character buffer.
  static std::wstring friendly(HDEVINFO set, SP_DEVINFO_DATA* d) {
    wchar_t buf[512];
    return SetupDiGetDeviceRegistryPropertyW(set, d, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<PBYTE>(buf),
                                             sizeof buf, nullptr)
               ? buf
               : L"";
  }
  int64_t mark_ = 0;
};

TEST_F(Adapters, NetClassNamesOneSetupClass) {
  GUID list[16];
  DWORD n = 0;
  // Exactly one GUID answers "net"; the lookup ignores case, as "Net" below shows.
  ASSERT_TRUE(SetupDiClassGuidsFromNameExW(L"net", list, 16, &n, nullptr, nullptr));
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(list[0], kNetClass);
  // With no room the call fails with ERROR_INSUFFICIENT_BUFFER yet still reports that one GUID is
  // needed.
  EXPECT_FALSE(SetupDiClassGuidsFromNameExW(L"Net", list, 0, &n, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(n, 1u);
  // An unknown class name is not an error: the call succeeds with a count of 0.
  EXPECT_TRUE(SetupDiClassGuidsFromNameExW(L"NoSuchClass", list, 16, &n, nullptr, nullptr));
  EXPECT_EQ(n, 0u);
}

TEST_F(Adapters, DisablingAnAdapterRemovesItsInterfacesAndEnablingBringsThemBack) {
  HDEVINFO set = net_set();
  SP_DEVINFO_DATA d;
  ASSERT_TRUE(element(set, kWifiDevice, &d));
  EXPECT_EQ(friendly(set, &d), L"Intel(R) Wi-Fi 6 AX201 160MHz");
  ASSERT_TRUE(change(set, &d, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC)) << GetLastError();
  auto rows = device_events();
  // A disable yields two device rows, the interface removal first; its path is the adapter's
  // instance id and its detail is the interface GUID, a space, then a path starting with the four
  // characters \\?\.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "device.removal");
  EXPECT_EQ(rows[0].path, kq::text::to_utf8(kWifiDevice));
  EXPECT_EQ(rows[0].detail.substr(0, 39), kq::text::to_utf8(kNetInterface) + " ");
  EXPECT_EQ(rows[0].detail.substr(39, 4), "\\\\?\\");

  // A disabled adapter is still present; a global enable does not undo the hardware
  // profile's disable flag.
  SetupDiDestroyDeviceInfoList(set);
  // The set is opened again with DIGCF_PRESENT and the disabled adapter is still found in it.
  set = net_set();
  ASSERT_TRUE(element(set, kWifiDevice, &d));
  // A global enable succeeds but changes nothing and records no events, because the disable came
  // from the config-specific flag.
  ASSERT_TRUE(change(set, &d, DICS_ENABLE, DICS_FLAG_GLOBAL));
  EXPECT_TRUE(device_events().empty());
  ASSERT_TRUE(change(set, &d, DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC));
  rows = device_events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "device.arrival");

  // Enabling what runs changes nothing and tells nobody.
  ASSERT_TRUE(change(set, &d, DICS_ENABLE, DICS_FLAG_CONFIGSPECIFIC));
  EXPECT_TRUE(device_events().empty());

  // Parameters are checked.
  SP_PROPCHANGE_PARAMS p{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, DICS_DISABLE, DICS_FLAG_GLOBAL, 0};
  // A size covering only the header, not the whole SP_PROPCHANGE_PARAMS, is rejected with
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetupDiSetClassInstallParamsW(set, &d, &p.ClassInstallHeader, sizeof(SP_CLASSINSTALL_HEADER)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A header cbSize other than the header's size is rejected with ERROR_INVALID_USER_BUFFER
  // instead.
  p.ClassInstallHeader.cbSize = 4;
  EXPECT_FALSE(SetupDiSetClassInstallParamsW(set, &d, &p.ClassInstallHeader, sizeof p));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  // Setting null parameters clears those stored earlier, so the next installer call has none to
  // use.
  EXPECT_TRUE(SetupDiSetClassInstallParamsW(set, &d, nullptr, 0));
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &d));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_CLASSINSTALL_PARAMS));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Adapters, AnInterfacePathLeadsToTheAdaptersDriverKey) {
  // What the service does with a device broadcast: open the interface by its path, get
  // the device, read its medium.
  ASSERT_EQ(run_tool("kqmachine adapter disable ethernet"), 0);
  ASSERT_EQ(run_tool("kqmachine adapter disable wifi"), 0);
  auto rows = device_events();
  // Two rows for each of the two adapters, interface row and device row.
  ASSERT_EQ(rows.size(), 4u);
  std::vector<DWORD> media;
  for (const auto& r : rows) {
    // Device rows are skipped: only details that begin with the 38-character interface GUID carry
    // a path.
    if (r.detail.compare(0, 38, kq::text::to_utf8(kNetInterface)) != 0) continue;
    std::wstring path = kq::text::from_utf8(r.detail.substr(39));
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVICE_INTERFACE_DATA iface{sizeof iface, {}, 0, 0};
    // An interface whose device is disabled still opens by path into an empty set; only
    // SPINT_ACTIVE is cleared.
    ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &iface)) << GetLastError();
    EXPECT_EQ(iface.Flags & SPINT_ACTIVE, 0u);  // gone with its adapter
    SP_DEVINFO_DATA d{sizeof d, {}, 0, 0};
    DWORD need = 0;
    // The detail call with no buffer fails for lack of room but still fills d, which is what the
    // driver-key open below needs.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    HKEY key = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    DWORD medium = 0, size = sizeof medium;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"*PhysicalMediaType", RRF_RT_REG_DWORD, nullptr, &medium, &size),
              ERROR_SUCCESS);
    media.push_back(medium);
    RegCloseKey(key);
    // The adapters have a driver key but no device key: DIREG_DEV returns INVALID_HANDLE_VALUE
    // with ERROR_KEY_DOES_NOT_EXIST.
    EXPECT_EQ(SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_KEY_DOES_NOT_EXIST));
    SetupDiDestroyDeviceInfoList(set);
  }
  // Media come in event order, which follows the order of the two disable commands.
  EXPECT_EQ(media, (std::vector<DWORD>{14, 9}));  // the wired one first, as it went first
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA iface{sizeof iface, {}, 0, 0};
  // A well-formed path naming no known device fails with ERROR_NO_SUCH_DEVICE_INTERFACE.
  EXPECT_FALSE(SetupDiOpenDeviceInterfaceW(set, L"\\\\?\\pci#nothing#{cac88484-7515-4c03-82e6-71a87abac361}", 0, &iface));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVICE_INTERFACE));
  SetupDiDestroyDeviceInfoList(set);
}

// Each test runs in its own single-threaded COM apartment, entered after the adapter setup and
// left before its teardown, in reverse order.
class Connections : public Adapters {
 protected:
  void SetUp() override {
    Adapters::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    Adapters::TearDown();
  }
  // name -> (device name, status) of each connection.
  std::vector<std::pair<std::wstring, NETCON_STATUS>> list(INetConnection** wifi = nullptr) {
    INetConnectionManager* m = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ConnectionManager, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_NO_CODE_DOWNLOAD,
                               IID_INetConnectionManager, reinterpret_cast<void**>(&m)),
              S_OK);
    IEnumNetConnection* e = nullptr;
    EXPECT_EQ(m->EnumConnections(NCME_DEFAULT, &e), S_OK);
    std::vector<std::pair<std::wstring, NETCON_STATUS>> out;
    INetConnection* c = nullptr;
    ULONG got = 0;
    // Stops on anything other than S_OK with one connection returned, so an empty enumeration
    // yields an empty list.
    while (e->Next(1, &c, &got) == S_OK && got == 1) {
      NETCON_PROPERTIES* p = nullptr;
      EXPECT_EQ(c->GetProperties(&p), S_OK);
      out.emplace_back(std::wstring(p->pszwName) + L"=" + p->pszwDeviceName, p->Status);
      const GUID wifi_id = {0x3b9c1e05, 0x5a1e, 0x4e9c, {0x9f, 0x7a, 0x6a, 0x0d, 0x2b, 0x1c, 0x4e, 0x71}};
      if (wifi && p->guidId == wifi_id) {
        *wifi = c;
        c->AddRef();
      }
      // Both strings and the property block itself are freed separately with CoTaskMemFree.
      CoTaskMemFree(p->pszwName);
      CoTaskMemFree(p->pszwDeviceName);
      CoTaskMemFree(p);
      // The enumeration's reference is released every round; the AddRef above is what keeps the
      // Wi-Fi connection alive for the caller.
      c->Release();
    }
    e->Release();
    m->Release();
    return out;
  }
};

TEST_F(Connections, EachAdapterIsAConnectionAndConnectEnablesADisabledOne) {
  auto all = list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, L"Wi-Fi=Intel(R) Wi-Fi 6 AX201 160MHz");
  EXPECT_EQ(all[0].second, NCS_CONNECTED);
  EXPECT_EQ(all[1].first, L"Ethernet=Realtek PCIe GbE Family Controller");

  INetConnection* wifi = nullptr;
  ASSERT_EQ(run_tool("kqmachine wifi disconnect"), 0);
  list(&wifi);
  ASSERT_TRUE(wifi);
  // With the radio disconnected by the tool the adapter stays enabled, so the connection shows
  // media disconnected rather than disconnected.
  EXPECT_EQ(list()[0].second, NCS_MEDIA_DISCONNECTED);
  ASSERT_EQ(wifi->Disconnect(), S_OK);
  // INetConnection::Disconnect moves the connection to NCS_DISCONNECTED.
  EXPECT_EQ(list()[0].second, NCS_DISCONNECTED);
  // Drains whatever device rows the steps so far left, so only the arrival caused by Connect is
  // counted below.
  device_events();
  // Connect enables the adapter (whatever flag disabled it); the radio joins its network.
  ASSERT_EQ(run_tool("kqmachine adapter disable wifi"), 0);
  // The adapter was disabled by the tool; Connect must enable it and join the network to reach
  // NCS_CONNECTED.
  ASSERT_EQ(wifi->Connect(), S_OK);
  EXPECT_EQ(list()[0].second, NCS_CONNECTED);
  auto rows = device_events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "device.arrival");
  wifi->Release();
}

}  // namespace
