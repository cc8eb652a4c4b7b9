// Switching and asking the radios: the Wi-Fi adapters through the device installer and
// their network connections, the WLAN and Bluetooth queries, the radio manager with its
// change notification and its fallbacks, and the Bluetooth back-end's support library and
// PowerShell script.
#include <aclapi.h>
#include <devguid.h>
#include <setupapi.h>
#include <sddl.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bth_radio_mgr.h"
#include "kq/machine/device_control.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "radio_fixture.h"
#include "radio_management.h"
#include "wifi_adapter_switch.h"

namespace {

using namespace radio_test;
using kq::testing::json;

// Settings URIs that WifiAdapterSwitch reads into wifiEnabled and bluetoothEnabled, and that Save
// writes back.
constexpr wchar_t kWifiEnable[] = L"zecfg://usercfg/Performance/WifiEnable";
constexpr wchar_t kBluetoothEnable[] = L"zecfg://usercfg/Performance/BluetoothEnable";
// HKLM key whose SupportDLL value names the Bluetooth support library. RegisterSupportLibrary
// writes it, and GetBluetoothSupportDllPath reads it.
constexpr wchar_t kRadioSupport[] = L"SYSTEM\\CurrentControlSet\\Services\\BTHPORT\\Parameters\\Radio Support";
// HKLM key whose State value GetBluetoothPowerState reads when no radio manager is present.
constexpr wchar_t kBthservState[] = L"SYSTEM\\CurrentControlSet\\Services\\BTHSERV\\Parameters\\BluetoothControlPanelTasks";
// Device instance ids of the test image's Wi-Fi and wired adapters. They are used to find their
// Enum and driver keys and their interfaces.
constexpr wchar_t kWifiDevice[] = L"PCI\\VEN_8086&DEV_A0F0&SUBSYS_02448086&REV_20\\3&11583659&0&A3";
constexpr wchar_t kEthernetDevice[] = L"PCI\\VEN_10EC&DEV_8168&SUBSYS_380117AA&REV_15\\4&2E3A1F7B&0&00E4";
// Where the Bluetooth back-end's script is expected to be written. The script is deleted again
// after it runs.
constexpr wchar_t kScript[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\scripts\\bthMgr.ps1";

class RadioControlTest : public RadioTest {
 protected:
  // The driver key of an adapter, below HKLM.
  static std::wstring DriverKey(const wchar_t* device) {
    return kq::machine::device_driver_key_path(kq::machine::db(), device);
  }
  // Writes *PhysicalMediaType into the adapter's driver key. IsWifiAdapterInterface classifies an
  // interface by this value.
  static void SetMedium(const wchar_t* device, DWORD medium) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, DriverKey(device).c_str(), L"*PhysicalMediaType", REG_DWORD, &medium,
                              sizeof medium),
              ERROR_SUCCESS);
  }
  static bool EthernetRuns() { return kq::machine::device_running(kq::machine::db(), kEthernetDevice); }
  // Returns the device path of the first present interface of kNetInterface that belongs to this
  // one device instance. Returns an empty string when there is none or the detail call fails.
  static std::wstring InterfacePath(const wchar_t* device) {
    static const GUID kNetInterface = {0xcac88484, 0x7515, 0x4c03, {0x82, 0xe6, 0x71, 0xa8, 0x7a, 0xba, 0xc3, 0x61}};
    HDEVINFO set = SetupDiGetClassDevsW(&kNetInterface, device, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    std::wstring path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kNetInterface, 0, &interface_data)) {
      // A fixed 1024-byte buffer holds the variable-length detail. Per SetupAPI, cbSize must be
      // the fixed struct size, not the buffer size.
      std::vector<BYTE> buffer(1024);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, 1024, nullptr, nullptr))
        path = detail->DevicePath;
    }
    // The list is destroyed on every path, whether or not an interface was found.
    SetupDiDestroyDeviceInfoList(set);
    return path;
  }
  // Enables or disables the first present Bluetooth-class device through the class installer.
  // Disabling it takes the radio away from RadioManagement.
  static void SetBluetoothAdapter(bool enable) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_BLUETOOTH, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    // Header, then the state change, global scope, and hardware profile 0.
    SP_PROPCHANGE_PARAMS change{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE},
                                static_cast<DWORD>(enable ? DICS_ENABLE : DICS_DISABLE), DICS_FLAG_GLOBAL, 0};
    ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &device, &change.ClassInstallHeader, sizeof change));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device));
    SetupDiDestroyDeviceInfoList(set);
  }
  // The byte size counts the terminating null. REG_EXPAND_SZ is passed for the %SystemRoot% case.
  static void RegisterSupportLibrary(const wchar_t* value, DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRadioSupport, L"SupportDLL", type, value,
                              static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
};

TEST_F(RadioControlTest, DisablingWifiTakesTheWlanInterfaceAwayAndEnablingConnectsItAgain) {
  Machine("settings set zecfg://usercfg/Performance/WifiEnable 1");
  // -1 is stored as a DWORD and read back as 0xFFFFFFFF.
  Machine("settings set zecfg://usercfg/Performance/BluetoothEnable -1");
  ASSERT_EQ(WlanInterfaces(), 1);
  ASSERT_TRUE(IsWlanConnected());
  {
    // The scope ends the first switch after Save, so the checks below see only what was persisted.
    WifiAdapterSwitch adapters;
    EXPECT_EQ(adapters.wifiEnabled, 1);
    EXPECT_EQ(adapters.bluetoothEnabled, -1);
    EXPECT_TRUE(adapters.DisableWifi());
    EXPECT_EQ(adapters.wifiEnabled, 0);
    // Save writes both members. The Bluetooth value is written back unchanged (checked below).
    adapters.Save();
  }
  EXPECT_EQ(WlanInterfaces(), 0);
  EXPECT_FALSE(WifiAdapterRuns());
  EXPECT_TRUE(EthernetRuns()) << "the wired adapter is no WLAN interface";
  EXPECT_FALSE(IsWlanConnected());
  // exists is preset to true, so its turning false shows HasWlanInterface wrote it.
  bool exists = true;
  EXPECT_TRUE(HasWlanInterface(&exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(SettingDword(kWifiEnable), 0u);
  EXPECT_EQ(SettingDword(kBluetoothEnable), 0xFFFFFFFFu);

  WifiAdapterSwitch adapters;
  EXPECT_TRUE(adapters.EnableWifi());
  EXPECT_EQ(adapters.wifiEnabled, 1) << "its network connection was connected";
  EXPECT_EQ(WlanInterfaces(), 1);
  EXPECT_TRUE(HasWlanInterface(&exists));
  EXPECT_TRUE(exists);
  // Reconnection is asynchronous, so the connection is polled for.
  EXPECT_TRUE(eventually([] { return IsWlanConnected(); })) << "back on its network";
}

TEST_F(RadioControlTest, WithoutTheWlanServiceNothingIsDisabledAndNothingIsKnown) {
  Machine("settings set zecfg://usercfg/Performance/WifiEnable 1");
  Machine("service stop WlanSvc");
  WifiAdapterSwitch adapters;
  // With the WLAN service stopped, nothing is disabled, and HasWlanInterface fails without
  // touching its output.
  EXPECT_FALSE(adapters.DisableWifi());
  EXPECT_TRUE(WifiAdapterRuns());
  bool exists = true;
  EXPECT_FALSE(HasWlanInterface(&exists));
  EXPECT_TRUE(exists) << "left as it was";
  EXPECT_FALSE(IsWlanConnected());
  // When wifiEnabled already says off, DisableWifi reports success without needing the WLAN
  // service.
  adapters.wifiEnabled = 0;
  EXPECT_TRUE(adapters.DisableWifi()) << "answers whether Wi-Fi was off already";
}

TEST_F(RadioControlTest, AnAdapterNamedLikeTheInterfaceButForLetterCaseIsLeftAlone) {
  // The friendly name wins over the description the WLAN interface carries.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (std::wstring(L"SYSTEM\\CurrentControlSet\\Enum\\") + kWifiDevice).c_str(),
                            L"FriendlyName", REG_SZ, L"INTEL(R) Wi-Fi 6 AX201 160MHz",
                            static_cast<DWORD>(sizeof(L"INTEL(R) Wi-Fi 6 AX201 160MHz"))),
            ERROR_SUCCESS);
  // The adapter's name differs from the interface description only in letter case. The match does
  // not ignore case, so nothing is disabled.
  WifiAdapterSwitch adapters;
  EXPECT_FALSE(adapters.DisableWifi());
  EXPECT_EQ(WlanInterfaces(), 1);
}

TEST_F(RadioControlTest, EnablingTakesWirelessAndWiredWanAdaptersAndBothCountAsWifi) {
  Machine("adapter disable wifi");
  Machine("adapter disable ethernet");
  SetMedium(kEthernetDevice, 17);  // a wired WAN adapter
  EXPECT_TRUE(EnableWirelessAdapters());
  EXPECT_TRUE(WifiAdapterRuns());
  EXPECT_TRUE(EthernetRuns());

  const std::wstring wifi = InterfacePath(kWifiDevice), wired = InterfacePath(kEthernetDevice);
  ASSERT_FALSE(wifi.empty());
  ASSERT_FALSE(wired.empty());
  struct Case {
    DWORD medium;
    bool wifi;
  } cases[] = {{9, true}, {1, true}, {17, true}, {14, false}, {0, false}};
  for (const auto& c : cases) {
    SetMedium(kEthernetDevice, c.medium);
    EXPECT_EQ(IsWifiAdapterInterface(wired), c.wifi) << c.medium;
  }
  EXPECT_TRUE(IsWifiAdapterInterface(wifi));
  // A device path with no matching device is not Wi-Fi.
  EXPECT_FALSE(IsWifiAdapterInterface(L"\\\\?\\pci#nothing#{cac88484-7515-4c03-82e6-71a87abac361}"));

  // An adapter without a network connection is enabled all the same, and counts for nothing.
  Machine("adapter disable '" + kq::text::to_utf8(kEthernetDevice) + "'");
  // Removing NetCfgInstanceId leaves the wired adapter with no network connection to connect.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, DriverKey(kEthernetDevice).c_str(), L"NetCfgInstanceId"),
            ERROR_SUCCESS);
  SetMedium(kEthernetDevice, 17);
  Machine("settings set zecfg://usercfg/Performance/WifiEnable 0");
  // The switch reads wifiEnabled (0) at construction, before the Wi-Fi adapter is disabled and its
  // medium is changed.
  WifiAdapterSwitch adapters;
  Machine("adapter disable wifi");
  SetMedium(kWifiDevice, 14);  // no longer wireless: left disabled
  EXPECT_TRUE(adapters.EnableWifi());
  EXPECT_TRUE(EthernetRuns());
  EXPECT_FALSE(WifiAdapterRuns());
  // Only a connection that was made raises wifiEnabled. Enabling the wired adapter alone leaves it
  // at 0.
  EXPECT_EQ(adapters.wifiEnabled, 0) << "no connection was made";
}

TEST_F(RadioControlTest, ANetworkConnectionIsFoundByItsAdaptersInstanceId) {
  Machine("adapter disable wifi");
  // A connection is looked up by its NetCfgInstanceId string. An unknown id gives
  // ERROR_FILE_NOT_FOUND as an HRESULT, and text that is not a GUID fails.
  EXPECT_EQ(ConnectNetConnection(L"{3b9c1e05-5a1e-4e9c-9f7a-6a0d2b1c4e71}"), S_OK);
  EXPECT_TRUE(WifiAdapterRuns());
  EXPECT_EQ(ConnectNetConnection(L"{00000000-0000-0000-0000-00000000000a}"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(FAILED(ConnectNetConnection(L"not a guid")));
}

TEST_F(RadioControlTest, ABluetoothDeviceCountsWhileItIsConnected) {
  EXPECT_FALSE(IsBluetoothDeviceConnected());
  Machine(std::string("bt connect ") + kHeadphones);
  EXPECT_TRUE(IsBluetoothDeviceConnected());
  Machine("radio bt off");  // drops the connection
  EXPECT_FALSE(IsBluetoothDeviceConnected());
}

// Radio changes as the callback heard them, with the thread.
struct Heard {
  // The callback runs on another thread, so every access to changes goes through this lock.
  std::mutex lock;
  std::vector<std::pair<DEVICE_RADIO_STATE, DWORD>> changes;
  // Matches the RadioManagement callback signature. The context pointer is the Heard passed at
  // construction.
  static void Callback(const wchar_t*, DEVICE_RADIO_STATE state, void* context) {
    auto* self = static_cast<Heard*>(context);
    std::lock_guard hold(self->lock);
    self->changes.emplace_back(state, GetCurrentThreadId());
  }
  size_t size() {
    std::lock_guard hold(lock);
    return changes.size();
  }
};

TEST_F(RadioControlTest, TheRadioManagerReadsSwitchesAndReportsTheRadioOnItsOwnThread) {
  Heard heard;
  {
    RadioManagement radio(&Heard::Callback, &heard);
    EXPECT_EQ(radio.GetStatus(), S_OK);
    bool on = false;
    EXPECT_EQ(radio.GetRadioStatus(&on), S_OK);
    EXPECT_TRUE(on);
    EXPECT_EQ(radio.SetRadioStatus(false), S_OK);
    EXPECT_FALSE(BluetoothOn());
    EXPECT_EQ(radio.GetRadioStatus(&on), S_OK) << "the last state read";
    EXPECT_FALSE(on);
    // The software switch change is reported once, asynchronously, and on a thread other than the
    // test's.
    ASSERT_TRUE(eventually([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.changes[0].first, DRS_SW_RADIO_OFF);
    EXPECT_NE(heard.changes[0].second, GetCurrentThreadId());
    Machine("radio bt on --hardware");  // the hardware switch was on: nothing
    Machine("radio bt off --hardware");
    ASSERT_TRUE(eventually([&] { return heard.size() == 2; }));
    // With both switches off, the reported state combines them.
    EXPECT_EQ(heard.changes[1].first, DRS_SW_HW_RADIO_OFF);
    Machine("radio bt on --hardware");
    Machine("radio bt on");
    // Turning the hardware switch and then the software switch back on gives two more reports, for
    // four in all.
    ASSERT_TRUE(eventually([&] { return heard.size() == 4; }));

    // No radio: its adapter is disabled.
    SetBluetoothAdapter(false);
    // With the adapter disabled there is no radio: both calls give S_FALSE and on reads false.
    EXPECT_EQ(radio.GetRadioStatus(&on), S_FALSE);
    EXPECT_FALSE(on);
    EXPECT_EQ(radio.SetRadioStatus(true), S_FALSE);
    SetBluetoothAdapter(true);
  }
  // Released: nothing more is heard.
  const size_t before = heard.size();
  Machine("radio bt off");
  // Gives any late notification time to arrive before the count is compared.
  Sleep(300);
  EXPECT_EQ(heard.size(), before);
}

TEST_F(RadioControlTest, EachThreadLeavesComAsItFoundIt) {
  // Made on one thread, used and released on others: none of them is left in the
  // multithreaded apartment (a single-threaded one can still be entered on each).
  Heard heard;
  std::unique_ptr<RadioManagement> radio;
  // CoInitializeEx for a single-threaded apartment returns S_OK only on a thread with no
  // apartment. It returns S_FALSE if the thread is already in one, and RPC_E_CHANGED_MODE if the
  // thread is multithreaded. Every success is balanced.
  auto sta_free = [] {
    HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(entered)) CoUninitialize();
    return entered == S_OK;
  };
  bool made = false, used = false, released = false;
  std::thread([&] {
    radio = std::make_unique<RadioManagement>(&Heard::Callback, &heard);
    made = sta_free();
  }).join();
  std::thread([&] {
    bool on = false;
    // The calls short-circuit: each must succeed, and the radio must first read as on.
    used = radio->GetRadioStatus(&on) == S_OK && on && radio->SetRadioStatus(false) == S_OK && sta_free();
  }).join();
  std::thread([&] {
    radio.reset();
    released = sta_free();
  }).join();
  EXPECT_TRUE(made);
  EXPECT_TRUE(used);
  EXPECT_TRUE(released);
  EXPECT_FALSE(BluetoothOn());
  // A thread in a single-threaded apartment keeps it.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    RadioManagement own;
    EXPECT_EQ(own.SetRadioStatus(true), S_OK);
  }
  // RPC_E_CHANGED_MODE shows the thread is still in its single-threaded apartment after
  // RadioManagement was destroyed. The failed call needs no uninitialise.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // Balances the single-threaded entry made before `own`.
  CoUninitialize();
  EXPECT_TRUE(BluetoothOn());
}

// Same image, with the radio manager removed, so RadioManagement falls back to the Bluetooth
// service state and the script or support library.
class NoRadioManagerTest : public RadioControlTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = RadioControlTest::image_overrides();
    image["radios"]["radio_manager"] = false;
    return image;
  }
};

TEST_F(NoRadioManagerTest, TheRadioIsReadFromTheBluetoothServiceAndSwitchedByTheScriptInTheUsersSession) {
  Heard heard;
  RadioManagement radio(&Heard::Callback, &heard);
  // The radio manager class is missing, yet reads and switches still succeed through the
  // fallbacks.
  EXPECT_EQ(radio.GetStatus(), REGDB_E_CLASSNOTREG);
  bool on = false;
  EXPECT_EQ(radio.GetRadioStatus(&on), S_OK);
  EXPECT_TRUE(on);
  EXPECT_EQ(radio.SetRadioStatus(false), S_OK);
  EXPECT_FALSE(BluetoothOn());
  EXPECT_TRUE(LoggedLine("Executing power shell script to manage bluetooth"));
  // The script ran as the user of session 1, from a folder only the service writes, by
  // the full paths of PowerShell and of the script, and is gone afterwards.
  auto scripts = ProcessesOf(L"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].session, 1u);
  EXPECT_EQ(scripts[0].user, optimization_test::kUserSid);
  EXPECT_FALSE(scripts[0].elevated) << "the user's own token";
  EXPECT_EQ(scripts[0].commandLine, std::wstring(L"\"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe\" "
                                                 L"\u2013ExecutionPolicy Bypass -File \"") +
                                        kScript + L"\" Off");
  // The script file is removed once it has run.
  EXPECT_FALSE(std::filesystem::exists(host(kScript)));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\scripts", SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  LPWSTR text = nullptr;
  // The folder's DACL is converted to SDDL and compared as text. Both allocations are freed with
  // LocalFree.
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  EXPECT_STREQ(text, L"D:PAI(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BA)(A;OICI;0x1200a9;;;BU)");
  LocalFree(text);
  LocalFree(sd);

  EXPECT_EQ(radio.GetRadioStatus(&on), S_OK);
  EXPECT_FALSE(on);
  // Asking for the state the radio has: no change is seen, so no success.
  EXPECT_EQ(radio.SetRadioStatus(false), E_NOINTERFACE);
  EXPECT_EQ(radio.SetRadioStatus(true), S_OK);
  EXPECT_TRUE(BluetoothOn());
}

TEST_F(NoRadioManagerTest, TheServicesStateIsOnOnlyForOne) {
  for (auto [state, on] : {std::pair{1u, true}, {0u, false}, {2u, false}}) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kBthservState, L"State", REG_DWORD, &state, sizeof state),
              ERROR_SUCCESS);
    // read is preset to the opposite of the expected value, so each pass shows the value was
    // written.
    bool read = !on;
    EXPECT_TRUE(BthRadioMgr::GetBluetoothPowerState(&read));
    EXPECT_EQ(read, on) << state;
  }
  // With State gone the read fails and leaves its output alone. RadioManagement then answers
  // E_NOINTERFACE and reports off.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kBthservState, L"State"), ERROR_SUCCESS);
  bool untouched = true;
  EXPECT_FALSE(BthRadioMgr::GetBluetoothPowerState(&untouched));
  EXPECT_TRUE(untouched);
  RadioManagement radio;
  bool on = true;
  EXPECT_EQ(radio.GetRadioStatus(&on), E_NOINTERFACE);
  EXPECT_FALSE(on);
}

TEST_F(NoRadioManagerTest, TheSupportLibraryIsLoadedOnlyFromWhereItIsRegistered) {
  struct Case {
    const wchar_t* value;
    DWORD type;
    const wchar_t* path;  // empty: not used
  } cases[] = {
      {L"C:\\Windows\\System32\\btstackradio.dll", REG_SZ, L"C:\\Windows\\System32\\btstackradio.dll"},
      {L"%SystemRoot%\\SysWOW64\\btstackradio.dll", REG_EXPAND_SZ, L"C:\\Windows\\SysWOW64\\btstackradio.dll"},
      // A bare name is the system folder's library, never one the search order finds first.
      {L"btstackradio.dll", REG_SZ, L"C:\\Windows\\system32\\btstackradio.dll"},
      {L"drivers\\btstackradio.dll", REG_SZ, L""},
      {L"..\\btstackradio.dll", REG_SZ, L""},
      {L"", REG_SZ, L""},
  };
  for (const auto& c : cases) {
    RegisterSupportLibrary(c.value, c.type);
    // path is preset to "?", so an expected empty result shows it is cleared on failure.
    std::wstring path = L"?";
    // Succeeds exactly when a path is expected: relative names with a folder, "..", and empty
    // values are refused.
    EXPECT_EQ(BthRadioMgr::GetBluetoothSupportDllPath(path), *c.path != 0) << c.value;
    // Compared ignoring case, as the bare-name case resolves to "system32".
    EXPECT_EQ(_wcsicmp(path.c_str(), c.path), 0) << c.value;
  }

  // Registered: the library switches and reads the radio, and no script is written.
  RegisterSupportLibrary(L"C:\\Windows\\System32\\btstackradio.dll");
  // With a registered library, switching goes through it, and the script path is never taken.
  EXPECT_TRUE(BthRadioMgr::EnableBluetoothRadio(false));
  EXPECT_FALSE(BluetoothOn());
  EXPECT_TRUE(LoggedLine("BluetoothEnableRadio success"));
  EXPECT_FALSE(LoggedLine("Executing power shell script to manage bluetooth"));
  bool on = true;
  EXPECT_TRUE(BthRadioMgr::GetBluetoothPowerState(&on));
  EXPECT_FALSE(on);
  // A registered library that cannot be loaded answers nothing: the state is not guessed.
  RegisterSupportLibrary(L"C:\\Windows\\System32\\missing.dll");
  // A registered library that cannot be loaded makes both the read and the switch fail.
  EXPECT_FALSE(BthRadioMgr::GetBluetoothPowerState(&on));
  EXPECT_FALSE(BthRadioMgr::SetBluetoothPowerOn(true));
}

}  // namespace
