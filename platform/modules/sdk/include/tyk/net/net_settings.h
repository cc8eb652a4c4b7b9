// The network settings the program hands the maker's libraries: the proxy (from the
// product's Proxy.ini) and the HTTP client's settings. Plain data shared by both sides;
// the program defines the reading of the ini file.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::net {

struct ProxySettings {
  uint32_t type = 0;
  uint32_t flags = 0;  // authorization
  uint32_t port = 8080;
  std::wstring proxy_name;
  std::wstring user_name;
  std::wstring password;
  bool fallback = true;  // go direct when the proxy fails

  // Fills the fields from "<folder>\setup\Proxy.ini", section "ProxySettings" (keys
  // ProxyType, Authorization, Port, ProxyName, UserName, UserPass, Fallback); a missing
  // file or key leaves its field alone. Defined by the program.
  void ReadFromIni(const std::wstring& folder);
};

struct HttpSettings {
  uint32_t request_timeout_ms = 3600000;
  std::wstring user_agent;
  uint32_t flags = 0;
};

}  // namespace tyk::net
