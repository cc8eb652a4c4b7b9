// The proxy fallback every transport shares: a proxy is in use when its type is not 0;
// with `fallback` set, an attempt through it that throws a framework exception is
// followed by one attempt without it, whose outcome stands. The request body goes back
// to its start first; a body that cannot is not sent again (it would go out cut short),
// and the proxy's failure is the one reported.
#pragma once
#include "exceptions/exceptions.h"
#include "net/http_request.h"
#include "tyk/net/net_settings.h"

namespace tyk::net {

// `attempt(bool useProxy)` performs the request once; `body` may be null.
template <class Attempt>
auto PerformWithProxyFallback(const ProxySettings& proxy, IInputStream* body, Attempt&& attempt) {
  const bool useProxy = proxy.type != 0;
  if (!useProxy || !proxy.fallback) return attempt(useProxy);
  try {
    return attempt(true);
  } catch (const tyk::exceptions::detail::base&) {
    if (body && body->Seek(0, 0) != 0) throw;
  }
  return attempt(false);
}

}  // namespace tyk::net
