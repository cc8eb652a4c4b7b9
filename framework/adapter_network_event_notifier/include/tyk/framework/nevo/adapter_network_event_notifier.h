// The core of the network-environment engine. It owns the engine's sources (adapter
// manager, network list manager, route manager, connectivity checker, with the MAC
// resolver they share), merges what they report into the network profiles of
// network_profile.h, and announces every change to the registered handlers.
//
// Each report is applied in one processing pass: under the callback mutex (which
// serialises passes and deliveries) the pass takes the state lock for writing, applies the
// change and collects one change record per touched network, releases the state lock and
// delivers the queued callbacks. So handlers run one at a time, in pass order, never under
// the state lock, and may call the queries. Queries take the state lock shared; a view
// they return keeps it until it goes, and a pass waits for it.
//
// Lock order: a source's own lock, the callback mutex, the state lock, the handler
// registry's locks. start() returns the callback mutex held, so the caller finishes its own
// start-up before any change is applied.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/adapter_manager.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/geo_check.h"
#include "tyk/framework/nevo/internet_connectivity_checker.h"
#include "tyk/framework/nevo/mac_resolver.h"
#include "tyk/framework/nevo/network_list_manager.h"
#include "tyk/framework/nevo/network_name_generator.h"
#include "tyk/framework/nevo/network_profile.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "tyk/framework/nevo/nlm_aditional_info_manager.h"
#include "tyk/framework/nevo/route_manager.h"
#include "tyk/framework/nevo/rw_recursive_mutex.h"

namespace tyk::nevo {

class adapter_network_event_notifier_intf {
 public:
  virtual ~adapter_network_event_notifier_intf() = default;
  // Starts the sources, builds the first state and announces on_initialized; returns the
  // callback mutex held. A second call changes nothing.
  virtual std::unique_lock<std::recursive_mutex> start() = 0;
  // True from the end of a successful start until destruction.
  virtual bool is_started() const = 0;
  // The handler is called while the returned token lives; its exceptions are caught.
  virtual std::shared_ptr<tyk::registrator_intf> register_handler(adapter_network_change_handler* handler) = 0;
  // Calls `visit` for every network, in network-id order, whose better connectivity is at
  // least `minimum`, holding the state lock shared.
  virtual void for_each_network(const std::function<void(const network_profile&)>& visit, connectivity_e minimum) = 0;
  // Empty views when there is none.
  virtual locked_network get_network(const GUID& network_id) = 0;
  virtual locked_network get_preferred_network_ipv4() = 0;
  virtual locked_network get_preferred_network_ipv6() = 0;
  // 0: empty; 23: the IPv6 preferred network; any other family the IPv4 one.
  virtual locked_network get_preferred_network(USHORT family) = 0;
  virtual locked_adapter find_adapter_by_guid(const GUID& adapter_id) = 0;
  // The global connectivity (ipv4, ipv6); force_check probes every address first.
  virtual connectivity_pair get_connectivity(bool force_check) = 0;
  // The network list manager's; its exceptions pass through.
  virtual void set_network_category(const GUID& network_id, int category) = 0;
  virtual void set_network_name(const GUID& network_id, const std::wstring& name) = 0;
  // The geolocation service's answer for a network (the zero GUID: the preferred one).
  // Throws network_is_offline, network_doesnt_exist, network_no_ips or no_geo_found; the
  // geo check's exceptions pass through.
  virtual std::string get_geo(const GUID& network_id) = 0;
};

class adapter_network_event_notifier : public adapter_network_event_notifier_intf,
                                       public adapter_change_handler,
                                       public network_list_change_handler,
                                       public route_change_event_handler,
                                       public internet_connectivity_change_handler,
                                       private mac_resolver::factory,
                                       private adapter_manager::factory,
                                       private network_list_manager::factory,
                                       private route_manager::factory,
                                       private internet_connectivity_checker::factory,
                                       private geo_check::factory,
                                       private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    // Constructs and initialises the notifier (its sources made and registered, none
    // started); an exception leaves with the notifier destroyed.
    virtual std::unique_ptr<adapter_network_event_notifier_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                                        bxlog::logger_holder channel);
  };

  adapter_network_event_notifier(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  // Unregisters from the sources, ends an NLM batch waiting for its adapter, then
  // destroys the sources.
  ~adapter_network_event_notifier() override;
  adapter_network_event_notifier(const adapter_network_event_notifier&) = delete;
  adapter_network_event_notifier& operator=(const adapter_network_event_notifier&) = delete;

  std::unique_lock<std::recursive_mutex> start() override;
  bool is_started() const override { return started_; }
  std::shared_ptr<tyk::registrator_intf> register_handler(adapter_network_change_handler* handler) override;
  void for_each_network(const std::function<void(const network_profile&)>& visit, connectivity_e minimum) override;
  locked_network get_network(const GUID& network_id) override;
  locked_network get_preferred_network_ipv4() override;
  locked_network get_preferred_network_ipv6() override;
  locked_network get_preferred_network(USHORT family) override;
  locked_adapter find_adapter_by_guid(const GUID& adapter_id) override;
  connectivity_pair get_connectivity(bool force_check) override;
  void set_network_category(const GUID& network_id, int category) override;
  void set_network_name(const GUID& network_id, const std::wstring& name) override;
  std::string get_geo(const GUID& network_id) override;

  // adapter_change_handler
  void on_adapter_changed(const adapter& previous, const adapter& current) override;
  void on_adapter_added(const adapter& record) override;
  void on_adapter_deleted(const adapter& record) override;
  // network_list_change_handler
  void on_network_change(const TykWinNLMChange& change) override;
  void on_network_changes(const std::vector<TykWinNLMChange>& changes) override;
  // route_change_event_handler
  void on_route_record_changed(const route_record& previous, const route_record& current) override;
  void on_route_record_added(const route_record& record) override;
  void on_route_record_deleted(const route_record& record) override;
  void on_best_default_route_changed(const route_record& record, ADDRESS_FAMILY family) override;
  // internet_connectivity_change_handler
  void on_connectivity_changed(const std::vector<const connectivity_check_record*>& records) override;

 protected:
  // Makes the MAC resolver and the sources through the inherited factories and registers
  // with each. A class that overrides a factory calls it after construction.
  void initialize();
  // The state from the listed networks and the sources' records, without callbacks.
  void build_initial_state(const std::vector<TykWinNLMNetwork>& networks);

  // The connectivity checker and a geo check, made through the inherited factories. The
  // factories' own create()s share one signature, which a derived class cannot override
  // one by one; these can (a test's scripted doubles).
  virtual std::unique_ptr<internet_connectivity_checker_intf> make_connectivity_checker();
  virtual std::unique_ptr<geo_check_intf> make_geo_check();

  // How long the connection-added records of one NLM batch wait for their adapters, all
  // together: a record still unmatched then is applied when its adapter comes (logged).
  static constexpr ULONGLONG adapter_wait_ms = 30000;

 private:
  using callback = std::function<void(adapter_network_change_handler*)>;
  using profile_ptr = std::shared_ptr<network_profile>;
  using connection_ptr = std::shared_ptr<nevo_connection>;
  struct profile_less {
    using is_transparent = void;
    bool operator()(const profile_ptr& a, const profile_ptr& b) const { return guid_less()(a->network_id, b->network_id); }
    bool operator()(const profile_ptr& a, const GUID& b) const { return guid_less()(a->network_id, b); }
    bool operator()(const GUID& a, const profile_ptr& b) const { return guid_less()(a, b->network_id); }
  };
  using profile_set = std::set<profile_ptr, profile_less>;

  // Derivation of the state (all under the state write lock).
  profile_ptr make_network_profile(const TykWinNLMNetwork& network);
  connection_ptr get_or_create_connection(const GUID& adapter_id);
  connection_ptr find_connection(const GUID& adapter_id) const;
  profile_ptr find_profile(const GUID& network_id) const;
  connectivity_pair adapter_connectivity(const adapter& record);
  connectivity_pair network_connectivity(const network_profile& profile, const nevo_connection* replaced = nullptr,
                                         const connectivity_pair* replacement = nullptr) const;
  preferred_route make_preferred_route(const route_record& route, const connection_ptr& connection) const;
  preferred_route make_preferred_route_for_route(const route_record& route);
  static bool is_better_route(const preferred_route& a, const preferred_route& b);
  preferred_route connection_best_route(const connection_ptr& connection, ADDRESS_FAMILY family);
  preferred_route network_preferred_route(const network_profile& profile, ADDRESS_FAMILY family);
  profile_ptr preferred_network_from_best_route(ADDRESS_FAMILY family);
  bool set_preferred_network_from_best_route(const route_record* route, ADDRESS_FAMILY family,
                                             network_change_records& records);
  void update_preferred_networks(network_change_records& records);
  void update_preferred_routes_for_connection(const connection_ptr& connection, const preferred_route& candidate,
                                              ADDRESS_FAMILY family, network_change_records& records);
  void refresh_preferred_routes_after_route_deleted(const route_record& route, network_change_records& records);
  void update_connection_connectivity(const route_record& route, network_change_records& records);
  bool refresh_preferred_connectivity(network_change_records& records);
  void update_global_connectivity(network_change_records& records);
  connectivity_pair global_connectivity() const;
  void store_global_connectivity();

  // Steps the passes share.
  void refresh_suggested_name(const profile_ptr& profile, network_change_records& records);
  void recompute_connectivity(const profile_ptr& profile, network_change_records& records);
  void recompute_preferred_routes(const profile_ptr& profile, network_change_records& records);
  bool apply_connection_connectivity(const connection_ptr& connection, const connectivity_pair& value,
                                     network_change_records& records);
  void recompute_recorded_connectivity(network_change_records& records);
  void detach(const profile_ptr& profile, const connection_ptr& connection);
  void attach(const profile_ptr& profile, const connection_ptr& connection, network_change_records& records);
  void forget_awaited(const GUID& network_id, const GUID* adapter_id = nullptr);
  void attach_awaited(const GUID& adapter_id);
  // An adapter of that GUID is there now: wakes a batch waiting for it and completes the
  // networks that wait for it.
  void adapter_arrived(const GUID& adapter_id);
  profile_ptr& preferred_network(ADDRESS_FAMILY family) { return family == AF_INET6 ? preferred_ipv6_ : preferred_ipv4_; }
  void set_preferred_callback(ADDRESS_FAMILY family);

  // One processing pass, the callback mutex held: `work` under the state write lock, then
  // one network-changed callback per record (but for `skipped` networks) and the flush.
  // A pass that throws still announces what it applied, then rethrows.
  void apply_pass(const std::function<void(network_change_records&)>& work,
                  const std::set<profile_ptr>* skipped = nullptr);
  // A pass of its own: takes the callback mutex.
  void run_pass(const std::function<void(network_change_records&)>& work);

  // NLM batches.
  std::deque<connection_ptr> prepare_connections(std::unique_lock<std::recursive_mutex>& hold,
                                                 const std::vector<TykWinNLMChange>& changes);
  void apply_nlm_change(const TykWinNLMChange& change, std::deque<connection_ptr>& prepared,
                        std::set<profile_ptr>& announced, network_change_records& records);

  // Callback delivery.
  void invoke_callbacks();
  void log_state();

  // The profile `find` gives (read under a shared hold of the state lock) with that hold.
  locked_network view(const std::function<profile_ptr()>& find);

  bxlog::logger_holder channel_;
  std::atomic<bool> started_{false};
  std::recursive_mutex callback_mutex_;
  rw_recursive_mutex state_lock_;
  bool stop_requested_ = false;  // under callback_mutex_
  std::condition_variable_any adapter_arrival_;

  // Queued during a pass (under the callback mutex), flushed at its end.
  std::list<callback> pending_;
  bool pending_global_ = false;
  bool pending_preferred_ipv4_ = false;
  bool pending_preferred_ipv6_ = false;

  connection_set connections_;
  profile_set profiles_;
  // Networks whose listed connection had no adapter yet when the network list reported
  // it, by adapter id: the adapter manager reads the adapters on its own notifications
  // and may report one after the network list. Its arrival completes them. Changed in
  // passes.
  std::map<GUID, std::set<GUID, guid_less>, guid_less> awaited_;
  connectivity_pair global_connectivity_;
  profile_ptr preferred_ipv4_;
  profile_ptr preferred_ipv6_;

  tyk::reg_holder<void, const callback&> handlers_;
  network_name_generator names_;
  nlm_aditional_info_manager gateway_macs_;

  std::unique_ptr<adapter_manager_intf> adapters_;
  std::unique_ptr<network_list_manager_intf> networks_;
  std::unique_ptr<route_manager_intf> routes_;
  std::unique_ptr<internet_connectivity_checker_intf> checker_;
  std::shared_ptr<void> adapter_registration_;
  std::shared_ptr<void> network_registration_;
  std::shared_ptr<void> route_registration_;
  connectivity_change_registration connectivity_registration_;
};

}  // namespace tyk::nevo
