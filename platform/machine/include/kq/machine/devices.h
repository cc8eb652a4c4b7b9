// Devices of the machine as Plug and Play knows them. What Windows keeps in the registry
// stays there: each device's properties under HKLM\SYSTEM\CurrentControlSet\Enum\<instance
// id> (DeviceDesc, FriendlyName, HardwareID, Service, Class, ClassGUID, Driver, Mfg, ...),
// each setup class under Control\Class\{guid} ("Class" and, per driver, a numbered
// subkey). What Windows keeps in memory is a table: the devices in enumeration order with
// their state (present, disabled, problem code) and their device interfaces.
//
// Image: "device_classes": {"{guid}": {"name": "Battery", "description": "Batteries"}},
// "devices": [{"instance_id", "class_guid", "description", "friendly_name",
// "manufacturer", "service", "hardware_ids": [...], "compatible_ids": [...],
// "location", "present", "disabled", "interfaces": ["{guid}" or {"class_guid",
// "reference"}], "values": {<more Enum values in image form>}, "driver": {<values of the
// driver key>}}].
#pragma once
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine {

struct DeviceInfo {
  int64_t ord = 0;           // enumeration order; also the device's DEVINST
  std::wstring instance_id;  // "ACPI\PNP0C0A\1", as written
  std::wstring class_guid;   // "{72631e54-78a4-11d0-bcf7-00aa00b7b32a}"
  bool present = true;
  bool disabled = false;
  uint32_t problem = 0;
};

struct DeviceInterfaceInfo {
  int64_t id = 0;
  std::wstring class_guid;
  std::wstring instance_id;  // the device's
  std::wstring reference;
  std::wstring path;  // "\\?\acpi#pnp0c0a#1#{72631e53-...}"
  bool enabled = true;
};

// "{xxxxxxxx-...}" in lower case; empty when the text is not a GUID.
std::wstring normalize_guid(std::wstring_view text);

std::vector<DeviceInfo> list_devices(Connection& c);
std::optional<DeviceInfo> find_device(Connection& c, std::wstring_view instance_id);
std::vector<DeviceInterfaceInfo> list_device_interfaces(Connection& c, std::wstring_view class_guid);
// Registry path of a device's key below HKEY_LOCAL_MACHINE.
std::wstring device_key_path(std::wstring_view instance_id);
// The symbolic link name Windows gives a device interface.
std::wstring device_interface_path(std::wstring_view instance_id, std::wstring_view class_guid,
                                   std::wstring_view reference);

// Adds a device (registry and table) inside the caller's transaction and logs
// "device.arrival" (path = instance id) when it is present.
void add_device(Connection& c, const Json::Value& device);

// Plug and Play announcements, one change-log row per device interface, in the caller's
// transaction: kind "device.arrival" or "device.removal", path = the device's instance
// id, detail = "{interface class guid} <interface path>". A row with an empty detail
// announces the device itself.
void log_interface_change(Connection& c, std::wstring_view instance_id, std::wstring_view class_guid,
                          std::wstring_view path, bool arrival);
// Announces every interface of a device, then the device itself.
void log_device_change(Connection& c, std::wstring_view instance_id, bool arrival);
void populate_devices(Connection& c, const Json::Value& image);

}  // namespace kq::machine
