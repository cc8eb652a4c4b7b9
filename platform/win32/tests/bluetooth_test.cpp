// The Bluetooth API over the machine's radio and remote devices, and the radio support
// library of another vendor's stack.
#include <windows.h>
#include <bluetoothapis.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace {

// Registry key whose State value the connection test reads while the radio is off, expecting it to
// be 0 then.
const wchar_t kStateKey[] = L"SYSTEM\\CurrentControlSet\\Services\\BTHSERV\\Parameters\\BluetoothControlPanelTasks";

// Each flag goes straight into the matching field. The timeout multiplier is 2 only when an
// inquiry is issued and 0 otherwise. A null radio handle asks for devices on all local radios.
BLUETOOTH_DEVICE_SEARCH_PARAMS search(bool authenticated, bool remembered, bool unknown, bool connected, bool inquiry,
                                      HANDLE radio = nullptr) {
  BLUETOOTH_DEVICE_SEARCH_PARAMS p{};
  // The API checks dwSize; the tests below show a wrong size for these structs failing with
  // ERROR_REVOKED.
  p.dwSize = sizeof p;
  p.fReturnAuthenticated = authenticated;
  p.fReturnRemembered = remembered;
  p.fReturnUnknown = unknown;
  p.fReturnConnected = connected;
  p.fIssueInquiry = inquiry;
  p.cTimeoutMultiplier = inquiry ? 2 : 0;
  p.hRadio = radio;
  return p;
}

// Names of the devices a search finds, with "+" for connected ones.
std::vector<std::wstring> found(const BLUETOOTH_DEVICE_SEARCH_PARAMS& p, DWORD* error = nullptr) {
  // On a failed first search the result is empty, and the search's error is stored through error
  // when one is given.
  std::vector<std::wstring> out;
  BLUETOOTH_DEVICE_INFO info{};
  info.dwSize = sizeof info;
  HBLUETOOTH_DEVICE_FIND f = BluetoothFindFirstDevice(&p, &info);
  if (!f) {
    if (error) *error = GetLastError();
    return out;
  }
  // A do-while is used because BluetoothFindFirstDevice has already filled info with the first
  // device, which must be pushed before asking for the next.
  do out.push_back(std::wstring(info.fConnected ? L"+" : L"") + info.szName);
  while (BluetoothFindNextDevice(f, &info));
  // The loop ends on the first failed BluetoothFindNextDevice, and that failure must be the end of
  // the list, not some other error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(BluetoothFindDeviceClose(f));
  return out;
}

// The product's question: is a remote device connected to some radio?
bool any_connected() {
  // The braces set only dwSize, the first member; the rest is zeroed.
  BLUETOOTH_FIND_RADIO_PARAMS rp{sizeof rp};
  HANDLE radio = nullptr;
  HBLUETOOTH_RADIO_FIND rf = BluetoothFindFirstRadio(&rp, &radio);
  bool connected = false;
  // Each radio is searched only for connected devices, and its handle is closed before moving on.
  // The loop stops at the first radio with a connected device.
  while (rf && !connected) {
    connected = !found(search(false, false, false, true, false, radio)).empty();
    CloseHandle(radio);
    // On the way out through break, the last radio handle is already closed, so only the find
    // handle remains.
    if (!BluetoothFindNextRadio(rf, &radio)) break;
  }
  // rf is null when no radio was found; only an opened find is closed.
  if (rf) BluetoothFindRadioClose(rf);
  return connected;
}

class Bluetooth : public kq::testing::MachineTest {};

TEST_F(Bluetooth, TheRadioIsFoundWithItsFacts) {
  BLUETOOTH_FIND_RADIO_PARAMS rp{sizeof rp};
  HANDLE radio = nullptr;
  HBLUETOOTH_RADIO_FIND rf = BluetoothFindFirstRadio(&rp, &radio);
  ASSERT_NE(rf, nullptr);
  BLUETOOTH_RADIO_INFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(BluetoothGetRadioInfo(radio, &info), static_cast<DWORD>(ERROR_SUCCESS));
  // These are the expected facts of the machine's single radio.
  EXPECT_EQ(info.address.ullLong, 0x8cc6812a4b10ull);
  EXPECT_STREQ(info.szName, L"KQ-LAPTOP");
  EXPECT_EQ(info.manufacturer, 2);
  EXPECT_EQ(info.ulClassofDevice, 2752780u);
  // An undersized dwSize is refused with ERROR_REVOKED even on a valid radio handle.
  info.dwSize = 8;
  EXPECT_EQ(BluetoothGetRadioInfo(radio, &info), static_cast<DWORD>(ERROR_REVOKED));
  HANDLE second = nullptr;
  // Exactly one radio: the next search ends at once with end-of-list.
  EXPECT_FALSE(BluetoothFindNextRadio(rf, &second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(BluetoothFindRadioClose(rf));
  // A find handle closes once; the second close of the same handle fails.
  EXPECT_FALSE(BluetoothFindRadioClose(rf));
  EXPECT_TRUE(CloseHandle(radio));

  // The same size rule holds for the radio search parameters: no find handle, ERROR_REVOKED.
  rp.dwSize = 2;
  EXPECT_EQ(BluetoothFindFirstRadio(&rp, &radio), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REVOKED));
}

TEST_F(Bluetooth, SearchesReturnTheKindsAskedFor) {
  struct Case {
    BLUETOOTH_DEVICE_SEARCH_PARAMS params;
    std::vector<std::wstring> expected;
  } cases[] = {
      {search(true, false, false, false, false), {L"KQ Headphones", L"KQ Mouse"}},
      {search(false, true, false, false, false), {L"KQ Headphones", L"KQ Mouse"}},
      {search(false, false, true, false, false), {}},  // unknown devices need an inquiry
      {search(false, false, true, false, true), {L"Neighbour Phone"}},
      {search(false, false, false, true, false), {}},
  };
  // Authenticated and remembered searches both find the two paired devices. Unknown devices show
  // up only when an inquiry is issued, and at the start nothing is connected.
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(found(c.params, &error), c.expected);
    // An empty result must come from a first search that ended with end-of-list, not from another
    // failure.
    if (c.expected.empty()) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
  }
  BLUETOOTH_DEVICE_INFO info{};
  // An undersized device info is refused before any search starts.
  info.dwSize = 12;
  auto p = search(true, true, false, false, false);
  EXPECT_EQ(BluetoothFindFirstDevice(&p, &info), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REVOKED));
  // dwSize is put right first, so the only fault left is the handle, which is no radio handle and
  // gives ERROR_INVALID_HANDLE.
  info.dwSize = sizeof info;
  p.hRadio = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(BluetoothFindFirstDevice(&p, &info), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Bluetooth, ConnectionsFollowTheDevicesAndTheRadio) {
  EXPECT_FALSE(any_connected());
  ASSERT_EQ(run_tool("kqmachine bt connect 'KQ Headphones'"), 0);
  EXPECT_TRUE(any_connected());
  // A remembered search now marks the headphones connected with "+" and leaves the mouse as it
  // was.
  EXPECT_EQ(found(search(false, true, false, false, false)), (std::vector<std::wstring>{L"+KQ Headphones", L"KQ Mouse"}));
  // An unpaired device cannot connect.
  std::string out;
  // The tool exits with 1 and names the reason in its output.
  EXPECT_EQ(run_tool("kqmachine bt connect 4c:57:ca:00:11:22", &out), 1);
  EXPECT_NE(out.find("not paired"), std::string::npos) << out;

  // The radio switched off drops its connections; nothing connects while it is off.
  ASSERT_EQ(run_tool("kqmachine radio bt off"), 0);
  EXPECT_FALSE(any_connected());
  // A connect naming no device exits with 1 while the radio is off.
  EXPECT_EQ(run_tool("kqmachine bt connect", &out), 1);
  // state starts at 9 so a 0 can only come from the read; size is in and out for RegGetValueW.
  DWORD state = 9, size = sizeof state;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kStateKey, L"State", RRF_RT_REG_DWORD, nullptr, &state, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(state, 0u);
  ASSERT_EQ(run_tool("kqmachine radio bt on"), 0);
  // After the radio is switched back on, a connect by address succeeds.
  ASSERT_EQ(run_tool("kqmachine bt connect 34:88:5d:11:22:33"), 0);
  EXPECT_TRUE(any_connected());
  // A disconnect naming no device leaves nothing connected.
  ASSERT_EQ(run_tool("kqmachine bt disconnect"), 0);
  EXPECT_FALSE(any_connected());
}

TEST_F(Bluetooth, ADisabledAdapterHasNoRadio) {
  // Relies on the first present device under the USB enumerator being the adapter.
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA d{sizeof d, {}, 0, 0};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  // The header names DIF_PROPERTYCHANGE; the change is a disable, scoped to the current hardware
  // profile (profile 0).
  SP_PROPCHANGE_PARAMS p{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC, 0};
  ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &d, &p.ClassInstallHeader, sizeof p));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &d));
  // The device stays disabled after its info list is destroyed; the radio search afterwards finds
  // none.
  SetupDiDestroyDeviceInfoList(set);
  BLUETOOTH_FIND_RADIO_PARAMS rp{sizeof rp};
  HANDLE radio = nullptr;
  EXPECT_EQ(BluetoothFindFirstRadio(&rp, &radio), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST_F(Bluetooth, TheVendorSupportLibrarySwitchesAndReadsTheRadio) {
  // Loaded by full path from System32; the failure code is printed if it won't load.
  HMODULE lib = LoadLibraryW(L"C:\\Windows\\System32\\btstackradio.dll");
  ASSERT_NE(lib, nullptr) << GetLastError();
  // Both exports return a DWORD status with 0 for success. The enable call takes the new state,
  // and the query writes the current state through its pointer.
  auto enable = reinterpret_cast<DWORD(WINAPI*)(BOOL)>(GetProcAddress(lib, "BluetoothEnableRadio"));
  auto enabled = reinterpret_cast<DWORD(WINAPI*)(BOOL*)>(GetProcAddress(lib, "IsBluetoothRadioEnabled"));
  ASSERT_TRUE(enable && enabled);
  BOOL on = FALSE;
  ASSERT_EQ(enabled(&on), 0u);
  EXPECT_TRUE(on);
  ASSERT_EQ(enable(FALSE), 0u);
  ASSERT_EQ(enabled(&on), 0u);
  EXPECT_FALSE(on);
  std::string out;
  // The tool's radio listing sees the library's switch, shown as a tab-separated "bluetooth off"
  // line.
  ASSERT_EQ(run_tool("kqmachine radio", &out), 0);
  EXPECT_NE(out.find("bluetooth\toff"), std::string::npos) << out;
  // A null out pointer is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(enabled(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  FreeLibrary(lib);
}

}  // namespace
