// Volumes, DOS device names and version checks.
#pragma once
#include "sysinfoapi.h"

// Volumes of the machine image ("hardware.volumes"): each has a GUID name
// "\\?\Volume{...}\", an NT device ("\Device\HarddiskVolume3") and at most one mount
// point (drive C: is the only drive; a volume without one has no DOS path).
WINBASEAPI HANDLE WINAPI FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength);
WINBASEAPI BOOL WINAPI FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength);
WINBASEAPI BOOL WINAPI FindVolumeClose(HANDLE hFindVolume);
// lpDeviceName: a drive ("C:") or a volume GUID name without "\\?\" and the trailing "\";
// null lists every DOS device name. Returns the characters stored, both terminating
// zeros included; 0 with ERROR_FILE_NOT_FOUND or ERROR_INSUFFICIENT_BUFFER.
WINBASEAPI DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);
WINBASEAPI BOOL WINAPI GetVolumePathNamesForVolumeNameW(LPCWSTR lpszVolumeName, LPWCH lpszVolumePathNames,
                                                        DWORD cchBufferLength, PDWORD lpcchReturnLength);
WINBASEAPI BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                                         DWORD cchBufferLength);
WINBASEAPI BOOL WINAPI GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength);
WINBASEAPI BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                             LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                             LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                             DWORD nFileSystemNameSize);

// Version checks against the machine image's Windows version.
typedef unsigned long long DWORDLONG;
WINBASEAPI BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                          DWORDLONG dwlConditionMask);
WINBASEAPI ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
#define VER_SET_CONDITION(mask, type, condition) ((mask) = VerSetConditionMask((mask), (type), (condition)))

// Private profile (ini) files. A file name without a folder is in the Windows folder.
// The file's text is UTF-16 when it starts with a UTF-16 byte order mark, UTF-8 after a
// UTF-8 mark, else the ANSI code page; sections and keys compare without case, blanks
// around names and values are dropped, and a value in matching quotes loses them.
// GetPrivateProfileStringW copies at most nSize - 1 characters and a terminator and
// returns the characters copied; a null key lists the section's keys, a null section the
// sections (each terminated, the list ended by another zero, nSize - 2 when cut). A
// missing file, section or key gives the default (trailing blanks dropped; null is "").
WINBASEAPI DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                                 LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
// Sets the key's value (a missing section is appended, a missing key added at the end of
// its section); a null value deletes the key, a null key the whole section. The file keeps
// its encoding (a new one is ANSI) and is rewritten in place. FALSE with the last error
// when it cannot be written (ERROR_PATH_NOT_FOUND for a missing folder).
WINBASEAPI BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                                  LPCWSTR lpFileName);
