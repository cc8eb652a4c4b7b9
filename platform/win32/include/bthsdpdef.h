// Bluetooth base types shared by the Bluetooth headers.
#pragma once
#include "windows.h"

typedef ULONGLONG BTH_ADDR, *PBTH_ADDR;
typedef ULONG BTH_COD, *PBTH_COD;
#define BTH_ADDR_NULL 0x0000000000000000ULL
#define BTH_MAX_NAME_SIZE 248
