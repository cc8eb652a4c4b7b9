// mingw-w64's poclass.h, with BATTERY_QUERY_INFORMATION as the Windows documentation
// declares it: AtRate is a LONG (a rate of drain is negative), where mingw-w64 has a ULONG.
// mingw-w64's structure is read under another name and ours takes the documented one.
#pragma once
#define _BATTERY_QUERY_INFORMATION mingw_BATTERY_QUERY_INFORMATION
#define BATTERY_QUERY_INFORMATION mingw_BATTERY_QUERY_INFORMATION_T
#define PBATTERY_QUERY_INFORMATION mingw_PBATTERY_QUERY_INFORMATION
#include_next <poclass.h>
#undef _BATTERY_QUERY_INFORMATION
#undef BATTERY_QUERY_INFORMATION
#undef PBATTERY_QUERY_INFORMATION

typedef struct _BATTERY_QUERY_INFORMATION {
  ULONG BatteryTag;
  BATTERY_QUERY_INFORMATION_LEVEL InformationLevel;
  LONG AtRate;
} BATTERY_QUERY_INFORMATION, *PBATTERY_QUERY_INFORMATION;
