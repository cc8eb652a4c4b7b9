// Power schemes (PowrProf.dll): enumeration, duplication, deletion, names and values.
// Windows keeps the schemes in the registry and so does the machine:
// HKLM\SYSTEM\CurrentControlSet\Control\Power\User\PowerSchemes\{scheme} holds a
// scheme's FriendlyName, Description and the values written into it
// ({subgroup}\{setting}: ACSettingIndex, DCSettingIndex);
// HKLM\SYSTEM\CurrentControlSet\Control\Power\PowerSettings\{subgroup}\{setting} holds
// a setting's name, its range (ValueMin, ValueMax, ValueIncrement, ValueUnits) or its
// options (numbered subkeys), and Windows's default per scheme
// (DefaultPowerSchemeValues\{scheme}). A value is the one written into the scheme, else
// the default for the scheme, else the default for the scheme's personality (the
// built-in scheme it descends from). A NULL subgroup is NO_SUBGROUP_GUID.
// Functions return a Win32 error code and leave it as the thread's last error.
#pragma once
#include "powerbase.h"
#include "powersetting.h"

typedef enum _POWER_DATA_ACCESSOR {
  ACCESS_AC_POWER_SETTING_INDEX = 0,
  ACCESS_DC_POWER_SETTING_INDEX = 1,
  ACCESS_FRIENDLY_NAME = 2,
  ACCESS_DESCRIPTION = 3,
  ACCESS_POSSIBLE_POWER_SETTING = 4,
  ACCESS_POSSIBLE_POWER_SETTING_FRIENDLY_NAME = 5,
  ACCESS_POSSIBLE_POWER_SETTING_DESCRIPTION = 6,
  ACCESS_DEFAULT_AC_POWER_SETTING = 7,
  ACCESS_DEFAULT_DC_POWER_SETTING = 8,
  ACCESS_POSSIBLE_VALUE_MIN = 9,
  ACCESS_POSSIBLE_VALUE_MAX = 10,
  ACCESS_POSSIBLE_VALUE_INCREMENT = 11,
  ACCESS_POSSIBLE_VALUE_UNITS = 12,
  ACCESS_ICON_RESOURCE = 13,
  ACCESS_DEFAULT_SECURITY_DESCRIPTOR = 14,
  ACCESS_ATTRIBUTES = 15,
  ACCESS_SCHEME = 16,
  ACCESS_SUBGROUP = 17,
  ACCESS_INDIVIDUAL_SETTING = 18,
  ACCESS_ACTIVE_SCHEME = 19,
  ACCESS_CREATE_SCHEME = 20
} POWER_DATA_ACCESSOR, *PPOWER_DATA_ACCESSOR;

// The GUID at Index of the schemes (ACCESS_SCHEME), of the subgroups
// (ACCESS_SUBGROUP; SchemeGuid NULL, ALL_POWERSCHEMES_GUID or an existing scheme) or of
// the settings of a subgroup (ACCESS_INDIVIDUAL_SETTING), in registry order.
// ERROR_NO_MORE_ITEMS past the end; a NULL Buffer asks for the size (16 bytes);
// ERROR_MORE_DATA when *BufferSize is smaller.
WINBASEAPI DWORD WINAPI PowerEnumerate(HKEY RootPowerKey, const GUID* SchemeGuid,
                                       const GUID* SubGroupOfPowerSettingsGuid, POWER_DATA_ACCESSOR AccessFlags,
                                       ULONG Index, UCHAR* Buffer, DWORD* BufferSize);

WINBASEAPI DWORD WINAPI PowerReadACValueIndex(HKEY RootPowerKey, const GUID* SchemeGuid,
                                              const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                              LPDWORD AcValueIndex);
WINBASEAPI DWORD WINAPI PowerReadDCValueIndex(HKEY RootPowerKey, const GUID* SchemeGuid,
                                              const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                              LPDWORD DcValueIndex);

// Copies a scheme with its name, description and values. When *DestinationSchemeGuid
// is NULL the copy gets a new GUID, returned in a LocalAlloc block (free it with
// LocalFree); otherwise the copy takes the GUID it points to (ERROR_ALREADY_EXISTS when
// that scheme exists).
WINBASEAPI DWORD WINAPI PowerDuplicateScheme(HKEY RootPowerKey, const GUID* SourceSchemeGuid,
                                             GUID** DestinationSchemeGuid);
// ERROR_ACCESS_DENIED for the active scheme, ERROR_FILE_NOT_FOUND for an unknown one.
WINBASEAPI DWORD WINAPI PowerDeleteScheme(HKEY RootPowerKey, const GUID* SchemeGuid);

// Names and descriptions of a scheme (subgroup and setting NULL), of a subgroup
// (setting NULL) or of a setting. Sizes are in bytes, characters * sizeof(WCHAR),
// terminator included. A NULL Buffer asks for the size; ERROR_MORE_DATA (with the size)
// when the buffer is too small.
WINBASEAPI DWORD WINAPI PowerReadFriendlyName(HKEY RootPowerKey, const GUID* SchemeGuid,
                                              const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                              PUCHAR Buffer, LPDWORD BufferSize);
WINBASEAPI DWORD WINAPI PowerWriteFriendlyName(HKEY RootPowerKey, const GUID* SchemeGuid,
                                               const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                               UCHAR* Buffer, DWORD BufferSize);
WINBASEAPI DWORD WINAPI PowerReadDescription(HKEY RootPowerKey, const GUID* SchemeGuid,
                                             const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                             PUCHAR Buffer, LPDWORD BufferSize);
WINBASEAPI DWORD WINAPI PowerWriteDescription(HKEY RootPowerKey, const GUID* SchemeGuid,
                                              const GUID* SubGroupOfPowerSettingsGuid, const GUID* PowerSettingGuid,
                                              UCHAR* Buffer, DWORD BufferSize);

// The legacy scheme records, filled from a scheme's current values.
typedef struct _USER_POWER_POLICY {
  ULONG Revision;
  POWER_ACTION_POLICY IdleAc;
  POWER_ACTION_POLICY IdleDc;
  ULONG IdleTimeoutAc;
  ULONG IdleTimeoutDc;
  UCHAR IdleSensitivityAc;
  UCHAR IdleSensitivityDc;
  UCHAR ThrottlePolicyAc;
  UCHAR ThrottlePolicyDc;
  SYSTEM_POWER_STATE MaxSleepAc;
  SYSTEM_POWER_STATE MaxSleepDc;
  ULONG Reserved[2];
  ULONG VideoTimeoutAc;
  ULONG VideoTimeoutDc;
  ULONG SpindownTimeoutAc;
  ULONG SpindownTimeoutDc;
  BOOLEAN OptimizeForPowerAc;
  BOOLEAN OptimizeForPowerDc;
  UCHAR FanThrottleToleranceAc;
  UCHAR FanThrottleToleranceDc;
  UCHAR ForcedThrottleAc;
  UCHAR ForcedThrottleDc;
} USER_POWER_POLICY, *PUSER_POWER_POLICY;

typedef struct _MACHINE_POWER_POLICY {
  ULONG Revision;
  SYSTEM_POWER_STATE MinSleepAc;
  SYSTEM_POWER_STATE MinSleepDc;
  SYSTEM_POWER_STATE ReducedLatencySleepAc;
  SYSTEM_POWER_STATE ReducedLatencySleepDc;
  ULONG DozeTimeoutAc;
  ULONG DozeTimeoutDc;
  ULONG DozeS4TimeoutAc;
  ULONG DozeS4TimeoutDc;
  UCHAR MinThrottleAc;
  UCHAR MinThrottleDc;
  UCHAR pad1[2];
  POWER_ACTION_POLICY OverThrottledAc;
  POWER_ACTION_POLICY OverThrottledDc;
} MACHINE_POWER_POLICY, *PMACHINE_POWER_POLICY;

typedef struct _POWER_POLICY {
  USER_POWER_POLICY user;
  MACHINE_POWER_POLICY mach;
} POWER_POLICY, *PPOWER_POLICY;

// Called once per scheme with its position, name and description (sizes in bytes,
// terminator included) and its policy; returning FALSE ends the enumeration.
typedef BOOLEAN(CALLBACK* PWRSCHEMESENUMPROC)(UINT Index, DWORD NameSize, LPWSTR Name, DWORD DescriptionSize,
                                              LPWSTR Description, PPOWER_POLICY Policy, LPARAM Context);
WINBASEAPI BOOLEAN WINAPI EnumPwrSchemes(PWRSCHEMESENUMPROC lpfn, LPARAM lParam);
