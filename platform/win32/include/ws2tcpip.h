// Winsock's TCP/IP helpers, as far as the stand-in provides them.
#pragma once
#include "winsock2.h"

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

// The text form of an IPv4 (AF_INET) or IPv6 (AF_INET6) address: null with
// WSAEAFNOSUPPORT for another family, ERROR_INVALID_PARAMETER when the buffer is null or
// too small (its size counts characters, the terminator included).
WINBASEAPI PCWSTR WSAAPI InetNtopW(INT Family, const VOID* pAddr, PWSTR pStringBuf, size_t StringBufSize);
// The address of a numeric text (IPv4 dotted, IPv6 in any of its forms) into `pAddrBuf`
// (4 or 16 bytes): 1; 0 when the text is no address of the family; -1 with
// WSAEAFNOSUPPORT for another family.
WINBASEAPI INT WSAAPI InetPtonW(INT Family, PCWSTR pszAddrString, PVOID pAddrBuf);
