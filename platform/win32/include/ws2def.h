// Winsock's address families, with Windows's values (AF_INET6 is 23, not Linux's 10), and
// the socket address records in Windows's layout.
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

// The family in the first two bytes; the port (network order) and the address follow as
// in SOCKADDR_IN (address at byte 4) and SOCKADDR_IN6 (flow info at 4, address at 8).
typedef struct _KQ_SOCKADDR {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct _KQ_SOCKADDR_STORAGE {
  ADDRESS_FAMILY ss_family;
  CHAR __ss_pad1[6];
  LONGLONG __ss_align;
  CHAR __ss_pad2[112];
} SOCKADDR_STORAGE, *PSOCKADDR_STORAGE;
