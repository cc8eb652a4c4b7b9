// Winsock's address families, with Windows's values (AF_INET6 is 23, not Linux's 10).
#pragma once
#include "winnt.h"

typedef USHORT ADDRESS_FAMILY;

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

#define WSAAPI WINAPI

// Socket addresses (the IP Helper structures carry them). Their structure tags differ from
// Windows's (kq_ before the name): the host's socket headers, which libcurl and the
// stand-in itself include beside these, define the Windows tags with other layouts.
// Name them by their typedefs (SOCKADDR, SOCKADDR_IN, IN_ADDR, ...).
#include "inaddr.h"

typedef struct kq_sockaddr {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef struct kq_sockaddr_in {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;  // network order
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN;

typedef struct _SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS, *LPSOCKET_ADDRESS;

typedef enum {
  ScopeLevelInterface = 1,
  ScopeLevelLink = 2,
  ScopeLevelSubnet = 3,
  ScopeLevelAdmin = 4,
  ScopeLevelSite = 5,
  ScopeLevelOrganization = 8,
  ScopeLevelGlobal = 14,
  ScopeLevelCount = 16
} SCOPE_LEVEL;

typedef struct {
  union {
    struct {
      ULONG Zone : 28;
      ULONG Level : 4;
    };
    ULONG Value;
  };
} SCOPE_ID, *PSCOPE_ID;
