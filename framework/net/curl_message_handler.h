// The libcurl transport: one request performed synchronously on the calling thread with
// one easy handle, which the result's hint hands on to the caller's next request (and so
// the library's open connections with it).
#pragma once
#include <memory>
#include <string>

#include "exceptions/exceptions.h"
#include "net/http_message_handler.h"

namespace tyk::net {

// Every failed transfer of the transport, a cancelled one included; also a refused
// option or information query (then with no message). The library's result code is the
// error's code and curlCode(). Text: the message (or "CURL failed."), " CURL error code:
// <code>.", the library's text for the code with a full stop, then the detail (the
// library's error buffer).
class CurlException : public tyk::exceptions::error {
 public:
  TYK_CAPTURE_CALLER CurlException(const std::string& message, int code, const std::string& detail);
  int curlCode() const noexcept { return curlCode_; }

 private:
  int curlCode_;
};

// GET, HEAD, POST and PUT over libcurl, with the handler's proxy (and its fallback), its
// settings and its pinning callback. The host is resolved through the machine's DNS API
// and the address handed to the library; an entry of the settings' resolveEntries for
// the request's host and port is used instead. With a pinning callback over https, every
// connection's certificate is checked before a request byte goes out; a rejected or
// unreadable one fails with CertificatePinningFailed. Any HTTP status is a result; every
// other failure is a CurlException (tyk::exceptions::error for an unknown method or HTTP
// version). The result's hint carries the easy handle: passed to the next Perform (of
// any CurlMessageHandler) it is taken over, so a hint serves once.
class CurlMessageHandler : public HttpMessageHandler {
 public:
  HttpHandlerResult Perform(const std::shared_ptr<HttpRequest>& request,
                            const std::shared_ptr<HttpMessageHandlerHint>& hint) override;
};

}  // namespace tyk::net
