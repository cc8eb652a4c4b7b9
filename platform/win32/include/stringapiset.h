/*
 * Declares the Win32 string entry points for converting between code pages and UTF-16, comparing
 * strings and mapping case, together with their code-page, flag and result constants. Conversion
 * accepts only the code pages listed above MultiByteToWideChar, and LCMapStringW only case maps.
 * The remaining functions take the plain C-string helpers' shape, with no flags or code page.
 */
#pragma once
#include "winnt.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
// CP_UTF7 (65000) is not among the code pages MultiByteToWideChar understands, so passing it fails
// with ERROR_INVALID_PARAMETER; CP_UTF8 (65001) is accepted.
#define CP_UTF7 65000
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_COMPOSITECHECK 0x00000200
#define WC_DEFAULTCHAR 0x00000040
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080
#define NORM_IGNORECASE 0x00000001
#define NORM_IGNORENONSPACE 0x00000002
#define NORM_IGNORESYMBOLS 0x00000004
#define NORM_IGNOREKANATYPE 0x00010000
#define NORM_IGNOREWIDTH 0x00020000
#define LINGUISTIC_IGNORECASE 0x00000010
#define SORT_STRINGSORT 0x00001000
#define LCMAP_LOWERCASE 0x00000100
#define LCMAP_UPPERCASE 0x00000200
#define LCMAP_LINGUISTIC_CASING 0x01000000
// The comparison results run from 1 to 3, so subtracting 2 gives a C-style sign: CSTR_LESS_THAN
// gives -1, CSTR_EQUAL gives 0 and CSTR_GREATER_THAN gives 1. A return of 0 from CompareString*
// means the call failed, not that the strings are equal.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

// Code pages: 65001 (UTF-8), 1252 (the ANSI and OEM code page of the machine), 28591,
// 20127, 1200/1201 are understood; others fail with ERROR_INVALID_PARAMETER.
WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar);
// A cchWideChar of -1 converts through the terminating zero and counts it. A cbMultiByte of 0
// writes nothing and returns the byte count needed, so the usual pattern is one sizing call
// followed by one filling call.
WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar);
WINBASEAPI int WINAPI CompareStringW(LCID Locale, DWORD dwCmpFlags, PCWSTR lpString1, int cchCount1, PCWSTR lpString2,
                                     int cchCount2);
WINBASEAPI int WINAPI CompareStringEx(LPCWSTR lpLocaleName, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1,
                                      LPCWSTR lpString2, int cchCount2, void* lpVersionInformation, LPVOID lpReserved,
                                      LPARAM lParam);
// Compares UTF-16 code units with no locale involved, so the result does not depend on the
// machine's language settings.
WINBASEAPI int WINAPI CompareStringOrdinal(LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2, int cchCount2,
                                           BOOL bIgnoreCase);
// Case mapping only (LCMAP_UPPERCASE or LCMAP_LOWERCASE); other maps fail with
// ERROR_INVALID_FLAGS.
WINBASEAPI int WINAPI LCMapStringW(LCID Locale, DWORD dwMapFlags, LPCWSTR lpSrcStr, int cchSrc, LPWSTR lpDestStr,
                                   int cchDest);
// By the code-page note above, both of these report 1252 on this platform.
WINBASEAPI UINT WINAPI GetACP(void);
WINBASEAPI UINT WINAPI GetOEMCP(void);
WINBASEAPI int WINAPI lstrlenW(LPCWSTR lpString);
WINBASEAPI int WINAPI lstrlenA(LPCSTR lpString);
WINBASEAPI int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);
// iMaxLength counts the terminator, so at most iMaxLength - 1 characters are copied and a zero
// always ends the result. For example, a limit of 4 with source "abcdef" yields "abc".
WINBASEAPI LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
WINBASEAPI LPWSTR WINAPI CharUpperW(LPWSTR lpsz);
WINBASEAPI LPWSTR WINAPI CharLowerW(LPWSTR lpsz);
// These take an explicit length, do not stop at a zero, and return the number of characters
// processed.
WINBASEAPI DWORD WINAPI CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);
WINBASEAPI DWORD WINAPI CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);
