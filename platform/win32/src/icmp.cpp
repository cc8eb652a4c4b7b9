// IP Helper's ICMP echo over the machine's table of answers (kq/machine/icmp.h): no
// packet is sent. No host socket header here: the socket addresses are Windows's.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ipexport.h>
#include <icmpapi.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "internal.h"
#include "kq/machine/icmp.h"

namespace icmp = kq::machine::icmp;
using namespace kq::win32;

namespace {

// An ICMP handle: which family it sends.
class IcmpFile : public Object {
 public:
  explicit IcmpFile(int family) : family(family) {}
  const int family;
};

HANDLE create(int family) { return handle_insert(std::make_shared<IcmpFile>(family)); }

bool is_icmp(HANDLE h, int family) {
  auto file = handle_get_as<IcmpFile>(h);
  return file && file->family == family;
}

// Asks the machine; nullopt when the destination stays silent, after the time-out.
std::optional<icmp::Answer> ask(const std::string& source, const std::string& destination, DWORD timeout) {
  std::optional<icmp::Answer> answer;
  try {
    answer = icmp::echo(source, destination, timeout);
  } catch (const std::exception&) {
    answer.reset();
  }
  Sleep(answer ? answer->delay_ms : timeout);
  return answer;
}

// Where an answer's reply comes from, as bytes of the family's size.
void reply_bytes(const std::string& text, void* bytes, size_t size) {
  std::memset(bytes, 0, size);
  icmp::address_bytes(text, bytes, size);
}

}  // namespace

extern "C" {

HANDLE WINAPI IcmpCreateFile(VOID) { return create(AF_INET); }
HANDLE WINAPI Icmp6CreateFile(VOID) { return create(AF_INET6); }

BOOL WINAPI IcmpCloseHandle(HANDLE IcmpHandle) {
  if (!handle_get_as<IcmpFile>(IcmpHandle)) return fail(ERROR_INVALID_HANDLE);
  return handle_close(IcmpHandle) ? TRUE : FALSE;
}

DWORD WINAPI IcmpSendEcho2Ex(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID, IPAddr SourceAddress,
                             IPAddr DestinationAddress, LPVOID RequestData, WORD RequestSize, PIP_OPTION_INFORMATION,
                             LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout) {
  if (!is_icmp(IcmpHandle, AF_INET)) return fail(ERROR_INVALID_HANDLE, DWORD(0));
  if (Event || ApcRoutine) return fail(ERROR_NOT_SUPPORTED, DWORD(0));
  if (!ReplyBuffer || (RequestSize && !RequestData)) return fail(ERROR_INVALID_PARAMETER, DWORD(0));
  if (ReplySize < sizeof(ICMP_ECHO_REPLY) + RequestSize + 8) return fail(IP_BUF_TOO_SMALL, DWORD(0));
  const std::optional<icmp::Answer> answer = ask(icmp::address_text(&SourceAddress, 4),
                                                 icmp::address_text(&DestinationAddress, 4), Timeout);
  if (!answer) return fail(IP_REQ_TIMED_OUT, DWORD(0));
  auto* reply = static_cast<PICMP_ECHO_REPLY>(ReplyBuffer);
  std::memset(reply, 0, sizeof *reply);
  reply_bytes(answer->reply_from, &reply->Address, 4);
  reply->Status = answer->status;
  reply->RoundTripTime = answer->delay_ms;
  reply->DataSize = RequestSize;
  reply->Data = reply + 1;
  if (RequestSize) std::memcpy(reply + 1, RequestData, RequestSize);
  return 1;
}

DWORD WINAPI Icmp6SendEcho2(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID,
                            struct sockaddr_in6* SourceAddress, struct sockaddr_in6* DestinationAddress,
                            LPVOID RequestData, WORD RequestSize, PIP_OPTION_INFORMATION, LPVOID ReplyBuffer,
                            DWORD ReplySize, DWORD Timeout) {
  if (!is_icmp(IcmpHandle, AF_INET6)) return fail(ERROR_INVALID_HANDLE, DWORD(0));
  if (Event || ApcRoutine) return fail(ERROR_NOT_SUPPORTED, DWORD(0));
  if (!SourceAddress || !DestinationAddress || !ReplyBuffer || (RequestSize && !RequestData))
    return fail(ERROR_INVALID_PARAMETER, DWORD(0));
  if (ReplySize < sizeof(ICMPV6_ECHO_REPLY) + RequestSize + 8) return fail(IP_BUF_TOO_SMALL, DWORD(0));
  const std::optional<icmp::Answer> answer =
      ask(icmp::address_text(&SourceAddress->sin6_addr, 16), icmp::address_text(&DestinationAddress->sin6_addr, 16),
          Timeout);
  if (!answer) return fail(IP_REQ_TIMED_OUT, DWORD(0));
  auto* reply = static_cast<PICMPV6_ECHO_REPLY>(ReplyBuffer);
  std::memset(reply, 0, sizeof *reply);
  reply_bytes(answer->reply_from, reply->Address.sin6_addr, 16);
  reply->Status = answer->status;
  reply->RoundTripTime = answer->delay_ms;
  if (RequestSize) std::memcpy(reply + 1, RequestData, RequestSize);
  return 1;
}

}  // extern "C"
