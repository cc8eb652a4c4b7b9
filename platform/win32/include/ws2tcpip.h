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
// carry. 0 with the list; else WSAHOST_NOT_FOUND (no such name, or no server to ask),
// WSANO_DATA (the name has no address of the family), WSATRY_AGAIN (a server failed or
// did not answer), WSAEAFNOSUPPORT, WSATYPE_NOT_FOUND (a service that is no number) or
// WSA_NOT_ENOUGH_MEMORY; the code is also the thread's last error. The namespace and
// provider are not consulted: the machine has one.
WINBASEAPI INT WSAAPI GetAddrInfoExW(PCWSTR pName, PCWSTR pServiceName, DWORD dwNameSpace, LPGUID lpNspId,
                                     const ADDRINFOEXW* hints, PADDRINFOEXW* ppResult, struct timeval* timeout,
                                     struct _OVERLAPPED* lpOverlapped,
                                     LPLOOKUPSERVICE_COMPLETION_ROUTINE lpCompletionRoutine, LPHANDLE lpHandle);
// Frees a list GetAddrInfoExW returned (null allowed).
WINBASEAPI void WSAAPI FreeAddrInfoExW(PADDRINFOEXW pAddrInfoEx);
