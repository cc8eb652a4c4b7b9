// The asynchronous HTTP client: each request runs as a task of the default task
// processor through the client's transport.
#pragma once
#include <memory>

#include "net/http_message_handler.h"
#include "tasklib/task.h"
#include "tasklib/task_container.h"

namespace tyk::net {

class HttpClient {
 public:
  // Without a transport, a WinHttpMessageHandler with default proxy and settings.
  explicit HttpClient(std::shared_ptr<HttpMessageHandler> transport = nullptr);
  // Cancels every task it started that has not ended and waits for them all.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Submits the request and returns its task at once. The task's value is the response
  // (any status); a failure of the transport, or canceled_exception, is what reading the
  // value throws. The request must not be given to another call until the task ended.
  tyk::tasklib::task<HttpResponse> PerformAsync(const std::shared_ptr<HttpRequest>& request,
                                                const std::shared_ptr<HttpMessageHandlerHint>& hint = nullptr);

 private:
  std::shared_ptr<HttpMessageHandler> transport_;
  std::shared_ptr<tyk::tasklib::task_container> tasks_;
};

// A client with the default transport, owned by the caller.
HttpClient* CreateHttpClient();

}  // namespace tyk::net
