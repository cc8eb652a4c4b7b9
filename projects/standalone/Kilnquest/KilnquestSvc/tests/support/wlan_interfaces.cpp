/*
 * Counts WLAN interfaces through a WLAN API client handle and its interface list.
 */
#include "wlan_interfaces.h"

#include <windows.h>
#include <wlanapi.h>

namespace kq_service_testing {

int wlan_interfaces() {
  HANDLE client = nullptr;
  DWORD version = 0;
  if (WlanOpenHandle(2, nullptr, &version, &client) != ERROR_SUCCESS) return -1;
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  int count = -1;
  if (WlanEnumInterfaces(client, nullptr, &list) == ERROR_SUCCESS) count = static_cast<int>(list->dwNumberOfItems);
  // The list is freed only when enumeration allocated one; the handle is closed either way.
  if (list) WlanFreeMemory(list);
  WlanCloseHandle(client, nullptr);
  return count;
}

}  // namespace kq_service_testing
