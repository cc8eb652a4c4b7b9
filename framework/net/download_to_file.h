// A download into a file through the HTTP client.
#pragma once
#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/url_builder.h"

namespace tyk::tasklib {
class cancellation_ifc;
}

namespace tyk::net {

// Creates the file anew (throwing tyk::exceptions::error with the Win32 error and "Cannot
// create '<path>', file for writing." when it cannot), then GETs `url` into it on
// `client`; the task yields the response. The file stays open, shared for reading, until
// the task's request is released. `cancellation` (may be empty) cancels this download
// alone; `hint` goes to the transport.
tyk::tasklib::task<HttpResponse> download_to_file(HttpClient& client, const UrlBuilder& url, const std::wstring& path,
                                                  std::shared_ptr<tyk::tasklib::cancellation_ifc> cancellation = nullptr,
                                                  std::shared_ptr<HttpMessageHandlerHint> hint = nullptr);

}  // namespace tyk::net
