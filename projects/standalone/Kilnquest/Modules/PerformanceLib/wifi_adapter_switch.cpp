/*
 * Finds the present devices of the setup classes named "Net" and reads each one's medium and
 * instance id from its driver key. Wi-Fi is disabled by matching device names against the WLAN
 * interfaces' descriptions. Wireless-medium adapters are enabled and their connection is made
 * through the Network Connections COM manager. The settings plug-in stores the record's radio
 * states. WLAN and Bluetooth queries open a client or search, read what they need and close it
 * again before returning.
 */
#include "wifi_adapter_switch.h"

#include <bluetoothapis.h>
#include <netcon.h>
#include <objbase.h>
#include <wlanapi.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "device_switch.h"
#include "log/line_prefix.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "utils/co_initializer.h"

// Older SDK headers lack the flag; its value is the one WLAN_AVAILABLE_NETWORK documents.
#ifndef WLAN_AVAILABLE_NETWORK_CONNECTED
#define WLAN_AVAILABLE_NETWORK_CONNECTED 0x00000001
#endif

namespace {

const tyk::log::area_tag g_tag("performance");

constexpr wchar_t kWifiEnable[] = L"zecfg://usercfg/Performance/WifiEnable";
constexpr wchar_t kBluetoothEnable[] = L"zecfg://usercfg/Performance/BluetoothEnable";
constexpr wchar_t kNetClass[] = L"Net";
constexpr wchar_t kMediaValue[] = L"*PhysicalMediaType";
constexpr wchar_t kInstanceIdValue[] = L"NetCfgInstanceId";
constexpr DWORD kWlanClientVersion = 2;
constexpr DWORD kInstanceIdRoom = 520;  // bytes

// NDIS physical media: wireless LAN, native 802.11, and the wired WAN that the enable and
// the device events also take for a radio.
constexpr DWORD kWirelessLan = 1;
constexpr DWORD kNative80211 = 9;
constexpr DWORD kWiredWan = 17;

// Null when the settings plug-in is absent; each caller checks before use.
std::shared_ptr<tyk::standalone::ISettingsSvc> Settings() {
  return tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(tyk::standalone::GetPluginManager());
}

// The setup classes named "Net"; empty when they cannot be had.
std::vector<GUID> NetClasses() {
  // Starts with room for 16 GUIDs; on ERROR_INSUFFICIENT_BUFFER it grows to `needed` and asks
  // again. The `needed <= size` test stops a retry that could not grow the buffer.
  std::vector<GUID> classes(16);
  DWORD needed = 0;
  while (!SetupDiClassGuidsFromNameExW(kNetClass, classes.data(), static_cast<DWORD>(classes.size()), &needed,
                                       nullptr, nullptr)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= classes.size()) return {};
    classes.resize(needed);
  }
  // Shrinks to the count actually returned, e.g. 16 slots with needed 1 leave one GUID.
  classes.resize(needed);
  return classes;
}

// The visitor gives no result, so the wrapper hands back true for every device.
void ForEachNetworkAdapter(const std::function<void(HDEVINFO, SP_DEVINFO_DATA&)>& visit) {
  for (const GUID& setupClass : NetClasses())
    ForEachPresentDevice(setupClass, [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
      visit(set, device);
      return true;
    });
}

// The adapter's medium and, when asked, its instance id, from its driver key.
bool ReadDriverKey(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD& media, std::wstring* instanceId) {
  // SetupDiOpenDevRegKey signals failure with INVALID_HANDLE_VALUE, not null.
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return false;
  DWORD type = 0, size = sizeof media;
  // Counts as read only when the value is a REG_DWORD of exactly four bytes.
  bool read = RegQueryValueExW(key, kMediaValue, nullptr, &type, reinterpret_cast<BYTE*>(&media), &size) ==
                  ERROR_SUCCESS &&
              type == REG_DWORD && size == sizeof media;
  // The instance id is read only after the medium is read; a failed read leaves it empty, which
  // the enable takes as no connection to make.
  if (read && instanceId) {
    // Holds 260 wide characters plus one zero that RegGetValueW never writes (it is given 520
    // bytes), so a value filling the room still ends in zero.
    std::vector<wchar_t> id(kInstanceIdRoom / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = kInstanceIdRoom;
    if (RegGetValueW(key, nullptr, kInstanceIdValue, RRF_RT_ANY, nullptr, id.data(), &bytes) == ERROR_SUCCESS)
      instanceId->assign(id.data());
    else
      instanceId->clear();
  }
  RegCloseKey(key);
  return read;
}

// The WLAN client, open for the life of the object.
class WlanClient {
 public:
  WlanClient() {
    DWORD negotiated = 0;
    // A failed open leaves the handle null, so Interfaces returns false and the destructor closes
    // nothing.
    if (WlanOpenHandle(kWlanClientVersion, nullptr, &negotiated, &handle_) != ERROR_SUCCESS) handle_ = nullptr;
  }
  ~WlanClient() {
    if (handle_) WlanCloseHandle(handle_, nullptr);
  }
  WlanClient(const WlanClient&) = delete;
  WlanClient& operator=(const WlanClient&) = delete;
  HANDLE get() const { return handle_; }

  // The interfaces; false when they cannot be listed.
  bool Interfaces(std::vector<WLAN_INTERFACE_INFO>& interfaces) const {
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    if (!handle_ || WlanEnumInterfaces(handle_, nullptr, &list) != ERROR_SUCCESS || !list) return false;
    // Copied out before WlanFreeMemory releases the list.
    interfaces.assign(list->InterfaceInfo, list->InterfaceInfo + list->dwNumberOfItems);
    WlanFreeMemory(list);
    return true;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Enables the wireless adapters and connects their connections; calls `connected` for
// each connection made.
void EnableWirelessAdaptersAnd(const std::function<void()>& connected) {
  ForEachNetworkAdapter([&](HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD media = 0;
    std::wstring instanceId;
    if (!ReadDriverKey(set, device, media, &instanceId)) return;
    if (media != kWirelessLan && media != kNative80211 && media != kWiredWan) return;
    // The enable's result is not checked; the connection is tried either way.
    ChangeDeviceState(set, device, DICS_ENABLE, DICS_FLAG_GLOBAL);
    if (instanceId.empty()) return;
    // ConnectNetConnection throws when COM cannot be entered; catching it here lets the other
    // adapters still be enabled.
    try {
      if (ConnectNetConnection(instanceId) == S_OK) connected();
    } catch (const std::exception& e) {
      TYK_LOG(7, &g_tag, L"ConnectNetConnection exception: %hs", e.what());
    }
  });
}

}  // namespace

WifiAdapterSwitch::WifiAdapterSwitch() {
  auto settings = Settings();
  if (!settings) throw std::runtime_error("could not get settings interface");
  // The field's default seeds the read, so a failed read keeps it; -1 goes in as 0xFFFFFFFF and
  // comes back as -1.
  uint32_t value = static_cast<uint32_t>(wifiEnabled);
  settings->GetDword(kWifiEnable, &value);
  wifiEnabled = static_cast<int32_t>(value);
  value = static_cast<uint32_t>(bluetoothEnabled);
  settings->GetDword(kBluetoothEnable, &value);
  bluetoothEnabled = static_cast<int32_t>(value);
}

void WifiAdapterSwitch::Save() {
  auto settings = Settings();
  if (!settings) return;
  settings->SetDword(kWifiEnable, static_cast<uint32_t>(wifiEnabled));
  settings->SetDword(kBluetoothEnable, static_cast<uint32_t>(bluetoothEnabled));
}

bool WifiAdapterSwitch::DisableWifi() {
  std::vector<std::wstring> descriptions;
  {
    WlanClient wlan;
    std::vector<WLAN_INTERFACE_INFO> interfaces;
    // When the WLAN service cannot be asked, nothing is disabled and the answer is the stored
    // state, e.g. true if an earlier run set 0.
    if (!wlan.Interfaces(interfaces)) return wifiEnabled == 0;
    // Only the descriptions are kept; the WLAN client closes at the end of this block, before the
    // devices are enumerated.
    for (const auto& info : interfaces) descriptions.emplace_back(info.strInterfaceDescription);
  }
  ForEachNetworkAdapter([&](HDEVINFO set, SP_DEVINFO_DATA& device) {
    const std::wstring name = DeviceName(set, device);
    for (const auto& description : descriptions) {
      if (name != description) continue;
      // The field becomes 0 only on a successful disable; the first matching description ends the
      // search for this device.
      if (ChangeDeviceState(set, device, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC)) wifiEnabled = 0;
      break;
    }
  });
  return wifiEnabled == 0;
}

bool WifiAdapterSwitch::EnableWifi() {
  // The field becomes 1 only when some connection returned S_OK; otherwise it keeps its value, and
  // the result is true all the same.
  EnableWirelessAdaptersAnd([this] { wifiEnabled = 1; });
  return true;
}

bool EnableWirelessAdapters() {
  EnableWirelessAdaptersAnd([] {});
  return true;
}

HRESULT ConnectNetConnection(const std::wstring& instanceId) {
  GUID wanted{};
  // A string that is no GUID returns its parse error before COM is entered.
  HRESULT result = CLSIDFromString(instanceId.c_str(), &wanted);
  if (FAILED(result)) return result;
  tyk::wrappers::co_initializer com;
  INetConnectionManager* manager = nullptr;
  result = CoCreateInstance(CLSID_ConnectionManager, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_NO_CODE_DOWNLOAD,
                            IID_INetConnectionManager, reinterpret_cast<void**>(&manager));
  if (FAILED(result)) return result;
  IEnumNetConnection* connections = nullptr;
  result = manager->EnumConnections(NCME_DEFAULT, &connections);
  if (FAILED(result) || !connections) {
    manager->Release();
    return FAILED(result) ? result : E_FAIL;
  }
  // Stays the result when no connection's GUID matches.
  result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  for (;;) {
    INetConnection* connection = nullptr;
    ULONG fetched = 0;
    // The end of the enumeration and any enumeration error both end the search.
    if (connections->Next(1, &connection, &fetched) != S_OK || fetched == 0 || !connection) break;
    NETCON_PROPERTIES* properties = nullptr;
    HRESULT read = connection->GetProperties(&properties);
    // A failure to read properties ends the search, and its error replaces any earlier Connect
    // result.
    if (FAILED(read) || !properties) {
      connection->Release();
      result = FAILED(read) ? read : E_FAIL;
      break;
    }
    // Every matching connection is connected, and the last one's result is kept.
    if (IsEqualGUID(properties->guidId, wanted)) result = connection->Connect();
    // The two strings inside NETCON_PROPERTIES are freed separately, before the structure itself.
    CoTaskMemFree(properties->pszwName);
    CoTaskMemFree(properties->pszwDeviceName);
    CoTaskMemFree(properties);
    connection->Release();
  }
  connections->Release();
  manager->Release();
  return result;
}

bool HasWlanInterface(bool* exists) {
  WlanClient wlan;
  std::vector<WLAN_INTERFACE_INFO> interfaces;
  if (!wlan.Interfaces(interfaces)) return false;
  *exists = !interfaces.empty();
  return true;
}

bool IsWlanConnected() {
  WlanClient wlan;
  std::vector<WLAN_INTERFACE_INFO> interfaces;
  if (!wlan.Interfaces(interfaces)) return false;
  for (const auto& info : interfaces) {
    PWLAN_AVAILABLE_NETWORK_LIST networks = nullptr;
    // An interface whose network list cannot be had is skipped rather than failing the whole
    // check.
    if (WlanGetAvailableNetworkList(wlan.get(), &info.InterfaceGuid, 0, nullptr, &networks) != ERROR_SUCCESS ||
        !networks)
      continue;
    bool connected = false;
    for (DWORD index = 0; index < networks->dwNumberOfItems && !connected; ++index)
      connected = (networks->Network[index].dwFlags & WLAN_AVAILABLE_NETWORK_CONNECTED) != 0;
    WlanFreeMemory(networks);
    if (connected) return true;
  }
  return false;
}

bool IsBluetoothDeviceConnected() {
  BLUETOOTH_FIND_RADIO_PARAMS radioSearch{sizeof radioSearch};
  HANDLE radio = nullptr;
  HBLUETOOTH_RADIO_FIND radios = BluetoothFindFirstRadio(&radioSearch, &radio);
  if (!radios) return false;
  bool connected = false;
  do {
    BLUETOOTH_DEVICE_SEARCH_PARAMS search{};
    search.dwSize = sizeof search;
    search.fReturnConnected = TRUE;
    search.hRadio = radio;
    BLUETOOTH_DEVICE_INFO device{};
    device.dwSize = sizeof device;
    // Only connected devices are asked for, so the first one found decides this radio; fConnected
    // is still checked.
    if (HBLUETOOTH_DEVICE_FIND devices = BluetoothFindFirstDevice(&search, &device)) {
      connected = device.fConnected != FALSE;
      BluetoothFindDeviceClose(devices);
    }
    // Each radio's handle is closed before the next radio is fetched.
    CloseHandle(radio);
    radio = nullptr;
  } while (!connected && BluetoothFindNextRadio(radios, &radio));
  BluetoothFindRadioClose(radios);
  return connected;
}

bool IsWifiAdapterInterface(const std::wstring& interfacePath) {
  // A set with no class, so the device behind the interface path can be opened into it.
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return false;
  DWORD media = 0;
  bool read = false;
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  if (SetupDiOpenDeviceInterfaceW(set, interfacePath.c_str(), 0, &interfaceData)) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    DWORD needed = 0;
    // Asked without room: it fails for the size, and names the device all the same.
    if (SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &needed, &device) ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER)
      read = ReadDriverKey(set, device, media, nullptr);
  }
  SetupDiDestroyDeviceInfoList(set);
  // A medium that was not read stays 0, which matches none of the three and gives false.
  return read && (media == kWirelessLan || media == kNative80211 || media == kWiredWan);
}
