/*
 * Opens the target file, makes it the response sink of a fresh request and hands that request to
 * the client, returning the client's task.
 */
#include "net/download_to_file.h"

#include "utils/file_output_stream.h"

namespace tyk::net {

tyk::tasklib::task<HttpResponse> download_to_file(HttpClient& client, const UrlBuilder& url, const std::wstring& path,
                                                  std::shared_ptr<tyk::tasklib::cancellation_ifc> cancellation,
                                                  std::shared_ptr<HttpMessageHandlerHint> hint) {
  // The stream is built first, so a file that cannot be created throws before any task exists.
  auto file = std::make_shared<SimpleFileOutputStream>(path);
  auto request = HttpRequest::Create(url, std::make_shared<HttpHeaders>(), nullptr, std::move(file),
                                     std::move(cancellation));
  return client.PerformAsync(request, hint);
}

}  // namespace tyk::net
