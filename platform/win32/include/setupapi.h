// SetupAPI device information sets over the machine's devices (their Enum registry keys
// and the device table). A set is a snapshot taken by SetupDiGetClassDevsW; its handle is
// released with SetupDiDestroyDeviceInfoList (not CloseHandle).
#pragma once
#include "winnt.h"
#include "winreg.h"

typedef PVOID HDEVINFO;
typedef DWORD DEVINST;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define SPDRP_CAPABILITIES 0x0000000F
#define SPDRP_UI_NUMBER 0x00000010
#define SPDRP_UPPERFILTERS 0x00000011
#define SPDRP_LOWERFILTERS 0x00000012
#define SPDRP_ENUMERATOR_NAME 0x00000016
#define SPDRP_INSTALL_STATE 0x00000022
#define SPDRP_MAXIMUM_PROPERTY 0x00000025

#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200L
#define ERROR_INVALID_CLASS 0xE0000206L
#define ERROR_INVALID_REG_PROPERTY 0xE0000209L
#define ERROR_INVALID_MACHINENAME 0xE0000220L

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// ClassGuid null needs DIGCF_ALLCLASSES; with DIGCF_DEVICEINTERFACE the GUID is an
// interface class and the set holds the devices that have such an interface. Enumerator:
// the first part of the instance id ("ACPI", "PCI", "USB"), or with
// DIGCF_DEVICEINTERFACE a device instance id. INVALID_HANDLE_VALUE on failure.
WINBASEAPI HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                                DWORD Flags);
// DeviceInfoSet must be null and MachineName null or empty (the local machine only).
WINBASEAPI HDEVINFO WINAPI SetupDiGetClassDevsExW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                                  DWORD Flags, HDEVINFO DeviceInfoSet, PCWSTR MachineName,
                                                  PVOID Reserved);
WINBASEAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// ERROR_NO_MORE_ITEMS past the last device; cbSize must be sizeof(SP_DEVINFO_DATA).
WINBASEAPI BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                             PSP_DEVINFO_DATA DeviceInfoData);
WINBASEAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The detail's cbSize is sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W); the size needed is
// the offset of DevicePath plus the path with its terminator.
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                        DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                        PSP_DEVINFO_DATA DeviceInfoData);
// The device's registry property; ERROR_INVALID_DATA when the device has none,
// ERROR_INSUFFICIENT_BUFFER (with type and size) when the buffer is too small. Sizes are
// bytes; a string of n characters takes (n + 1) * sizeof(WCHAR).
WINBASEAPI BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, PDWORD PropertyRegDataType,
                                                         PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                         PDWORD RequiredSize);
// Characters, terminator included.
WINBASEAPI BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                                   PDWORD RequiredSize);

// Device installation: class names, class-install parameters and the property change
// that enables or disables a device (administrators and LocalSystem only).
typedef UINT DI_FUNCTION;
#define DIF_PROPERTYCHANGE 0x00000012

#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_PROPCHANGE 0x00000003
#define DICS_START 0x00000004
#define DICS_STOP 0x00000005
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DICS_FLAG_CONFIGGENERAL 0x00000004

#define DIREG_DEV 0x00000001
#define DIREG_DRV 0x00000002
#define DIREG_BOTH 0x00000004

#define ERROR_INVALID_HWPROFILE 0xE0000202L
#define ERROR_KEY_DOES_NOT_EXIST 0xE0000204L
#define ERROR_NO_SUCH_DEVINST 0xE000020BL
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215L
#define ERROR_NO_SUCH_DEVICE_INTERFACE 0xE0000225L

typedef struct _SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

typedef struct _SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;

// The setup classes whose "Class" name is ClassName (without case). RequiredSize gets the
// count; ERROR_INSUFFICIENT_BUFFER when more than ClassGuidListSize exist.
WINBASEAPI BOOL WINAPI SetupDiClassGuidsFromNameW(PCWSTR ClassName, LPGUID ClassGuidList, DWORD ClassGuidListSize,
                                                  PDWORD RequiredSize);
WINBASEAPI BOOL WINAPI SetupDiClassGuidsFromNameExW(PCWSTR ClassName, LPGUID ClassGuidList, DWORD ClassGuidListSize,
                                                    PDWORD RequiredSize, PCWSTR MachineName, PVOID Reserved);
// Parameters for the next SetupDiCallClassInstaller of an element (or of the whole set
// when DeviceInfoData is null); a null header removes them. DIF_PROPERTYCHANGE takes an
// SP_PROPCHANGE_PARAMS.
WINBASEAPI BOOL WINAPI SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                     PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                     DWORD ClassInstallParamsSize);
WINBASEAPI BOOL WINAPI SetupDiGetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                     PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                     DWORD ClassInstallParamsSize, PDWORD RequiredSize);
// DIF_PROPERTYCHANGE only: DICS_ENABLE / DICS_DISABLE set or clear the global or the
// current hardware profile's disable flag (a device runs while neither is set);
// DICS_PROPCHANGE restarts nothing here. ERROR_ACCESS_DENIED unless administrator.
WINBASEAPI BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                                 PSP_DEVINFO_DATA DeviceInfoData);
// The device's hardware key (DIREG_DEV: "Device Parameters") or driver key (DIREG_DRV),
// global or of the current hardware profile; INVALID_HANDLE_VALUE with
// ERROR_KEY_DOES_NOT_EXIST when it does not exist.
WINBASEAPI HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                            DWORD HwProfile, DWORD KeyType, REGSAM samDesired);
WINBASEAPI HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND hwndParent);
// Adds the device behind a device-interface path to the set and describes the interface;
// ERROR_NO_SUCH_DEVICE_INTERFACE for an unknown path.
WINBASEAPI BOOL WINAPI SetupDiOpenDeviceInterfaceW(HDEVINFO DeviceInfoSet, PCWSTR DevicePath, DWORD OpenFlags,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
