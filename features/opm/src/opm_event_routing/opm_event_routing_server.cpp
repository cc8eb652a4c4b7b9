/*
 * Builds the campaign engine and its parts through the server's own factory bases and registers
 * the handlers the user interface calls. Incoming events, definitions and client changes become
 * actions on one priority queue, so the engine sees them one at a time. Events that arrive before
 * any definitions are stamped and wait for them for a limited time. At start-up a task replays
 * cached events and asks the user interface whether a client is already registered. Changed active
 * messages are pushed to the client only while the machine is online and at least one client is
 * registered. rollback_initialize tears everything down in a fixed order and serves both a failed
 * initialize and the destructor.
 */
#include "opm_event_routing_server.h"

#include <exception>
#include <list>
#include <utility>

#include "event_routing/requests.h"
#include "event_routing/wait_for_request_handler.h"
#include "json_reads.h"
#include "serialization/data_holders.h"
#include "tasklib/cancellation.h"
#include "tasklib/task.h"
#include "utils/string_conv.h"

namespace tyk::opm::interprocess {

namespace {

namespace er = tyk::event_routing;
using tyk::threading::universal_timeout;

// Scales clock_->now() into the 100-ns units kPendingEventLimit is given in, so the stamp and the
// limit compare like with like.
constexpr int64_t kTicksPerSecond = 10000000;
// Events wait this long for the first definitions, in 100-ns units (600 s).
constexpr int64_t kPendingEventLimit = 6000000000;
// 60000 ms, so the start-up question about client registration gives up after one minute.
constexpr int64_t kClientCheckMilliseconds = 60000;

// A function-local static, built once on first use, shared by the registration query and the
// refresh event.
const er::routing_parameters& to_user_interface() {
  static const er::routing_parameters parameters{{"target_session", {-1, ""}}};
  return parameters;
}

}  // namespace

// `server` is assigned only after initialize returns; if initialize throws, `made` is destroyed
// here and `server` keeps its old value.
void opm_event_routing_server_factory::create(std::unique_ptr<opm_event_routing_server_intf>& server,
                                              const std::wstring& prefix, DWORD product,
                                              std::unique_ptr<opm_network_watcher_intf> network_watcher,
                                              std::shared_ptr<tyk::log::ILogger> logger) {
  auto made = std::make_unique<opm_event_routing_server>(std::move(network_watcher), std::move(logger));
  made->initialize(prefix, product);
  server = std::move(made);
}

// logging_base is a base, so it is built before queue_ and this->logger() is already valid when
// queue_ takes it.
opm_event_routing_server::opm_event_routing_server(std::unique_ptr<opm_network_watcher_intf> network_watcher,
                                                   std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "opm_svc"), queue_(this->logger()), network_watcher_(std::move(network_watcher)) {}

// rollback_initialize has already dropped network_registration_, so the watcher is reset only once
// nothing it calls remains registered.
opm_event_routing_server::~opm_event_routing_server() {
  logger()->log_w(2, &tag(), L"%s", L"Uninitialized OPM");
  rollback_initialize();
  network_watcher_.reset();
}

void opm_event_routing_server::initialize(const std::wstring& prefix, DWORD product) {
  logger()->log_w(2, &tag(), L"%s", L"*** Initialize OPM ***");
  try {
    prefix_ = to_narrow(prefix);
    // The server derives from several factories that each have a create, so the cast picks which
    // one builds which part.
    clock_ = static_cast<time_wrapper::factory&>(*this).create();
    // The collector needs prefix_, so prefix_ must be set before this call.
    collector_ = static_cast<opm_collector::factory&>(*this).create(prefix_, logger());
    event_watcher_ = static_cast<opm_common_event_watcher::factory&>(*this).create(logger());
    // The watcher's callback goes through set_event, so cached and live common events take the
    // same pending-or-queued path.
    watcher_registration_ =
        event_watcher_->register_event_handler([this](const std::string& name, std::optional<Json::Value>&& context) {
          if (context)
            set_event(name, *context);
          else
            set_event(name);
        });
    reporter_ = static_cast<dorvak_reporter::factory&>(*this).create(product, logger());
    // The engine is built last among the parts because it receives the collector, the event
    // watcher and the reporter.
    engine_ = static_cast<opm_base_factory&>(*this).create(prefix, collector_, event_watcher_, reporter_, logger());
    engine_registration_ = engine_->register_messages_callback(this);
    queue_.start();
    tasks_ = tyk::tasklib::make_task_container();
    // The handler is registered before is_connected is read. A change in between sets connection_
    // first, and the `unknown` check then keeps that newer value.
    if (network_watcher_) {
      network_registration_ = network_watcher_->register_handler(this);
      bool connected = network_watcher_->is_connected();
      std::lock_guard<std::mutex> hold(connection_mutex_);
      if (connection_ == connection_state::unknown)
        connection_ = connected ? connection_state::online : connection_state::offline;
    } else {
      std::lock_guard<std::mutex> hold(connection_mutex_);
      connection_ = connection_state::online;
    }
    register_handlers();
    // Runs off the calling thread, so initialize does not wait for the cached events or for the
    // client's answer.
    auto startup = tyk::tasklib::make_task("tyk::opm::interprocess::opm_event_routing_server::initialize", [this] {
      event_watcher_->notify_cached_events();
      check_client_registration();
    });
    startup->submit(tasks_->low_level());
    tyk::tasklib::get_default_task_processor()->submit(startup->as_task_ifc(), false);
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Initialize opm server failed. %s", e.what());
    rollback_initialize();
    throw;
  } catch (...) {
    rollback_initialize();
    throw;
  }
}

// Handlers and tasks end first, and each registration before what it registered with:
// nothing runs on a part that is gone.
void opm_event_routing_server::rollback_initialize() {
  clear();
  // Waits without limit, so no start-up or registration task still runs while the parts below are
  // reset.
  if (tasks_) tasks_->cancel_and_wait(universal_timeout::never());
  queue_.stop();
  network_registration_.reset();
  engine_registration_.reset();
  watcher_registration_.reset();
  tasks_.reset();
  // The queue's leftovers hold engine calls: they go before the engine.
  queue_.clear();
  engine_.reset();
  reporter_.reset();
  event_watcher_.reset();
  collector_.reset();
  clock_.reset();
}

// Each handler is reachable under up to three names. With prefix_ "abc", these are
// "abc.opm.set_event", plain "opm.set_event", and for two of them "app.abc.opm.message_shown".
// Request handlers fill result/error; event handlers give no reply.
void opm_event_routing_server::register_handlers() {
  using self = opm_event_routing_server;
  const std::string prefix = prefix_ + ".";
  const std::string app = "app." + prefix;
  AddJsonRequestHandler(prefix + "opm.pull_active_massages", &self::on_pull_active_messages, "");
  AddJsonRequestHandler(prefix + "opm.message_shown", &self::on_message_shown, "");
  AddJsonRequestHandler(prefix + "opm.set_event", &self::on_set_event, "");
  AddJsonRequestHandler(prefix + "opm.set_cookie", &self::on_set_cookie, "");
  AddJsonRequestHandler(prefix + "opm.dismiss_event", &self::on_dismiss_event, "");
  AddJsonRequestHandler("opm.set_cookie", &self::on_set_cookie, "");
  AddJsonRequestHandler("opm.remove_cookie", &self::on_remove_cookie, "");
  AddJsonRequestHandler("opm.message_shown", &self::on_message_shown, "");
  AddJsonRequestHandler("opm.set_event", &self::on_set_event, "");
  AddJsonRequestHandler("opm.dismiss_event", &self::on_dismiss_event, "");
  AddJsonEventHandler<self>(prefix + "opm.register_client", &self::on_register_client, nullptr, "");
  AddJsonEventHandler<self>(prefix + "opm.unregister_client", &self::on_unregister_client, nullptr, "");
  AddJsonEventHandler<self>(prefix + "opm.messages_shown", &self::on_messages_shown, nullptr, "");
  AddJsonEventHandler<self>(prefix + "opm.message_processed", &self::on_message_processed, nullptr, "");
  AddJsonEventHandler<self>(prefix + "opm.message_repeat", &self::on_message_repeat, nullptr, "");
  AddJsonRequestHandler(app + "opm.message_shown", &self::on_message_shown, "");
  AddJsonRequestHandler(app + "opm.set_cookie", &self::on_set_cookie, "");
}

// The action queue.

void opm_event_routing_server::queue(int32_t priority, std::function<void()> action) {
  // This executor always reports true; the pending-event executor is the one that can return
  // false.
  queue_.push(std::make_unique<executor>(priority, [action = std::move(action)] {
    action();
    return true;
  }));
}

// The flag is set before queuing, so events arriving from now on skip the pending path; priority 1
// lets the definitions run ahead of priority-0 events already waiting.
void opm_event_routing_server::set_campaign_definition_data(const std::string& definitions, uint32_t data_version) {
  definitions_received_ = true;
  queue(kDefinitionsPriority,
        [this, definitions, data_version] { engine_->set_campaign_definition_data(definitions, data_version); });
}

void opm_event_routing_server::set_event(const std::string& name, const Json::Value& context) {
  queue_event(name, context);
}

void opm_event_routing_server::set_event(const std::string& name) { queue_event(name, std::nullopt); }

// The captured context is const inside the non-mutable lambda, so the engine gets an explicit
// copy.
void opm_event_routing_server::call_engine_event(const std::string& name, const std::optional<Json::Value>& context) {
  if (context)
    engine_->set_event(name, Json::Value(*context));
  else
    engine_->set_event(name);
}

void opm_event_routing_server::queue_event(const std::string& name, std::optional<Json::Value> context) {
  if (definitions_received_) {
    queue(kActionPriority, [this, name, context = std::move(context)] { call_engine_event(name, context); });
    return;
  }
  // The stamp records when the event was queued, not when it runs, so the time spent waiting
  // counts against the limit.
  const int64_t stamp = clock_->now() * kTicksPerSecond;
  queue_.push(std::make_unique<executor>(kActionPriority, [this, name, context = std::move(context), stamp] {
    return run_pending_event(name, context, stamp);
  }));
}

// Example: stamp at now()=100 gives 1e9 ticks. Running at now()=701 gives 7.01e9 − 1e9 = 6.01e9 >
// 6e9, so the event is dropped and true is returned. At now()=700 the difference is exactly 6e9,
// so it still runs once definitions exist.
bool opm_event_routing_server::run_pending_event(const std::string& name, const std::optional<Json::Value>& context,
                                                 int64_t stamp) {
  if (clock_->now() * kTicksPerSecond - stamp > kPendingEventLimit) {
    logger()->log(5, &tag(), "The processing of event '%s' was canceled - timeout is expired.",
                  tyk::log::quoted_head(name).c_str());
    return true;
  }
  if (!definitions_received_) {
    logger()->log(2, &tag(), "The processing of event '%s' was skip - missing OPM definitions.",
                  tyk::log::quoted_head(name).c_str());
    return false;
  }
  call_engine_event(name, context);
  return true;
}

std::shared_ptr<tyk::registrator_intf> opm_event_routing_server::register_callback(
    std::function<void(const Json::Value&, std::string&)> callback) {
  return callbacks_.register_callback(std::move(callback));
}

// Clients and connectivity.

void opm_event_routing_server::set_registered_clients(uint64_t count) {
  {
    // The count is stored under the lock; the refresh is queued even for 0, and
    // on_messages_changed then declines to send.
    std::lock_guard<std::mutex> hold(connection_mutex_);
    registered_clients_ = count;
  }
  queue(kActionPriority, [this] { refresh_all_placements(); });
}

void opm_event_routing_server::check_client_registration() {
  try {
    // The handler runs when the reply comes, the call fails, or the 60 s wait ends in
    // cancellation.
    auto wait = er::wait_for_request_handler(
        prefixed("opm.is_client_registered"), tyk::serialization::make_json_data_holder(Json::Value()),
        to_user_interface(),
        [this](std::exception_ptr failure, er::mutable_data_holder output, er::mutable_data_holder) {
          try {
            // Rethrows so that failures reach the same catch clauses as errors raised while
            // reading the reply.
            if (failure) std::rethrow_exception(failure);
            Json::Value buffer;
            const Json::Value* reply = er::data_as_json(output, buffer, {});
            // A reply that is not JSON is handed on as a null value.
            on_client_registration_reply(reply ? *reply : Json::Value());
          } catch (const tyk::tasklib::canceled_exception&) {
            // No client answered in time: the count stays.
          } catch (const std::exception& e) {
            logger()->log(7, &tag(), "Communication with client failed. %s", e.what());
          }
        },
        universal_timeout::milliseconds(kClientCheckMilliseconds));
    // The wait may already be finished when it is returned, and it is submitted only if it is not.
    if (!wait->is_done()) wait->submit(tasks_->low_level());
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Communication with client failed. %s", e.what());
  }
}

void opm_event_routing_server::on_client_registration_reply(const Json::Value& reply) {
  uint64_t count = 0;
  // Example: a reply of 2 stores 2 clients and queues a refresh; a reply of 0 only logs and leaves
  // the count unchanged.
  if (reply.isNumeric() && json_reads::unsigned_number(reply, count)) {
    if (count == 0) {
      log_text<0>("Client has not been registered yet.");
    } else {
      log_text<0>("Client has been already registered (UI side was probably started before the service).");
      set_registered_clients(count);
    }
  } else if (!is_empty_answer(reply)) {
    logger()->log(7, &tag(), "%s", "Check client registration - received incorrect data.");
  }
}

// Runs on the queue's worker. Each placement the engine lists goes through the same send path as
// an engine-reported change.
void opm_event_routing_server::refresh_all_placements() {
  placement_messages placements;
  engine_->pull_all_active_messages(placements);
  for (const auto& [placement, messages] : placements) on_messages_changed(messages, placement);
}

void opm_event_routing_server::on_messages_changed(const std::vector<msg_item>& messages,
                                                   const std::wstring& placement) {
  if (messages.empty()) return;
  try {
    std::unique_lock<std::mutex> hold(connection_mutex_);
    // The lock is dropped before select_messages, which may call the engine, and before the event
    // is raised; in the else branch it stays held while connection_ and the count are logged.
    if (connection_ == connection_state::online && registered_clients_ != 0) {
      hold.unlock();
      Json::Value list = select_messages(messages, placement, true);
      logger()->log_w(2, &tag(), L"Send opm message refresh to client, placement '%s'.",
                      tyk::log::quoted_head(placement).c_str());
      er::RaiseJsonEvent(prefixed("opm.refresh_placements"), list, to_user_interface());
    } else {
      logger()->log_w(5, &tag(),
                      L"The active messages can not be send to client because the other side is offline (placement: "
                      L"'%s', internet: '%s', registered clients: '%d').",
                      tyk::log::quoted_head(placement).c_str(),
                      connection_ == connection_state::online ? L"online" : L"offline",
                      static_cast<int>(static_cast<uint32_t>(registered_clients_)));
    }
  } catch (const std::exception& e) {
    // Catches parse errors thrown by select_messages, so one bad message list does not escape into
    // the engine's callback.
    logger()->log(7, &tag(), "On refresh message list change failed. %s", e.what());
  }
}

void opm_event_routing_server::on_network_change(bool connected) {
  if (connected)
    log_text<2>("Machine has been already connected to Internet.");
  else
    log_text<5>("Connection is changed, the machine has not been connected to Internet yet!");
  const connection_state state = connected ? connection_state::online : connection_state::offline;
  {
    std::lock_guard<std::mutex> hold(connection_mutex_);
    // A repeated report of the same state does nothing. The first report after start-up replaces
    // `unknown` unless initialize already set it.
    if (state == connection_) return;
    connection_ = state;
    // Example: offline→online with one client queues a refresh; online→offline or no clients only
    // records the state.
    if (state != connection_state::online || registered_clients_ == 0) return;
  }
  queue(kActionPriority, [this] { refresh_all_placements(); });
}

}  // namespace tyk::opm::interprocess
