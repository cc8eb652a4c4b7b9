// mingw-w64's windns.h, with the asynchronous query of Windows 8 it lacks: DnsQueryEx,
// DnsCancelQuery and their request and cancel records (from their Windows
// documentation; the server list stays an opaque DNS_ADDR_ARRAY).
#pragma once
#include_next <windns.h>

#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

extern "C" {

typedef struct _DnsAddrArray DNS_ADDR_ARRAY, *PDNS_ADDR_ARRAY;

typedef struct _DNS_QUERY_REQUEST {
  ULONG Version;
  PCWSTR QueryName;
  WORD QueryType;
  ULONG64 QueryOptions;
  PDNS_ADDR_ARRAY pDnsServerList;
  ULONG InterfaceIndex;
  PDNS_QUERY_COMPLETION_ROUTINE pQueryCompletionCallback;
  PVOID pQueryContext;
} DNS_QUERY_REQUEST, *PDNS_QUERY_REQUEST;

typedef struct _DNS_QUERY_CANCEL {
  CHAR Reserved[32];
} DNS_QUERY_CANCEL, *PDNS_QUERY_CANCEL;

DNS_STATUS WINAPI DnsQueryEx(PDNS_QUERY_REQUEST pQueryRequest, PDNS_QUERY_RESULT pQueryResults,
                             PDNS_QUERY_CANCEL pCancelHandle);
DNS_STATUS WINAPI DnsCancelQuery(PDNS_QUERY_CANCEL pCancelHandle);
}
