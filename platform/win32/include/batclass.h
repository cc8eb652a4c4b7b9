// The battery class driver's interface: device-interface class, IOCTLs and records.
// A battery is opened with CreateFileW on its interface path (SetupAPI, GUID_DEVICE_BATTERY)
// and asked with DeviceIoControl. Every query but the tag names the battery by the tag
// IOCTL_BATTERY_QUERY_TAG gave; a tag that is no longer the slot's (battery removed or
// replaced) fails with ERROR_FILE_NOT_FOUND. Capacities in mWh, rates in mW (negative
// while discharging), voltages in mV, times in seconds.
#pragma once
#include "winnt.h"
#include "winioctl.h"
#include "powerbase.h"

DEFINE_GUID(GUID_DEVICE_BATTERY, 0x72631e54, 0x78a4, 0x11d0, 0xbc, 0xf7, 0x00, 0xaa, 0x00, 0xb7, 0xb3, 0x2a);

// In: ULONG wait in ms (0 at once, INFINITE). Out: ULONG tag. No battery by then:
// ERROR_FILE_NOT_FOUND.
#define IOCTL_BATTERY_QUERY_TAG CTL_CODE(FILE_DEVICE_BATTERY, 0x10, METHOD_BUFFERED, FILE_READ_ACCESS)
// In: BATTERY_QUERY_INFORMATION. Out: the level's record.
#define IOCTL_BATTERY_QUERY_INFORMATION CTL_CODE(FILE_DEVICE_BATTERY, 0x11, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_BATTERY_SET_INFORMATION CTL_CODE(FILE_DEVICE_BATTERY, 0x12, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// In: BATTERY_WAIT_STATUS. Out: BATTERY_STATUS.
#define IOCTL_BATTERY_QUERY_STATUS CTL_CODE(FILE_DEVICE_BATTERY, 0x13, METHOD_BUFFERED, FILE_READ_ACCESS)

#define BATTERY_TAG_INVALID 0
#define BATTERY_UNKNOWN_CAPACITY 0xFFFFFFFF
#define BATTERY_UNKNOWN_RATE 0x80000000
#define BATTERY_UNKNOWN_TIME 0xFFFFFFFF
#define BATTERY_UNKNOWN_VOLTAGE 0xFFFFFFFF

// BATTERY_INFORMATION.Capabilities
#define BATTERY_SYSTEM_BATTERY 0x80000000
#define BATTERY_CAPACITY_RELATIVE 0x40000000
#define BATTERY_IS_SHORT_TERM 0x20000000
#define BATTERY_SET_CHARGE_SUPPORTED 0x00000001
#define BATTERY_SET_DISCHARGE_SUPPORTED 0x00000002
#define BATTERY_SET_CHARGINGSOURCE_SUPPORTED 0x00000004

// BATTERY_STATUS.PowerState
#define BATTERY_POWER_ON_LINE 0x00000001
#define BATTERY_DISCHARGING 0x00000002
#define BATTERY_CHARGING 0x00000004
#define BATTERY_CRITICAL 0x00000008

typedef enum _BATTERY_QUERY_INFORMATION_LEVEL {
  BatteryInformation,             // BATTERY_INFORMATION
  BatteryGranularityInformation,  // BATTERY_REPORTING_SCALE[]
  BatteryTemperature,             // ULONG, tenths of a kelvin
  BatteryEstimatedTime,           // ULONG seconds at AtRate (0: the present rate)
  BatteryDeviceName,              // WCHAR[], no terminator counted
  BatteryManufactureDate,         // BATTERY_MANUFACTURE_DATE
  BatteryManufactureName,         // WCHAR[]
  BatteryUniqueID,                // WCHAR[]
  BatterySerialNumber             // WCHAR[]
} BATTERY_QUERY_INFORMATION_LEVEL;

typedef struct _BATTERY_QUERY_INFORMATION {
  ULONG BatteryTag;
  BATTERY_QUERY_INFORMATION_LEVEL InformationLevel;
  LONG AtRate;
} BATTERY_QUERY_INFORMATION, *PBATTERY_QUERY_INFORMATION;

typedef struct _BATTERY_INFORMATION {
  ULONG Capabilities;
  UCHAR Technology;  // 0 primary, 1 rechargeable
  UCHAR Reserved[3];
  UCHAR Chemistry[4];  // "LION", "PbAc", ... not terminated
  ULONG DesignedCapacity;
  ULONG FullChargedCapacity;
  ULONG DefaultAlert1;
  ULONG DefaultAlert2;
  ULONG CriticalBias;
  ULONG CycleCount;
} BATTERY_INFORMATION, *PBATTERY_INFORMATION;

typedef struct _BATTERY_MANUFACTURE_DATE {
  UCHAR Day;
  UCHAR Month;
  USHORT Year;
} BATTERY_MANUFACTURE_DATE, *PBATTERY_MANUFACTURE_DATE;

// Timeout in ms (0: the status now); with a timeout the answer waits until PowerState
// differs from the one given or the capacity leaves [LowCapacity, HighCapacity].
typedef struct _BATTERY_WAIT_STATUS {
  ULONG BatteryTag;
  ULONG Timeout;
  ULONG PowerState;
  ULONG LowCapacity;
  ULONG HighCapacity;
} BATTERY_WAIT_STATUS, *PBATTERY_WAIT_STATUS;

typedef struct _BATTERY_STATUS {
  ULONG PowerState;
  ULONG Capacity;
  ULONG Voltage;
  LONG Rate;
} BATTERY_STATUS, *PBATTERY_STATUS;
