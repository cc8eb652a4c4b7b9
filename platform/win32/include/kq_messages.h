// FormatMessageW, which Windows declares in winbase.h. The stand-in declares it apart,
// brought by winhttp.h, whose error texts are its only user so far.
#pragma once
#include <stdarg.h>

#include "minwindef.h"

// Message tables: FORMAT_MESSAGE_FROM_SYSTEM (the system's error texts) and
// FORMAT_MESSAGE_FROM_HMODULE of the stand-in's module (what "winhttp.dll" and the other
// system libraries name; it holds WinHTTP's texts), the module's first when both are
// given. A text ends with "\r\n"; it takes no inserts, so FORMAT_MESSAGE_IGNORE_INSERTS
// changes nothing. FORMAT_MESSAGE_ALLOCATE_BUFFER puts a LocalAlloc block into *lpBuffer.
// Returns the characters written without the terminator; 0 with ERROR_MR_MID_NOT_FOUND
// (317) for an unknown id, ERROR_INSUFFICIENT_BUFFER when `nSize` is too small,
// ERROR_INVALID_PARAMETER for FORMAT_MESSAGE_FROM_STRING or no table.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif
WINBASEAPI DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
