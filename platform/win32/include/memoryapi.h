// Memory of other processes of the machine, as far as Windows code reads it.
#pragma once
#include "winnt.h"

// Reads another process's memory. Of a process of the machine what exists is what the
// system keeps for it: its process environment block and process parameters (image path
// and command line, as wide strings of WCHAR, 4 bytes a character here) at the addresses
// NtQueryInformationProcess gives, in the layout of the process's width (32-bit for a
// 32-bit program). The caller's own memory reads as it is. Needs PROCESS_VM_READ; a
// range that is not all readable fails with ERROR_PARTIAL_COPY after copying what is.
WINBASEAPI BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                                         SIZE_T* lpNumberOfBytesRead);

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define MEM_COMMIT 0x1000
#define MEM_FREE 0x10000
#define MEM_IMAGE 0x1000000
#define MEM_PRIVATE 0x20000

typedef struct _MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

// Changes the protection of the stand-in's own patchable entries (the page that
// GetProcAddress gives for kernel32's SetUnhandledExceptionFilter); other addresses fail
// with ERROR_INVALID_ADDRESS. The old protection goes to *lpflOldProtect.
WINBASEAPI BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect);
// The page that holds the address: an address inside a loaded module is MEM_IMAGE with
// the module's load address as its allocation base, anything else MEM_PRIVATE read-write
// with the page as its base. Answers the size written (0 with ERROR_INVALID_PARAMETER).
WINBASEAPI SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);
