// The abstract transport of the HTTP layer with its proxy, settings and pinning callback.
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <functional>
#include <memory>

#include "exceptions/exceptions.h"
#include "net/http_request.h"
#include "tyk/net/net_settings.h"

namespace tyk::net {

// Receives the server's certificate; true accepts the server.
using CertificatePinningCallback = std::function<bool(PCCERT_CONTEXT)>;

// The pinning verdict on a server's certificate, the same for every transport: the
// callback's answer, and a callback that throws rejects the server. The certificate stays
// the caller's.
bool AcceptsServerCertificate(const CertificatePinningCallback& callback, PCCERT_CONTEXT certificate);

// "Server certificate pinning failed."; a code of 0 becomes 12045 (unknown authority).
class CertificatePinningFailed : public tyk::exceptions::error {
 public:
  TYK_CAPTURE_CALLER explicit CertificatePinningFailed(DWORD code);
};

// A transport. The three members are read and replaced by several threads: readers take
// a copy under the process's shared lock, setters swap under it and release the old
// object after it, so a Perform works with what was current when it began.
class HttpMessageHandler {
 public:
  HttpMessageHandler();
  virtual ~HttpMessageHandler() = default;

  // Performs the request on the calling thread; throws on failure. A hint that is not
  // the transport's own is ignored.
  virtual HttpHandlerResult Perform(const std::shared_ptr<HttpRequest>& request,
                                    const std::shared_ptr<HttpMessageHandlerHint>& hint) = 0;

  // Empty pointers are refused with tyk::exceptions::error; the member stays.
  void SetProxy(std::shared_ptr<ProxySettings> proxy);
  void SetSettings(std::shared_ptr<HttpSettings> settings);
  // An empty pointer clears the callback.
  void SetPinningCallback(std::shared_ptr<CertificatePinningCallback> callback);

  std::shared_ptr<ProxySettings> GetProxy() const;
  std::shared_ptr<HttpSettings> GetSettings() const;
  std::shared_ptr<CertificatePinningCallback> GetPinningCallback() const;

 protected:
  std::shared_ptr<ProxySettings> proxy;
  std::shared_ptr<HttpSettings> settings;
  std::shared_ptr<CertificatePinningCallback> pinningCallback;
};

}  // namespace tyk::net
