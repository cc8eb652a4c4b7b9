// The active power scheme and the writing of power-setting values (PowrProf.dll).
// Every function returns a Win32 error code (ERROR_SUCCESS on success) and leaves the
// same code as the thread's last error. RootPowerKey / UserRootPowerKey must be NULL.
#pragma once
#include "powerbase.h"
#include "winreg.h"

// *ActivePolicyGuid receives a GUID allocated with LocalAlloc; the caller frees it with
// LocalFree. ERROR_FILE_NOT_FOUND when the machine has no active scheme.
WINBASEAPI DWORD WINAPI PowerGetActiveScheme(HKEY UserRootPowerKey, GUID** ActivePolicyGuid);
// Makes the scheme active (written to the registry as ActivePowerScheme, which raises
// the scheme-personality notification when the scheme changes). ERROR_FILE_NOT_FOUND
// for a scheme the machine does not have.
WINBASEAPI DWORD WINAPI PowerSetActiveScheme(HKEY UserRootPowerKey, const GUID* SchemeGuid);
// Writes the value of a setting into the scheme (a NULL subgroup is NO_SUBGROUP_GUID).
// ERROR_FILE_NOT_FOUND for an unknown scheme or setting, ERROR_INVALID_PARAMETER for a
// value outside the setting's range or options. The change takes effect the next time
// the scheme is made active.
WINBASEAPI DWORD WINAPI PowerWriteACValueIndex(HKEY RootPowerKey, const GUID* SchemeGuid,
                                               const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                               DWORD AcValueIndex);
WINBASEAPI DWORD WINAPI PowerWriteDCValueIndex(HKEY RootPowerKey, const GUID* SchemeGuid,
                                               const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                               DWORD DcValueIndex);
