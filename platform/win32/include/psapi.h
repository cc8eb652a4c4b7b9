#pragma once
#include "winnt.h"
#include "jobapi.h"

// The Windows path of the module that maps an address of the current process, in the
// NT device form: drive C: is "\Device\HarddiskVolume3" ("C:\x\y.exe" is
// "\Device\HarddiskVolume3\x\y.exe"). Other processes' memory is not visible.
WINBASEAPI DWORD WINAPI K32GetMappedFileNameW(HANDLE hProcess, LPVOID lpv, LPWSTR lpFilename, DWORD nSize);
// hModule null: the image path of the process (any process of the machine the handle
// may query); else a module of the current process, as GetModuleFileNameW.
WINBASEAPI DWORD WINAPI K32GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
WINBASEAPI DWORD WINAPI K32GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize);
#define GetMappedFileNameW K32GetMappedFileNameW
#define GetModuleFileNameExW K32GetModuleFileNameExW
#define GetModuleBaseNameW K32GetModuleBaseNameW
// The ids of the machine's running processes, lowest first: as many as fit cb bytes;
// *lpcbNeeded is the number of bytes written (equal to cb: the buffer may be too small).
WINBASEAPI BOOL WINAPI K32EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded);
// The image of a process as an NT device path ("\Device\HarddiskVolume3\...").
WINBASEAPI DWORD WINAPI K32GetProcessImageFileNameW(HANDLE hProcess, LPWSTR lpImageFileName, DWORD nSize);
#define EnumProcesses K32EnumProcesses
#define GetProcessImageFileNameW K32GetProcessImageFileNameW

typedef struct _PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;

// One page of a working set: its protection, how many processes share it (bits 5 to 7,
// up to 7), whether it is shareable (bit 8) and its virtual page number.
typedef union _PSAPI_WORKING_SET_BLOCK {
  ULONG_PTR Flags;
  struct {
    ULONG_PTR Protection : 5;
    ULONG_PTR ShareCount : 3;
    ULONG_PTR Shared : 1;
    ULONG_PTR Reserved : 3;
    ULONG_PTR VirtualPage : sizeof(ULONG_PTR) * 8 - 12;
  };
} PSAPI_WORKING_SET_BLOCK, *PPSAPI_WORKING_SET_BLOCK;

typedef struct _PSAPI_WORKING_SET_INFORMATION {
  ULONG_PTR NumberOfEntries;
  PSAPI_WORKING_SET_BLOCK WorkingSetInfo[1];
} PSAPI_WORKING_SET_INFORMATION, *PPSAPI_WORKING_SET_INFORMATION;

// Working set, its peak and page faults of a process (needs PROCESS_QUERY_INFORMATION or
// PROCESS_QUERY_LIMITED_INFORMATION, and PROCESS_VM_READ); cb at least the structure's
// size. The other fields are 0.
WINBASEAPI BOOL WINAPI K32GetProcessMemoryInfo(HANDLE Process, PPROCESS_MEMORY_COUNTERS ppsmemCounters, DWORD cb);
// The pages of a process's working set (PROCESS_QUERY_INFORMATION and PROCESS_VM_READ).
// A buffer too small for every entry fails with ERROR_BAD_LENGTH, with the number of
// entries in NumberOfEntries when the buffer holds that word.
WINBASEAPI BOOL WINAPI K32QueryWorkingSet(HANDLE hProcess, PVOID pv, DWORD cb);
#define GetProcessMemoryInfo K32GetProcessMemoryInfo
#define QueryWorkingSet K32QueryWorkingSet

// Two queries Windows declares with the process and file functions of <windows.h>; here
// beside the other process figures, which every caller of them includes.
// The process's read, write and other operations and bytes since it started (the host's
// read and write calls, or what a test fixed). Needs PROCESS_QUERY_LIMITED_INFORMATION.
WINBASEAPI BOOL WINAPI GetProcessIoCounters(HANDLE hProcess, PIO_COUNTERS lpIoCounters);
// The drive roots of the machine's volumes ("C:\"), each with its zero, and a final zero.
// The result is the characters written without the final zero; when the buffer (in
// characters) is too small, the size needed including it, with nothing written.
WINBASEAPI DWORD WINAPI GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
