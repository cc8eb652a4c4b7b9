// The configuration manager's list of device interfaces: the symbolic links of one
// interface class (the present ones, or all), as one list of zero-terminated strings
// ending in an empty one. Answered from the machine's device tables.
#pragma once
#include "windows.h"

typedef DWORD RETURN_TYPE;
typedef RETURN_TYPE CONFIGRET;
typedef WCHAR* DEVINSTID_W;

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_FAILURE 0x00000013
#define CR_BUFFER_SMALL 0x0000001A
#define CR_NO_SUCH_DEVICE_INTERFACE 0x00000037

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

// Characters the list needs, its final empty string included (1 for an empty list).
// pDeviceID names a device to list only its interfaces, or is null.
WINBASEAPI CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                               DEVINSTID_W pDeviceID, ULONG ulFlags);
// The list into Buffer (BufferLen characters); CR_BUFFER_SMALL when it does not fit,
// which happens when an interface arrived after the size was asked.
WINBASEAPI CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                          PWCHAR Buffer, ULONG BufferLen, ULONG ulFlags);
#define CM_Get_Device_Interface_List_Size CM_Get_Device_Interface_List_SizeW
#define CM_Get_Device_Interface_List CM_Get_Device_Interface_ListW
