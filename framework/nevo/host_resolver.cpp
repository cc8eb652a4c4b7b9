/*
 * Resolves a host name to at most one IPv4 and one IPv6 address with Winsock's GetAddrInfoExW. It
 * can fall back on a caller-held remembered pair and keeps that pair up to date. The constructor
 * starts Winsock 2.2, and the destructor releases it only if startup succeeded, so each instance
 * holds one Winsock reference for its lifetime. Startup and lookup failures are logged to the
 * channel and never thrown.
 */
#include "tyk/framework/nevo/host_resolver.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <cstring>

#include "tyk/framework/nevo/engine_log.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// An entry's socket address by its own family.
ip::addr address_of(const SOCKADDR* socket_address) {
  // For a null pointer or a family other than IPv4 and IPv6, the default-constructed address is
  // returned untouched.
  ip::addr address;
  if (!socket_address) return address;
  if (socket_address->sa_family == AF_INET) {
    address.family = AF_INET;
    // Only the 4 network-order bytes of sin_addr are copied; the rest of `bytes` stays as
    // default-constructed.
    std::memcpy(address.bytes, &reinterpret_cast<const SOCKADDR_IN*>(socket_address)->sin_addr, 4);
  } else if (socket_address->sa_family == AF_INET6) {
    address.family = AF_INET6;
    std::memcpy(address.bytes, &reinterpret_cast<const SOCKADDR_IN6*>(socket_address)->sin6_addr, 16);
  }
  return address;
}

}  // namespace

std::unique_ptr<host_resolver_intf> host_resolver::factory::create(std::shared_ptr<tyk::log::ILogger> logger,
                                                                   bxlog::logger_holder channel) {
  return std::make_unique<host_resolver>(std::move(logger), std::move(channel));
}

host_resolver::host_resolver(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "hostresolve"), channel_(std::move(channel)) {
  static log_point failed{5, 3, "host_resolver.fail to start WSA (Windows Sockets) [result:0x%08x]"};
  WSADATA data{};
  const int result = WSAStartup(MAKEWORD(2, 2), &data);
  // WSAStartup returns its error code directly. The flag makes the destructor balance only a
  // successful start.
  winsock_started_ = result == 0;
  if (!winsock_started_) engine_log(failed, log_rule::logger_holder, *this, channel_, result);
}

host_resolver::~host_resolver() {
  if (winsock_started_) WSACleanup();
}

// `result` gets the IPv4 address in `first` and the IPv6 address in `second`. The return value
// reports only whether the lookup itself succeeded, even when `remembered` supplied the addresses.
bool host_resolver::resolve_host(const std::wstring& host_name, address_pair& result, address_pair* remembered) {
  static log_point failed{0, 5, "host_resolver.resolve_host.fail [host_name: %s, result:%d]"};
  static log_point resolved{0, 5, "host_resolver.resolve_host.info [host:'%s', ipv4:'%s', ipv6:'%s']"};

  const std::string name = to_narrow(host_name.c_str());
  ADDRINFOEXW hints{};
  PADDRINFOEXW list = nullptr;
  // The zeroed hints leave the family unspecified, so both families can come back. Null overlapped
  // and completion arguments make the call synchronous.
  const INT status = GetAddrInfoExW(host_name.c_str(), nullptr, NS_ALL, nullptr, &hints, &list, nullptr, nullptr,
                                    nullptr, nullptr);
  // There is no early return on failure: `list` stays null, and the remembered pair can still fill
  // `result`.
  if (status != 0) engine_log(failed, log_rule::logger_holder, *this, channel_, name, status);

  address_pair found;
  // The cast: some SDKs' headers give the next entry a type of another spelling.
  for (PADDRINFOEXW entry = list; entry && (!found.first.family || !found.second.family);
       entry = reinterpret_cast<PADDRINFOEXW>(entry->ai_next)) {
    if (entry->ai_family == AF_INET && !found.first.family) found.first = address_of(entry->ai_addr);
    else if (entry->ai_family == AF_INET6 && !found.second.family) found.second = address_of(entry->ai_addr);
  }
  if (remembered) {
    // Example: a lookup that yields only IPv4 keeps the remembered IPv6 address, so `result` still
    // carries both families.
    if (!found.first.family && remembered->first.family) found.first = remembered->first;
    if (!found.second.family && remembered->second.family) found.second = remembered->second;
    // Only a freshly found address that differs overwrites the remembered one; a gap just filled
    // from memory compares equal and writes nothing.
    if (found.first.family && ip::addr::compare(found.first, remembered->first) != 0) remembered->first = found.first;
    if (found.second.family && ip::addr::compare(found.second, remembered->second) != 0)
      remembered->second = found.second;
  }
  engine_log(resolved, log_rule::logger_holder, *this, channel_, name, found.first.to_string(),
             found.second.to_string());
  // `result` is written even when the lookup failed.
  result = found;
  // Freed only after address_of has copied the bytes out of the entries.
  if (list) FreeAddrInfoExW(list);
  return status == 0;
}

}  // namespace tyk::nevo
