// The ntdll functions and structures the product looks up or reads.
#pragma once
#include "sysinfoapi.h"

#ifndef NTAPI
#define NTAPI
#endif
#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#endif

typedef OSVERSIONINFOW RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// The true version of the machine's Windows (no compatibility shims). The size field
// must be sizeof(RTL_OSVERSIONINFOW) or sizeof(RTL_OSVERSIONINFOEXW).
extern "C" KQ_WIN32_API NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

// The process environment block (opaque here; its loader-lock field is what callers read).
extern "C" KQ_WIN32_API PVOID NTAPI RtlGetCurrentPeb(void);

// The thread environment block, as far as the product reads it: WOW32Reserved is
// non-null in a 32-bit process on 64-bit Windows.
typedef struct _TEB {
  PVOID Reserved1[12];
  PVOID ProcessEnvironmentBlock;
  PVOID WOW32Reserved;
} TEB, *PTEB;
extern "C" KQ_WIN32_API PTEB NtCurrentTeb(void);
