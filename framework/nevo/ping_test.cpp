/*
 * Checks whether a host answers ICMP echo from a chosen source address, for IPv4 or IPv6. Each
 * attempt sends the same 16-byte payload and waits up to timeout_ms; attempts stop at the first
 * successful reply whose sender is the destination itself, or after the requested count. IPv4 goes
 * through IcmpSendEcho2Ex, looked up at run time, and IPv6 through Icmp6SendEcho2. Failures to
 * send, or time-outs, only use up an attempt; only an unsupported address family throws.
 */
#include "tyk/framework/nevo/ping_test.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ipexport.h>
#include <icmpapi.h>

#include <cstring>
#include <stdexcept>

#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo {

namespace {

// 15 characters and the terminating zero.
char kEchoData[] = "TYK DIAGNOSTICS";
// Counts the terminating zero, so the payload carries it; the static_assert keeps the size in step
// with the buffers below.
constexpr WORD kEchoSize = sizeof kEchoData;
static_assert(kEchoSize == 16);
// One reply, the echoed data and 8 more: 52 and 60 bytes in the 32-bit process.
constexpr DWORD kReplySize4 = sizeof(ICMP_ECHO_REPLY) + kEchoSize + 8;
// An IPv6 echo reply as Windows writes it (ICMPV6_ECHO_REPLY, which some SDKs' headers
// lack).
struct echo6_reply {
  // Layout matches the reply Windows writes, since the reply buffer is read through this struct.
  IPV6_ADDRESS_EX Address;
  ULONG Status;
  unsigned int RoundTripTime;
};
constexpr DWORD kReplySize6 = sizeof(echo6_reply) + kEchoSize + 8;

// IcmpSendEcho2Ex came with Windows Vista and is missing from some SDKs' headers: looked
// up once in IP Helper.
using send_echo2ex_function = DWORD(WINAPI*)(HANDLE, HANDLE, PVOID, PVOID, IPAddr, IPAddr, LPVOID, WORD,
                                             PIP_OPTION_INFORMATION, LPVOID, DWORD, DWORD);

// Resolved once on first use, even from several threads; the library handle is kept for the life
// of the process, and a missing export leaves a null pointer.
send_echo2ex_function send_echo2ex() {
  static const send_echo2ex_function function = [] {
    HMODULE library = LoadLibraryW(L"iphlpapi.dll");
    return library ? reinterpret_cast<send_echo2ex_function>(GetProcAddress(library, "IcmpSendEcho2Ex")) : nullptr;
  }();
  return function;
}

IPAddr ipv4_of(const ip::addr& address) {
  // Used when the address is neither IPv4 nor IPv6.
  IPAddr value = 0xFFFFFFFF;
  if (address.family == AF_INET) std::memcpy(&value, address.bytes, 4);
  else if (address.family == AF_INET6) std::memcpy(&value, address.bytes + 12, 4);
  return value;
}

// An IPv4 address becomes the IPv4-mapped IPv6 form; any other family leaves the structure zeroed
// with family 0.
SOCKADDR_IN6 ipv6_of(const ip::addr& address) {
  SOCKADDR_IN6 socket_address{};
  if (address.family == AF_INET6) {
    socket_address.sin6_family = AF_INET6;
    std::memcpy(&socket_address.sin6_addr, address.bytes, 16);
  } else if (address.family == AF_INET) {
    socket_address.sin6_family = AF_INET6;
    BYTE mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(mapped + 12, address.bytes, 4);
    std::memcpy(&socket_address.sin6_addr, mapped, 16);
  }
  return socket_address;
}

}  // namespace

std::unique_ptr<ping_test_intf> ping_test::factory::create(std::shared_ptr<tyk::log::ILogger> logger,
                                                           bxlog::logger_holder channel) {
  return std::make_unique<ping_test>(std::move(logger), std::move(channel));
}

ping_test::ping_test(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_traits"), channel_(std::move(channel)) {}

bool ping_test::execute(const ip::addr& destination, const ip::addr& source, const DWORD& timeout_ms,
                        DWORD requests) {
  static log_point invalid{7, 2, "ping_test.execute.fail invalid address for ping [destination:'%s']"};
  // Dispatch is by the destination's family; the source is converted to that same family inside
  // each path.
  if (destination.family == AF_INET) return ping_v4(destination, source, timeout_ms, requests);
  if (destination.family == AF_INET6) return ping_v6(destination, source, timeout_ms, requests);
  engine_log(invalid, log_rule::logger_holder, *this, channel_, destination.to_string());
  throw std::logic_error("Not supported destination IP version. (Invalid IP?)");
}

bool ping_test::ping_v4(const ip::addr& destination, const ip::addr& source, const DWORD& timeout_ms,
                        DWORD requests) {
  static log_point no_handle{7, 2, "ping_test.ping_v4.fail to create ICMP handle [code:%d]"};
  static log_point sending{0, 5, "ping_test.ping_v4.info sending ICMP requests to address [count:%u, address:%s]"};
  static log_point done{0, 5, "ping_test.ping_v4.success [ICMP_requests_sent:%d, successful_pings:%d]"};

  const IPAddr to = ipv4_of(destination), from = ipv4_of(source);
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    engine_log(no_handle, log_rule::logger_holder, *this, channel_, GetLastError());
    return false;
  }
  engine_log(sending, log_rule::logger_holder, *this, channel_, requests, destination.to_string());
  const send_echo2ex_function send = send_echo2ex();
  DWORD sent = 0, answered = 0;
  // sent counts every attempt, including failed ones; with requests 3, a time-out then a good
  // reply, the log shows sent 2 and answered 1.
  while (sent < requests && !answered) {
    ++sent;
    alignas(ICMP_ECHO_REPLY) BYTE reply[kReplySize4];
    // A null function pointer makes every attempt fail, so the result is false once the attempts
    // run out.
    if (!send || send(icmp, nullptr, nullptr, nullptr, from, to, kEchoData, kEchoSize, nullptr, reply, sizeof reply,
                        timeout_ms) == 0)
      continue;
    const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
    ip::addr replier;
    replier.family = AF_INET;
    std::memcpy(replier.bytes, &echo->Address, 4);
    // A reply from any host other than the destination, or with a status other than IP_SUCCESS,
    // does not count.
    if (echo->Status == IP_SUCCESS && ip::addr::compare(replier, destination) == 0) answered = 1;
  }
  engine_log(done, log_rule::logger_holder, *this, channel_, sent, answered);
  // The only early return is before the handle exists, so each path that opens it closes it here.
  IcmpCloseHandle(icmp);
  return answered != 0;
}

bool ping_test::ping_v6(const ip::addr& destination, const ip::addr& source, const DWORD& timeout_ms,
                        DWORD requests) {
  static log_point no_handle{7, 2, "ping_test.ping_v6.fail to create ICMP handle [code:%d]"};
  static log_point sending{0, 5, "ping_test.ping_v6.info sending ICMP requests to address [count:%u, address:%s]"};
  static log_point done{0, 5, "ping_test.ping_v6.success [ICMP_requests_sent:%d, successful_pings:%d]"};

  SOCKADDR_IN6 to = ipv6_of(destination), from = ipv6_of(source);
  HANDLE icmp = Icmp6CreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    engine_log(no_handle, log_rule::logger_holder, *this, channel_, GetLastError());
    return false;
  }
  engine_log(sending, log_rule::logger_holder, *this, channel_, requests, destination.to_string());
  IP_OPTION_INFORMATION options{};
  // IPv6 requests go with a TTL of 64; the IPv4 path passes no options.
  options.Ttl = 64;
  DWORD sent = 0, answered = 0;
  while (sent < requests && !answered) {
    ++sent;
    // Aligned because the bytes are then read as an echo6_reply.
    alignas(echo6_reply) BYTE reply[kReplySize6];
    if (Icmp6SendEcho2(icmp, nullptr, nullptr, nullptr, &from, &to, kEchoData, kEchoSize, &options, reply,
                       sizeof reply, timeout_ms) == 0)
      continue;
    const auto* echo = reinterpret_cast<const echo6_reply*>(reply);
    ip::addr replier;
    replier.family = AF_INET6;
    std::memcpy(replier.bytes, echo->Address.sin6_addr, 16);
    if (echo->Status == IP_SUCCESS && ip::addr::compare(replier, destination) == 0) answered = 1;
  }
  engine_log(done, log_rule::logger_holder, *this, channel_, sent, answered);
  IcmpCloseHandle(icmp);
  return answered != 0;
}

}  // namespace tyk::nevo
