/*
 * Builds the event-routing server, which wires one network-environment module to a set of emitters
 * and handlers that share one logger and one bxlog channel, and starts the module's notifier on a
 * detached thread. The constructor hands both loggers to the module before asking it for the
 * notifier, because the module refuses logger changes once a notifier is alive. start() copies
 * what the thread needs into a shared start_state, so the thread never touches the server object.
 * The destructor waits a bounded time for that thread, then releases the parts in a fixed order.
 */
#include "tyk/framework/nevo/nevo_event_routing_server.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_event_routing_emitter.h"
#include "tyk/framework/nevo/nevo_event_routing_handler.h"
#include "tyk/framework/nevo/nevo_event_routing_helper_api_handler.h"
#include "tyk/framework/nevo/event_routing_storage_handler.h"

namespace tyk::nevo {

namespace {

// Component identifiers passed when creating the bxlog channel; left value-initialized here.
bxlog::message_ids g_component{};

log_point construction{2, 4, "nevo_event_routing_server.start"};
log_point logger_refused{5, 3,
                         "nevo_event_routing_server.warn Set of logger for NEVO has been unsuccessful. NEVO is logging "
                         "to different logger than you might expect!"};
log_point bxlogger_refused{5, 3, "nevo_event_routing_server.warn set bxlogger fail!"};
log_point constructed{2, 4, "nevo_event_routing_server.success"};
log_point asynchronously{2, 4, "nevo_event_routing_server.start.start asynchronously"};
log_point in_thread{2, 4, "nevo_event_routing_server.start.info in separate thread"};
log_point started{2, 4, "nevo_event_routing_server.start.success"};
log_point failed{7, 2, "nevo_event_routing_server.start.exception"};
log_point failed_stl{7, 2, "nevo_event_routing_server.start.exception STL [e:'%s']"};
log_point failed_unknown{7, 2, "nevo_event_routing_server.start.exception unknown exception"};
log_point wait_timed_out{5, 3, "nevo_event_routing_server.stop.warn start still running after [seconds:%d], releasing"};

}  // namespace

// Everything the start thread reads, held by shared pointer so it outlives a server destroyed
// while the thread runs. The notifier copy keeps the notifier alive until the thread finishes.
struct nevo_event_routing_server::start_state {
  tyk::log::logging_base log;
  bxlog::logger_holder channel;
  std::shared_ptr<adapter_network_event_notifier_intf> notifier;
  std::promise<void> done;
};

nevo_event_routing_server::nevo_event_routing_server(request_checker_intf& checker, const std::wstring& vendor,
                                                     std::shared_ptr<tyk::log::ILogger> logger,
                                                     bxlog::logger* bxlogger)
    : nevo_event_routing_server(detail::nevo_module_instance(), checker, vendor, std::move(logger), bxlogger) {}

// The module may refuse either logger; the server then keeps going and only logs a warning.
nevo_event_routing_server::nevo_event_routing_server(std::shared_ptr<nevo_module_intf> module,
                                                     request_checker_intf& checker, const std::wstring& vendor,
                                                     std::shared_ptr<tyk::log::ILogger> logger,
                                                     bxlog::logger* bxlogger)
    : logging_base(std::move(logger), "nevo_events") {
  try {
    // On std::bad_alloc, channel_ stays empty and every later engine_log call falls back to the
    // classic logger.
    channel_ = bxlog::channel::create(bxlog::logger_holder(bxlogger), g_component);
  } catch (const std::bad_alloc&) {
    // Without the channel object the server and its parts log through the classic logger.
  }
  engine_log(construction, log_rule::channel_object, *this, channel_);
  // set_logger reports false while a notifier from the module is alive and a different logger is
  // already installed.
  if (!module->set_logger(this->logger())) engine_log(logger_refused, log_rule::channel_object, *this, channel_);
  // set_bxlogger takes over one reference.
  if (bxlogger) InterlockedIncrement(&bxlogger->reference_count);
  if (!module->set_bxlogger(bxlogger)) engine_log(bxlogger_refused, log_rule::channel_object, *this, channel_);
  // Taken after both set calls, since the module only accepts logger changes while no notifier is
  // alive.
  notifier_ = module->get_adapter_network_event_notifier();
  emitter_ = std::make_unique<event_routing_emitter>(notifier_, this->logger(), channel_);
  handler_ = std::make_unique<event_routing_handler>(checker, notifier_, this->logger(), channel_);
  std::shared_ptr<common_storage_intf> common = module->get_common_storage(vendor);
  storage_emitter_ = std::make_unique<event_routing_storage_emitter>(vendor, common, this->logger(), channel_);
  // The lambda holds its own copy of the module pointer, so the module lives as long as the
  // storage handler keeps the lambda.
  storage_handler_ = std::make_unique<event_routing_storage_handler>(
      checker, vendor, common, this->logger(), channel_,
      [module](const std::wstring& v, const std::wstring& application) { return module->get_app_storage(v, application); });
  helper_api_handler_ = std::make_unique<event_routing_helper_api_handler>(checker, module->get_helper_api(vendor),
                                                                          this->logger(), channel_);
  engine_log(constructed, log_rule::channel_object, *this, channel_);
}

void nevo_event_routing_server::start() {
  engine_log(asynchronously, log_rule::channel_object, *this, channel_);
  // The thread gets a fresh logging_base over the same logger, so logging from the thread needs
  // nothing from this object.
  auto state = std::make_shared<start_state>(start_state{{logger(), "nevo_events"}, channel_, notifier_, {}});
  std::future<void> done = state->done.get_future();
  // std::thread keeps its own copy of the shared pointer, so the state lives until the thread body
  // returns even after the detach.
  std::thread(start_thread_body, std::move(state)).detach();
  // Only stored after the thread is launched; the destructor waits on this future only when
  // started_ is set.
  start_done_ = std::move(done);
  started_ = true;
}

void nevo_event_routing_server::start_thread_body(const std::shared_ptr<start_state>& state) {
  // Registered before the try block, so the future becomes ready when the thread exits on every
  // path, including each catch branch.
  state->done.set_value_at_thread_exit();
  try {
    engine_log(in_thread, log_rule::channel_object, state->log, state->channel);
    state->notifier->start();  // returns holding the notifier's lock: let it go at once
    engine_log(started, log_rule::channel_object, state->log, state->channel);
  } catch (const tyk::exceptions::error& e) {
    engine_log_error(failed, log_rule::channel_object, state->log, state->channel, e);
  } catch (const std::exception& e) {
    engine_log(failed_stl, log_rule::channel_object, state->log, state->channel, e.what());
  } catch (...) {
    engine_log(failed_unknown, log_rule::channel_object, state->log, state->channel);
  }
}

// Waits at most stop_wait; on timeout it logs and continues, leaving the detached thread running
// on its own copies.
nevo_event_routing_server::~nevo_event_routing_server() {
  if (started_ && start_done_.wait_for(stop_wait) != std::future_status::ready)
    engine_log(wait_timed_out, log_rule::channel_object, *this, channel_, static_cast<int>(stop_wait.count()));
  // Handlers and emitters go before the notifier they were built with; the start thread may still
  // hold its own reference.
  helper_api_handler_.reset();
  storage_handler_.reset();
  handler_.reset();
  storage_emitter_.reset();
  emitter_.reset();
  notifier_.reset();
}

}  // namespace tyk::nevo
