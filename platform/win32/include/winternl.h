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

// The thread environment block as Windows declares it. WOW32Reserved, non-null in a
// 32-bit process on 64-bit Windows, is Reserved2[35] of a 32-bit block (offset 0xC0) and
// Reserved2[19] of a 64-bit one (0x100), which the stand-in's is.
typedef struct _TEB {
  PVOID Reserved1[12];
  PVOID ProcessEnvironmentBlock;
  PVOID Reserved2[399];
  BYTE Reserved3[1952];
  PVOID TlsSlots[64];
  BYTE Reserved4[8];
  PVOID Reserved5[26];
  PVOID ReservedForOle;
  PVOID Reserved6[4];
  PVOID TlsExpansionSlots;
} TEB, *PTEB;
extern "C" KQ_WIN32_API PTEB NtCurrentTeb(void);

#ifndef STATUS_INVALID_INFO_CLASS
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
#endif
#ifndef STATUS_INVALID_HANDLE
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#endif
#ifndef STATUS_ACCESS_DENIED
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#endif

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef enum _PROCESSINFOCLASS {
  ProcessBasicInformation = 0,
  ProcessWow64Information = 26,
  ProcessImageFileName = 27,
  ProcessCommandLineInformation = 60
} PROCESSINFOCLASS;

typedef LONG KPRIORITY;

typedef struct _PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PVOID PebBaseAddress;
  ULONG_PTR AffinityMask;
  KPRIORITY BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
} PROCESS_BASIC_INFORMATION, *PPROCESS_BASIC_INFORMATION;

// Facts of a process of the machine. ProcessBasicInformation: exit status (STILL_ACTIVE
// while it runs), the address of its process environment block as ReadProcessMemory
// reads it (for a 32-bit caller and a 32-bit process the 32-bit block; a 32-bit caller
// gets the 64-bit block's address cut to 32 bits, where nothing can be read), the
// affinity, base priority 8, its id and its creator's id. ProcessWow64Information: the
// address of the 32-bit block of a WOW64 process, else 0. ProcessImageFileName and
// ProcessCommandLineInformation (Windows 8.1 and later): a UNICODE_STRING followed by
// its text. Needs PROCESS_QUERY_LIMITED_INFORMATION. The last error is left alone.
extern "C" KQ_WIN32_API NTSTATUS NTAPI NtQueryInformationProcess(HANDLE ProcessHandle,
                                                                 PROCESSINFOCLASS ProcessInformationClass,
                                                                 PVOID ProcessInformation,
                                                                 ULONG ProcessInformationLength, PULONG ReturnLength);
