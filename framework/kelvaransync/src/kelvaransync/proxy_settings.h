// An explicit proxy handed to a remote-configuration syncer (narrow texts in UTF-8). The
// exchange uses it for its first attempt only when the type is not 0 and the host is set.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::http {

class ProxySettings {
 public:
  virtual ~ProxySettings() = default;

  int32_t authorization = 0;  // 1 Basic
  int32_t proxyType = 0;      // 0 none, 2 HTTP
  int32_t port = 8080;
  std::string host;
  std::string userName;
  std::string password;  // in memory only
  bool flag1 = false;    // copied with the record, never read
  bool flag2 = true;
};

}  // namespace tyk::http
