// The devices of a device setup class with their main registry properties (SetupAPI).
#pragma once
#include <windows.h>
#include <setupapi.h>

#include <list>
#include <string>

namespace tyk::systools {

struct device_record {
  std::wstring service;        // SPDRP_SERVICE
  std::wstring friendly_name;  // SPDRP_FRIENDLYNAME
  std::wstring description;    // SPDRP_DEVICEDESC
  std::wstring instance_id;
  std::wstring class_name;   // SPDRP_CLASS
  std::wstring hardware_id;  // the first of SPDRP_HARDWAREID
};

// Every device of the class, present or not (every class when null), in enumeration
// order; a property a device lacks is empty. Property readers' errors propagate.
std::list<device_record> enum_devices(const GUID* class_guid);
// Throws tyk::exceptions::error with the last error when it cannot be read.
std::wstring get_device_instance_id(HDEVINFO set, SP_DEVINFO_DATA& device);
// The text of a REG_SZ or REG_MULTI_SZ property (a multi-string's first entry), empty
// when the device has no such property; other failures throw tyk::exceptions::error.
std::wstring get_device_property_string(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property);

}  // namespace tyk::systools
