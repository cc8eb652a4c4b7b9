// Enabling and disabling devices, as the device installer does on DIF_PROPERTYCHANGE.
// Windows keeps two disable flags: a global one in the device's Enum key ("ConfigFlags",
// CONFIGFLAG_DISABLED) and one of the hardware profile ("CSConfigFlags" under
// HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\0001\System\CurrentControlSet\Enum\<id>,
// CSCONFIGFLAG_DISABLED); the device runs only while neither is set. The table devices
// keeps the outcome (disabled, problem CM_PROB_DISABLED).
//
// When the outcome changes, each device interface of a present device comes or goes:
// "device.arrival" / "device.removal" with path = the device instance id and detail =
// "{interface class guid} <interface path>" (the DBT_DEVTYP_DEVICEINTERFACE broadcast
// Windows sends), in the transaction of the change.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kq/machine/db.h"

namespace kq::machine {

enum class DeviceScope { global, config_specific };

inline constexpr uint32_t kConfigFlagDisabled = 0x1;    // ConfigFlags
inline constexpr uint32_t kCsConfigFlagDisabled = 0x1;  // CSConfigFlags
inline constexpr uint32_t kProblemDisabled = 22;        // CM_PROB_DISABLED

// A string value of a key below HKEY_LOCAL_MACHINE, without its terminator; nullopt when
// the key or the value is missing.
std::optional<std::wstring> hklm_string(Connection& c, std::wstring_view key_path, std::wstring_view name);

// HKLM path of the current hardware profile's copy of a device's Enum key.
std::wstring device_profile_key_path(std::wstring_view instance_id);
// HKLM path of the device's driver key ("SYSTEM\CurrentControlSet\Control\Class\{guid}\0000"),
// empty when the device has no driver.
std::wstring device_driver_key_path(Connection& c, std::wstring_view instance_id);

// Sets or clears one of the flags, inside the caller's transaction. Returns whether the
// device's running state changed. Throws std::runtime_error for an unknown device.
bool set_device_enabled(Connection& c, std::wstring_view instance_id, bool enable, DeviceScope scope);

// Neither flag set (read from the table).
bool device_running(Connection& c, std::wstring_view instance_id);

}  // namespace kq::machine
