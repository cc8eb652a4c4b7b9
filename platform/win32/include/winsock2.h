// Winsock 2, as far as the stand-in provides it: the address families and an address as
// text.
#pragma once
#include "ws2def.h"

#define SOCKET_ERROR (-1)
#ifndef WSAEFAULT
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#endif

typedef struct _WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;

// "a.b.c.d[:port]" for AF_INET, "[v6]:port" or "v6" for AF_INET6 (the port only when it is
// not 0); the protocol information is ignored. 0, or SOCKET_ERROR with WSAEFAULT (and the
// size needed, terminator included, in characters) when the buffer is too small, WSAEINVAL
// for another family or a length short of the family's record.
WINBASEAPI INT WSAAPI WSAAddressToStringW(LPSOCKADDR lpsaAddress, DWORD dwAddressLength,
                                          LPWSAPROTOCOL_INFOW lpProtocolInfo, LPWSTR lpszAddressString,
                                          LPDWORD lpdwAddressStringLength);
