// Winsock's address families, with Windows's values (AF_INET6 is 23, not Linux's 10).
#pragma once
#include "winnt.h"

typedef USHORT ADDRESS_FAMILY;

// A host header included before (libcurl's brings the host's socket headers) has defined
// them with the host's values: Winsock's own stand.
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

#define WSAAPI WINAPI

// Room for any socket address (WINHTTP_CONNECTION_INFO holds two); the family in the
// first two bytes, then the layout of SOCKADDR_IN or SOCKADDR_IN6 (ws2ipdef.h).
typedef struct _KQ_SOCKADDR_STORAGE {
  ADDRESS_FAMILY ss_family;
  CHAR __ss_pad1[6];
  LONGLONG __ss_align;
  CHAR __ss_pad2[112];
} SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;
