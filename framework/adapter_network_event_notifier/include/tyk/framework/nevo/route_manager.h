// The engine's view of the routes to the internet: default routes (prefix length 0) and
// half-default routes (prefix length 1; the two halves of a split default route on one
// interface and next hop make one record), with, per family, the record the system itself
// would use to reach the internet. It follows the IP Helper's route, interface and address
// notifications and tells its one handler of every change, one at a time, in order.
//
// start() returns the manager lock held: the caller builds its first state before any
// change is applied. A failed registration does not fail start: a recovery thread
// retries every 60 seconds and then reports what changed meanwhile. Handlers are called
// with the record lock released, so they may read the records.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/ip_helper_api_loader.h"
#include "tyk/framework/nevo/mac_resolver.h"
#include "tyk/framework/nevo/recovery_worker.h"
#include "tyk/framework/nevo/rw_recursive_mutex.h"
#include "tyk/framework/nevo/simple_notifier.h"

namespace tyk::nevo {

struct route_record {
  ULONG64 luid = 0;
  ULONG index = 0;
  GUID interface_guid{};
  ULONG metric = 0xFFFFFFFF;  // the route's own, without the interface metric
  ip::addr next_hop;
  ip::macaddr_lite next_hop_mac;
  BYTE destination_prefix_length = 0;
};

// Same luid, index, next hop and prefix length.
bool same_route(const route_record& a, const route_record& b);

class route_change_event_handler {
 public:
  virtual ~route_change_event_handler() = default;
  virtual void on_route_record_changed(const route_record& previous, const route_record& current) = 0;
  virtual void on_route_record_added(const route_record& record) = 0;
  virtual void on_route_record_deleted(const route_record& record) = 0;
  // The family's new best default route, or the empty record when it has none.
  virtual void on_best_default_route_changed(const route_record& record, ADDRESS_FAMILY family) = 0;
};

struct route_luid_less {
  bool operator()(const route_record& a, const route_record& b) const { return a.luid < b.luid; }
};
using route_record_set = std::multiset<route_record, route_luid_less>;

// Records of one interface with a shared hold of the record lock (released when it goes).
class locked_route_records {
 public:
  locked_route_records() = default;
  // Adopts a shared hold the caller's thread has already taken.
  locked_route_records(route_record_set::const_iterator first, route_record_set::const_iterator last,
                       rw_recursive_mutex& lock)
      : first_(first), last_(last), hold_(lock, std::adopt_lock) {}
  route_record_set::const_iterator begin() const { return first_; }
  route_record_set::const_iterator end() const { return last_; }
  bool owns_lock() const { return hold_.owns_lock(); }

 private:
  route_record_set::const_iterator first_{}, last_{};
  std::shared_lock<rw_recursive_mutex> hold_;
};

// One stored record with a shared hold of the record lock; empty without a hold.
using locked_route_record = locked_record<route_record>;

class route_manager_intf {
 public:
  virtual ~route_manager_intf() = default;
  virtual std::unique_lock<std::mutex> start() = 0;
  virtual std::shared_ptr<void> register_handler(route_change_event_handler* handler) = 0;
  virtual locked_route_records get_adapter_route_records(const NET_LUID& luid) = 0;
  virtual locked_route_record get_best_ipv6_default_route() = 0;
  virtual locked_route_record get_best_ipv4_default_route() = 0;
  // 23 the IPv6 one, any other family the IPv4 one.
  virtual locked_route_record get_best_default_route(ADDRESS_FAMILY family) = 0;
};

class route_manager final : public route_manager_intf,
                            public mac_resolution_handler,
                            private ip_helper_api_loader::factory,
                            private mac_resolver::factory,
                            private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<route_manager_intf> create(std::shared_ptr<mac_resolver_intf> resolver,
                                                       std::shared_ptr<tyk::log::ILogger> logger,
                                                       bxlog::logger_holder channel);
  };

  route_manager(std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<tyk::log::ILogger> logger,
                bxlog::logger_holder channel);
  // Stops and joins a recovery thread, then cancels the notifications.
  ~route_manager() override;

  std::unique_lock<std::mutex> start() override;
  std::shared_ptr<void> register_handler(route_change_event_handler* handler) override;
  locked_route_records get_adapter_route_records(const NET_LUID& luid) override;
  locked_route_record get_best_ipv6_default_route() override;
  locked_route_record get_best_ipv4_default_route() override;
  locked_route_record get_best_default_route(ADDRESS_FAMILY family) override;
  void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid, const ip::macaddr_lite& mac) override;

 private:
  using position = route_record_set::iterator;

  void initialize();
  route_record make_record(const MIB_IPFORWARD_ROW2& row);
  position find_same(const route_record& record);
  position add_record(const MIB_IPFORWARD_ROW2& row);
  const route_record* find_best_default_route(ADDRESS_FAMILY family);
  void reload();
  void refresh();
  void start_recovery();
  void route_change_handler(PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type);
  void ip_adapter_change_handler();
  bool complementary_half_exists(const MIB_IPFORWARD_ROW2& row);
  void announce_best_routes(const std::optional<route_record>& saved_ipv4, const std::optional<route_record>& saved_ipv6,
                            bool from_route_change);
  locked_route_record best(const route_record* const& pointer);
  bool register_missing();

  static VOID WINAPI route_change_callback(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type);
  static VOID WINAPI ip_interface_change_callback(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type);
  static VOID WINAPI unicast_ip_address_change_callback(PVOID context, PMIB_UNICASTIPADDRESS_ROW row,
                                                        MIB_NOTIFICATION_TYPE type);

  bxlog::logger_holder channel_;
  std::mutex manager_lock_;
  recovery_worker recovery_;  // joined by the destructor
  rw_recursive_mutex record_lock_;
  route_record_set records_;
  const route_record* best_ipv4_ = nullptr;
  const route_record* best_ipv6_ = nullptr;
  simple_notifier<route_change_event_handler> notifier_;
  std::shared_ptr<mac_resolver_intf> resolver_;
  std::unique_ptr<ip_helper_api_loader_intf> loader_;
  std::shared_ptr<tyk::registrator_intf> resolver_token_;
  std::shared_ptr<void> route_token_;
  std::shared_ptr<void> interface_token_;
  std::shared_ptr<void> address_token_;
};

}  // namespace tyk::nevo
