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
