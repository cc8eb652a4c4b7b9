// Winsock's address families, with Windows's values (AF_INET6 is 23, not Linux's 10).
#pragma once
#include "winnt.h"

typedef USHORT ADDRESS_FAMILY;

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

#define WSAAPI WINAPI
