// The machine's radios and what hangs off them: the Bluetooth radio with its paired and
// connected remote devices, and the Wi-Fi adapters with the networks in range and the
// network each is connected to. Windows keeps this in memory; here it is tables:
//   radios            one row per radio: kind ("bluetooth" | "wifi"), the device
//                     instance id of its adapter, name, Bluetooth address, software and
//                     hardware switch states
//   bt_devices        remote Bluetooth devices: address, name, class of device, paired
//                     (remembered and authenticated), connected, last seen and used
//   wlan_networks     networks in range: SSID, signal, authentication and cipher
//                     (DOT11_* values), whether a profile exists and connects on its own
//   wlan_connections  the network a Wi-Fi radio is connected to
// A radio works while its adapter device runs (kq/machine/device_control.h) and both of
// its switches are on. Switching a radio off drops its connections; a Wi-Fi radio that
// comes back connects to the strongest network whose profile connects on its own.
// The Bluetooth radio's state is mirrored where Windows mirrors it: the value "State"
// (1 on, 0 off) of the key kBthservStateKey below HKLM.
//
// Change-log rows, in the transaction of the change:
//   radio.state           path = the radio's device instance id, detail = the new
//                         DEVICE_RADIO_STATE (0 on, 1 software off, 2 hardware off,
//                         3 both off)
//   bluetooth.connection  path = the remote address "xx:xx:xx:xx:xx:xx", detail = 1
//                         connected, 0 disconnected
//   wlan.connection       path = the interface GUID ("{...}", lower case), detail = the
//                         SSID connected to, empty when disconnected
//
// Image: "radios": {"radio_manager": bool (Windows 8 and later have the media radio
// manager), "bluetooth": [{"device", "name", "address", "class", "manufacturer",
// "subversion", "on", "hardware_on"}], "bluetooth_devices": [{"address", "name",
// "class", "paired", "connected"}], "wifi": [{"device", "on", "hardware_on",
// "connected": ssid}], "wlan_networks": [{"ssid", "signal", "auth", "cipher",
// "profile", "auto_connect"}]}. A radio whose adapter the image lacks is left out.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine::radios {

inline constexpr char kBluetooth[] = "bluetooth";
inline constexpr char kWifi[] = "wifi";
inline constexpr wchar_t kBthservStateKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\BTHSERV\\Parameters\\BluetoothControlPanelTasks";

// DEVICE_RADIO_STATE
enum RadioState : uint32_t { kRadioOn = 0, kSoftwareOff = 1, kHardwareOff = 2, kBothOff = 3 };

// A change the machine cannot make (no such radio, a connection while the radio is off,
// a device that is not paired, ...); code is the Win32 error Windows would give.
class radio_error : public std::runtime_error {
 public:
  radio_error(uint32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

struct Radio {
  int64_t id = 0;
  std::string kind;
  std::wstring device;  // instance id of the adapter
  std::wstring name;
  uint64_t address = 0;  // Bluetooth address; 0 for Wi-Fi
  bool sw_on = true;
  bool hw_on = true;
  bool device_running = true;  // present and enabled
  uint32_t state() const { return (sw_on ? 0u : kSoftwareOff) | (hw_on ? 0u : kHardwareOff); }
  bool working() const { return sw_on && hw_on && device_running; }
};

struct BtDevice {
  uint64_t address = 0;
  std::wstring name;
  uint32_t device_class = 0;
  bool paired = false;
  bool connected = false;
  int64_t last_seen = 0;  // FILETIME ticks, 0 never
  int64_t last_used = 0;
};

struct WlanNetwork {
  std::wstring ssid;
  uint32_t signal = 0;  // percent
  uint32_t auth = 1;    // DOT11_AUTH_ALGORITHM
  uint32_t cipher = 0;  // DOT11_CIPHER_ALGORITHM
  bool profile = false;
  bool auto_connect = false;
};

// Facts of the image's radios section.
bool has_radio_manager();

// Radios of a kind (all when empty), in id order, with their devices' running state.
std::vector<Radio> list(Connection& c, std::string_view kind = {});
std::optional<Radio> find(Connection& c, int64_t id);
std::optional<Radio> find_by_device(Connection& c, std::wstring_view instance_id);

// Each a transaction of its own; a switch to the state the radio has changes nothing and
// logs nothing.
void set_switch(int64_t radio, bool on, bool hardware = false);

std::vector<BtDevice> bt_devices(Connection& c);
// A paired device connects (radio working, ERROR_DEVICE_NOT_CONNECTED otherwise;
// ERROR_NOT_AUTHENTICATED for an unpaired one) or disconnects.
void bt_connect(uint64_t address, bool connect);
std::string format_address(uint64_t address);
// "xx:xx:xx:xx:xx:xx" (or without separators); nullopt when malformed.
std::optional<uint64_t> parse_address(std::string_view text);

std::vector<WlanNetwork> wlan_networks(Connection& c);
// The SSID the radio is connected to, empty when none.
std::wstring wlan_connection(Connection& c, int64_t radio);
// The interface GUID of a Wi-Fi radio: its adapter's NetCfgInstanceId ("{...}" lower
// case), empty when the driver key has none.
std::wstring interface_guid(Connection& c, const Radio& radio);
// Connects a working Wi-Fi radio to a network in range (ERROR_NOT_FOUND otherwise,
// ERROR_NDIS_DOT11_POWER_STATE_INVALID while the radio is off) or disconnects it.
void wlan_connect(int64_t radio, std::wstring_view ssid);
void wlan_disconnect(int64_t radio);

// Called by device_control inside its transaction when a device starts or stops running.
void device_changed(Connection& c, std::wstring_view instance_id, bool running);

void populate(Connection& c, const Json::Value& image);

}  // namespace kq::machine::radios
