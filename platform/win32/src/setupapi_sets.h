// The device information sets of setupapi.cpp, for the other SetupAPI sources.
#pragma once
#include <setupapi.h>

#include <cstdint>
#include <vector>

#include "kq/machine/devices.h"

namespace kq::win32::setupapi {

// Key of the parameters that belong to the whole set rather than one element.
inline constexpr DWORD kWholeSet = 0xFFFFFFFF;

// The device of a set's element; null with the last error set (ERROR_INVALID_HANDLE for
// an unknown set, ERROR_INVALID_USER_BUFFER or ERROR_INVALID_PARAMETER for the element).
const kq::machine::DeviceInfo* element(HDEVINFO set, PSP_DEVINFO_DATA data);
// An empty set (SetupDiCreateDeviceInfoList).
HDEVINFO create_empty();
// Adds a device to a set unless it is there, and fills data when given.
bool add_device(HDEVINFO set, const kq::machine::DeviceInfo& device, PSP_DEVINFO_DATA data);
// The class-install parameters of an element (by DevInst) or of the set (kWholeSet);
// null with ERROR_NO_CLASSINSTALL_PARAMS when there are none and create is false, with
// ERROR_INVALID_HANDLE when the set is unknown.
std::vector<uint8_t>* install_params(HDEVINFO set, DWORD devinst, bool create);

}  // namespace kq::win32::setupapi
