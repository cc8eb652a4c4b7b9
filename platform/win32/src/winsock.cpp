// Winsock's start and end, and GetAddrInfoExW over the machine's name resolution
// (kq/machine/names.h). No host socket header here: Winsock's structures are Windows's.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "internal.h"
#include "kq/machine/names.h"
#include "kq/machine/text.h"

namespace names = kq::machine::names;
using namespace kq::win32;

namespace {

std::atomic<int> g_started{0};

struct Found {
  ADDRESS_FAMILY family;
  BYTE bytes[16];
};

// The statuses of both record types, worst first: a server that failed, a name that does
// not exist or no server, no records.
struct Outcome {
  std::vector<Found> addresses;
  bool again = false;
  bool unknown = false;
};

void collect(const std::string& name, uint16_t type, Outcome& outcome) {
  const names::Answer answer = names::resolve(name, type);
  if (answer.status == names::kTimeout || answer.status == names::kServerFailure) outcome.again = true;
  if (answer.status == names::kNameError || answer.status == names::kNoServers) outcome.unknown = true;
  for (const auto& record : answer.records) {
    if (record.type != type) continue;
    Found found{type == names::kTypeA ? ADDRESS_FAMILY(AF_INET) : ADDRESS_FAMILY(AF_INET6), {}};
    std::memcpy(found.bytes, record.data.data(), std::min<size_t>(record.data.size(), 16));
    outcome.addresses.push_back(found);
  }
}

// One block per entry with its socket address behind it.
PADDRINFOEXW make_entry(const Found& found, USHORT port, const ADDRINFOEXW* hints) {
  auto* entry = static_cast<PADDRINFOEXW>(std::calloc(1, sizeof(ADDRINFOEXW) + sizeof(SOCKADDR_IN6)));
  if (!entry) return nullptr;
  entry->ai_family = found.family;
  entry->ai_socktype = hints ? hints->ai_socktype : 0;
  entry->ai_protocol = hints ? hints->ai_protocol : 0;
  const USHORT network_port = static_cast<USHORT>((port >> 8) | (port << 8));
  if (found.family == AF_INET) {
    auto* in = reinterpret_cast<SOCKADDR_IN*>(entry + 1);
    in->sin_family = AF_INET;
    in->sin_port = network_port;
    std::memcpy(&in->sin_addr, found.bytes, 4);
    entry->ai_addr = reinterpret_cast<SOCKADDR*>(in);
    entry->ai_addrlen = sizeof(SOCKADDR_IN);
  } else {
    auto* in6 = reinterpret_cast<SOCKADDR_IN6*>(entry + 1);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = network_port;
    std::memcpy(&in6->sin6_addr, found.bytes, 16);
    entry->ai_addr = reinterpret_cast<SOCKADDR*>(in6);
    entry->ai_addrlen = sizeof(SOCKADDR_IN6);
  }
  return entry;
}

INT lookup_fails(INT code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

}  // namespace

extern "C" {

int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (!lpWSAData) return WSAEFAULT;
  const BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  lpWSAData->wVersion = major > 2 || (major == 2 && minor >= 2) ? MAKEWORD(2, 2) : wVersionRequested;
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  ++g_started;
  return 0;
}

int WSAAPI WSACleanup(void) {
  int count = g_started.load();
  while (count > 0 && !g_started.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) return fail(WSANOTINITIALISED, SOCKET_ERROR);
  return 0;
}

int WSAAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }

INT WSAAPI GetAddrInfoExW(PCWSTR pName, PCWSTR pServiceName, DWORD, LPGUID, const ADDRINFOEXW* hints,
                          PADDRINFOEXW* ppResult, struct timeval* timeout, struct _OVERLAPPED* lpOverlapped,
                          LPLOOKUPSERVICE_COMPLETION_ROUTINE lpCompletionRoutine, LPHANDLE lpHandle) {
  if (!ppResult) return lookup_fails(WSAEFAULT);
  *ppResult = nullptr;
  if (timeout || lpOverlapped || lpCompletionRoutine || lpHandle) return lookup_fails(WSAEINVAL);
  if (!pName || !*pName) return lookup_fails(WSAHOST_NOT_FOUND);
  const int family = hints ? hints->ai_family : AF_UNSPEC;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return lookup_fails(WSAEAFNOSUPPORT);
  USHORT port = 0;
  if (pServiceName && *pServiceName) {
    wchar_t* end = nullptr;
    const unsigned long value = std::wcstoul(pServiceName, &end, 10);
    if (*end || value > 65535) return lookup_fails(WSATYPE_NOT_FOUND);
    port = static_cast<USHORT>(value);
  }
  Outcome outcome;
  try {
    const std::string name = kq::text::to_utf8(pName);
    // IPv6 first, as Windows orders its answers.
    if (family != AF_INET) collect(name, names::kTypeAaaa, outcome);
    if (family != AF_INET6) collect(name, names::kTypeA, outcome);
  } catch (const std::exception&) {
    return lookup_fails(WSANO_RECOVERY);
  }
  if (outcome.addresses.empty())
    return lookup_fails(outcome.again ? WSATRY_AGAIN : outcome.unknown ? WSAHOST_NOT_FOUND : WSANO_DATA);
  PADDRINFOEXW head = nullptr;
  PADDRINFOEXW* tail = &head;
  for (const Found& found : outcome.addresses) {
    PADDRINFOEXW entry = make_entry(found, port, hints);
    if (!entry) {
      FreeAddrInfoExW(head);
      return lookup_fails(WSA_NOT_ENOUGH_MEMORY);
    }
    *tail = entry;
    tail = &entry->ai_next;
  }
  *ppResult = head;
  SetLastError(0);
  return 0;
}

void WSAAPI FreeAddrInfoExW(PADDRINFOEXW pAddrInfoEx) {
  while (pAddrInfoEx) {
    PADDRINFOEXW next = pAddrInfoEx->ai_next;
    std::free(pAddrInfoEx->ai_canonname);
    std::free(pAddrInfoEx);
    pAddrInfoEx = next;
  }
}

}  // extern "C"
