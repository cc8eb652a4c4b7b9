// The start of the network-environment engine: the server acquires the engine's module,
// hands it the host's loggers, takes the notifier and creates the event emitters and the
// request handlers, whose requests are registered at once. start() then launches a
// detached thread that starts the notifier, so the host does not wait for the engine.
// Destroying the server waits for that thread (at most stop_wait, logged when it runs
// longer) and takes the handlers and emitters down; the start thread holds its own
// references, so a notifier that is still starting ends when that thread lets it go.
//
//   tyk::nevo::nevo_event_routing_server server(checker, vendor, logger, nullptr);  // throws
//   server.start();                                                                   // std::system_error
//
// Construction and destruction on the host's thread; requests and events arrive on the
// router's threads from construction on.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/nevo_module.h"
#include "tyk/framework/nevo/request_checker.h"

namespace tyk::nevo {

class event_routing_emitter;
class event_routing_storage_emitter;
class event_routing_handler;
class event_routing_storage_handler;
class event_routing_helper_api_handler;

class nevo_event_routing_server : private tyk::log::logging_base {
 public:
  // How long destruction waits for the start thread.
  static constexpr std::chrono::seconds stop_wait{10};

  // `checker` outlives the server; `bxlogger` may be null (a reference of the caller's is
  // not taken over). Throws what the module acquisition and the parts throw.
  nevo_event_routing_server(request_checker_intf& checker, const std::wstring& vendor,
                            std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger* bxlogger);
  // The same over a given module.
  nevo_event_routing_server(std::shared_ptr<nevo_module_intf> module, request_checker_intf& checker,
                            const std::wstring& vendor, std::shared_ptr<tyk::log::ILogger> logger,
                            bxlog::logger* bxlogger);
  ~nevo_event_routing_server();
  nevo_event_routing_server(const nevo_event_routing_server&) = delete;
  nevo_event_routing_server& operator=(const nevo_event_routing_server&) = delete;

  // Logs, launches the start thread (std::system_error when it cannot be made), detaches
  // it and marks the server started. Once.
  void start();

 private:
  // What the start thread holds while it runs.
  struct start_state;
  static void start_thread_body(const std::shared_ptr<start_state>& state);

  bxlog::logger_holder channel_;
  bool started_ = false;
  std::future<void> start_done_;  // ready when the start thread has ended
  std::shared_ptr<adapter_network_event_notifier_intf> notifier_;
  std::unique_ptr<event_routing_emitter> emitter_;
  std::unique_ptr<event_routing_storage_emitter> storage_emitter_;
  std::unique_ptr<event_routing_handler> handler_;
  std::unique_ptr<event_routing_storage_handler> storage_handler_;
  std::unique_ptr<event_routing_helper_api_handler> helper_api_handler_;
};

}  // namespace tyk::nevo
