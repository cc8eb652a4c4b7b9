// Winsock's start and end, an address as text, getaddrinfo and GetAddrInfoExW over the machine's
// name resolution and services file (kq/machine/names.h), and the socket calls over the host's
// sockets (host_sockets.h). No host socket header here: Winsock's structures are Windows's.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_sockets.h"
#include "internal.h"
#include "kq/machine/names.h"
#include "kq/machine/text.h"

namespace names = kq::machine::names;
using namespace kq::win32;

namespace {

// Provides Winsock startup and cleanup, address lookup, a few socket calls and address-to-text
// conversion. look_up serves both getaddrinfo and GetAddrInfoExW: it resolves AAAA and then A
// records through names::resolve, and it turns the service into a port. It then builds a linked
// list of entries, which freeaddrinfo or FreeAddrInfoExW release. Socket calls pass through
// on_socket, which forwards them to host_sockets only after WSAStartup has run and only for
// descriptors recorded in g_sockets by socket(). g_started counts WSAStartup calls not yet matched
// by WSACleanup. Every call except GetAddrInfoExW, WSAGetLastError, the free functions and
// WSAAddressToStringW requires that count to be positive.
std::atomic<int> g_started{0};

struct Found {
  ADDRESS_FAMILY family;
  // An IPv4 address uses the first 4 bytes.
  BYTE bytes[16];
};

// The statuses of both record types, worst first: a server that failed or did not answer,
// one that refused the query (Winsock's "non-recoverable" FORMERR, REFUSED and NOTIMP), a
// name that does not exist, cannot be asked or got an answer that cannot be read, or no
// server; then no records.
struct Outcome {
  std::vector<Found> addresses;
  // collect sets these flags, and look_up reports the first one set, in the order again, refused,
  // unknown.
  bool again = false;
  bool refused = false;
  bool unknown = false;
};

// Resolves one record type, folds its status into the flags, and appends each record of that type.
// Records of other types in the answer are skipped. Any status not listed counts as refused. The
// bytes start zeroed, so record data shorter than 16 bytes leaves zeros behind it.
void collect(const std::string& name, uint16_t type, Outcome& outcome) {
  const names::Answer answer = names::resolve(name, type);
  switch (answer.status) {
    case names::kOk:
    case names::kNoRecords: break;
    case names::kTimeout:
    case names::kServerFailure: outcome.again = true; break;
    case names::kNameError:
    case names::kNoServers:
    case names::kInvalidName:
    case names::kBadPacket: outcome.unknown = true; break;
    default: outcome.refused = true;
  }
  for (const auto& record : answer.records) {
    if (record.type != type) continue;
    Found found{type == names::kTypeA ? ADDRESS_FAMILY(AF_INET) : ADDRESS_FAMILY(AF_INET6), {}};
    std::memcpy(found.bytes, record.data.data(), std::min<size_t>(record.data.size(), 16));
    outcome.addresses.push_back(found);
  }
}

// One block per entry with its socket address behind it.
template <class Entry>
Entry* make_entry(const Found& found, USHORT port, int socktype, int protocol) {
  // The entry and its socket address share one zeroed allocation, sized for SOCKADDR_IN6, which
  // holds either family. Because the block is zeroed, ai_next, ai_canonname and ai_flags start at
  // zero, and a single free releases both.
  auto* entry = static_cast<Entry*>(std::calloc(1, sizeof(Entry) + sizeof(SOCKADDR_IN6)));
  if (!entry) return nullptr;
  entry->ai_family = found.family;
  entry->ai_socktype = socktype;
  entry->ai_protocol = protocol;
  // Swapping the two bytes puts the port in network order on a little-endian machine. Port 80
  // (0x0050) is stored as 0x5000, whose bytes in memory are 00 50.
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

// Walks the ai_next chain and frees each block. A null list frees nothing.
template <class Entry>
void free_entries(Entry* entry) {
  while (entry) {
    Entry* next = entry->ai_next;
    std::free(entry->ai_canonname);
    std::free(entry);
    entry = next;
  }
}

// The port of a service: a number, or a name of the machine's services file for the
// protocol the socket type or protocol says; nullopt when it is neither.
std::optional<USHORT> service_port(const std::string& service, int socktype, int protocol) {
  // An empty service gives port 0.
  if (service.empty()) return USHORT(0);
  if (service.find_first_not_of("0123456789") == std::string::npos) {
    // More than five digits fails. "70000" passes this check but fails the next one. Because the
    // string is all digits and short, stoul cannot overflow here.
    if (service.size() > 5) return std::nullopt;
    const unsigned long value = std::stoul(service);
    if (value > 65535) return std::nullopt;
    return static_cast<USHORT>(value);
  }
  // A non-numeric service is looked up as udp or tcp according to the protocol, or according to
  // the socket type when the protocol is 0. Otherwise the empty protocol is passed.
  const char* over = protocol == IPPROTO_UDP || (!protocol && socktype == SOCK_DGRAM)   ? "udp"
                     : protocol == IPPROTO_TCP || (!protocol && socktype == SOCK_STREAM) ? "tcp"
                                                                                          : "";
  return names::service_port(service, over);
}

// The code becomes the last error and is also the return value, as getaddrinfo reports its errors
// both ways.
INT lookup_fails(INT code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

// The lookup shared by getaddrinfo and GetAddrInfoExW: a list of entries of the hints'
// family, or the Winsock code.
template <class Entry>
INT look_up(const std::string& name, const std::string& service, const Entry* hints, Entry** result) {
  *result = nullptr;
  // A null name arrives here as empty and is not found.
  if (name.empty()) return lookup_fails(WSAHOST_NOT_FOUND);
  const int family = hints ? hints->ai_family : AF_UNSPEC;
  const int socktype = hints ? hints->ai_socktype : 0;
  const int protocol = hints ? hints->ai_protocol : 0;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return lookup_fails(WSAEAFNOSUPPORT);
  Outcome outcome;
  std::optional<USHORT> port;
  // Exceptions from service_port or resolve become WSANO_RECOVERY.
  try {
    port = service_port(service, socktype, protocol);
    if (!port) return lookup_fails(WSATYPE_NOT_FOUND);
    // IPv6 first, as Windows orders its answers.
    if (family != AF_INET) collect(name, names::kTypeAaaa, outcome);
    if (family != AF_INET6) collect(name, names::kTypeA, outcome);
  } catch (const std::exception&) {
    return lookup_fails(WSANO_RECOVERY);
  }
  // The flags matter only when no address came back. Otherwise a failure of one record type is
  // ignored. For example, an AAAA timeout together with an A name error gives WSATRY_AGAIN. No
  // flags at all gives WSANO_DATA.
  if (outcome.addresses.empty())
    return lookup_fails(outcome.again     ? WSATRY_AGAIN
                        : outcome.refused ? WSANO_RECOVERY
                        : outcome.unknown ? WSAHOST_NOT_FOUND
                                          : WSANO_DATA);
  Entry* head = nullptr;
  // tail points at the last ai_next, so entries keep the order of outcome.addresses. If an
  // allocation fails, the entries already built are freed.
  Entry** tail = &head;
  for (const Found& found : outcome.addresses) {
    Entry* entry = make_entry<Entry>(found, *port, socktype, protocol);
    if (!entry) {
      free_entries(head);
      return lookup_fails(WSA_NOT_ENOUGH_MEMORY);
    }
    *tail = entry;
    tail = &entry->ai_next;
  }
  *result = head;
  SetLastError(0);
  return 0;
}

// The sockets this process opened through Winsock (host descriptors): a handle not among
// them is no socket, so a stray value never closes a descriptor of the host's.
std::mutex g_sockets_lock;
std::set<int> g_sockets;

// Handles above INT32_MAX cannot be descriptors. The set is read under its lock.
bool known_socket(SOCKET s) {
  std::lock_guard hold(g_sockets_lock);
  return s <= INT32_MAX && g_sockets.count(static_cast<int>(s));
}

// Checks the socket handle and runs one host call; SOCKET_ERROR with the code as last error.
template <class F>
int on_socket(SOCKET s, F call) {
  // The call returns 0 or a Winsock code, and it may set result, such as a byte count. result
  // stays 0 when the call does not set it.
  if (g_started.load() <= 0) return fail(WSANOTINITIALISED, SOCKET_ERROR);
  if (!known_socket(s)) return fail(WSAENOTSOCK, SOCKET_ERROR);
  int result = 0;
  if (const int code = call(static_cast<int>(s), result)) return fail(static_cast<DWORD>(code), SOCKET_ERROR);
  SetLastError(0);
  return result;
}

// Reads the bytes in memory order with the first byte as the high one, so the result does not
// depend on the host's byte order. The bytes 1F 90 give 8080.
unsigned ntohs_of(USHORT network) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&network);
  return static_cast<unsigned>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

extern "C" {

int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (!lpWSAData) return WSAEFAULT;
  // The low byte is the major version.
  const BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  // Requests for 2.2 or later get 2.2, and earlier ones get their own version back.
  lpWSAData->wVersion = major > 2 || (major == 2 && minor >= 2) ? MAKEWORD(2, 2) : wVersionRequested;
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  // Versions below 1.1 are refused after lpWSAData has been filled, and the refusal does not count
  // as a start.
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  ++g_started;
  return 0;
}

int WSAAPI WSACleanup(void) {
  int count = g_started.load();
  // The count drops only while it is positive. A failed compare_exchange_weak reloads count and
  // tries again, so two concurrent cleanups cannot both take the last start.
  while (count > 0 && !g_started.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) return fail(WSANOTINITIALISED, SOCKET_ERROR);
  return 0;
}

// Returns the thread's last error, which fail, lookup_fails and the explicit SetLastError calls
// set.
int WSAAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }

INT WSAAPI GetAddrInfoExW(PCWSTR pName, PCWSTR pServiceName, DWORD, LPGUID, const ADDRINFOEXW* hints,
                          PADDRINFOEXW* ppResult, struct timeval* timeout, struct _OVERLAPPED* lpOverlapped,
                          LPLOOKUPSERVICE_COMPLETION_ROUTINE lpCompletionRoutine, LPHANDLE lpHandle) {
  if (!ppResult) return lookup_fails(WSAEFAULT);
  *ppResult = nullptr;
  // Only the synchronous form is served, so a timeout or any asynchronous argument fails. The
  // namespace and provider arguments are ignored.
  if (timeout || lpOverlapped || lpCompletionRoutine || lpHandle) return lookup_fails(WSAEINVAL);
  try {
    // to_utf8 may throw, and that exception ends as WSANO_RECOVERY.
    return look_up(pName ? kq::text::to_utf8(pName) : std::string(),
                   pServiceName ? kq::text::to_utf8(pServiceName) : std::string(), hints, ppResult);
  } catch (const std::exception&) {
    return lookup_fails(WSANO_RECOVERY);
  }
}

void WSAAPI FreeAddrInfoExW(PADDRINFOEXW pAddrInfoEx) { free_entries(pAddrInfoEx); }

INT WSAAPI getaddrinfo(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult) {
  if (!ppResult) return lookup_fails(WSAEFAULT);
  *ppResult = nullptr;
  if (g_started.load() <= 0) return lookup_fails(WSANOTINITIALISED);
  try {
    return look_up(std::string(pNodeName ? pNodeName : ""), std::string(pServiceName ? pServiceName : ""), pHints,
                   ppResult);
  } catch (const std::exception&) {
    return lookup_fails(WSANO_RECOVERY);
  }
}

VOID WSAAPI freeaddrinfo(PADDRINFOA pAddrInfo) { free_entries(pAddrInfo); }

SOCKET WSAAPI socket(int af, int type, int protocol) {
  if (g_started.load() <= 0) return fail(WSANOTINITIALISED, INVALID_SOCKET);
  int fd = -1;
  if (const int code = kq::win32::host_sockets::open(af, type, protocol, &fd))
    return fail(static_cast<DWORD>(code), INVALID_SOCKET);
  std::lock_guard hold(g_sockets_lock);
  // The descriptor is recorded only after the host open succeeds, which makes it usable by the
  // other socket calls.
  g_sockets.insert(fd);
  SetLastError(0);
  return static_cast<SOCKET>(fd);
}

int WSAAPI connect(SOCKET s, const struct sockaddr* name, int namelen) {
  return on_socket(s, [&](int fd, int&) { return kq::win32::host_sockets::connect(fd, name, namelen); });
}

int WSAAPI send(SOCKET s, const char* buf, int len, int flags) {
  return on_socket(
      s, [&](int fd, int& sent) { return kq::win32::host_sockets::send(fd, buf, len, flags, nullptr, 0, &sent); });
}

int WSAAPI sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
  return on_socket(
      s, [&](int fd, int& sent) { return kq::win32::host_sockets::send(fd, buf, len, flags, to, tolen, &sent); });
}

int WSAAPI recv(SOCKET s, char* buf, int len, int flags) {
  return on_socket(
      s, [&](int fd, int& received) { return kq::win32::host_sockets::receive(fd, buf, len, flags, &received); });
}

int WSAAPI setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  return on_socket(s, [&](int fd, int&) {
    // Only the receive and send timeouts at SOL_SOCKET are supported. The value is read as a DWORD
    // of milliseconds through memcpy, so optval needs no alignment.
    if (level != SOL_SOCKET || (optname != SO_RCVTIMEO && optname != SO_SNDTIMEO)) return int(WSAENOPROTOOPT);
    if (!optval || optlen < static_cast<int>(sizeof(DWORD))) return int(WSAEFAULT);
    DWORD milliseconds = 0;
    std::memcpy(&milliseconds, optval, sizeof milliseconds);
    return kq::win32::host_sockets::set_timeout(fd, optname == SO_RCVTIMEO, milliseconds);
  });
}

int WSAAPI closesocket(SOCKET s) {
  // The descriptor leaves the set before it is closed. Otherwise a socket() running concurrently
  // could be given the same number, record it, and then lose it to this erase.
  return on_socket(s, [&](int fd, int&) {
    {
      std::lock_guard hold(g_sockets_lock);
      g_sockets.erase(fd);
    }
    kq::win32::host_sockets::close(fd);
    return 0;
  });
}

int WSAAPI WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID, DWORD, LPDWORD returned,
                    LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (g_started.load() <= 0) return fail(WSANOTINITIALISED, SOCKET_ERROR);
  // Any stream socket of the process: a library's sockets are Winsock's on Windows too.
  if (s > INT32_MAX || !kq::win32::host_sockets::is_stream(static_cast<int>(s)))
    return fail(WSAENOTSOCK, SOCKET_ERROR);
  // Only a synchronous SIO_KEEPALIVE_VALS is handled. The output buffer is unused, and returned is
  // set to 0.
  if (overlapped || routine || code != SIO_KEEPALIVE_VALS) return fail(WSAEINVAL, SOCKET_ERROR);
  if (!in || in_size < sizeof(tcp_keepalive)) return fail(WSAEFAULT, SOCKET_ERROR);
  tcp_keepalive values;
  std::memcpy(&values, in, sizeof values);
  // Linux counts whole seconds, at most 32767; Windows takes any time.
  auto seconds = [](ULONG milliseconds) {
    // Milliseconds are rounded up to whole seconds and clamped to 1..32767. For example, 1500
    // becomes 2, 0 becomes 1, and 4294967295 becomes 32767. The 64-bit sum keeps the +999 from
    // wrapping.
    return static_cast<int>(std::clamp<uint64_t>((static_cast<uint64_t>(milliseconds) + 999) / 1000, 1, 32767));
  };
  if (const int failure = kq::win32::host_sockets::set_keepalive(static_cast<int>(s), values.onoff != 0,
                                                                 seconds(values.keepalivetime),
                                                                 seconds(values.keepaliveinterval)))
    return fail(static_cast<DWORD>(failure), SOCKET_ERROR);
  if (returned) *returned = 0;
  SetLastError(0);
  return 0;
}

INT WSAAPI WSAAddressToStringW(SOCKADDR* address, DWORD length, LPWSAPROTOCOL_INFOW, LPWSTR text, LPDWORD size) {
  if (!address || !size) return fail(WSAEFAULT, SOCKET_ERROR);
  wchar_t numeric[INET6_ADDRSTRLEN] = {};
  std::wstring out;
  // A length shorter than the family's structure is treated like an unknown family and fails with
  // WSAEINVAL.
  if (address->sa_family == AF_INET && length >= sizeof(SOCKADDR_IN)) {
    const auto* in = reinterpret_cast<const SOCKADDR_IN*>(address);
    const unsigned port = ntohs_of(in->sin_port);
    InetNtopW(AF_INET, &in->sin_addr, numeric, INET6_ADDRSTRLEN);
    out = numeric;
    if (port) out += L":" + std::to_wstring(port);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(SOCKADDR_IN6)) {
    const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(address);
    const unsigned port = ntohs_of(in6->sin6_port);
    InetNtopW(AF_INET6, &in6->sin6_addr, numeric, INET6_ADDRSTRLEN);
    // With a port, the IPv6 address is bracketed, so ::1 with port 443 gives "[::1]:443".
    out = port ? L"[" + std::wstring(numeric) + L"]:" + std::to_wstring(port) : std::wstring(numeric);
  } else {
    return fail(WSAEINVAL, SOCKET_ERROR);
  }
  // The size counts the terminator. A null or short buffer gets this size back and fails with
  // WSAEFAULT.
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (!text || *size < needed) {
    *size = needed;
    return fail(WSAEFAULT, SOCKET_ERROR);
  }
  std::memcpy(text, out.c_str(), needed * sizeof(wchar_t));
  *size = needed;
  // Success returns 0 without changing the last error.
  return 0;
}

}  // extern "C"
