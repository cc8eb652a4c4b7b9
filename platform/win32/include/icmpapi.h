// IP Helper's ICMP echo ("iphlpapi.dll"). The machine sends no packet: it answers each
// echo request from its table of which destination answers which source (address the
// reply comes from, status, delay), set with `kqmachine icmp answer|silent`, and records
// every request (`kqmachine icmp log`). A destination the table does not answer, or
// answers later than the time-out, is silent: the call returns after the time-out (a
// Sleep, so the test clock's advances count) with 0 and IP_REQ_TIMED_OUT.
// Synchronous only: an event or an APC routine gives ERROR_NOT_SUPPORTED.
#pragma once
#include "ipexport.h"
#include "winnt.h"

struct sockaddr_in6;  // ws2ipdef.h

#ifndef NTAPI
#define NTAPI
#endif
typedef VOID(NTAPI* PIO_APC_ROUTINE)(PVOID ApcContext, PVOID IoStatusBlock, ULONG Reserved);
#define PIO_APC_ROUTINE_DEFINED

WINBASEAPI HANDLE WINAPI IcmpCreateFile(VOID);
WINBASEAPI HANDLE WINAPI Icmp6CreateFile(VOID);
WINBASEAPI BOOL WINAPI IcmpCloseHandle(HANDLE IcmpHandle);
// Replies written (0 or 1): an ICMP_ECHO_REPLY, then the echoed data. A buffer smaller
// than the reply, the data and 8 bytes: 0 with IP_BUF_TOO_SMALL (last error).
WINBASEAPI DWORD WINAPI IcmpSendEcho2Ex(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                        IPAddr SourceAddress, IPAddr DestinationAddress, LPVOID RequestData,
                                        WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer,
                                        DWORD ReplySize, DWORD Timeout);
// The same for IPv6: an ICMPV6_ECHO_REPLY, then the data.
WINBASEAPI DWORD WINAPI Icmp6SendEcho2(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                       struct sockaddr_in6* SourceAddress, struct sockaddr_in6* DestinationAddress,
                                       LPVOID RequestData, WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions,
                                       LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout);
