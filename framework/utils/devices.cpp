/*
 * Lists the devices of one setup class, or of all classes, as records of registry-property
 * strings. enum_devices opens a device-information set, walks it by index, and fills each record
 * through get_device_property_string and get_device_instance_id. Both readers use the two-call
 * pattern: first ask for the size, then read into a buffer of that size. A reader's exception
 * leaves the list unfinished, and the set is still destroyed.
 */
#include "utils/devices.h"

#include <vector>

#include "exceptions/exceptions.h"

namespace tyk::systools {

std::wstring get_device_property_string(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0, size = 0;
  // A size query that succeeds with no buffer means the property holds no data, which gives an
  // empty string.
  if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size)) return {};
  DWORD error = GetLastError();
  // ERROR_INVALID_DATA is what the device reports when it lacks the property.
  if (error == ERROR_INVALID_DATA) return {};
  if (error == ERROR_INSUFFICIENT_BUFFER && (type == REG_SZ || type == REG_MULTI_SZ) && size != 0) {
    // The size is in bytes and the buffer gets one extra element. For example, 10 bytes gives 6
    // elements, 10 bytes are passed in, and the last element stays NUL.
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(text.data()),
                                          static_cast<DWORD>(size / sizeof(wchar_t) * sizeof(wchar_t)), &size))
      return text.data();  // up to its first NUL; the extra element keeps it terminated
  }
  // This is reached for any other error or type, and also when the second read fails. The property
  // number goes into the message.
  throw tyk::exceptions::error(GetLastError(), "Unable to retrieve device property (0x%08lx)!", property);
}

std::wstring get_device_instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DWORD length = 0;
  // This call is expected to fail and only report the needed length in characters. A length of
  // zero means even the query failed.
  SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &length);
  if (length == 0) throw tyk::exceptions::error(GetLastError(), "Unable to retrieve device instance identifier!");
  std::vector<wchar_t> id(length + 1, L'\0');
  if (!SetupDiGetDeviceInstanceIdW(set, &device, id.data(), length, nullptr))
    throw tyk::exceptions::error(GetLastError(), "Unable to retrieve device instance identifier!");
  return id.data();
}

std::list<device_record> enum_devices(const GUID* class_guid) {
  std::list<device_record> devices;
  // Without DIGCF_PRESENT the set also holds devices that are not connected.
  HDEVINFO set = SetupDiGetClassDevsW(class_guid, nullptr, nullptr, class_guid ? 0 : DIGCF_ALLCLASSES);
  // A set that cannot be opened gives an empty list rather than an exception.
  if (set == INVALID_HANDLE_VALUE) return devices;
  // This destroys the set on both the return path and the throw path.
  struct Release {
    HDEVINFO set;
    ~Release() { SetupDiDestroyDeviceInfoList(set); }
  } release{set};
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // The loop ends at the first index that SetupDiEnumDeviceInfo refuses, normally past the last
  // device.
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    device_record r;
    r.service = get_device_property_string(set, device, SPDRP_SERVICE);
    r.friendly_name = get_device_property_string(set, device, SPDRP_FRIENDLYNAME);
    r.description = get_device_property_string(set, device, SPDRP_DEVICEDESC);
    r.class_name = get_device_property_string(set, device, SPDRP_CLASS);
    r.hardware_id = get_device_property_string(set, device, SPDRP_HARDWAREID);
    r.instance_id = get_device_instance_id(set, device);
    devices.push_back(std::move(r));
  }
  return devices;
}

}  // namespace tyk::systools
