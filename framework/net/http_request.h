// The request record of the HTTP layer and what a transport gives back.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_headers.h"
#include "net/url_builder.h"
#include "utils/file_output_stream.h"

namespace tyk::tasklib {
class cancellation_ifc;
}

namespace tyk::net {

enum class HttpMethod : int32_t {
  None = 0,
  Get = 2,
  Head = 3,
  Post = 5,
  Put = 6,
};

// A request body. Read places at most `capacity` bytes and returns 0 at the end.
class IInputStream {
 public:
  virtual ~IInputStream() = default;
  // The total size, or UINT64_MAX when it is not known.
  virtual uint64_t GetSize() = 0;
  virtual uint64_t Read(void* buffer, uint64_t capacity) = 0;
  // origin: 0 from the start, 1 from the current position, 2 from the end; the new
  // position, or -1 when the stream cannot seek.
  virtual int64_t Seek(int64_t, uint32_t) { return -1; }
};

// One request, performed by one transport call at a time; the transport writes the
// response streams and the output fields (conditionalTime, remoteAddress).
class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  // GET: the product downloader's form.
  static std::shared_ptr<HttpRequest> Create(const UrlBuilder& url, std::shared_ptr<HttpHeaders> headers,
                                             std::shared_ptr<HttpHeaders> responseHeaders,
                                             std::shared_ptr<IOutputStream> responseBody,
                                             std::shared_ptr<tyk::tasklib::cancellation_ifc> cancellation);
  // POST with a body: the remote-configuration syncer's form.
  static std::shared_ptr<HttpRequest> Create(const UrlBuilder& url, std::shared_ptr<HttpHeaders> headers,
                                             std::shared_ptr<IInputStream> body,
                                             std::shared_ptr<HttpHeaders> responseHeaders,
                                             std::shared_ptr<IOutputStream> responseBody,
                                             std::shared_ptr<tyk::tasklib::cancellation_ifc> cancellation);

  UrlBuilder url;
  HttpMethod method = HttpMethod::None;
  std::shared_ptr<tyk::tasklib::cancellation_ifc> cancellation;  // cancels this request alone
  std::shared_ptr<HttpHeaders> headers;
  std::shared_ptr<IInputStream> body;
  std::shared_ptr<HttpHeaders> responseHeaders;  // cleared and filled by the transport
  std::shared_ptr<IOutputStream> responseBody;
  int64_t conditionalTime = 0;  // seconds since 1970 (UTC), in and out; 0 none
  std::wstring remoteAddress;   // the server's address, set after the response arrived
};

// What a transport hands its next request to take over (its own kind only).
class HttpMessageHandlerHint {
 public:
  virtual ~HttpMessageHandlerHint() = default;
};

struct HttpHandlerResult {
  uint32_t status = 0;
  std::string reason;
  std::shared_ptr<HttpMessageHandlerHint> hint;
};

// The value of the HTTP client's task.
struct HttpResponse {
  std::shared_ptr<HttpRequest> request;
  uint32_t status = 0;
  std::string reason;
  std::shared_ptr<HttpMessageHandlerHint> hint;
};

// Moves `source` onto `target`, replacing it even when it is read-only: the target's
// attributes are cut to hidden, system, archive, temporary, offline and not indexed
// (normal when none remain) before the move and applied again to the result. False with
// the thread's last error when the move fails.
bool MoveFileReplace(const std::wstring& source, const std::wstring& target);

}  // namespace tyk::net
