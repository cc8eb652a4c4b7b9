// The Bluetooth API over the machine's Bluetooth radios and remote devices
// (kq/machine/radios.h). A radio is found while its adapter device runs, whether it is
// switched on or not; its HANDLE is a kernel handle (CloseHandle). Find handles are
// closed with their own Close functions. Failures return NULL or FALSE with the last
// error, or return the error, as each function says.
#pragma once
#include "windows.h"
#include "bthsdpdef.h"

#define BLUETOOTH_MAX_NAME_SIZE 248
#ifndef ERROR_REVOKED
#define ERROR_REVOKED 1330L
#endif

typedef struct _BLUETOOTH_ADDRESS {
  union {
    BTH_ADDR ullLong;
    BYTE rgBytes[6];
  };
} BLUETOOTH_ADDRESS_STRUCT, BLUETOOTH_ADDRESS;

typedef struct _BLUETOOTH_FIND_RADIO_PARAMS {
  DWORD dwSize;
} BLUETOOTH_FIND_RADIO_PARAMS;

typedef HANDLE HBLUETOOTH_RADIO_FIND;
typedef HANDLE HBLUETOOTH_DEVICE_FIND;

typedef struct _BLUETOOTH_RADIO_INFO {
  DWORD dwSize;
  BLUETOOTH_ADDRESS address;
  WCHAR szName[BLUETOOTH_MAX_NAME_SIZE];
  ULONG ulClassofDevice;
  USHORT lmpSubversion;
  USHORT manufacturer;
} BLUETOOTH_RADIO_INFO, *PBLUETOOTH_RADIO_INFO;

typedef struct _BLUETOOTH_DEVICE_INFO {
  DWORD dwSize;
  BLUETOOTH_ADDRESS Address;
  ULONG ulClassofDevice;
  BOOL fConnected;
  BOOL fRemembered;
  BOOL fAuthenticated;
  SYSTEMTIME stLastSeen;
  SYSTEMTIME stLastUsed;
  WCHAR szName[BLUETOOTH_MAX_NAME_SIZE];
} BLUETOOTH_DEVICE_INFO_STRUCT, BLUETOOTH_DEVICE_INFO, *PBLUETOOTH_DEVICE_INFO;

typedef struct _BLUETOOTH_DEVICE_SEARCH_PARAMS {
  DWORD dwSize;
  BOOL fReturnAuthenticated;
  BOOL fReturnRemembered;
  BOOL fReturnUnknown;
  BOOL fReturnConnected;
  BOOL fIssueInquiry;
  UCHAR cTimeoutMultiplier;
  HANDLE hRadio;
} BLUETOOTH_DEVICE_SEARCH_PARAMS;

// NULL with ERROR_NO_MORE_ITEMS when no radio is there, ERROR_REVOKED for a wrong
// dwSize.
WINBASEAPI HBLUETOOTH_RADIO_FIND WINAPI BluetoothFindFirstRadio(const BLUETOOTH_FIND_RADIO_PARAMS* pbtfrp,
                                                                HANDLE* phRadio);
WINBASEAPI BOOL WINAPI BluetoothFindNextRadio(HBLUETOOTH_RADIO_FIND hFind, HANDLE* phRadio);
WINBASEAPI BOOL WINAPI BluetoothFindRadioClose(HBLUETOOTH_RADIO_FIND hFind);
// Returns the error (ERROR_SUCCESS, ERROR_INVALID_HANDLE, ERROR_REVOKED for a wrong dwSize).
WINBASEAPI DWORD WINAPI BluetoothGetRadioInfo(HANDLE hRadio, PBLUETOOTH_RADIO_INFO pRadioInfo);
// Devices that match any of the asked kinds: authenticated, remembered (both mean paired
// here), connected, or unknown devices in range found by an inquiry of a working radio.
// hRadio NULL searches every radio. NULL with ERROR_NO_MORE_ITEMS when none matches.
WINBASEAPI HBLUETOOTH_DEVICE_FIND WINAPI BluetoothFindFirstDevice(const BLUETOOTH_DEVICE_SEARCH_PARAMS* pbtsp,
                                                                  BLUETOOTH_DEVICE_INFO* pbtdi);
WINBASEAPI BOOL WINAPI BluetoothFindNextDevice(HBLUETOOTH_DEVICE_FIND hFind, BLUETOOTH_DEVICE_INFO* pbtdi);
WINBASEAPI BOOL WINAPI BluetoothFindDeviceClose(HBLUETOOTH_DEVICE_FIND hFind);
