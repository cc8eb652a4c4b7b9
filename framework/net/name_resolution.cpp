/*
 * Resolves host names to IPv4 or IPv6 addresses through the Windows DNS API and formats addresses
 * as text. Where DnsQueryEx exists, its completion routine fills a QueryState on the caller's
 * stack and sets an event the caller waits on within the limit, cancelling on timeout. Otherwise
 * the blocking DnsQuery_W is used. AppendNumber and Ipv6AddressToString write into caller-given
 * buffers and stay within the room they are given.
 */
#include "net/name_resolution.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "exceptions/exceptions.h"

namespace tyk::net {

namespace {

// Shared with the completion routine, which may run on a DNS thread while the caller
// waits; the caller reads the addresses only once the event is set.
template <class Address>
struct QueryState {
  // The record type to keep; collect skips every other type the answer carries.
  WORD type;
  std::vector<Address> addresses;
  DNS_STATUS status = 0;
  HANDLE done = nullptr;
};

class EventHandle {
 public:
  // Manual reset, initially unsignalled: once set it stays set, so the second wait after a cancel
  // returns at once if the routine already ran.
  EventHandle() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~EventHandle() {
    if (handle_) CloseHandle(handle_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

template <class Address>
void collect(PDNS_RECORD records, WORD type, std::vector<Address>& addresses) {
  for (PDNS_RECORD r = records; r; r = r->pNext) {
    if (r->wType != type) continue;
    Address address;
    // The address size picks the field: a 4-byte IP4_ADDRESS reads the A record, anything else
    // reads the AAAA record.
    if constexpr (sizeof(Address) == sizeof(IP4_ADDRESS)) address = r->Data.A.IpAddress;
    else address = r->Data.AAAA.Ip6Address;
    addresses.push_back(address);
  }
}

template <class Address>
VOID WINAPI on_query_completed(PVOID context, PDNS_QUERY_RESULT result) {
  auto* state = static_cast<QueryState<Address>*>(context);
  state->status = result->QueryStatus;
  if (state->status == 0) {
    collect(result->pQueryRecords, state->type, state->addresses);
    DnsRecordListDeleter()(result->pQueryRecords);
  }
  // The event is set only after status and addresses are written, so the waiting caller reads them
  // complete.
  SetEvent(state->done);
}

// DnsQueryEx and DnsCancelQuery came with Windows 8 and are looked up at run time; not every
// SDK declares their records, so they are declared here as Windows documents them.
struct QueryRequest {
  ULONG Version;
  PCWSTR QueryName;
  WORD QueryType;
  ULONG64 QueryOptions;
  PVOID pDnsServerList;  // DNS_ADDR_ARRAY*: always the machine's own servers here
  ULONG InterfaceIndex;
  PDNS_QUERY_COMPLETION_ROUTINE pQueryCompletionCallback;
  PVOID pQueryContext;
};
struct QueryCancel {
  CHAR Reserved[32];
};
constexpr DNS_STATUS kRequestPending = 9506;  // DNS_REQUEST_PENDING

using DnsQueryExFunction = DNS_STATUS(WINAPI*)(QueryRequest*, PDNS_QUERY_RESULT, QueryCancel*);
using DnsCancelQueryFunction = DNS_STATUS(WINAPI*)(QueryCancel*);

template <class Address>
std::vector<Address> query_addresses(const std::wstring& host, WORD type, tyk::threading::universal_timeout limit) {
  // GetModuleHandleW only finds a module already loaded in this process; it does not load one.
  HMODULE dnsapi = GetModuleHandleW(L"Dnsapi.dll");
  if (!dnsapi) throw tyk::exceptions::error(GetLastError(), "Loading of 'Dnsapi.dll' failed");
  auto query_ex = reinterpret_cast<DnsQueryExFunction>(GetProcAddress(dnsapi, "DnsQueryEx"));
  auto cancel_query = reinterpret_cast<DnsCancelQueryFunction>(GetProcAddress(dnsapi, "DnsCancelQuery"));

  if (!query_ex || !cancel_query) {
    // Before Windows 8: the plain query; failures only as the last error.
    std::vector<Address> addresses;
    PDNS_RECORD records = nullptr;
    // This path has no time limit and does not throw: a failure returns an empty list with the DNS
    // status as the last error.
    const DNS_STATUS status = DnsQuery_W(host.c_str(), type, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
    if (status != 0) {
      SetLastError(static_cast<DWORD>(status));
      return addresses;
    }
    collect(records, type, addresses);
    DnsRecordListDeleter()(records);
    return addresses;
  }

  EventHandle done;
  QueryState<Address> state{type, {}, 0, done.get()};
  QueryRequest request{};
  request.Version = DNS_QUERY_REQUEST_VERSION1;
  request.QueryName = host.c_str();
  request.QueryType = type;
  request.QueryOptions = DNS_QUERY_STANDARD;
  request.pQueryCompletionCallback = &on_query_completed<Address>;
  // The routine's context is this stack frame's state, which is why a timed-out query is still
  // waited for below.
  request.pQueryContext = &state;
  DNS_QUERY_RESULT result{};
  result.Version = DNS_QUERY_RESULTS_VERSION1;
  QueryCancel cancel{};

  const DNS_STATUS started = query_ex(&request, &result, &cancel);
  if (started == 0) {
    // Completed at once: the routine is run here on result to collect its records and set the
    // event.
    on_query_completed<Address>(&state, &result);
  } else if (started == kRequestPending) {
    DWORD wait = INFINITE;
    if (!limit.infinite)
      wait = limit.duration <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(limit.duration / 1000, INFINITE - 1));
    DWORD waited = WaitForSingleObject(done.get(), wait);
    if (waited == WAIT_TIMEOUT) {
      // The routine still runs, with the cancelled query's status.
      cancel_query(&cancel);
      // An unbounded wait after the cancel makes sure the routine has finished with state before
      // this frame is left.
      waited = WaitForSingleObject(done.get(), INFINITE);
    }
    if (waited != WAIT_OBJECT_0) {
      SetLastError(waited);
      throw tyk::exceptions::error(waited, "WaitForSingleObject failed with error %u", static_cast<unsigned>(waited));
    }
  } else {
    SetLastError(static_cast<DWORD>(started));
    throw tyk::exceptions::error(static_cast<unsigned>(started), "DnsQueryEx failed with error %d",
                                 static_cast<int>(started));
  }
  if (state.status != 0)
    throw tyk::exceptions::error(static_cast<unsigned>(state.status), "DnsQueryEx completed with error %d",
                                 static_cast<int>(state.status));
  return std::move(state.addresses);
}

template <class Address>
std::vector<ResolveEntry> resolve_host(const std::wstring& host, uint16_t port, WORD type, INT family,
                                       tyk::threading::universal_timeout limit) {
  std::vector<ResolveEntry> entries;
  // At most one entry comes back: the first address InetNtopW can format. An empty answer gives an
  // empty list.
  for (const Address& address : query_addresses<Address>(host, type, limit)) {
    wchar_t text[256];
    if (InetNtopW(family, &address, text, std::size(text))) {
      entries.push_back({host, port, text});
      break;
    }
  }
  return entries;
}

}  // namespace

std::vector<IP4_ADDRESS> QueryAddressesIPv4(const std::wstring& host, tyk::threading::universal_timeout limit) {
  return query_addresses<IP4_ADDRESS>(host, DNS_TYPE_A, limit);
}

std::vector<IP6_ADDRESS> QueryAddressesIPv6(const std::wstring& host, tyk::threading::universal_timeout limit) {
  return query_addresses<IP6_ADDRESS>(host, DNS_TYPE_AAAA, limit);
}

std::vector<ResolveEntry> ResolveHostIPv4(const std::wstring& host, uint16_t port,
                                          tyk::threading::universal_timeout limit) {
  return resolve_host<IP4_ADDRESS>(host, port, DNS_TYPE_A, AF_INET, limit);
}

std::vector<ResolveEntry> ResolveHostIPv6(const std::wstring& host, uint16_t port,
                                          tyk::threading::universal_timeout limit) {
  return resolve_host<IP6_ADDRESS>(host, port, DNS_TYPE_AAAA, AF_INET6, limit);
}

void DnsRecordListDeleter::operator()(PDNS_RECORD records) const { DnsFree(records, DnsFreeRecordList); }

// Digits are written least significant first, then reversed in place; the sign goes before first,
// so the reversal does not touch it.
wchar_t* AppendNumber(wchar_t* cursor, size_t& room, uint32_t value, uint32_t radix, uint32_t width, uint32_t flags) {
  wchar_t sign = 0;
  if (flags & kAppendSigned) {
    if (flags & kAppendNegative) {
      value = 0u - value;
      sign = L'-';
    } else if (flags & kAppendPlusOrZeros) {
      sign = L'+';
    }
  }
  if (sign && room != 0) {
    *cursor++ = sign;
    --room;
  }
  if (room == 0) return cursor;
  wchar_t* const first = cursor;
  do {
    const uint32_t digit = value % radix;
    value /= radix;
    *cursor++ = static_cast<wchar_t>(digit < 10 ? L'0' + digit : L'a' + digit - 10);
    --room;
    // When the room runs out with digits left, the last digit written becomes '~' and the reversal
    // moves it to the front: 12345 in room 3 reads "~45".
    if (room == 0 && value != 0) {
      cursor[-1] = L'~';
      break;
    }
  } while (value != 0);
  // Padding counts digits only, not the sign: width 4 turns 7 into "0007" after the reversal.
  if (flags & kAppendPlusOrZeros)
    while (room != 0 && static_cast<uint32_t>(cursor - first) < width) {
      *cursor++ = L'0';
      --room;
    }
  std::reverse(first, cursor);
  // The terminator is written only when room remains, and the returned cursor points at it, not
  // past it.
  if (room != 0) *cursor = 0;
  return cursor;
}

void Ipv6AddressToString(const BYTE* address, wchar_t* buffer, size_t size) {
  uint32_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint32_t>(address[2 * i] << 8 | address[2 * i + 1]);
  int run_start = -1, run_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict > keeps the first of equally long zero runs: 1:0:0:2:0:0:3:4 prints as
    // "1::2:0:0:3:4".
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xFFFF;
  size_t length = 0;
  // Appends a piece when it fits with the terminator; otherwise the text is empty.
  auto put = [&](const wchar_t* piece, size_t count) {
    if (length + count + 1 > size) return false;
    std::wmemcpy(buffer + length, piece, count);
    length += count;
    return true;
  };
  auto put_number = [&](const wchar_t* lead, uint32_t value, uint32_t radix) {
    wchar_t piece[16];
    size_t lead_length = std::wcslen(lead);
    std::wmemcpy(piece, lead, lead_length);
    size_t room = std::size(piece) - lead_length;
    wchar_t* end = AppendNumber(piece + lead_length, room, value, radix, 1, 0);
    return put(piece, static_cast<size_t>(end - piece));
  };
  bool fits = size > 0;
  for (int i = 0; i < 8 && fits; ++i) {
    const bool in_run = run_length > 0 && i >= run_start && i < run_start + run_length;
    if (in_run) {
      // The run opens with ":" and the next group's leading ":" completes "::". A run that reaches
      // group 7 closes itself, so all zeros give "::" and 1:0:0:0:0:0:0:0 gives "1::".
      if (i == run_start) fits = put(i == 7 ? L"::" : L":", i == 7 ? 2 : 1);
      else if (i == 7) fits = put(L":", 1);
    } else if (mapped && i >= 6) {
      const uint32_t high = groups[i] >> 8, low = groups[i] & 0xFF;
      fits = put_number(i == 6 ? L":" : L".", high, 10) && put_number(L".", low, 10);
    } else {
      fits = put_number(length == 0 ? L"" : L":", groups[i], 16);
    }
  }
  // If any piece does not fit, the whole text is dropped, leaving an empty string whenever size
  // allows a terminator.
  if (!fits) length = 0;
  if (size > 0) buffer[length] = 0;
}

}  // namespace tyk::net
