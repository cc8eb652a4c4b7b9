// The DNS API over the machine's name resolution: numeric names, localhost and the
// hosts file are answered at once; other names are asked of the image's DNS servers.
#pragma once
#include "winnt.h"

typedef LONG DNS_STATUS;
typedef DNS_STATUS* PDNS_STATUS;
typedef DWORD IP4_ADDRESS;
typedef DWORD* PIP4_ADDRESS;

typedef union {
  ULONGLONG IP6Qword[2];
  DWORD IP6Dword[4];
  WORD IP6Word[8];
  BYTE IP6Byte[16];
} IP6_ADDRESS, *PIP6_ADDRESS;

#define DNS_TYPE_A 0x0001
#define DNS_TYPE_NS 0x0002
#define DNS_TYPE_CNAME 0x0005
#define DNS_TYPE_PTR 0x000c
#define DNS_TYPE_TEXT 0x0010
#define DNS_TYPE_AAAA 0x001c
#define DNS_TYPE_SRV 0x0021

#define DNS_QUERY_STANDARD 0x00000000
#define DNS_QUERY_BYPASS_CACHE 0x00000008
#define DNS_QUERY_NO_HOSTS_FILE 0x00000040
#define DNS_QUERY_REQUEST_VERSION1 0x1
#define DNS_QUERY_RESULTS_VERSION1 0x1

#define DNS_REQUEST_PENDING 9506L
#define DNS_ERROR_RCODE_FORMAT_ERROR 9001L
#define DNS_ERROR_RCODE_SERVER_FAILURE 9002L
#define DNS_ERROR_RCODE_NAME_ERROR 9003L
#define DNS_ERROR_RCODE_NOT_IMPLEMENTED 9004L
#define DNS_ERROR_RCODE_REFUSED 9005L
#define DNS_INFO_NO_RECORDS 9501L
#define DNS_ERROR_BAD_PACKET 9502L
#define DNS_ERROR_NO_DNS_SERVERS 9852L
// A name no DNS message can carry (a label over 63 bytes, over 255 in all).
#define DNS_ERROR_INVALID_NAME 123L

typedef enum _DNS_FREE_TYPE {
  DnsFreeFlat = 0,
  DnsFreeRecordList,
  DnsFreeParsedMessageFields
} DNS_FREE_TYPE;

typedef enum _DnsSection {
  DnsSectionQuestion,
  DnsSectionAnswer,
  DnsSectionAuthority,
  DnsSectionAddtional,
} DNS_SECTION;

typedef enum _DNS_CHARSET {
  DnsCharSetUnknown,
  DnsCharSetUnicode,
  DnsCharSetUtf8,
  DnsCharSetAnsi,
} DNS_CHARSET;

typedef struct _DnsRecordFlags {
  DWORD Section : 2;
  DWORD Delete : 1;
  DWORD CharSet : 2;
  DWORD Unused : 3;
  DWORD Reserved : 24;
} DNS_RECORD_FLAGS;

typedef struct {
  IP4_ADDRESS IpAddress;  // network byte order
} DNS_A_DATA, *PDNS_A_DATA;

typedef struct {
  IP6_ADDRESS Ip6Address;
} DNS_AAAA_DATA, *PDNS_AAAA_DATA;

typedef struct {
  PWSTR pNameHost;
} DNS_PTR_DATAW, *PDNS_PTR_DATAW;

typedef struct {
  PSTR pNameHost;
} DNS_PTR_DATAA, *PDNS_PTR_DATAA;

// The strings follow the record: pStringArray has dwStringCount entries.
typedef struct {
  DWORD dwStringCount;
  PWSTR pStringArray[1];
} DNS_TXT_DATAW, *PDNS_TXT_DATAW;

typedef struct {
  DWORD dwStringCount;
  PSTR pStringArray[1];
} DNS_TXT_DATAA, *PDNS_TXT_DATAA;

typedef struct {
  PWSTR pNameTarget;
  WORD wPriority;
  WORD wWeight;
  WORD wPort;
  WORD Pad;
} DNS_SRV_DATAW, *PDNS_SRV_DATAW;

typedef struct {
  PSTR pNameTarget;
  WORD wPriority;
  WORD wWeight;
  WORD wPort;
  WORD Pad;
} DNS_SRV_DATAA, *PDNS_SRV_DATAA;

typedef struct _DnsRecordW {
  struct _DnsRecordW* pNext;
  PWSTR pName;
  WORD wType;
  WORD wDataLength;
  union {
    DWORD DW;
    DNS_RECORD_FLAGS S;
  } Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  union {
    DNS_A_DATA A;
    DNS_AAAA_DATA AAAA;
    DNS_PTR_DATAW PTR, Ptr, NS, Ns, CNAME, Cname;
    DNS_TXT_DATAW TXT, Txt;
    DNS_SRV_DATAW SRV, Srv;
  } Data;
} DNS_RECORDW, *PDNS_RECORDW;

// The same record with UTF-8 (or ANSI) texts.
typedef struct _DnsRecordA {
  struct _DnsRecordA* pNext;
  PSTR pName;
  WORD wType;
  WORD wDataLength;
  union {
    DWORD DW;
    DNS_RECORD_FLAGS S;
  } Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  union {
    DNS_A_DATA A;
    DNS_AAAA_DATA AAAA;
    DNS_PTR_DATAA PTR, Ptr, NS, Ns, CNAME, Cname;
    DNS_TXT_DATAA TXT, Txt;
    DNS_SRV_DATAA SRV, Srv;
  } Data;
} DNS_RECORDA, *PDNS_RECORDA;

typedef DNS_RECORDW DNS_RECORD;
typedef PDNS_RECORDW PDNS_RECORD;

typedef struct _DNS_ADDR_ARRAY DNS_ADDR_ARRAY, *PDNS_ADDR_ARRAY;

typedef struct _DNS_QUERY_RESULT {
  ULONG Version;
  DNS_STATUS QueryStatus;
  ULONG64 QueryOptions;
  PDNS_RECORD pQueryRecords;
  PVOID Reserved;
} DNS_QUERY_RESULT, *PDNS_QUERY_RESULT;

typedef VOID WINAPI DNS_QUERY_COMPLETION_ROUTINE(PVOID pQueryContext, PDNS_QUERY_RESULT pQueryResults);
typedef DNS_QUERY_COMPLETION_ROUTINE* PDNS_QUERY_COMPLETION_ROUTINE;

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

// Windows 8 and later (an older image's dnsapi.dll has neither: GetProcAddress fails).
// Answered at once (a numeric name, localhost, the hosts file, or no DNS server): the
// status is returned and filled into the result; the routine is not called. Asked of a
// server with a routine: DNS_REQUEST_PENDING, and the routine runs later on another
// thread with the caller's result filled; without a routine the call waits. A server
// list or an interface is not supported (the image's servers are asked).
WINBASEAPI DNS_STATUS WINAPI DnsQueryEx(PDNS_QUERY_REQUEST pQueryRequest, PDNS_QUERY_RESULT pQueryResults,
                                        PDNS_QUERY_CANCEL pCancelHandle);
// Ends a pending query: its routine runs (on another thread) with ERROR_CANCELLED.
// ERROR_INVALID_PARAMETER when the query has completed already.
WINBASEAPI DNS_STATUS WINAPI DnsCancelQuery(PDNS_QUERY_CANCEL pCancelHandle);
// Waits for the answer; the record list is freed with DnsFree(DnsFreeRecordList).
WINBASEAPI DNS_STATUS WINAPI DnsQuery_W(PCWSTR pszName, WORD wType, DWORD Options, PVOID pExtra,
                                        PDNS_RECORD* ppQueryResults, PVOID* pReserved);
// DnsQuery_W with a UTF-8 name; the records carry UTF-8 texts (the layout of DNS_RECORDA,
// CharSet DnsCharSetUtf8) whatever type the pointer has. Besides A, AAAA and CNAME it
// answers TXT (each character string of a record one entry of pStringArray) and SRV.
WINBASEAPI DNS_STATUS WINAPI DnsQuery_UTF8(PCSTR pszName, WORD wType, DWORD Options, PVOID pExtra,
                                           PDNS_RECORD* ppQueryResults, PVOID* pReserved);
WINBASEAPI VOID WINAPI DnsFree(PVOID pData, DNS_FREE_TYPE FreeType);
