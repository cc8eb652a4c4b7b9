/*
 * Builds request records for the two supported methods, with the POST form layered onto the GET
 * form. Also moves a file onto a target even when the target is read-only, by cutting the target's
 * attributes to a fixed set before the move and again afterwards.
 */
#include "net/http_request.h"

#include <windows.h>

namespace tyk::net {

std::shared_ptr<HttpRequest> HttpRequest::Create(const UrlBuilder& url, std::shared_ptr<HttpHeaders> headers,
                                                 std::shared_ptr<HttpHeaders> responseHeaders,
                                                 std::shared_ptr<IOutputStream> responseBody,
                                                 std::shared_ptr<tyk::tasklib::cancellation_ifc> cancellation) {
  auto request = std::make_shared<HttpRequest>();
  request->url = url;
  request->method = HttpMethod::Get;
  request->cancellation = std::move(cancellation);
  request->headers = std::move(headers);
  request->responseHeaders = std::move(responseHeaders);
  request->responseBody = std::move(responseBody);
  return request;
}

std::shared_ptr<HttpRequest> HttpRequest::Create(const UrlBuilder& url, std::shared_ptr<HttpHeaders> headers,
                                                 std::shared_ptr<IInputStream> body,
                                                 std::shared_ptr<HttpHeaders> responseHeaders,
                                                 std::shared_ptr<IOutputStream> responseBody,
                                                 std::shared_ptr<tyk::tasklib::cancellation_ifc> cancellation) {
  auto request = Create(url, std::move(headers), std::move(responseHeaders), std::move(responseBody),
                        std::move(cancellation));
  // The GET factory leaves body empty and sets Get; both are overwritten here after everything
  // else is in place.
  request->method = HttpMethod::Post;
  request->body = std::move(body);
  return request;
}

namespace {

// Hidden, system, archive, temporary, offline, not content-indexed.
constexpr DWORD kKeptAttributes = 0x3126;

void keep_only_kept_attributes(const std::wstring& path, DWORD attributes) {
  const DWORD kept = attributes & kKeptAttributes;
  // FILE_ATTRIBUTE_NORMAL stands for "no attributes" and is used when the mask removes everything,
  // as with a target that is only read-only.
  SetFileAttributesW(path.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL);
}

}  // namespace

bool MoveFileReplace(const std::wstring& source, const std::wstring& target) {
  const DWORD before = GetFileAttributesW(target.c_str());
  // Clearing read-only first is what lets MOVEFILE_REPLACE_EXISTING overwrite the target; a target
  // that does not exist skips this step.
  if (before != INVALID_FILE_ATTRIBUTES) keep_only_kept_attributes(target, before);
  if (!MoveFileExW(source.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return false;
  const DWORD after = GetFileAttributesW(target.c_str());
  // The file now at target carries the source's attributes, so the same cut is applied to them.
  if (after != INVALID_FILE_ATTRIBUTES) keep_only_kept_attributes(target, after);
  return true;
}

}  // namespace tyk::net
