// The network settings of the HTTP layer: the proxy and the HTTP client's settings. One
// declaration serves the program's HTTP layer and the maker's libraries it hands them to
// (the telemetry client's options); the program defines the operations (framework/net).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tyk::net {

// Which proxy to use and how to log on to it. Held by shared pointer.
class ProxySettings {
 public:
  virtual ~ProxySettings() = default;

  // Fills every field from "<folder>\setup\Proxy.ini", section "ProxySettings" (keys
  // ProxyType, Authorization, Port, ProxyName, UserName, UserPass as Base64 of UTF-8,
  // Fallback); a missing file, section or key gives that field's default. Never throws.
  void ReadFromIni(const std::wstring& folder);
  // userName + ":" + password: a proxy login, never to be logged.
  std::wstring GetProxyAddress() const;

  int32_t authorization = 0;  // 0 none, 1 basic, 2 NTLM
  int32_t type = 0;           // 0 none, 1 the system's proxy, 2 HTTP, 3 SOCKS
  uint16_t port = 8080;
  std::wstring name;
  std::wstring userName;
  std::wstring password;  // plain text in memory only
  bool fallback = true;   // go direct when the proxy attempt fails
};

// A fixed address for a host name and port.
struct ResolveEntry {
  std::wstring host;
  uint16_t port = 0;
  std::wstring address;  // numeric, as text
};

struct HttpSettings {
  int64_t timeout = 3600000;  // milliseconds: send, receive and name resolution
  std::wstring userAgent = L"KilnquestSvc";
  int32_t authScheme = 0;  // 2 Basic, 3 Digest, 4 Negotiate, 5 NTLM
  std::wstring userName;
  std::wstring password;
  std::vector<ResolveEntry> resolveEntries;
  int32_t ipMode = 0;          // 0 any, 1 IPv4 only, 2 IPv6 only
  int32_t httpVersion = 0x101;  // major in the high byte, minor in the low byte
  uint64_t flags = 0;          // 1 empty Expect with a body of known size, 2 revocation checks
  bool verifyPeer = true;
  bool verifyHost = true;
  bool followRedirects = true;
  uint64_t maxResponseSize = 0;  // bytes, 0 no limit
};

}  // namespace tyk::net
