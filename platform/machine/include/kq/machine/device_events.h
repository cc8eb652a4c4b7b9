// Device-interface arrivals and removals: Plug and Play announces them to everyone who
// registered for the interface class (RegisterDeviceNotificationW).
//
// The change-log rows are those of devices.h (log_interface_change). An interface of the
// machine's table with that name is enabled or disabled with it; a name the table does
// not hold is announced all the same, with an empty instance id.
#pragma once
#include <string_view>

namespace kq::machine {

// Throws std::invalid_argument for a class that is no GUID or an empty name.
void device_interface_arrival(std::wstring_view class_guid, std::wstring_view name);
void device_interface_removal(std::wstring_view class_guid, std::wstring_view name);

}  // namespace kq::machine
