// The WOW64 state of a process and the machine's native processor.
#pragma once
#include "winnt.h"

#ifndef IMAGE_FILE_MACHINE_UNKNOWN
#define IMAGE_FILE_MACHINE_UNKNOWN 0
#define IMAGE_FILE_MACHINE_I386 0x014c
#define IMAGE_FILE_MACHINE_IA64 0x0200
#define IMAGE_FILE_MACHINE_ARMNT 0x01c4
#define IMAGE_FILE_MACHINE_AMD64 0x8664
#define IMAGE_FILE_MACHINE_ARM64 0xAA64
#endif

// hProcess: the current process's pseudo handle. *pProcessMachine is
// IMAGE_FILE_MACHINE_UNKNOWN for a process that does not run under WOW64, else the
// machine it emulates; *pNativeMachine is the machine image's processor.
WINBASEAPI BOOL WINAPI IsWow64Process2(HANDLE hProcess, USHORT* pProcessMachine, USHORT* pNativeMachine);
