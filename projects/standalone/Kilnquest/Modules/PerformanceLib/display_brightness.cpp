/*
 * Opens the panel device with no sharing, asks the driver once for its brightness block and closes
 * the handle before choosing a value.
 */
#include "display_brightness.h"

#include <windows.h>
#include <ntddvdeo.h>

uint32_t PresentDisplayBrightness(uint32_t fallback) {
  HANDLE lcd = CreateFileW(L"\\\\.\\LCD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (lcd == INVALID_HANDLE_VALUE) return fallback;
  DISPLAY_BRIGHTNESS brightness{};
  DWORD returned = 0;
  BOOL asked = DeviceIoControl(lcd, IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS, nullptr, 0, &brightness, sizeof brightness,
                               &returned, nullptr);
  CloseHandle(lcd);
  if (!asked) return fallback;
  // When both policy bits are set, the AC value wins.
  if (brightness.ucDisplayPolicy & DISPLAYPOLICY_AC) return brightness.ucACBrightness;
  if (brightness.ucDisplayPolicy & DISPLAYPOLICY_DC) return brightness.ucDCBrightness;
  return brightness.ucACBrightness;
}
