// Winsock's address text.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "internal.h"

extern "C" {

INT WSAAPI WSAAddressToStringW(LPSOCKADDR address, DWORD length, LPWSAPROTOCOL_INFOW, LPWSTR text, LPDWORD size) {
  using kq::win32::fail;
  if (!address || !size) return fail(WSAEFAULT, SOCKET_ERROR);
  const auto* bytes = reinterpret_cast<const unsigned char*>(address);
  const unsigned port = bytes[2] << 8 | bytes[3];
  wchar_t numeric[INET6_ADDRSTRLEN] = {};
  std::wstring out;
  if (address->sa_family == AF_INET && length >= 16) {
    InetNtopW(AF_INET, bytes + 4, numeric, INET6_ADDRSTRLEN);
    out = numeric;
    if (port) out += L":" + std::to_wstring(port);
  } else if (address->sa_family == AF_INET6 && length >= 28) {
    InetNtopW(AF_INET6, bytes + 8, numeric, INET6_ADDRSTRLEN);
    out = port ? L"[" + std::wstring(numeric) + L"]:" + std::to_wstring(port) : std::wstring(numeric);
  } else {
    return fail(WSAEINVAL, SOCKET_ERROR);
  }
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (!text || *size < needed) {
    *size = needed;
    return fail(WSAEFAULT, SOCKET_ERROR);
  }
  std::memcpy(text, out.c_str(), needed * sizeof(wchar_t));
  *size = needed;
  return 0;
}

}  // extern "C"
