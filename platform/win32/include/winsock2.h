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

#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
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

// A socket handle; the socket calls themselves are in ws2tcpip.h.
typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (SOCKET)(~0)

struct sockaddr;  // ws2ipdef.h
typedef struct _WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;

typedef struct _OVERLAPPED* LPWSAOVERLAPPED;
typedef void(CALLBACK* LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                           LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);

// The control codes of mstcpip.h on a stream socket of the process: Winsock's own and
// those a library of the process opened (libcurl's, Asio's), as every socket of a Windows
// process is Winsock's. Synchronous only (an overlapped call or a completion routine:
// WSAEINVAL). SIO_KEEPALIVE_VALS takes a tcp_keepalive: on or off, and with it on the
// idle time and the interval between probes in milliseconds (rounded up to whole seconds,
// 1 to 32767, the host's range). 0; else SOCKET_ERROR with WSANOTINITIALISED, WSAENOTSOCK (no socket),
// WSAEFAULT (a short buffer), WSAEINVAL (another code) or the host's failure.
WINBASEAPI int WSAAPI WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
                               LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
                               LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// "a.b.c.d[:port]" for AF_INET, "[v6]:port" or "v6" for AF_INET6 (the port only when it is
// not 0); the protocol information is ignored. 0, or SOCKET_ERROR with WSAEFAULT (and the
// size needed, terminator included, in characters) when the buffer is too small, WSAEINVAL
// for another family or a length short of the family's record.
WINBASEAPI INT WSAAPI WSAAddressToStringW(struct sockaddr* lpsaAddress, DWORD dwAddressLength,
                                          LPWSAPROTOCOL_INFOW lpProtocolInfo, LPWSTR lpszAddressString,
                                          LPDWORD lpdwAddressStringLength);
