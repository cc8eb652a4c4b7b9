// Winsock 2, as far as the stand-in provides it: the address families and the start and
// end of a process's use of Winsock. The socket address structures are in ws2ipdef.h, so
// that this header mixes with host libraries' own socket headers (libcurl's).
#pragma once
#include "ws2def.h"

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

// Name spaces of the name-resolution functions.
#define NS_ALL 0

#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEAFNOSUPPORT 10047L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L
#define WSA_NOT_ENOUGH_MEMORY 8L
#define WSA_IO_PENDING 997L
#define WSATYPE_NOT_FOUND 10109L

// Counts the process's users; 0, or WSAVERNOTSUPPORTED (with the highest version in
// lpWSAData) for a version below 1.1, WSAEFAULT without lpWSAData. Versions above 2.2
// are served as 2.2.
WINBASEAPI int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
// 0 for each successful WSAStartup; SOCKET_ERROR with WSANOTINITIALISED (last error)
// when none is left.
WINBASEAPI int WSAAPI WSACleanup(void);
WINBASEAPI int WSAAPI WSAGetLastError(void);

#define SOCKET_ERROR (-1)
