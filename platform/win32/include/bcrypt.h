// CNG random numbers: the system-preferred generator (the kernel's random source).
#pragma once
#include "winnt.h"

typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#ifndef STATUS_INVALID_HANDLE
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#endif

// hAlgorithm must be null with BCRYPT_USE_SYSTEM_PREFERRED_RNG (STATUS_INVALID_HANDLE
// otherwise: algorithm providers are not opened here).
WINBASEAPI NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
                                           ULONG dwFlags);
