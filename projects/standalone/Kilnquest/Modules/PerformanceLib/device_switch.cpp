/*
 * Wraps the SetupAPI device-installer calls: ChangeDeviceState stores property-change parameters
 * on one device and then runs the class installer. ForEachPresentDevice builds a present-device
 * list for a setup class, hands each entry to a visitor and frees the list. DeviceName reads
 * registry text properties through TextProperty. The HDEVINFO and SP_DEVINFO_DATA a visitor
 * receives belong to that list, which is destroyed when the walk returns.
 */
#include "device_switch.h"

#include <algorithm>
#include <vector>

namespace {

// The first read takes up to 1024 bytes, which is 512 wide characters; longer text costs a second
// call.
constexpr DWORD kNameRoom = 1024;  // bytes

// A text property; false when the device has none.
bool TextProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, std::wstring& text) {
  std::vector<BYTE> buffer(kNameRoom);
  DWORD type = 0, needed = 0;
  BOOL read = SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer.data(),
                                                static_cast<DWORD>(buffer.size()), &needed);
  // The second call is made only when the first one reported a string longer than the buffer; any
  // other failure ends at the check below.
  if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER && type == REG_SZ && needed > buffer.size()) {
    buffer.resize(needed);
    read = SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer.data(),
                                             static_cast<DWORD>(buffer.size()), &needed);
  }
  if (!read || type != REG_SZ) return false;
  const auto* chars = reinterpret_cast<const wchar_t*>(buffer.data());
  // needed counts bytes and may include the terminator. A 12-byte answer gives six characters, and
  // the cut below drops the null to leave five.
  size_t count = std::min<size_t>(needed, buffer.size()) / sizeof(wchar_t);
  text.assign(chars, count);
  text.resize(text.find(L'\0') == std::wstring::npos ? text.size() : text.find(L'\0'));
  return true;
}

}  // namespace

bool ChangeDeviceState(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD stateChange, DWORD scope) {
  SP_PROPCHANGE_PARAMS change{};
  change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  change.StateChange = stateChange;
  change.Scope = scope;
  change.HwProfile = 0;
  return SetupDiSetClassInstallParamsW(set, &device, &change.ClassInstallHeader, sizeof change) &&
         SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device);
}

bool ForEachPresentDevice(const GUID& setupClass, const std::function<bool(HDEVINFO, SP_DEVINFO_DATA&)>& visit) {
  HDEVINFO set = SetupDiGetClassDevsExW(&setupClass, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index)
    if (!visit(set, device)) break;
  SetupDiDestroyDeviceInfoList(set);
  return true;
}

std::wstring DeviceName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  std::wstring name;
  if (TextProperty(set, device, SPDRP_FRIENDLYNAME, name)) return name;
  name.clear();
  TextProperty(set, device, SPDRP_DEVICEDESC, name);
  return name;
}
