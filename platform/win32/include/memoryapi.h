// Memory of other processes of the machine, as far as Windows code reads it.
#pragma once
#include "winnt.h"

// Reads another process's memory. Of a process of the machine what exists is what the
// system keeps for it: its process environment block and process parameters (image path
// and command line, as wide strings of WCHAR, 4 bytes a character here) at the addresses
// NtQueryInformationProcess gives, in the layout of the process's width (32-bit for a
// 32-bit program). Any other address reads as the process's real memory, where the host
// lets the caller read it (the caller's own always). Needs PROCESS_VM_READ; a range that
// is not all readable fails with ERROR_PARTIAL_COPY after copying what is.
WINBASEAPI BOOL WINAPI ReadProcessMemory(HANDLE hProcess, LPCVOID lpBaseAddress, LPVOID lpBuffer, SIZE_T nSize,
                                         SIZE_T* lpNumberOfBytesRead);

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40

// State and type of a memory region (a minidump's memory map).
#define MEM_COMMIT 0x1000
#define MEM_PRIVATE 0x20000
#define MEM_MAPPED 0x40000
#define MEM_IMAGE 0x1000000

// Changes the protection of the stand-in's own patchable entries (the page that
// GetProcAddress gives for kernel32's SetUnhandledExceptionFilter); other addresses fail
// with ERROR_INVALID_ADDRESS. The old protection goes to *lpflOldProtect.
WINBASEAPI BOOL WINAPI VirtualProtect(LPVOID lpAddress, SIZE_T dwSize, DWORD flNewProtect, PDWORD lpflOldProtect);
