// The SDK's version helpers: thresholds checked with VerifyVersionInfoW.
#pragma once
#include "winbase.h"

// Each value holds the major version in the high byte and the minor version in the low byte:
// 0x0601 is 6.1 and 0x0A00 is 10.0, the same pairs the helpers below pass as separate arguments.
#define _WIN32_WINNT_VISTA 0x0600
#define _WIN32_WINNT_WIN7 0x0601
#define _WIN32_WINNT_WIN8 0x0602
#define _WIN32_WINNT_WINBLUE 0x0603
#define _WIN32_WINNT_WIN10 0x0A00

// Fields not set stay zero, and each of the three thresholds is tested with VER_GREATER_EQUAL, so
// the result is true only when VerifyVersionInfoW finds the image's version meets them.
inline bool IsWindowsVersionOrGreater(WORD wMajorVersion, WORD wMinorVersion, WORD wServicePackMajor) {
  OSVERSIONINFOEXW osvi = {};
  osvi.dwOSVersionInfoSize = sizeof(osvi);
  osvi.dwMajorVersion = wMajorVersion;
  osvi.dwMinorVersion = wMinorVersion;
  osvi.wServicePackMajor = wServicePackMajor;
  DWORDLONG mask = VerSetConditionMask(
      VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), VER_MINORVERSION,
                          VER_GREATER_EQUAL),
      VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&osvi, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

inline bool IsWindowsVistaOrGreater() { return IsWindowsVersionOrGreater(6, 0, 0); }
inline bool IsWindows7OrGreater() { return IsWindowsVersionOrGreater(6, 1, 0); }
// Only this helper asks for a service pack: version 6.1 with service pack 1.
inline bool IsWindows7SP1OrGreater() { return IsWindowsVersionOrGreater(6, 1, 1); }
inline bool IsWindows8OrGreater() { return IsWindowsVersionOrGreater(6, 2, 0); }
inline bool IsWindows8Point1OrGreater() { return IsWindowsVersionOrGreater(6, 3, 0); }
inline bool IsWindows10OrGreater() { return IsWindowsVersionOrGreater(10, 0, 0); }
