// The Microsoft C runtime functions the product calls, with their Windows behaviour.
// printf family: "%s" in a wide format is a wide string and "%hs"/"%S" a narrow one,
// "%ls"/"%S" in a narrow format a wide one; "%I64d", "%I32u" and "%Iu" are understood;
// "l" means 32-bit, as Windows' long. The narrow code page of this runtime is UTF-8.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <cwctype>
#include "minwindef.h"

typedef int errno_t;
// The Windows runtime's 64-bit time type (glibc declares none for user code on 64-bit hosts).
typedef long long __time64_t;
#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#ifndef _countof
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#endif
#ifndef ARRAYSIZE
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

extern "C" {
KQ_WIN32_API int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
KQ_WIN32_API int _snprintf(char* buffer, size_t count, const char* format, ...);
KQ_WIN32_API int _vscprintf(const char* format, va_list args);
KQ_WIN32_API int _scprintf(const char* format, ...);
KQ_WIN32_API int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list args);
KQ_WIN32_API int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...);
KQ_WIN32_API int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args);
KQ_WIN32_API int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...);
KQ_WIN32_API int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
KQ_WIN32_API int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
KQ_WIN32_API int _vscwprintf(const wchar_t* format, va_list args);
KQ_WIN32_API int _scwprintf(const wchar_t* format, ...);
KQ_WIN32_API int vswprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, va_list args);
KQ_WIN32_API int swprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, ...);
KQ_WIN32_API int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format,
                               va_list args);
KQ_WIN32_API int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, ...);

KQ_WIN32_API int _wcsicmp(const wchar_t* a, const wchar_t* b);
KQ_WIN32_API int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n);
KQ_WIN32_API int _stricmp(const char* a, const char* b);
KQ_WIN32_API int _strnicmp(const char* a, const char* b, size_t n);
KQ_WIN32_API wchar_t* _wcslwr(wchar_t* s);
KQ_WIN32_API wchar_t* _wcsupr(wchar_t* s);
KQ_WIN32_API errno_t _wcslwr_s(wchar_t* s, size_t n);
KQ_WIN32_API errno_t _wcsupr_s(wchar_t* s, size_t n);
KQ_WIN32_API errno_t wcscpy_s(wchar_t* dest, size_t destSize, const wchar_t* src);
KQ_WIN32_API errno_t wcsncpy_s(wchar_t* dest, size_t destSize, const wchar_t* src, size_t count);
KQ_WIN32_API errno_t wcscat_s(wchar_t* dest, size_t destSize, const wchar_t* src);
KQ_WIN32_API errno_t strcpy_s(char* dest, size_t destSize, const char* src);
KQ_WIN32_API errno_t strncpy_s(char* dest, size_t destSize, const char* src, size_t count);
KQ_WIN32_API errno_t strcat_s(char* dest, size_t destSize, const char* src);
KQ_WIN32_API errno_t memcpy_s(void* dest, size_t destSize, const void* src, size_t count);
KQ_WIN32_API int _wtoi(const wchar_t* s);
KQ_WIN32_API long _wtol(const wchar_t* s);
KQ_WIN32_API long long _wtoi64(const wchar_t* s);
KQ_WIN32_API long long _atoi64(const char* s);
KQ_WIN32_API long long _wcstoi64(const wchar_t* s, wchar_t** end, int base);
KQ_WIN32_API unsigned long long _wcstoui64(const wchar_t* s, wchar_t** end, int base);
KQ_WIN32_API long long _strtoi64(const char* s, char** end, int base);
KQ_WIN32_API unsigned long long _strtoui64(const char* s, char** end, int base);
KQ_WIN32_API errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix);
KQ_WIN32_API errno_t _ultow_s(unsigned long value, wchar_t* buffer, size_t size, int radix);
KQ_WIN32_API errno_t _ui64tow_s(unsigned long long value, wchar_t* buffer, size_t size, int radix);
KQ_WIN32_API errno_t _i64tow_s(long long value, wchar_t* buffer, size_t size, int radix);

// A thread of the C runtime: a thread handle (closed with CloseHandle) as an integer, 0
// on failure with errno set. initflag takes CREATE_SUSPENDED; thrdaddr gets the id.
KQ_WIN32_API uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start_address)(void*),
                                      void* arglist, unsigned initflag, unsigned* thrdaddr);

// 64-bit time: seconds since 1970-01-01 00:00:00 UTC on the machine's clock (the test
// clock included). The broken-down forms cover 1970 to 3000-12-31 23:59:59 UTC (null
// outside, errno EINVAL) and live in a buffer per thread, which the next call of either
// overwrites. Local time is the machine's time zone (the registry's, with its daylight
// rules), never the host's. _mktime64 reads local fields that may lie outside their
// ranges, normalises them in place and answers the instant, or -1 outside the range;
// tm_isdst < 0 lets the zone's rules decide, 0 or more chooses standard or daylight time.
KQ_WIN32_API __time64_t _time64(__time64_t* timer);
KQ_WIN32_API struct tm* _gmtime64(const __time64_t* timer);
KQ_WIN32_API struct tm* _localtime64(const __time64_t* timer);
KQ_WIN32_API __time64_t _mktime64(struct tm* timeptr);
}

#ifdef __cplusplus
template <size_t N>
inline errno_t wcscpy_s(wchar_t (&dest)[N], const wchar_t* src) {
  return wcscpy_s(dest, N, src);
}
template <size_t N>
inline errno_t wcscat_s(wchar_t (&dest)[N], const wchar_t* src) {
  return wcscat_s(dest, N, src);
}
template <size_t N>
inline errno_t strcpy_s(char (&dest)[N], const char* src) {
  return strcpy_s(dest, N, src);
}
template <size_t N, typename... A>
inline int swprintf_s(wchar_t (&buffer)[N], const wchar_t* format, A... args) {
  return swprintf_s(buffer, N, format, args...);
}
template <size_t N, typename... A>
inline int sprintf_s(char (&buffer)[N], const char* format, A... args) {
  return sprintf_s(buffer, N, format, args...);
}
#endif
