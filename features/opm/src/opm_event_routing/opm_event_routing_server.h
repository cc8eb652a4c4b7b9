// The messaging server: the service-side face of the campaign engine. It owns the engine
// and its parts (clock, collectors, common event watcher, reporter), answers the user
// interface's "opm.*" requests and events, tracks whether a user-interface client is
// registered and the machine online, and pushes a placement's message list
// ("<prefix>.opm.refresh_placements") whenever the engine reports changed active
// messages.
//
// Threads: request and event handlers (event-routing threads) and the network watcher
// only check their input and queue an action; the engine runs those actions one at a time
// on the action queue's worker. Two paths call the engine on their own thread: the pull
// request, and the rescheduling inside a push (on the thread of the engine's callback).
// connection_mutex_ guards the connection state and the client count; it is never held
// while an action is queued, the engine is called or an event is raised.
//
// Who may call: the transport admits only local processes of this machine (owner-only
// sockets, peer credentials checked against the machine's processes).
#pragma once
#include <windows.h>

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "action_queue.h"
#include "dorvak_reporter.h"
#include "event_routing/json_handlers.h"
#include "log/log.h"
#include "opm_base.h"
#include "opm_collector/opm_collector.h"
#include "opm_common_event_watcher/opm_common_event_watcher.h"
#include "opm_nevo/opm_nevo.h"
#include "tasklib/reg_holder.h"
#include "tasklib/task_container.h"
#include "time_wrapper.h"

namespace tyk::opm {

enum class connection_state : uint8_t { unknown = 0, online = 1, offline = 2 };

namespace interprocess {

class opm_event_routing_server_intf {
 public:
  virtual ~opm_event_routing_server_intf() = default;
  // Marks definitions as received and queues them for the engine (priority 1).
  virtual void set_campaign_definition_data(const std::string& definitions, uint32_t data_version) = 0;
  // Queues the event; before any definitions it waits at most 600 s for them.
  virtual void set_event(const std::string& name, const Json::Value& context) = 0;
  virtual void set_event(const std::string& name) = 0;
  // Kept while the token lives; nothing here calls it.
  virtual std::shared_ptr<tyk::registrator_intf> register_callback(
      std::function<void(const Json::Value&, std::string&)> callback) = 0;
};

class opm_event_routing_server_factory {
 public:
  virtual ~opm_event_routing_server_factory() = default;
  // Makes and initializes the server; what initialize throws reaches the caller, the
  // server gone. `prefix`: the product's short id; `product`: its numeric id.
  virtual void create(std::unique_ptr<opm_event_routing_server_intf>& server, const std::wstring& prefix,
                      DWORD product, std::unique_ptr<opm_network_watcher_intf> network_watcher,
                      std::shared_ptr<tyk::log::ILogger> logger);
};

class opm_event_routing_server : public tyk::log::logging_base,
                                 public opm_event_routing_server_intf,
                                 public tyk::event_routing::JsonHandlers,
                                 public opm_refresh_message_handler_intf,
                                 public opm_newtwork_change_handler_intf,
                                 public opm_base_factory,
                                 public opm_collector::factory,
                                 public opm_common_event_watcher::factory,
                                 public time_wrapper::factory,
                                 public dorvak_reporter::factory {
 public:
  opm_event_routing_server(std::unique_ptr<opm_network_watcher_intf> network_watcher,
                           std::shared_ptr<tyk::log::ILogger> logger);
  ~opm_event_routing_server() override;
  opm_event_routing_server(const opm_event_routing_server&) = delete;
  opm_event_routing_server& operator=(const opm_event_routing_server&) = delete;

  // Builds the parts through the factory bases, starts the worker, registers the handlers
  // and starts the start-up task; a failure undoes it all and is thrown.
  void initialize(const std::wstring& prefix, DWORD product);

  void set_campaign_definition_data(const std::string& definitions, uint32_t data_version) override;
  void set_event(const std::string& name, const Json::Value& context) override;
  void set_event(const std::string& name) override;
  std::shared_ptr<tyk::registrator_intf> register_callback(
      std::function<void(const Json::Value&, std::string&)> callback) override;

  void on_messages_changed(const std::vector<msg_item>& messages, const std::wstring& placement) override;
  void on_network_change(bool connected) override;

  // The placement's message list: the messages of the highest priority, each with its
  // query string; with `reschedule`, lower-priority messages that ask for it are offered
  // again later. Throws exceptions::parse_json_error or the JSON library's error.
  Json::Value select_messages(const std::vector<msg_item>& messages, const std::wstring& placement, bool reschedule);
  std::string collect_ipm_params(const msg_item& item);
  static std::vector<std::pair<std::string, std::string>> parse_url_params(const Json::Value& message);
  static std::vector<std::string> parse_evaluate_params(const Json::Value& message);
  static bool get_launch_option(const Json::Value& message, const std::string& item, Json::Value& value);

  // Request handlers.
  void on_pull_active_messages(const Json::Value& params, Json::Value& result, Json::Value& error);
  void on_message_shown(const Json::Value& params, Json::Value& result, Json::Value& error);
  void on_set_event(const Json::Value& params, Json::Value& result, Json::Value& error);
  void on_set_cookie(const Json::Value& params, Json::Value& result, Json::Value& error);
  void on_remove_cookie(const Json::Value& params, Json::Value& result, Json::Value& error);
  void on_dismiss_event(const Json::Value& params, Json::Value& result, Json::Value& error);
  // Event handlers.
  void on_register_client(const std::string& name, const Json::Value& data,
                          const tyk::event_routing::routing_parameters& parameters);
  void on_unregister_client(const std::string& name, const Json::Value& data,
                            const tyk::event_routing::routing_parameters& parameters);
  void on_messages_shown(const Json::Value& data);
  void on_message_processed(const Json::Value& data);
  void on_message_repeat(const Json::Value& data);

 private:
  // Action priorities: the higher runs first.
  static constexpr int32_t kDismissPriority = 2;
  static constexpr int32_t kDefinitionsPriority = 1;
  static constexpr int32_t kActionPriority = 0;

  void rollback_initialize();
  void register_handlers();
  void queue(int32_t priority, std::function<void()> action);
  void queue_event(const std::string& name, std::optional<Json::Value> context);
  // Queues the change of the engine's cookie store (none: logged).
  void queue_cookie_change(std::function<void(cookie_accessor_intf&)> change);
  bool run_pending_event(const std::string& name, const std::optional<Json::Value>& context, int64_t stamp);
  void call_engine_event(const std::string& name, const std::optional<Json::Value>& context);
  void set_registered_clients(uint64_t count);
  void check_client_registration();
  void on_client_registration_reply(const Json::Value& reply);
  void refresh_all_placements();
  // The provider's "?data=..." for the message, or empty.
  std::string product_ipm_params(const Json::Value& message, const std::vector<std::string>& tags);
  std::string prefixed(const char* name) const { return prefix_ + "." + name; }

  std::mutex connection_mutex_;
  std::string prefix_;
  connection_state connection_ = connection_state::unknown;
  uint64_t registered_clients_ = 0;
  std::atomic<bool> definitions_received_{false};
  std::shared_ptr<time_wrapper_intf> clock_;
  std::shared_ptr<opm_collector> collector_;
  std::shared_ptr<opm_common_event_watcher> event_watcher_;
  std::shared_ptr<dorvak_reporter_intf> reporter_;
  std::unique_ptr<opm_base_intf> engine_;
  action_queue queue_;
  std::shared_ptr<tyk::tasklib::task_container> tasks_;
  std::unique_ptr<opm_network_watcher_intf> network_watcher_;
  tyk::reg_holder<void, const Json::Value&, std::string&> callbacks_;
  std::shared_ptr<tyk::registrator_intf> watcher_registration_;
  std::shared_ptr<tyk::registrator_intf> engine_registration_;
  std::shared_ptr<tyk::registrator_intf> network_registration_;
};

}  // namespace interprocess
}  // namespace tyk::opm
