/*
 * Runs each request as a task: PerformAsync copies the transport and wraps its synchronous Perform
 * in a task that is registered with the client's task container and queued on the default
 * processor. The destructor cancels and waits on that container, so no started task outlives the
 * client.
 */
#include "net/http_client.h"

#include <exception>

#include "lifetime/shared_critical_section.h"
#include "net/winhttp_message_handler.h"
#include "tasklib/tasks_module.h"
#include "utils/critical_section_lock.h"

namespace tyk::net {

HttpClient::HttpClient(std::shared_ptr<HttpMessageHandler> transport)
    : transport_(transport ? std::move(transport) : std::make_shared<WinHttpMessageHandler>()),
      tasks_(std::make_shared<tyk::tasklib::task_container>()) {}

HttpClient::~HttpClient() {
  try {
    tasks_->cancel_and_wait(tyk::threading::universal_timeout::never());
  } catch (const std::exception&) {
  }
}

tyk::tasklib::task<HttpResponse> HttpClient::PerformAsync(const std::shared_ptr<HttpRequest>& request,
                                                          const std::shared_ptr<HttpMessageHandlerHint>& hint) {
  std::shared_ptr<HttpMessageHandler> transport;
  {
    // The transport pointer is read under the shared critical section, and the task captures this
    // copy, so the task holds its own reference to the transport.
    tyk::critical_section_lock hold(&tyk::lifetime::shared_critical_section());
    transport = transport_;
  }
  // The task's bracket notes an impersonation token before the transfer and checks the
  // thread after it.
  auto task = tyk::tasklib::make_task("HttpClient::PerformAsync", [transport, request, hint] {
    HttpHandlerResult result = transport->Perform(request, hint);
    return HttpResponse{request, result.status, std::move(result.reason), std::move(result.hint)};
  });
  // The task is registered with the container before it is queued, so the destructor can cancel
  // and wait on it.
  task->submit(tasks_->low_level());
  tyk::tasklib::get_default_task_processor()->submit(task->as_task_ifc(), false);
  return task;
}

HttpClient* CreateHttpClient() { return new HttpClient(); }

}  // namespace tyk::net
