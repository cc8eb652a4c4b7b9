// Wi-Fi switched by disabling and enabling the wireless network adapters as the device
// installer does it, the adapters' network connections made again, and what the WLAN and
// Bluetooth APIs tell of the radios. Any thread; nothing here holds a thread or throws
// except the record's constructor.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

// The radio states the performance module stores ("zecfg://usercfg/Performance/WifiEnable"
// and ".../BluetoothEnable"; -1 unknown, 0 off, 1 on), loaded at construction and written
// back by Save. Its owner uses it from one thread at a time.
struct WifiAdapterSwitch {
  int32_t wifiEnabled = -1;
  int32_t bluetoothEnabled = -1;

  // std::runtime_error "could not get settings interface" without the settings plug-in;
  // a setting that cannot be read leaves its field unknown (-1).
  WifiAdapterSwitch();
  // Writes both fields; nothing without the settings plug-in.
  void Save();
  // Disables (in the current hardware profile) each adapter named like a WLAN interface;
  // true when Wi-Fi enabled is 0 afterwards. Nothing is disabled when the WLAN service
  // cannot be asked.
  bool DisableWifi();
  // Enables every wireless adapter (media 1, 9 and 17) and connects its network
  // connection; Wi-Fi enabled becomes 1 when a connection was made. Always true.
  bool EnableWifi();
};

// EnableWifi without a record (the uninstall command's form). Always true.
bool EnableWirelessAdapters();
// Connects the network connection of the adapter whose NetCfgInstanceId is given
// ("{...}"): the matched connection's result, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// when none matches, or why the connections could not be listed. Throws
// tyk::exceptions::error when COM cannot be entered on the thread.
HRESULT ConnectNetConnection(const std::wstring& instanceId);

// `exists`: at least one WLAN interface exists (a disabled adapter has none). False when
// the WLAN service cannot be asked.
bool HasWlanInterface(bool* exists);
// Some WLAN interface is connected to a network.
bool IsWlanConnected();
// A remote Bluetooth device is connected to a local radio.
bool IsBluetoothDeviceConnected();

// The network adapter behind a device-interface path counts for Wi-Fi: its medium is
// wireless LAN, native 802.11 or wired WAN (as the enable takes it), not Ethernet.
bool IsWifiAdapterInterface(const std::wstring& interfacePath);
