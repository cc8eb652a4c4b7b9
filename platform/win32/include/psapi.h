#pragma once
#include "winnt.h"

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
