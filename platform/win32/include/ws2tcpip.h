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

struct sockaddr;  // ws2ipdef.h
struct timeval;

typedef struct addrinfoexW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  struct sockaddr* ai_addr;
  void* ai_blob;
  size_t ai_bloblen;
  LPGUID ai_provider;
  struct addrinfoexW* ai_next;
} ADDRINFOEXW, *PADDRINFOEXW, *LPADDRINFOEXW;

typedef void(CALLBACK* LPLOOKUPSERVICE_COMPLETION_ROUTINE)(DWORD dwError, DWORD dwBytes, struct _OVERLAPPED* lpOverlapped);

// The addresses of a name, from the machine's name resolution (numeric names as
// themselves, the hosts file, the image's DNS servers): IPv6 entries first, then IPv4,
// each a SOCKADDR_IN6 or SOCKADDR_IN with the service's port. Synchronous only (an
// overlapped call, a completion routine or a time-out: WSAEINVAL); hints choose the
// family (AF_UNSPEC, AF_INET, AF_INET6) and the socket type and protocol the entries
// carry. 0 with the list; else WSAHOST_NOT_FOUND (no such name, a name no DNS message can
// carry, an answer that could not be read, or no server to ask), WSANO_DATA (the name has
// no address of the family), WSATRY_AGAIN (a server failed or did not answer),
// WSANO_RECOVERY (servers refused the query or do not do it), WSAEAFNOSUPPORT, WSATYPE_NOT_FOUND (a service neither a number nor in
// the services file, read as getaddrinfo reads it) or
// WSA_NOT_ENOUGH_MEMORY; the code is also the thread's last error. The namespace and
// provider are not consulted: the machine has one.
WINBASEAPI INT WSAAPI GetAddrInfoExW(PCWSTR pName, PCWSTR pServiceName, DWORD dwNameSpace, LPGUID lpNspId,
                                     const ADDRINFOEXW* hints, PADDRINFOEXW* ppResult, struct timeval* timeout,
                                     struct _OVERLAPPED* lpOverlapped,
                                     LPLOOKUPSERVICE_COMPLETION_ROUTINE lpCompletionRoutine, LPHANDLE lpHandle);
// Frees a list GetAddrInfoExW returned (null allowed).
WINBASEAPI void WSAAPI FreeAddrInfoExW(PADDRINFOEXW pAddrInfoEx);

// Winsock's socket calls over the host's sockets, and getaddrinfo over the machine's name
// resolution and services file. Here rather than in winsock2.h, which sources include
// together with host libraries' headers: these names and constants are also the host's
// own (<sys/socket.h>, <netdb.h>), so a source that calls them includes no host socket
// header, and after one this part is left out. Each links to a name of its own, never
// to the host's function of the same name.
#if !defined(_SYS_SOCKET_H) && !defined(_NETDB_H)

#define KQ_WINSOCK_NAME(name) __asm__("kq_ws2_" #name)

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define SOL_SOCKET 0xffff
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_TYPE 0x1008
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04

typedef struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  struct sockaddr* ai_addr;
  struct addrinfo* ai_next;
} ADDRINFOA, *PADDRINFOA;

// The addresses of a name (UTF-8), from the machine's name resolution: IPv6 entries
// first, each a SOCKADDR_IN6 or SOCKADDR_IN with the service's port. A service is a
// number or a name of the machine's services file
// (C:\Windows\System32\drivers\etc\services) for the protocol the hints ask
// (IPPROTO_UDP or SOCK_DGRAM: "udp", IPPROTO_TCP or SOCK_STREAM: "tcp", else any). 0
// with the list; else WSANOTINITIALISED (no WSAStartup), WSAHOST_NOT_FOUND, WSANO_DATA,
// WSATRY_AGAIN, WSANO_RECOVERY, WSAEAFNOSUPPORT,
// WSATYPE_NOT_FOUND (a service the file does not list) or WSA_NOT_ENOUGH_MEMORY, also the
// thread's last error.
WINBASEAPI INT WSAAPI getaddrinfo(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA* pHints,
                                  PADDRINFOA* ppResult) KQ_WINSOCK_NAME(getaddrinfo);
// Frees a list getaddrinfo returned (null allowed).
WINBASEAPI VOID WSAAPI freeaddrinfo(PADDRINFOA pAddrInfo) KQ_WINSOCK_NAME(freeaddrinfo);

// The calls below fail with SOCKET_ERROR (INVALID_SOCKET from socket) and the Winsock code
// as the last error (WSAGetLastError): WSANOTINITIALISED without WSAStartup, WSAENOTSOCK for
// a handle socket did not give, else the host's failure in Winsock's terms.
// A socket of AF_INET or AF_INET6 (SOCK_STREAM or SOCK_DGRAM).
WINBASEAPI SOCKET WSAAPI socket(int af, int type, int protocol) KQ_WINSOCK_NAME(socket);
// A datagram socket takes datagrams from this address only, as Windows does; a refused
// stream connection is WSAECONNREFUSED.
WINBASEAPI int WSAAPI connect(SOCKET s, const struct sockaddr* name, int namelen) KQ_WINSOCK_NAME(connect);
// The bytes sent.
WINBASEAPI int WSAAPI send(SOCKET s, const char* buf, int len, int flags) KQ_WINSOCK_NAME(send);
WINBASEAPI int WSAAPI sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to,
                             int tolen) KQ_WINSOCK_NAME(sendto);
// The bytes received (0: a stream's end). SO_RCVTIMEO passing with nothing received:
// WSAETIMEDOUT; a datagram socket whose peer refused an earlier datagram (ICMP port
// unreachable): WSAECONNRESET; a datagram longer than the buffer: WSAEMSGSIZE, the buffer
// filled with its start. Time-outs run on the host's clock, not the test clock.
WINBASEAPI int WSAAPI recv(SOCKET s, char* buf, int len, int flags) KQ_WINSOCK_NAME(recv);
// SOL_SOCKET's SO_RCVTIMEO and SO_SNDTIMEO: a DWORD of milliseconds (0: none). Other
// options: WSAENOPROTOOPT.
WINBASEAPI int WSAAPI setsockopt(SOCKET s, int level, int optname, const char* optval,
                                 int optlen) KQ_WINSOCK_NAME(setsockopt);
WINBASEAPI int WSAAPI closesocket(SOCKET s) KQ_WINSOCK_NAME(closesocket);

#endif
