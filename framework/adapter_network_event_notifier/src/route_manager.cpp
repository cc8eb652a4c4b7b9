/*
 * Keeps a set of internet routes read from the system forwarding table: default routes of prefix
 * length 0 and the halves of a split default route of prefix length 1. It also keeps pointers to
 * the best IPv4 and IPv6 default routes inside that set, and tells registered handlers when
 * records are added, deleted or changed. initialize must run first, and start then registers
 * route, interface and address notifications, hands a failed registration to the recovery worker,
 * and loads the set. Notification handlers take manager_lock_ and then record_lock_, edit the set
 * or re-evaluate it, release the record lock, and only then notify.
 */
#include "tyk/framework/nevo/route_manager.h"

#include <cstring>
#include <exception>
#include <vector>

#include "exceptions/exceptions.h"
#include "manager_parts.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;

// Copies only the raw address bytes, 4 for IPv4 and 16 for IPv6; for any other family the
// default-constructed value is returned.
ip::addr address_of(const SOCKADDR_INET& a) {
  ip::addr out;
  if (a.si_family == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.bytes, &a.Ipv4.sin_addr, 4);
  } else if (a.si_family == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.bytes, a.Ipv6.sin6_addr.u.Byte, 16);
  }
  return out;
}

// Identity fields of a row, without the lookups a full record needs.
route_record identity_of(const MIB_IPFORWARD_ROW2& row) {
  route_record r;
  r.luid = row.InterfaceLuid.Value;
  r.index = row.InterfaceIndex;
  r.next_hop = address_of(row.NextHop);
  r.destination_prefix_length = row.DestinationPrefix.PrefixLength;
  return r;
}

// When either side is absent they differ only if exactly one is: both absent gives false, and a
// saved route with a null current one gives true. Otherwise the metric also counts, unlike in
// same_route, so a metric change alone on the best route is announced, while a MAC change is not.
bool best_routes_differ(const std::optional<route_record>& a, const route_record* b) {
  if (!a || !b) return a.has_value() != (b != nullptr);
  return a->luid != b->luid || a->index != b->index || a->metric != b->metric ||
         ip::addr::compare(a->next_hop, b->next_hop) != 0 || a->destination_prefix_length != b->destination_prefix_length;
}

// A record that only names an interface: the key of the set's lookups.
route_record key_of(ULONG64 luid) {
  route_record r;
  r.luid = luid;
  return r;
}

std::optional<route_record> copy_of(const route_record* r) { return r ? std::optional<route_record>(*r) : std::nullopt; }

}  // namespace

// Route identity is the LUID, index, next hop and prefix length. Metric and MAC are left out, so a
// metric update still finds the stored record and is treated as a change rather than as a new
// route.
bool same_route(const route_record& a, const route_record& b) {
  return a.luid == b.luid && a.index == b.index && ip::addr::compare(a.next_hop, b.next_hop) == 0 &&
         a.destination_prefix_length == b.destination_prefix_length;
}

std::unique_ptr<route_manager_intf> route_manager::factory::create(std::shared_ptr<mac_resolver_intf> resolver,
                                                                    std::shared_ptr<tyk::log::ILogger> logger,
                                                                    bxlog::logger_holder channel) {
  return detail::made_and_initialized(&route_manager::initialize, std::move(resolver), std::move(logger),
                                     std::move(channel));
}

route_manager::route_manager(std::shared_ptr<mac_resolver_intf> resolver, std::shared_ptr<tyk::log::ILogger> logger,
                             bxlog::logger_holder channel)
    : logging_base(logger, "nevo"),
      channel_(channel),
      recovery_(manager_lock_),
      notifier_(logger, channel),
      resolver_(std::move(resolver)) {}

// The recovery thread is stopped first, because a round still running could call register_missing
// after the resets below, and that call recreates any empty token.
route_manager::~route_manager() {
  recovery_.stop();
  address_token_.reset();
  interface_token_.reset();
  route_token_.reset();
  resolver_token_.reset();
}

// Creates the loader that make_record, add_record, register_missing and reload call, so this has
// to run before any of them.
void route_manager::initialize() {
  static log_point start{2, 4, "route_manager.initialize.start"};
  engine_log(start, kRule, *this, channel_);
  loader_ = ip_helper_api_loader::factory::create(logger(), channel_);
  static log_point success{2, 4, "route_manager.initialize.success"};
  engine_log(success, kRule, *this, channel_);
}

// The next-hop MAC comes from the resolver and can be empty; get_adapter_route_records asks again
// for those, and on_mac_address_resolved fills them in later.
route_record route_manager::make_record(const MIB_IPFORWARD_ROW2& row) {
  route_record r = identity_of(row);
  r.interface_guid = loader_->convert_luid_to_guid(&row.InterfaceLuid);
  r.metric = row.Metric;
  r.next_hop_mac = resolver_->find_mac_for_ip(r.next_hop, row.InterfaceLuid);
  return r;
}

// The set can hold several records that are equivalent under its ordering. equal_range gives the
// candidates, and same_route picks the one with the full identity; the result is end() when none
// matches.
route_manager::position route_manager::find_same(const route_record& record) {
  auto [first, last] = records_.equal_range(record);
  for (auto it = first; it != last; ++it)
    if (same_route(*it, record)) return it;
  return records_.end();
}

route_manager::position route_manager::add_record(const MIB_IPFORWARD_ROW2& row) {
  const BYTE prefix = row.DestinationPrefix.PrefixLength;
  if (prefix == 0) {
    if (find_same(identity_of(row)) != records_.end()) return records_.end();
    return records_.insert(make_record(row));
  }
  if (prefix != 1) return records_.end();
  if (find_same(identity_of(row)) != records_.end()) return records_.end();
  MIB_IPFORWARD_ROW2 read_back = row;
  const std::string hop = address_of(row.NextHop).to_string();
  if (!loader_->get_ip_forward_entry(&read_back)) {
    static log_point point{5, 2,
                           "route_manager.add_record.warn complementary row doesn't exist!! This might have caused some "
                           "wrong detections!! [next_hop:'%s']"};
    engine_log(point, kRule, *this, channel_, hop);
    return records_.end();
  }
  route_record r = make_record(row);
  if (read_back.Metric != r.metric) {
    static log_point point{5, 3,
                           "route_manager.add_record.warn complementary row's metric and record's metric differ. This "
                           "might have caused some wrong detections [rows_metric:%lu, records_metric:%lu, next_hop:'%s']"};
    engine_log(point, kRule, *this, channel_, static_cast<DWORD>(read_back.Metric), static_cast<DWORD>(r.metric), hop);
    // The lower metric wins: a row metric of 25 with 10 read back stores 10.
    r.metric = read_back.Metric < r.metric ? read_back.Metric : r.metric;
  }
  return records_.insert(r);
}

// Asks the system for its best route to a destination zeroed except for its family, then maps the
// answer onto a stored record. The pointer points into records_, so it stays valid only until that
// record is erased under the exclusive lock.
const route_record* route_manager::find_best_default_route(ADDRESS_FAMILY family) {
  SOCKADDR_INET destination;
  std::memset(&destination, 0, sizeof destination);
  destination.si_family = family;
  MIB_IPFORWARD_ROW2 row;
  SOCKADDR_INET source;
  const DWORD code = GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &row, &source);
  // Having no route for a family is an ordinary state and is only logged as info; other errors are
  // logged as warnings; both give nullptr.
  if (code == ERROR_NOT_FOUND) {
    static log_point point{0, 5, "route_manager.find_best_default_route.info best route for af not found! [af:%d, code:0x%08x]"};
    engine_log(point, kRule, *this, channel_, static_cast<int>(family), code);
    return nullptr;
  }
  if (code != NO_ERROR) {
    static log_point point{5, 3, "route_manager.find_best_default_route.warn failed to find best route for [af:%d, code:0x%08x]"};
    engine_log(point, kRule, *this, channel_, static_cast<int>(family), code);
    return nullptr;
  }
  auto found = find_same(identity_of(row));
  return found == records_.end() ? nullptr : &*found;
}

// Adds every row of both families through add_record, which filters rows and skips duplicates. The
// best-route pointers are computed afterwards because they must point into the filled set. Callers
// hold record_lock_ exclusively.
void route_manager::reload() {
  mib_table<MIB_IPFORWARD_TABLE2> table = loader_->get_ip_forward_table(AF_UNSPEC);
  for (ULONG i = 0; i < table->NumEntries; ++i) add_record(table->Table[i]);
  best_ipv4_ = find_best_default_route(AF_INET);
  best_ipv6_ = find_best_default_route(AF_INET6);
}

// Registers only the notifications whose token is still empty, so a recovery round keeps the
// registrations that already succeeded. An exception stops at the failing registration and leaves
// the rest for the next round.
bool route_manager::register_missing() {
  if (!route_token_) route_token_ = loader_->notify_route_change(AF_UNSPEC, &route_change_callback, this, false);
  if (!interface_token_)
    interface_token_ = loader_->notify_ip_interface_change(AF_UNSPEC, &ip_interface_change_callback, this, false);
  if (!address_token_)
    address_token_ =
        loader_->notify_unicast_ip_address_change(AF_UNSPEC, &unicast_ip_address_change_callback, this, false);
  return true;
}

// Returns with manager_lock_ still held. Every notification handler takes this lock, so none runs
// until the caller releases it.
std::unique_lock<std::mutex> route_manager::start() {
  static log_point begin{2, 4, "route_manager.start.start"};
  engine_log(begin, kRule, *this, channel_);
  std::unique_lock<std::mutex> held(manager_lock_);
  resolver_token_ = resolver_->register_handler(this);
  try {
    // A failed registration does not fail start: the recovery worker retries later, and the set is
    // loaded below either way.
    register_missing();
  } catch (const tyk::exceptions::error& e) {
    static log_point point{5, 3, "route_manager.start.fail to register callbacks, will try to recover from this."};
    engine_log_error(point, kRule, *this, channel_, e);
    start_recovery();
  }
  {
    std::unique_lock<rw_recursive_mutex> records(record_lock_);
    reload();
  }
  static log_point success{2, 4, "route_manager.start.success"};
  engine_log(success, kRule, *this, channel_);
  return held;
}

// Each round registers whatever is still missing and then rebuilds the set with refresh. A
// framework error from either is retried after the next wait; success ends the worker, and so does
// any other exception.
void route_manager::start_recovery() {
  static log_point start{2, 4, "route_manager.recover_from_failed_registration.start"};
  static log_point stopped{2, 4, "route_manager.recover_from_failed_registration.stop"};
  static log_point succeeded{2, 4, "route_manager.recover_from_failed_registration.success"};
  static log_point retry{0, 5, "route_manager.recover_from_failed_registration.exception will try again"};
  static log_point failed{7, 2, "route_manager.recover_from_failed_registration.exception unknown"};
  recovery_.start(*this, channel_, {start, stopped, succeeded, retry, failed}, [this] {
    register_missing();
    refresh();
  });
}

// Rebuilds the set from the table and reports the difference from the old set: metric changes
// first, then deletions, then additions. For example, old {A metric 10} and new {A metric 20, B}
// give changed A and added B.
void route_manager::refresh() {
  route_record_set old;
  {
    std::unique_lock<rw_recursive_mutex> records(record_lock_);
    old.swap(records_);
    // The pointers point into the set now held by old, which is destroyed when this returns, so
    // they are cleared before reload sets them again.
    best_ipv4_ = best_ipv6_ = nullptr;
    try {
      reload();
    } catch (...) {
      // On failure the old set is restored and the best routes are looked up in it again. The
      // exception then goes on to the caller, so the recovery worker can retry or stop.
      records_.swap(old);
      best_ipv4_ = find_best_default_route(AF_INET);
      best_ipv6_ = find_best_default_route(AF_INET6);
      throw;
    }
  }
  auto find_in = [](const route_record_set& set, const route_record& r) -> const route_record* {
    auto [first, last] = set.equal_range(r);
    for (auto it = first; it != last; ++it)
      if (same_route(*it, r)) return &*it;
    return nullptr;
  };
  for (const auto& was : old)
    if (const route_record* now = find_in(records_, was); now && now->metric != was.metric)
      notifier_.notify([&](route_change_event_handler* h) { h->on_route_record_changed(was, *now); });
  for (const auto& was : old)
    if (!find_in(records_, was)) notifier_.notify([&](route_change_event_handler* h) { h->on_route_record_deleted(was); });
  for (const auto& now : records_)
    if (!find_in(old, now)) notifier_.notify([&](route_change_event_handler* h) { h->on_route_record_added(now); });
}

std::shared_ptr<void> route_manager::register_handler(route_change_event_handler* handler) {
  return notifier_.register_handler(handler);
}

bool route_manager::complementary_half_exists(const MIB_IPFORWARD_ROW2& row) {
  MIB_IPFORWARD_ROW2 other = row;
  BYTE* first = other.DestinationPrefix.Prefix.si_family == AF_INET6
                    ? &other.DestinationPrefix.Prefix.Ipv6.sin6_addr.u.Byte[0]
                    : reinterpret_cast<BYTE*>(&other.DestinationPrefix.Prefix.Ipv4.sin_addr);
  *first ^= 0x80;
  return loader_->get_ip_forward_entry(&other);
}

void route_manager::route_change_handler(PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  // Null rows and prefixes of length 2 or more are dropped before any lock is taken.
  if (!row || row->DestinationPrefix.PrefixLength >= 2) return;
  static log_point received{0, 5,
                            "route_manager.route_change_handler.info notification received for route to internet "
                            "[LUID:%llu, notification_type:%d]"};
  engine_log(received, kRule, *this, channel_, static_cast<unsigned long long>(row->InterfaceLuid.Value),
             static_cast<int>(type));
  // Locks are taken as manager_lock_ then record_lock_, the same order the other handlers use.
  // manager_lock_ is kept until the end, so handlers are notified of one change at a time.
  std::lock_guard<std::mutex> held(manager_lock_);
  std::unique_lock<rw_recursive_mutex> records(record_lock_);
  // The best routes are saved by value because the edits below may erase the records the pointers
  // refer to.
  const std::optional<route_record> saved_ipv4 = copy_of(best_ipv4_), saved_ipv6 = copy_of(best_ipv6_);
  enum { none, changed, added, deleted } noted = none;
  route_record previous;
  const route_record* current = nullptr;
  MIB_IPFORWARD_ROW2 read = *row;
  // A parameter notification counts only when the stored metric differs from the one read back.
  // Set elements are const, so the record is replaced by an erase followed by an insert at the
  // returned hint.
  if (type == MibParameterNotification) {
    if (loader_->get_ip_forward_entry(&read)) {
      route_record fresh = make_record(read);
      auto stored = find_same(fresh);
      if (stored == records_.end() || stored->metric == fresh.metric) {
        static log_point point{0, 5,
                               "route_manager.route_change_handler.info parameter notification received, but no "
                               "interesting parameter changed"};
        engine_log(point, kRule, *this, channel_);
      } else {
        previous = *stored;
        auto hint = records_.erase(stored);
        current = &*records_.insert(hint, fresh);
        noted = changed;
      }
    }
  } else if (type == MibAddInstance) {
    // The row is read again so the record matches the table. add_record returns end() for a
    // duplicate or filtered row, and then nothing is reported.
    if (loader_->get_ip_forward_entry(&read)) {
      auto inserted = add_record(read);
      if (inserted != records_.end()) {
        current = &*inserted;
        noted = added;
      }
    }
  } else if (type == MibDeleteInstance) {
    // The deleted row is no longer in the table, so it is matched by the notification's own
    // fields.
    auto stored = find_same(identity_of(*row));
    // A split default route stays while its other half does.
    if (stored != records_.end() && !(row->DestinationPrefix.PrefixLength == 1 && complementary_half_exists(*row))) {
      previous = *stored;
      records_.erase(stored);
      noted = deleted;
    }
  }
  best_ipv4_ = find_best_default_route(AF_INET);
  best_ipv6_ = find_best_default_route(AF_INET6);
  // The record lock is released before handlers run, so they can call the getters, which take
  // record_lock_ shared.
  records.unlock();
  if (noted == changed)
    notifier_.notify([&](route_change_event_handler* h) { h->on_route_record_changed(previous, *current); });
  else if (noted == added)
    notifier_.notify([&](route_change_event_handler* h) { h->on_route_record_added(*current); });
  else if (noted == deleted)
    notifier_.notify([&](route_change_event_handler* h) { h->on_route_record_deleted(previous); });
  announce_best_routes(saved_ipv4, saved_ipv6, true);
}

// For each family, compares the saved snapshot with the current pointer. On a difference it logs
// with the message for the caller's kind and notifies with a copy; a vanished route is sent as a
// default-constructed record, so a saved IPv4 route with nullptr now gives
// on_best_default_route_changed(route_record{}, AF_INET).
void route_manager::announce_best_routes(const std::optional<route_record>& saved_ipv4,
                                         const std::optional<route_record>& saved_ipv6, bool from_route_change) {
  static log_point route_point{0, 5,
                               "route_manager.route_change_handler.info best default route has changed to [route:'%s', "
                               "family:%d]"};
  static log_point adapter_point{0, 5,
                                 "route_manager.ip_adapter_change_handler.info best default route has changed to "
                                 "[route:'%s', family:%d]"};
  const std::pair<const std::optional<route_record>*, ADDRESS_FAMILY> families[] = {{&saved_ipv4, AF_INET},
                                                                                   {&saved_ipv6, AF_INET6}};
  for (const auto& [saved, family] : families) {
    const route_record* now = family == AF_INET6 ? best_ipv6_ : best_ipv4_;
    if (!best_routes_differ(*saved, now)) continue;
    const route_record copy = now ? *now : route_record{};
    engine_log(from_route_change ? route_point : adapter_point, kRule, *this, channel_,
               now ? now->next_hop.to_string() : std::string(), static_cast<int>(family));
    notifier_.notify([&](route_change_event_handler* h) { h->on_best_default_route_changed(copy, family); });
  }
}

// Interface and address changes do not edit records_. They can only move the best default routes,
// so those are looked up again and announced.
void route_manager::ip_adapter_change_handler() {
  static log_point begin{0, 4, "route_manager.ip_adapter_change_handler.start"};
  engine_log(begin, kRule, *this, channel_);
  std::lock_guard<std::mutex> held(manager_lock_);
  std::unique_lock<rw_recursive_mutex> records(record_lock_);
  const std::optional<route_record> saved_ipv4 = copy_of(best_ipv4_), saved_ipv6 = copy_of(best_ipv6_);
  best_ipv4_ = find_best_default_route(AF_INET);
  best_ipv6_ = find_best_default_route(AF_INET6);
  records.unlock();
  announce_best_routes(saved_ipv4, saved_ipv6, false);
}

// If the exclusive lock is free at once, records with an empty next-hop MAC are resolved again; if
// it is busy, that retry is skipped rather than waited for. The shared hold is then taken and
// given, with the records of the requested LUID, to the returned view.
locked_route_records route_manager::get_adapter_route_records(const NET_LUID& luid) {
  static log_point begin{0, 5, "route_manager.get_adapter_route_records.start"};
  engine_log(begin, kRule, *this, channel_);
  if (record_lock_.try_lock()) {
    std::unique_lock<rw_recursive_mutex> records(record_lock_, std::adopt_lock);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->next_hop_mac.length != 0) continue;
      static log_point point{0, 5,
                             "route_manager.get_adapter_route_records.info invalid next hop mac address, checking again "
                             "[next_hop:%s]"};
      engine_log(point, kRule, *this, channel_, it->next_hop.to_string());
      NET_LUID of;
      of.Value = it->luid;
      // The MAC takes no part in the set's order.
      const_cast<route_record&>(*it).next_hop_mac = resolver_->find_mac_for_ip(it->next_hop, of);
    }
  }
  record_lock_.lock_shared();
  auto [first, last] = records_.equal_range(key_of(luid.Value));
  return locked_route_records(first, last, record_lock_);
}

locked_route_record route_manager::best(const route_record* const& pointer) {
  // The pointer is read under the hold: a change replaces it under the exclusive one.
  return find_locked(record_lock_, [&] { return pointer; });
}

locked_route_record route_manager::get_best_ipv4_default_route() { return best(best_ipv4_); }
locked_route_record route_manager::get_best_ipv6_default_route() { return best(best_ipv6_); }

// Any family other than AF_INET6, AF_UNSPEC included, gets the IPv4 route.
locked_route_record route_manager::get_best_default_route(ADDRESS_FAMILY family) {
  static log_point point{0, 5, "route_manager.get_best_default_route.start [af:%d]"};
  engine_log(point, kRule, *this, channel_, static_cast<int>(family));
  return family == AF_INET6 ? best(best_ipv6_) : best(best_ipv4_);
}

// Updates only the first record of that interface whose next hop equals the resolved address. An
// unchanged MAC returns without a notification; otherwise the MAC is written in place and handlers
// get the old copy and the updated record.
void route_manager::on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid, const ip::macaddr_lite& mac) {
  static log_point begin{0, 5, "route_manager.on_mac_address_resolved.start"};
  engine_log(begin, kRule, *this, channel_);
  std::lock_guard<std::mutex> held(manager_lock_);
  std::unique_lock<rw_recursive_mutex> records(record_lock_);
  auto [first, last] = records_.equal_range(key_of(luid.Value));
  for (auto it = first; it != last; ++it) {
    if (ip::addr::compare(it->next_hop, address) != 0) continue;
    if (it->next_hop_mac == mac) return;
    const route_record previous = *it;
    const_cast<route_record&>(*it).next_hop_mac = mac;
    records.unlock();
    notifier_.notify([&](route_change_event_handler* h) { h->on_route_record_changed(previous, *it); });
    return;
  }
}

// Each callback recovers the manager from the context passed in register_missing. It runs the
// handler through guarded_callback, with log points for a framework error, a standard exception
// and an unknown one.
VOID WINAPI route_manager::route_change_callback(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  auto* self = static_cast<route_manager*>(context);
  static log_point framework{7, 2, ""};
  static log_point standard{7, 2, "route_manager.route_change_handle.exception STL [e:'%s']"};
  static log_point unknown{7, 2, "route_manager.route_change_handler.exception unknown"};
  detail::guarded_callback(*self, self->channel_, framework, standard, unknown,
                           [&] { self->route_change_handler(row, type); });
}

// Interface and address notifications both go to ip_adapter_change_handler; their row and type are
// not used.
VOID WINAPI route_manager::ip_interface_change_callback(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  auto* self = static_cast<route_manager*>(context);
  static log_point framework{7, 2, ""};
  static log_point standard{7, 2, "route_manager.ip_interface_change_handler.exception STL [e:'%s']"};
  static log_point unknown{7, 2, "route_manager.ip_interface_change_handler.exception unknown"};
  detail::guarded_callback(*self, self->channel_, framework, standard, unknown, [&] { self->ip_adapter_change_handler(); });
}

VOID WINAPI route_manager::unicast_ip_address_change_callback(PVOID context, PMIB_UNICASTIPADDRESS_ROW,
                                                              MIB_NOTIFICATION_TYPE) {
  auto* self = static_cast<route_manager*>(context);
  static log_point framework{7, 2, ""};
  static log_point standard{7, 2, "route_manager.unicast_ip_address_change_handler.exception STL [e:'%s']"};
  static log_point unknown{7, 2, "route_manager.unicast_ip_address_change_handler.exception: unknown"};
  detail::guarded_callback(*self, self->channel_, framework, standard, unknown, [&] { self->ip_adapter_change_handler(); });
}

}  // namespace tyk::nevo
