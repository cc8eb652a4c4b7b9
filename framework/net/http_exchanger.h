// A small HTTP client over one libcurl easy handle, apart from the message handlers: a
// GET of a base URL (with an optional suffix) whose body comes back as text, the status,
// result code and headers readable afterwards, and a log of the library's informational
// and header lines that a connection failure carries.
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"

namespace com::zentu::httpexchanger {

// A proxy as the caller describes it (owned by the caller).
struct ProxyInfo {
  bool enabled = false;
  int32_t port = 0;
  bool authenticate = false;
  int32_t authScheme = 0;   // a CURLAUTH_* value
  std::string credentials;  // user, ":", password
  std::string host;
  int16_t type = 0;  // a CURLPROXY_* value
};

namespace exceptions {

namespace detail {

class base : public tyk::exceptions::error {
 protected:
  explicit base(unsigned code) : error(code) {}
  base(const void* returnAddress, unsigned code, std::string text)
      : error(returnAddress, code, std::move(text)) {}
};

}  // namespace detail

// The base URL is empty (found when the first Perform makes the handle).
class HEInvalidParametter : public detail::base {
 public:
  HEInvalidParametter();
};
// No easy handle, a tested option refused, or the multi interface failed.
class HEInternalError : public detail::base {
 public:
  HEInternalError();
};
// Any other failed transfer: "HTTP request failed. CURL code: <n>, HTTP status code:
// <status>", "Communication log:" and the log's lines, each on a line of its own.
class EHConnectionFailed : public detail::base {
 public:
  TYK_CAPTURE_CALLER explicit EHConnectionFailed(std::string text);
};
// The server's certificate could not be verified (CURLE_PEER_FAILED_VERIFICATION,
// CURLE_SSL_CIPHER).
class HETSLCertificate : public detail::base {
 public:
  HETSLCertificate();
};
// The cancellation callback answered true.
class HECanceled : public detail::base {
 public:
  HECanceled();
};

}  // namespace exceptions

// One object serves one thread at a time. The communication log never holds a
// credential: the values of Authorization and Proxy-Authorization lines read
// "<redacted>".
class HttpExchanger {
 public:
  // `timeout`: seconds for the whole transfer, 0 none. `proxy` may be null; it is read
  // at every Perform and must outlive the object. No library call happens here.
  HttpExchanger(std::string url, uint32_t timeout, const ProxyInfo* proxy);
  virtual ~HttpExchanger();
  HttpExchanger(const HttpExchanger&) = delete;
  HttpExchanger& operator=(const HttpExchanger&) = delete;

  // GETs the base URL followed by `suffix`; the body. Throws the exceptions above; an
  // HTTP error status is no failure.
  std::string Perform(const std::string& suffix = std::string());

  // Asked in every pass of the transfer once set; true cancels it (HECanceled).
  void SetCancelCallback(std::function<bool()> callback) { cancelCallback_ = std::move(callback); }

  // The last Perform's.
  int32_t GetStatus() const { return status_; }
  uint64_t GetDuration() const { return duration_; }  // milliseconds
  int32_t GetLastResult() const { return lastResult_; }
  const std::map<std::string, std::string>& GetResponseHeaders() const { return responseHeaders_; }  // names lower-case
  const std::vector<std::string>& GetCommunicationLog() const { return communicationLog_; }

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* line, size_t size, size_t count, void* self);
  static int OnDebug(CURL* handle, curl_infotype kind, char* text, size_t size, void* self);

  void SetRequestOptions(const std::string& suffix);
  void TransferAndCheck();
  CURLcode Transfer(long ipResolve);
  CURLcode TransferCancellable();

  CURL* handle_ = nullptr;
  std::string url_;
  const ProxyInfo* proxy_;
  uint32_t timeout_;
  int32_t status_ = 0;
  uint64_t duration_ = 0;
  int32_t lastResult_ = 0;
  bool verifyPeer_ = true;
  bool verifyHost_ = true;
  std::function<bool()> cancelCallback_;
  std::string responseBody_;
  std::map<std::string, std::string> responseHeaders_;
  std::vector<std::string> communicationLog_;
};

}  // namespace com::zentu::httpexchanger
