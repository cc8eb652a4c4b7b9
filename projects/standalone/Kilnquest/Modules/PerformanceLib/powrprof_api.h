// The power-management functions, looked up at run time in PowrProf.dll and User32.dll.
// Usable only when `valid`: both modules loaded and all twelve functions found.
#pragma once
#include <windows.h>

#include <powrprof.h>

struct PowrProfApi {
  PowrProfApi();
  ~PowrProfApi();
  PowrProfApi(const PowrProfApi&) = delete;
  PowrProfApi& operator=(const PowrProfApi&) = delete;

  HMODULE powrProf = nullptr;
  HMODULE user32 = nullptr;
  bool valid = false;

  decltype(&::PowerSetActiveScheme) PowerSetActiveScheme = nullptr;
  decltype(&::PowerGetActiveScheme) PowerGetActiveScheme = nullptr;
  decltype(&::PowerDeleteScheme) PowerDeleteScheme = nullptr;
  decltype(&::PowerEnumerate) PowerEnumerate = nullptr;
  decltype(&::EnumPwrSchemes) EnumPwrSchemes = nullptr;
  decltype(&::PowerReadACValueIndex) PowerReadACValueIndex = nullptr;
  decltype(&::PowerReadDCValueIndex) PowerReadDCValueIndex = nullptr;
  decltype(&::PowerReadFriendlyName) PowerReadFriendlyName = nullptr;
  decltype(&::PowerWriteACValueIndex) PowerWriteACValueIndex = nullptr;
  decltype(&::PowerWriteDCValueIndex) PowerWriteDCValueIndex = nullptr;
  decltype(&::RegisterPowerSettingNotification) RegisterPowerSettingNotification = nullptr;
  decltype(&::UnregisterPowerSettingNotification) UnregisterPowerSettingNotification = nullptr;
};

// The power-scheme optimisation's name for the same table.
using PowerSchemeApi = PowrProfApi;
