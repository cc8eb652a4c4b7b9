/*
 * Keeps a live picture of the machine's networks and tells registered handlers how it changes. It
 * listens to the four sources built in initialize: the adapter manager, the network list manager,
 * the route manager and the connectivity checker. It joins their events into network profiles,
 * each linked to connections (an adapter plus a per-family connectivity pair), with a preferred
 * route per family, a preferred network per family and a global connectivity pair. Each event
 * becomes a pass that runs under callback_mutex_ and then under the unique state_lock_, recording
 * per-profile changes; queued callbacks go out after the state lock is released. start must follow
 * initialize, and queries read the state under the shared state lock.
 */
#include "tyk/framework/nevo/adapter_network_event_notifier.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_log_dumps.h"
#include "tyk/framework/nevo/nevo_exceptions.h"

namespace tyk::nevo {

namespace {

// Every log call in this file goes through this one rule.
constexpr log_rule kRule = log_rule::logger_holder;

// A record's dump: a record of the host logger alone, its text made only when the logger
// takes the point's level.
template <class Make>
void dump(log_point& point, const tyk::log::logging_base& classic, const bxlog::logger_holder& channel, Make&& make) {
  // make runs only when the channel takes the point's level, so the JSON text is never built for a
  // record that is not logged.
  if (bxlog::enabled_variant(channel, point.channel_level, 0, 0)) engine_log(point, kRule, classic, channel, make());
}
// FILETIME counts 100 ns ticks; subtracting this many ticks moves a FILETIME's origin to 1970.
constexpr LONG64 kUnixEpochTicks = 116444736000000000LL;

bool is_unspecified(const ip::addr& address) {
  const int length = address.family == AF_INET ? 4 : address.family == AF_INET6 ? 16 : 0;
  if (length == 0) return false;
  return std::all_of(address.bytes, address.bytes + length, [](BYTE b) { return b == 0; });
}

// Equal under guid_less in both directions means equal to the value-initialised GUID.
bool is_zero(const GUID& id) {
  static const GUID zero{};
  return !guid_less()(id, zero) && !guid_less()(zero, id);
}

// A local FILETIME as seconds since 1970 UTC (the local value when it cannot be converted).
LONG64 local_filetime_to_unix(DWORD low, DWORD high) {
  // A zero FILETIME stays 0 rather than becoming a negative number of seconds. A failed
  // local-to-UTC conversion keeps the local value as if it were UTC. Dividing by 10,000,000 turns
  // 100 ns ticks into seconds.
  if (low == 0 && high == 0) return 0;
  FILETIME local{low, high}, utc{};
  if (!LocalFileTimeToFileTime(&local, &utc)) utc = local;
  const LONG64 ticks = static_cast<LONG64>((static_cast<ULONG64>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime);
  return (ticks - kUnixEpochTicks) / 10000000;
}

// The route's metric plus the interface's, kept from wrapping past the largest metric.
ULONG add_metrics(ULONG route, ULONG interface_metric) {
  // Summed in 64 bits so the addition itself cannot wrap. For example, 10 + 25 gives 35, while
  // 0xFFFFFFF0 + 0x20 exceeds 32 bits and is clamped to 0xFFFFFFFF.
  const ULONG64 sum = static_cast<ULONG64>(route) + interface_metric;
  return sum > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(sum);
}

NET_LUID luid_of(ULONG64 value) {
  // Route and adapter records keep the LUID as a plain 64-bit number, so route queries need it
  // wrapped.
  NET_LUID luid;
  luid.Value = value;
  return luid;
}

// The record's route: same next hop, prefix length and interface.
bool route_matches(const preferred_route& candidate, const route_record& route) {
  // A candidate without a connection never matches. The adapter is compared by LUID and the next
  // hop by ip::addr::compare, so a metric difference does not stop a match.
  return candidate.connection && candidate.connection->adapter.luid == route.luid &&
         candidate.destination_prefix_length == route.destination_prefix_length &&
         ip::addr::compare(candidate.next_hop, route.next_hop) == 0;
}

// The first live network of a connection (the lowest network id).
std::shared_ptr<network_profile> first_network(const nevo_connection& connection) {
  // networks maps network id to a weak pointer, so iteration runs in id order. Expired entries are
  // skipped, and nullptr means no live network remains.
  for (const auto& entry : connection.networks)
    if (auto profile = entry.second.lock()) return profile;
  return nullptr;
}

std::vector<std::shared_ptr<network_profile>> networks_of(const nevo_connection& connection) {
  // Strong pointers in a separate vector let callers walk the list while a pass detaches profiles
  // from the connection's own map.
  std::vector<std::shared_ptr<network_profile>> live;
  for (const auto& entry : connection.networks)
    if (auto profile = entry.second.lock()) live.push_back(std::move(profile));
  return live;
}

// The addresses of `from` that `in` lacks.
std::vector<ip::addr> missing_addresses(const adapter_family& from, const adapter_family& in) {
  // on_adapter_changed uses this both ways: previous into current gives the removed addresses, and
  // current into previous gives the added ones.
  std::vector<ip::addr> missing;
  for (const auto& entry : from.addresses)
    if (!in.addresses.count(entry)) missing.push_back(entry.address);
  return missing;
}

}  // namespace

// initialize runs here, before the caller gets the object, so the managers and registrations exist
// before start can be called.
std::unique_ptr<adapter_network_event_notifier_intf> adapter_network_event_notifier::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel) {
  auto made = std::make_unique<adapter_network_event_notifier>(std::move(logger), std::move(channel));
  made->initialize();
  return made;
}

// Only the members are set up here; the managers and registrations are built by initialize.
adapter_network_event_notifier::adapter_network_event_notifier(std::shared_ptr<tyk::log::ILogger> logger,
                                                               bxlog::logger_holder channel)
    : logging_base(logger, "nevo"), channel_(channel), names_(logger, channel), gateway_macs_(logger, channel) {}

adapter_network_event_notifier::~adapter_network_event_notifier() {
  connectivity_registration_.reset();
  route_registration_.reset();
  {
    std::lock_guard<std::recursive_mutex> hold(callback_mutex_);
    // Set under the callback mutex, which prepare_connections holds while it tests the flag, so a
    // waiting batch sees it once woken below.
    stop_requested_ = true;
  }
  // Wakes a batch waiting in prepare_connections for an adapter. That batch then returns an empty
  // queue, and on_network_changes returns without a pass.
  adapter_arrival_.notify_all();
  network_registration_.reset();
  adapter_registration_.reset();
  // The sources are destroyed only after all four registrations are gone.
  checker_.reset();
  routes_.reset();
  networks_.reset();
  adapters_.reset();
}

void adapter_network_event_notifier::initialize() {
  static log_point started{2, 4, "nevo.initialize.start"};
  static log_point succeeded{2, 4, "nevo.initialize.success"};
  engine_log(started, kRule, *this, channel_);
  // One MAC resolver is shared by the adapter manager and the route manager.
  std::shared_ptr<mac_resolver_intf> resolver = mac_resolver::factory::create(logger(), channel_);
  adapters_ = adapter_manager::factory::create(resolver, logger(), channel_);
  networks_ = network_list_manager::factory::create(logger(), channel_);
  routes_ = route_manager::factory::create(resolver, logger(), channel_);
  checker_ = make_connectivity_checker();
  // Registration comes after all four sources are made, so each callback finds every manager
  // member set.
  adapter_registration_ = adapters_->register_handler(this);
  network_registration_ = networks_->register_handler(this);
  route_registration_ = routes_->register_handler(this);
  connectivity_registration_ = checker_->register_handler(this);
  engine_log(succeeded, kRule, *this, channel_);
}

std::unique_ptr<internet_connectivity_checker_intf> adapter_network_event_notifier::make_connectivity_checker() {
  return internet_connectivity_checker::factory::create(logger(), channel_);
}

std::unique_ptr<geo_check_intf> adapter_network_event_notifier::make_geo_check() {
  return geo_check::factory::create(logger(), channel_);
}

// Returns the held callback mutex, so the caller decides when events may start passes. A second
// call returns at once with the lock held and changes nothing.
std::unique_lock<std::recursive_mutex> adapter_network_event_notifier::start() {
  static log_point started{2, 4, "nevo.start.start"};
  static log_point skipped{2, 4, "nevo.start.info already started, skipping start"};
  static log_point succeeded{2, 4, "nevo.start.success"};
  static log_point initial{0, 5, "nevo.start.info initial state:"};
  static log_point preferred_v4{0, 5, "nevo.start.info preferred network [ipv4:%s, connectivity_v4:%d, connectivity_v6:%d)"};
  static log_point preferred_v6{0, 5, "nevo.start.info preferred network [ipv6:%s, connectivity_v4:%d, connectivity_v6:%d)"};
  static log_point profile_dump{-1, 5, "nevo.start.info %s"};
  engine_log(started, kRule, *this, channel_);
  std::unique_lock<std::recursive_mutex> hold(callback_mutex_);
  if (started_) {
    engine_log(skipped, kRule, *this, channel_);
    return hold;
  }
  // Released in reverse order when this scope ends, also by an exception.
  auto adapters_hold = adapters_->start();
  // The network list is read once. The same snapshot is handed to the network manager's start and
  // used to build the profiles.
  const std::vector<TykWinNLMNetwork> networks = networks_->list_networks(no_throw, false);
  auto networks_hold = networks_->start(&networks);
  auto routes_hold = routes_->start();
  auto checker_hold = checker_->start();
  // Refreshed before the profiles are built, because make_network_profile reads gateway_macs_.
  gateway_macs_.refresh();
  build_initial_state(networks);
  engine_log(succeeded, kRule, *this, channel_);
  if (logger()->get_level() < 1 || bxlog::enabled_variant(channel_, 5, 0, 0)) {
    engine_log(initial, kRule, *this, channel_);
    for (const profile_ptr& network : profiles_)
      dump(profile_dump, *this, channel_, [&] { return network_profile_to_json(*network); });
    for (auto [point, network] : {std::pair{&preferred_v4, preferred_ipv4_}, std::pair{&preferred_v6, preferred_ipv6_}})
      if (network)
        engine_log(*point, kRule, *this, channel_, guid_to_string(network->network_id),
                   static_cast<int>(network->connectivity.ipv4), static_cast<int>(network->connectivity.ipv6));
  }
  // Set before on_initialized goes out, so a handler that calls start again takes the early
  // return.
  started_ = true;
  handlers_.invoke(callback([](adapter_network_change_handler* handler) { handler->on_initialized(); }));
  return hold;
}

std::shared_ptr<tyk::registrator_intf> adapter_network_event_notifier::register_handler(
    adapter_network_change_handler* handler) {
  // Every call to this handler goes through this wrapper. An exception from the handler is logged
  // and swallowed here and never reaches the code that delivers the callback.
  auto guarded = [this, handler](const callback& call) {
    static log_point not_enough{0, 5, ""};
    static log_point framework_error{7, 2, ""};
    static log_point stl{7, 2, "adapter_network_event_notifier.register_handler.exception stl [e:%s]"};
    static log_point generic{7, 2, "adapter_network_event_notifier.register_handler.exception generic [fn=%s]"};
    try {
      call(handler);
    } catch (const tyk::exceptions::nevo::storage::not_enough_informations& e) {
      engine_log_error(not_enough, kRule, *this, channel_, e);
    } catch (const tyk::exceptions::nevo::storage::network_doesnt_exist&) {
      // The store forgot the network already: nothing to tell.
    } catch (const tyk::exceptions::error& e) {
      engine_log_error(framework_error, kRule, *this, channel_, e);
    } catch (const std::exception& e) {
      engine_log(stl, kRule, *this, channel_, e.what());
    } catch (...) {
      engine_log(generic, kRule, *this, channel_, typeid(callback).name());
    }
  };
  return std::shared_ptr<tyk::registrator_intf>(handlers_.register_callback(std::move(guarded)));
}

// Queries ---------------------------------------------------------------------------------

void adapter_network_event_notifier::for_each_network(const std::function<void(const network_profile&)>& visit,
                                                      connectivity_e minimum) {
  // The shared lock is held while visit runs, so a pass waits until the walk is done. Profiles
  // whose better connectivity is below minimum are skipped.
  std::shared_lock<rw_recursive_mutex> hold(state_lock_);
  for (const auto& profile : profiles_)
    if (profile->better_connectivity() >= minimum) visit(*profile);
}

locked_network adapter_network_event_notifier::view(const std::function<profile_ptr()>& find) {
  // On success the shared lock is not released here: adopt_lock hands it to the returned
  // locked_network, which keeps the profile stable until it lets go. A throwing or empty find
  // releases it at once, so an empty result never holds the lock.
  state_lock_.lock_shared();
  profile_ptr found;
  try {
    found = find();
  } catch (...) {
    state_lock_.unlock_shared();
    throw;
  }
  if (!found) {
    state_lock_.unlock_shared();
    return locked_network();
  }
  return locked_network(std::move(found), state_lock_, std::adopt_lock);
}

locked_network adapter_network_event_notifier::get_network(const GUID& network_id) {
  // find_profile runs inside view, after the shared lock is taken.
  return view([&] { return find_profile(network_id); });
}

locked_network adapter_network_event_notifier::get_preferred_network_ipv4() {
  return view([&] { return preferred_ipv4_; });
}

locked_network adapter_network_event_notifier::get_preferred_network_ipv6() {
  return view([&] { return preferred_ipv6_; });
}

locked_network adapter_network_event_notifier::get_preferred_network(USHORT family) {
  // Family 0 gives an empty result. AF_INET6 picks IPv6, and any other value picks IPv4.
  if (family == 0) return locked_network();
  return family == AF_INET6 ? get_preferred_network_ipv6() : get_preferred_network_ipv4();
}

locked_adapter adapter_network_event_notifier::find_adapter_by_guid(const GUID& adapter_id) {
  return adapters_->find_adapter_by_guid(adapter_id);
}

connectivity_pair adapter_network_event_notifier::get_connectivity(bool force_check) {
  static log_point started{0, 5, "adapter_network_event_notifier.get_connectivity.start [force_check:%d]"};
  static log_point result{-1, 6, "adapter_network_event_notifier.get_connectivity.info [ipv4:%d, ipv6:%d]"};
  engine_log(started, kRule, *this, channel_, static_cast<int>(force_check));
  // A forced check runs first. The pair read afterwards is global_connectivity_ as the passes last
  // stored it.
  if (force_check) checker_->check_all();
  connectivity_pair pair;
  {
    std::shared_lock<rw_recursive_mutex> hold(state_lock_);
    pair = global_connectivity_;
  }
  engine_log(result, kRule, *this, channel_, static_cast<int>(pair.ipv4), static_cast<int>(pair.ipv6));
  return pair;
}

void adapter_network_event_notifier::set_network_category(const GUID& network_id, int category) {
  networks_->set_network_category(network_id, category);
}

void adapter_network_event_notifier::set_network_name(const GUID& network_id, const std::wstring& name) {
  networks_->set_network_name(network_id, name);
}

std::string adapter_network_event_notifier::get_geo(const GUID& network_id) {
  // What the request needs is copied under the state lock, which is not held through the
  // HTTPS requests: a processing pass would wait for them.
  std::vector<ip::addr> sources;
  {
    std::shared_lock<rw_recursive_mutex> hold(state_lock_);
    GUID wanted = network_id;
    // A zero id means the preferred network, IPv4 first and then IPv6. With neither, the call
    // throws network_is_offline.
    if (is_zero(wanted)) {
      if (preferred_ipv4_) wanted = preferred_ipv4_->network_id;
      else if (preferred_ipv6_) wanted = preferred_ipv6_->network_id;
    }
    if (is_zero(wanted)) throw tyk::exceptions::nevo::network_is_offline();
    profile_ptr profile = find_profile(wanted);
    if (!profile) throw tyk::exceptions::nevo::network_doesnt_exist();
    // Only a network whose better family reaches INTERNET is looked up.
    if (profile->better_connectivity() != INTERNET) throw tyk::exceptions::nevo::network_is_offline();
    // There is one source address: the first IPv4 address of the preferred IPv4 connection. IPv6
    // is tried only when there is no IPv4 connection, so an IPv4 connection with no address yields
    // no source.
    if (const auto& v4 = profile->preferred_route_ipv4.connection) {
      if (!v4->adapter.ipv4.addresses.empty()) sources.push_back(v4->adapter.ipv4.addresses.begin()->address);
    } else if (const auto& v6 = profile->preferred_route_ipv6.connection) {
      if (!v6->adapter.ipv6.addresses.empty()) sources.push_back(v6->adapter.ipv6.addresses.begin()->address);
    }
  }
  if (sources.empty()) throw tyk::exceptions::nevo::network_no_ips();
  // A fresh checker is made for each call, after the state lock is dropped.
  std::unique_ptr<geo_check_intf> geo = make_geo_check();
  const std::vector<std::string> answers = geo->check_geo(sources);
  // Only the first answer counts. An empty list or an empty first answer throws no_geo_found.
  if (answers.empty() || answers.front().empty()) throw tyk::exceptions::nevo::no_geo_found();
  return answers.front();
}

// Derivation ------------------------------------------------------------------------------

adapter_network_event_notifier::connection_ptr adapter_network_event_notifier::find_connection(
    const GUID& adapter_id) const {
  // connections_ is searched by adapter GUID and yields the live connection or nullptr.
  auto found = connections_.find(adapter_id);
  return found == connections_.end() ? nullptr : *found;
}

adapter_network_event_notifier::profile_ptr adapter_network_event_notifier::find_profile(const GUID& network_id) const {
  // profiles_ is searched by network id in the same way.
  auto found = profiles_.find(network_id);
  return found == profiles_.end() ? nullptr : *found;
}

adapter_network_event_notifier::profile_ptr adapter_network_event_notifier::make_network_profile(
    const TykWinNLMNetwork& network) {
  auto profile = std::make_shared<network_profile>();
  profile->network_id = network.network_id;
  profile->network_friendly_name = network.name.c_str();
  profile->date_time_record_created = local_filetime_to_unix(network.time_created_low, network.time_created_high);
  profile->date_time_last_connected = local_filetime_to_unix(network.time_connected_low, network.time_connected_high);
  static const GUID none{};
  // A connection whose adapter is not known yet is not created. Unless the adapter id is all zero,
  // the network id is parked in awaited_ under that adapter id, and attach_awaited joins them when
  // the adapter arrives.
  for (const auto& entry : network.connections) {
    connection_ptr connection = get_or_create_connection(entry.adapter_id);
    if (!connection) {
      if (std::memcmp(&entry.adapter_id, &none, sizeof none) != 0) awaited_[entry.adapter_id].insert(profile->network_id);
      continue;
    }
    // The link is kept on both sides: the connection holds a weak pointer keyed by network id, and
    // the profile a strong pointer to the connection.
    connection->networks.emplace(profile->network_id, profile);
    profile->connections.insert(connection);
  }
  // The order matters: routes need the connections just linked, and network_connectivity reads the
  // routes.
  profile->preferred_route_ipv4 = network_preferred_route(*profile, AF_INET);
  profile->preferred_route_ipv6 = network_preferred_route(*profile, AF_INET6);
  profile->connectivity = network_connectivity(*profile);
  profile->category = static_cast<int>(network.category);
  profile->network_class = static_cast<int>(network.network_class);
  profile->first_identified_gateway_mac = gateway_macs_.find(profile->network_id);
  // The suggested name comes from names_ only for a network with a basic name; otherwise it is the
  // friendly name.
  profile->has_basic_name = names_.has_basic_name(*profile);
  profile->network_suggested_name =
      profile->has_basic_name ? names_.get_suggested_name(*profile) : profile->network_friendly_name;
  auto through_vpn = [](const preferred_route& route) {
    return route.connection && route.connection->adapter.is_company_vpn;
  };
  // An unidentified network reached through a company VPN adapter shows both names. For example,
  // suggested "Office" and friendly "Network 2" give "Office (Network 2)".
  if (profile->network_class == network_class_unidentified &&
      (through_vpn(profile->preferred_route_ipv4) || through_vpn(profile->preferred_route_ipv6)))
    profile->network_friendly_name =
        profile->network_suggested_name + L" (" + profile->network_friendly_name + L")";
  return profile;
}

adapter_network_event_notifier::connection_ptr adapter_network_event_notifier::get_or_create_connection(
    const GUID& adapter_id) {
  // An existing connection is returned as it is, and its connectivity is not recomputed.
  if (connection_ptr known = find_connection(adapter_id)) return known;
  auto connection = std::make_shared<nevo_connection>();
  {
    // The adapter is copied and its lock released at the end of this block, before
    // adapter_connectivity queries the route manager.
    locked_adapter found = adapters_->find_adapter_by_guid(adapter_id);
    // Gives nullptr, and inserts nothing, when the adapter manager does not know the GUID.
    if (!found) return nullptr;
    connection->adapter = *found;
  }
  connection->connectivity = adapter_connectivity(connection->adapter);
  connections_.insert(connection);
  return connection;
}

connectivity_pair adapter_network_event_notifier::adapter_connectivity(const adapter& record) {
  bool usable_v4 = false, usable_v6 = false;
  {
    // A family is usable when the adapter has a route of that family whose next hop is unspecified
    // or has a resolved MAC. For example, an adapter whose only IPv4 route goes via a gateway with
    // no MAC yet leaves IPv4 unusable.
    locked_route_records routes = routes_->get_adapter_route_records(luid_of(record.luid));
    for (const route_record& route : routes) {
      if (!is_unspecified(route.next_hop) && route.next_hop_mac.length == 0) continue;
      if (route.next_hop.family == AF_INET) usable_v4 = true;
      if (route.next_hop.family == AF_INET6) usable_v6 = true;
    }
  }
  // For a usable family, each address is handed to the checker asynchronously with LOCAL_NETWORK
  // passed in, and the best value returned becomes the family's. For an unusable family, checks
  // for its addresses are stopped and the value is NONE. A family with no addresses is NONE either
  // way.
  auto family_value = [&](const adapter_family& family, bool usable) {
    connectivity_e best = NONE;
    for (const auto& entry : family.addresses) {
      if (usable)
        best = std::max(best, checker_->check_connectivity(async_check, record.adapter_guid, entry.address, LOCAL_NETWORK));
      else
        checker_->stop_checking_connectivity_for_ip(entry.address);
    }
    return best;
  };
  return {family_value(record.ipv4, usable_v4), family_value(record.ipv6, usable_v6)};
}

connectivity_pair adapter_network_event_notifier::network_connectivity(const network_profile& profile,
                                                                       const nevo_connection* replaced,
                                                                       const connectivity_pair* replacement) const {
  // A profile with no connections is DISCONNECTED in both families.
  if (profile.connections.empty()) return {DISCONNECTED, DISCONNECTED};
  // replaced and replacement let a caller see the result as if one connection already had a new
  // pair, before that connection is changed.
  auto pair_of = [&](const preferred_route& route) -> const connectivity_pair* {
    if (!route.connection) return nullptr;
    return replaced && route.connection.get() == replaced ? replacement : &route.connection->connectivity;
  };
  const connectivity_pair* v4 = pair_of(profile.preferred_route_ipv4);
  const connectivity_pair* v6 = pair_of(profile.preferred_route_ipv6);
  // IPv4 comes from the preferred IPv4 route's connection and IPv6 from the preferred IPv6
  // route's; a missing route gives NONE. For example, an IPv4 route on a connection with
  // {INTERNET, NONE} and no IPv6 route give {INTERNET, NONE}.
  return {v4 ? v4->ipv4 : NONE, v6 ? v6->ipv6 : NONE};
}

preferred_route adapter_network_event_notifier::make_preferred_route(const route_record& route,
                                                                     const connection_ptr& connection) const {
  preferred_route made;
  made.next_hop = route.next_hop;
  made.destination_prefix_length = route.destination_prefix_length;
  made.connection = connection;
  // An unspecified next hop takes the adapter's own MAC, so such a route carries a MAC for
  // is_better_route's last test.
  made.next_hop_mac = is_unspecified(route.next_hop) ? connection->adapter.mac_address : route.next_hop_mac;
  const USHORT family = route.next_hop.family;
  // The metric is the route's plus the interface's for that family. For example, route metric 10
  // on an interface with IPv4 metric 25 gives 35; other families keep the route's own metric.
  made.metric = family == AF_INET    ? add_metrics(route.metric, connection->adapter.ipv4.metric)
                : family == AF_INET6 ? add_metrics(route.metric, connection->adapter.ipv6.metric)
                                     : route.metric;
  return made;
}

preferred_route adapter_network_event_notifier::make_preferred_route_for_route(const route_record& route) {
  GUID adapter_id{};
  {
    locked_adapter found = adapters_->find_adapter_by_luid(luid_of(route.luid));
    // An empty route, with no connection, comes back when the LUID names no known adapter, when no
    // connection exists for it, or when that connection has no networks. Callers test
    // candidate.connection.
    if (!found) return {};
    adapter_id = found->adapter_guid;
  }
  connection_ptr connection = find_connection(adapter_id);
  if (!connection || connection->networks.empty()) return {};
  return make_preferred_route(route, connection);
}

// The order is strict. A route with a connection beats one without, then the longer prefix wins,
// then the lower metric, then having a next-hop MAC beats having none. For example, /0 metric 35
// beats /0 metric 50. Two equal routes are better in neither direction, and a route is never
// better than itself.
bool adapter_network_event_notifier::is_better_route(const preferred_route& a, const preferred_route& b) {
  if (&a == &b || (!a.connection && !b.connection)) return false;
  if (!a.connection || !b.connection) return a.connection != nullptr;
  if (a.destination_prefix_length != b.destination_prefix_length)
    return a.destination_prefix_length > b.destination_prefix_length;
  if (a.metric != b.metric) return a.metric < b.metric;
  return a.next_hop_mac.length > 0 && b.next_hop_mac.length == 0;
}

preferred_route adapter_network_event_notifier::connection_best_route(const connection_ptr& connection,
                                                                       ADDRESS_FAMILY family) {
  {
    // When the system's best default route of this family lies on this adapter, it wins outright.
    // Its lock is released at the end of this block, before the adapter's own routes are read.
    locked_route_record best = routes_->get_best_default_route(family);
    if (best && best->next_hop.family != 0 && best->luid == connection->adapter.luid)
      return make_preferred_route(*best, connection);
  }
  preferred_route kept;
  locked_route_records routes = routes_->get_adapter_route_records(luid_of(connection->adapter.luid));
  // Otherwise the best of the adapter's routes of this family is kept. With no such route, the
  // result has no connection.
  for (const route_record& route : routes) {
    if (route.next_hop.family != family) continue;
    preferred_route candidate = make_preferred_route(route, connection);
    if (is_better_route(candidate, kept)) kept = std::move(candidate);
  }
  return kept;
}

preferred_route adapter_network_event_notifier::network_preferred_route(const network_profile& profile,
                                                                        ADDRESS_FAMILY family) {
  preferred_route kept;
  // A connection whose best route is the system's best default route ends the search at once;
  // otherwise the best candidate across connections is kept.
  locked_route_record best = routes_->get_best_default_route(family);
  const bool has_best = best && best->next_hop.family != 0;
  for (const auto& connection : profile.connections) {
    preferred_route candidate = connection_best_route(connection, family);
    if (has_best && route_matches(candidate, *best)) return candidate;
    if (is_better_route(candidate, kept)) kept = std::move(candidate);
  }
  return kept;
}

adapter_network_event_notifier::profile_ptr adapter_network_event_notifier::preferred_network_from_best_route(
    ADDRESS_FAMILY family) {
  GUID interface_guid{};
  {
    locked_route_record best = routes_->get_best_default_route(family);
    // No best route, or one with no next-hop family, means no preferred network.
    if (!best || best->next_hop.family == 0) return nullptr;
    interface_guid = best->interface_guid;
  }
  // The route names its interface by GUID, which is how connections_ is searched; the network
  // chosen is the connection's first live one.
  connection_ptr connection = find_connection(interface_guid);
  return connection ? first_network(*connection) : nullptr;
}

bool adapter_network_event_notifier::set_preferred_network_from_best_route(const route_record* route,
                                                                           ADDRESS_FAMILY family,
                                                                           network_change_records& records) {
  // preferred_network(family) gives a reference, so the assignments below change the family's
  // stored preferred network.
  profile_ptr& preferred = preferred_network(family);
  // Returns whether the preferred network changed. A null route, one with no next-hop family, or
  // an interface with no connection or no live network clears the preferred network and returns
  // true only if one was set.
  connection_ptr connection = route && route->next_hop.family != 0 ? find_connection(route->interface_guid) : nullptr;
  profile_ptr network = connection ? first_network(*connection) : nullptr;
  if (!network) {
    const bool had = preferred != nullptr;
    preferred.reset();
    return had;
  }
  bool changed = true;
  // If the network's preferred route already uses this connection, only a switch of network counts
  // as a change. Otherwise its route is rebuilt from this route, a route change is recorded, and
  // the result is true.
  if (network->preferred(family).connection == connection) {
    changed = preferred != network;
  } else {
    record_change(records, network, change_preferred_route);
    network->preferred(family) = make_preferred_route(*route, connection);
  }
  preferred = network;
  return changed;
}

// Only raises a flag; invoke_callbacks sends the preferred-network callback after the pass.
void adapter_network_event_notifier::set_preferred_callback(ADDRESS_FAMILY family) {
  (family == AF_INET6 ? pending_preferred_ipv6_ : pending_preferred_ipv4_) = true;
}

void adapter_network_event_notifier::update_preferred_networks(network_change_records& records) {
  // For each family, the best default route decides the preferred network. A change to a network
  // raises the family's pending flag. A change to none clears the flag, so no callback goes out
  // for a network that is gone.
  for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    profile_ptr& preferred = preferred_network(family);
    bool changed;
    {
      locked_route_record best = routes_->get_best_default_route(family);
      if (best && best->next_hop.family != 0) {
        changed = set_preferred_network_from_best_route(best.get(), family, records);
      } else {
        changed = preferred != nullptr;
        preferred.reset();
      }
    }
    if (!changed) continue;
    if (preferred)
      set_preferred_callback(family);
    else
      (family == AF_INET6 ? pending_preferred_ipv6_ : pending_preferred_ipv4_) = false;
  }
}

void adapter_network_event_notifier::update_preferred_routes_for_connection(const connection_ptr& connection,
                                                                          const preferred_route& candidate,
                                                                          ADDRESS_FAMILY family,
                                                                          network_change_records& records) {
  profile_ptr& preferred = preferred_network(family);
  bool preferred_changed = false, preferred_to_recompute = false;
  {
    locked_route_record best = routes_->get_best_default_route(family);
    const route_record* best_route = best && best->next_hop.family != 0 ? best.get() : nullptr;
    // Each network of the connection is weighed against the candidate route of this family.
    for (const profile_ptr& network : networks_of(*connection)) {
      preferred_route& kept = network->preferred(family);
      // A network already on the system's best default route keeps it, and only a fresher metric
      // for that same route is taken over.
      if (best_route && route_matches(kept, *best_route)) {
        if (same_preferred_route(kept, candidate)) kept.metric = candidate.metric;
        continue;
      }
      // A candidate that is the best default route wins outright and makes this network the
      // preferred one.
      if (best_route && route_matches(candidate, *best_route)) {
        record_change(records, network, change_preferred_route);
        preferred = network;
        kept = candidate;
        preferred_changed = true;
        continue;
      }
      // Otherwise the better of the two stays, and equal routes change nothing. When the kept
      // route is better, the candidate may be a changed copy of it, say with a higher metric, so
      // the network's route is worked out afresh from all its connections.
      if (is_better_route(candidate, kept)) {
        record_change(records, network, change_preferred_route);
        kept = candidate;
      } else if (is_better_route(kept, candidate)) {
        // The kept route was the better one and may have lost its basis.
        preferred_route fresh = network_preferred_route(*network, family);
        if (!same_preferred_route(fresh, kept)) {
          record_change(records, network, change_preferred_route);
          // The preferred network's own route moved, so the preferred network is chosen again
          // after the loop.
          if (preferred == network) preferred_to_recompute = true;
        }
        kept = std::move(fresh);
      }
    }
  }
  // Chosen from the best default route once the route lock above is released. A callback is
  // flagged only when a preferred network results.
  if (preferred_to_recompute) preferred = preferred_network_from_best_route(family);
  if ((preferred_changed || preferred_to_recompute) && preferred) set_preferred_callback(family);
}

void adapter_network_event_notifier::refresh_preferred_routes_after_route_deleted(const route_record& route,
                                                                                network_change_records& records) {
  GUID adapter_id{};
  {
    // Returns when the route's LUID names no known adapter or its adapter has no connection.
    locked_adapter found = adapters_->find_adapter_by_luid(luid_of(route.luid));
    if (!found) return;
    adapter_id = found->adapter_guid;
  }
  connection_ptr connection = find_connection(adapter_id);
  if (!connection) return;
  // The family comes from the deleted route's next hop.
  const ADDRESS_FAMILY family = route.next_hop.family;
  profile_ptr& preferred = preferred_network(family);
  bool recompute = false;
  // Every network of the connection has its route for that family worked out anew. If the
  // preferred network's route changed, the preferred network is chosen again from the best default
  // route.
  for (const profile_ptr& network : networks_of(*connection)) {
    preferred_route fresh = network_preferred_route(*network, family);
    if (same_preferred_route(fresh, network->preferred(family))) continue;
    record_change(records, network, change_preferred_route);
    network->preferred(family) = std::move(fresh);
    if (preferred == network) recompute = true;
  }
  if (!recompute) return;
  preferred = preferred_network_from_best_route(family);
  if (preferred) set_preferred_callback(family);
}

bool adapter_network_event_notifier::apply_connection_connectivity(const connection_ptr& connection,
                                                                   const connectivity_pair& value,
                                                                   network_change_records& records) {
  bool moved = false;
  // Every network of the connection gets a connection-connectivity record with the adapter id,
  // even when its own pair stays the same.
  for (const profile_ptr& network : networks_of(*connection)) {
    record_change(records, network, change_connection_connectivity).adapter_id = connection->adapter_id();
    // Computed with the new value standing in for the connection's, since the connection itself is
    // updated only after the loop.
    const connectivity_pair fresh = network_connectivity(*network, connection.get(), &value);
    if (fresh == network->connectivity) continue;
    record_change(records, network, change_connectivity);
    network->connectivity = fresh;
    // The result is true when at least one network's pair changed.
    moved = true;
  }
  connection->connectivity = value;
  return moved;
}

void adapter_network_event_notifier::update_connection_connectivity(const route_record& route,
                                                                   network_change_records& records) {
  // The route names its adapter by interface GUID, and a route on an adapter with no connection is
  // ignored.
  connection_ptr connection = find_connection(route.interface_guid);
  if (!connection) return;
  const connectivity_pair fresh = adapter_connectivity(connection->adapter);
  if (!(fresh == connection->connectivity)) apply_connection_connectivity(connection, fresh, records);
}

bool adapter_network_event_notifier::refresh_preferred_connectivity(network_change_records& records) {
  bool moved = false;
  for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    // Only the connections under the two preferred networks' preferred routes are re-evaluated.
    const profile_ptr& network = preferred_network(family);
    if (!network) continue;
    connection_ptr connection = network->preferred(family).connection;
    if (!connection) continue;
    const connectivity_pair fresh = adapter_connectivity(connection->adapter);
    // Every network of the connection follows it, not only the preferred one.
    if (!(fresh == connection->connectivity)) moved = apply_connection_connectivity(connection, fresh, records) || moved;
  }
  return moved;
}

connectivity_pair adapter_network_event_notifier::global_connectivity() const {
  // Per family, the preferred network's value is used when there is one. Otherwise the value is
  // NONE when any profile's value for that family is at least NONE, and DISCONNECTED when none is,
  // which includes having no profiles.
  auto family_value = [&](const profile_ptr& preferred, connectivity_e connectivity_pair::*member) {
    if (preferred) return preferred->connectivity.*member;
    for (const auto& profile : profiles_)
      if (profile->connectivity.*member >= NONE) return NONE;
    return DISCONNECTED;
  };
  return {family_value(preferred_ipv4_, &connectivity_pair::ipv4),
          family_value(preferred_ipv6_, &connectivity_pair::ipv6)};
}

void adapter_network_event_notifier::store_global_connectivity() {
  const connectivity_pair fresh = global_connectivity();
  // An unchanged pair raises no flag, so on_connectivity_changed goes out only on a real change.
  if (fresh == global_connectivity_) return;
  global_connectivity_ = fresh;
  pending_global_ = true;
}

void adapter_network_event_notifier::update_global_connectivity(network_change_records& records) {
  // The preferred connections are re-evaluated only when a preferred-network callback is pending,
  // that is, when a preferred network just changed.
  if (pending_preferred_ipv4_ || pending_preferred_ipv6_) refresh_preferred_connectivity(records);
  store_global_connectivity();
}

void adapter_network_event_notifier::build_initial_state(const std::vector<TykWinNLMNetwork>& networks) {
  // Runs under the write lock and keeps no records, so no change callbacks come from building the
  // initial state.
  std::unique_lock<rw_recursive_mutex> write(state_lock_);
  for (const auto& network : networks) {
    profile_ptr profile = make_network_profile(network);
    // A second profile with a known id was already linked in make_network_profile. Detaching
    // undoes those links, and the first profile's entries stay, because detach erases a
    // connection's entry only when it belongs to the same object.
    if (profiles_.insert(profile).second) continue;
    // A second network with a known id: let its connections go again.
    for (const auto& connection : connection_set(profile->connections)) detach(profile, connection);
  }
  // The preferred networks follow from the best default routes, and the global pair then follows
  // from them.
  preferred_ipv4_ = preferred_network_from_best_route(AF_INET);
  preferred_ipv6_ = preferred_network_from_best_route(AF_INET6);
  global_connectivity_ = global_connectivity();
}

// Steps of the passes ---------------------------------------------------------------------

void adapter_network_event_notifier::detach(const profile_ptr& profile, const connection_ptr& connection) {
  // The connection's entry is erased only if it points to this very profile, that is, when
  // owner_before is false both ways. Detaching a duplicate therefore leaves the first profile's
  // link alone.
  auto entry = connection->networks.find(profile->network_id);
  if (entry != connection->networks.end() && !entry->second.owner_before(profile) &&
      !profile.owner_before(entry->second))
    connection->networks.erase(entry);
  profile->connections.erase(connection);
  // A connection left with no networks is dropped from connections_.
  if (connection->networks.empty()) connections_.erase(connection);
}

void adapter_network_event_notifier::attach(const profile_ptr& profile, const connection_ptr& connection,
                                            network_change_records& records) {
  // The record is made first and carries the adapter id. Routes are recomputed before
  // connectivity, which reads them.
  record_change(records, profile, change_connection_added).adapter_id = connection->adapter_id();
  profile->connections.insert(connection);
  connection->networks.emplace(profile->network_id, profile);
  recompute_preferred_routes(profile, records);
  recompute_connectivity(profile, records);
}

void adapter_network_event_notifier::forget_awaited(const GUID& network_id, const GUID* adapter_id) {
  // A null adapter_id removes the network from every adapter's wait list; otherwise it is removed
  // only from that adapter's. An adapter left waiting for nothing is erased.
  for (auto it = awaited_.begin(); it != awaited_.end();) {
    if (!adapter_id || std::memcmp(&it->first, adapter_id, sizeof(GUID)) == 0) it->second.erase(network_id);
    it = it->second.empty() ? awaited_.erase(it) : std::next(it);
  }
}

void adapter_network_event_notifier::attach_awaited(const GUID& adapter_id) {
  static log_point attaching{0, 5,
                             "adapter_network_event_notifier.on_adapter_added.info connection of a known network "
                             "completed [net:'%s', adapter:'%s']"};
  // Runs its own pass, so the callback mutex is taken here.
  run_pass([&](network_change_records& records) {
    auto it = awaited_.find(adapter_id);
    if (it == awaited_.end()) return;
    // The waiting set is moved out and erased before the connection is made, so if the adapter is
    // still unknown the waiting networks are dropped.
    const std::set<GUID, guid_less> networks = std::move(it->second);
    awaited_.erase(it);
    connection_ptr connection = get_or_create_connection(adapter_id);
    if (!connection) return;
    for (const GUID& network_id : networks) {
      profile_ptr profile = find_profile(network_id);
      // Networks deleted in the meantime, or already joined to the connection, are skipped.
      if (!profile || profile->connections.count(connection)) continue;
      engine_log(attaching, kRule, *this, channel_, guid_to_string(network_id), guid_to_string(adapter_id));
      attach(profile, connection, records);
      refresh_suggested_name(profile, records);
    }
    // The new links can move the preferred networks and the global pair.
    update_preferred_networks(records);
    update_global_connectivity(records);
  });
}

void adapter_network_event_notifier::refresh_suggested_name(const profile_ptr& profile,
                                                            network_change_records& records) {
  // Networks without a basic name keep the friendly name as their suggested name, so they are left
  // alone.
  if (!profile->has_basic_name) return;
  std::wstring suggested = names_.get_suggested_name(*profile);
  if (suggested == profile->network_suggested_name) return;
  record_change(records, profile, change_suggested_name);
  profile->network_suggested_name = std::move(suggested);
}

void adapter_network_event_notifier::recompute_connectivity(const profile_ptr& profile,
                                                            network_change_records& records) {
  const connectivity_pair fresh = network_connectivity(*profile);
  if (fresh == profile->connectivity) return;
  record_change(records, profile, change_connectivity);
  profile->connectivity = fresh;
}

void adapter_network_event_notifier::recompute_preferred_routes(const profile_ptr& profile,
                                                                network_change_records& records) {
  for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    preferred_route fresh = network_preferred_route(*profile, family);
    if (same_preferred_route(fresh, profile->preferred(family))) continue;
    record_change(records, profile, change_preferred_route);
    profile->preferred(family) = std::move(fresh);
  }
}

void adapter_network_event_notifier::recompute_recorded_connectivity(network_change_records& records) {
  // The recorded profiles are copied first, because recompute_connectivity writes to the same map
  // while the loop runs.
  std::vector<profile_ptr> recorded;
  for (const auto& entry : records) recorded.push_back(entry.first);
  for (const auto& profile : recorded) recompute_connectivity(profile, records);
}

void adapter_network_event_notifier::apply_pass(const std::function<void(network_change_records&)>& work,
                                                const std::set<profile_ptr>* skipped) {
  network_change_records records;
  std::exception_ptr failure;
  {
    // work runs under the write lock. An exception is caught so the records it made are still
    // queued and delivered; it is rethrown after delivery.
    std::unique_lock<rw_recursive_mutex> write(state_lock_);
    try {
      work(records);
    } catch (...) {
      failure = std::current_exception();
    }
    for (auto& [profile, record] : records) {
      // Profiles in skipped get no change callbacks; their added or deleted callback, queued in
      // pending_ during work, stands for them and goes out first.
      if (skipped && skipped->count(profile)) continue;
      // The pointer into records stays valid for delivery, because invoke_callbacks runs below
      // before records goes out of scope.
      const network_change_record* changed = &record;
      // Each change reaches a handler twice, once with the previous profile and once without it.
      pending_.push_back([profile = profile, changed](adapter_network_change_handler* handler) {
        handler->on_network_changed(changed->previous, *profile, changed->changes, changed->adapter_id);
        handler->on_network_changed(*profile, changed->changes, changed->adapter_id);
      });
    }
  }
  // Callbacks run after the state lock is released, so handlers can query the notifier. Both
  // callers still hold the callback mutex.
  invoke_callbacks();
  if (failure) std::rethrow_exception(failure);
}

void adapter_network_event_notifier::run_pass(const std::function<void(network_change_records&)>& work) {
  // The callback mutex runs passes, start and NLM batches one after another.
  std::lock_guard<std::recursive_mutex> hold(callback_mutex_);
  apply_pass(work);
}

// Callback delivery -----------------------------------------------------------------------

void adapter_network_event_notifier::invoke_callbacks() {
  static log_point invoking{0, 5, "adapter_network_event_notifier.invoke_callbacks.invoke [networks:%u]"};
  static log_point preferred_v4{0, 5, "adapter_network_event_notifier.invoke_callbacks.info m_preferred_route is m_ipv4"};
  static log_point preferred_v6{0, 5, "adapter_network_event_notifier.invoke_callbacks.info m_preferred_route is m_ipv6"};
  static log_point global{0, 5, "adapter_network_event_notifier.invoke_callbacks.info m_global_connectivity"};
  engine_log(invoking, kRule, *this, channel_, static_cast<DWORD>(pending_.size()));
  // pending_ is swapped out first, so callbacks queued while handlers run wait for the next
  // delivery.
  std::list<callback> queued;
  queued.swap(pending_);
  for (const callback& call : queued) handlers_.invoke(call);
  queued.clear();
  // The preferred networks and the global pair as they are now; only passes change them,
  // and this thread holds the callback mutex.
  if (std::exchange(pending_preferred_ipv4_, false) && preferred_ipv4_) {
    engine_log(preferred_v4, kRule, *this, channel_);
    profile_ptr network = preferred_ipv4_;
    handlers_.invoke(callback([network](adapter_network_change_handler* h) { h->on_ipv4_preferred_adapter_change(*network); }));
  }
  if (std::exchange(pending_preferred_ipv6_, false) && preferred_ipv6_) {
    engine_log(preferred_v6, kRule, *this, channel_);
    profile_ptr network = preferred_ipv6_;
    handlers_.invoke(callback([network](adapter_network_change_handler* h) { h->on_ipv6_preferred_adapter_change(*network); }));
  }
  if (std::exchange(pending_global_, false)) {
    engine_log(global, kRule, *this, channel_);
    const connectivity_pair pair = global_connectivity_;
    handlers_.invoke(callback([pair](adapter_network_change_handler* h) { h->on_connectivity_changed(pair); }));
  }
  log_state();
}

void adapter_network_event_notifier::log_state() {
  static log_point state{0, 5, "adapter_network_event_notifier.invoke_callbacks.info state:"};
  static log_point preferred{-1, 6,
                             "adapter_network_event_notifier.invoke_callbacks.info preferred network [af:%d, id:%s, "
                             "connectivity_v4:%d, connectivity_v6:%d]"};
  static log_point global{0, 5,
                          "adapter_network_event_notifier.invoke_callbacks.info [global_connectivity_ipv4:%d, "
                          "global_connectivity_ipv6:%d]"};
  static log_point profile_dump{-1, 6, "adapter_network_event_notifier.invoke_callbacks.info %s"};
  // The state header appears only when the logger level is below 1. The profile dumps follow the
  // channel's level through dump.
  if (logger()->get_level() < 1) engine_log(state, kRule, *this, channel_);
  for (const profile_ptr& network : profiles_)
    dump(profile_dump, *this, channel_, [&] { return network_profile_to_json(*network); });
  for (auto [family, network] : {std::pair{AF_INET, preferred_ipv4_}, std::pair{AF_INET6, preferred_ipv6_}})
    if (network)
      engine_log(preferred, kRule, *this, channel_, static_cast<int>(family), guid_to_string(network->network_id),
                 static_cast<int>(network->connectivity.ipv4), static_cast<int>(network->connectivity.ipv6));
  engine_log(global, kRule, *this, channel_, static_cast<int>(global_connectivity_.ipv4),
             static_cast<int>(global_connectivity_.ipv6));
}

// Source callbacks ------------------------------------------------------------------------

void adapter_network_event_notifier::on_adapter_changed(const adapter& previous, const adapter& current) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_adapter_changed.start"};
  static log_point processing{0, 5, "adapter_network_event_notifier.on_adapter_changed.processing"};
  static log_point unused{
      0, 5,
      "adapter_network_event_notifier.on_adapter_changed.processing.info changed adapter is not used by any detected "
      "networks"};
  static log_point previous_dump{-1, 6, "adapter_network_event_notifier.on_adapter_changed.info previous %s"};
  static log_point current_dump{-1, 6, "adapter_network_event_notifier.on_adapter_changed.info current %s"};
  engine_log(started, kRule, *this, channel_);
  dump(previous_dump, *this, channel_, [&] { return adapter_to_json(previous); });
  dump(current_dump, *this, channel_, [&] { return adapter_to_json(current); });
  // Removed addresses are collected in both families and their checks stopped before the pass.
  // addresses_moved is also true when an address was added.
  std::vector<ip::addr> removed = missing_addresses(previous.ipv4, current.ipv4);
  for (const ip::addr& a : missing_addresses(previous.ipv6, current.ipv6)) removed.push_back(a);
  const bool addresses_moved = !removed.empty() || !missing_addresses(current.ipv4, previous.ipv4).empty() ||
                               !missing_addresses(current.ipv6, previous.ipv6).empty();
  for (const ip::addr& address : removed) checker_->stop_checking_connectivity_for_ip(address);
  run_pass([&](network_change_records& records) {
    engine_log(processing, kRule, *this, channel_);
    // Only an adapter used by some network has a connection, and any other adapter needs no pass
    // work.
    connection_ptr connection = find_connection(current.adapter_guid);
    if (!connection) {
      engine_log(unused, kRule, *this, channel_);
      return;
    }
    // Each network of the connection is recorded as changed by this adapter.
    for (const profile_ptr& network : networks_of(*connection)) {
      record_change(records, network, change_adapter).adapter_id = current.adapter_guid;
      refresh_suggested_name(network, records);
    }
    // The new adapter is stored before routes are weighed, so metrics and MACs come from it.
    connection->adapter = current;
    for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)})
      update_preferred_routes_for_connection(connection, connection_best_route(connection, family), family, records);
    // Connectivity is re-evaluated only when addresses or gateways moved.
    if (addresses_moved || !gateways_equal(previous.gateways, current.gateways)) {
      const connectivity_pair fresh = adapter_connectivity(current);
      if (!(fresh == connection->connectivity)) apply_connection_connectivity(connection, fresh, records);
    }
    update_global_connectivity(records);
  });
  // An adapter known by its LUID that now answers to another GUID is, for the networks
  // that name that GUID, one that came.
  if (std::memcmp(&previous.adapter_guid, &current.adapter_guid, sizeof(GUID)) != 0) adapter_arrived(current.adapter_guid);
}

void adapter_network_event_notifier::on_adapter_added(const adapter& record) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_adapter_added.start"};
  static log_point adapter_dump{-1, 6, "adapter_network_event_notifier.on_adapter_added.info %s"};
  engine_log(started, kRule, *this, channel_);
  dump(adapter_dump, *this, channel_, [&] { return adapter_to_json(record); });
  // There is no pass of its own, because the adapter only matters to networks waiting for it.
  adapter_arrived(record.adapter_guid);
}

void adapter_network_event_notifier::adapter_arrived(const GUID& adapter_id) {
  // Taken and dropped so that a batch between its look and its wait cannot miss the wake.
  bool awaited = false;
  {
    std::lock_guard<std::recursive_mutex> hold(callback_mutex_);
    awaited = awaited_.count(adapter_id) != 0;
  }
  // Wakes every batch waiting in prepare_connections, whether or not awaited_ lists the adapter,
  // since a batch's wait is not recorded there.
  adapter_arrival_.notify_all();
  // attach_awaited takes the callback mutex again through run_pass.
  if (awaited) attach_awaited(adapter_id);
}

void adapter_network_event_notifier::on_adapter_deleted(const adapter& record) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_adapter_deleted.start"};
  static log_point adapter_dump{-1, 6, "adapter_network_event_notifier.on_adapter_deleted.info %s"};
  engine_log(started, kRule, *this, channel_);
  dump(adapter_dump, *this, channel_, [&] { return adapter_to_json(record); });
  // Only its address checks are stopped. Its connection leaves when the network list detaches it
  // from its networks.
  for (const auto& entry : record.ipv4.addresses) checker_->stop_checking_connectivity_for_ip(entry.address);
  for (const auto& entry : record.ipv6.addresses) checker_->stop_checking_connectivity_for_ip(entry.address);
}

void adapter_network_event_notifier::on_route_record_changed(const route_record& previous, const route_record& current) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_route_record_changed.start"};
  static log_point processing{0, 5, "adapter_network_event_notifier.on_route_record_changed.start processing"};
  static log_point previous_dump{-1, 6, "adapter_network_event_notifier.on_route_record_changed.info previous %s"};
  static log_point current_dump{-1, 6, "adapter_network_event_notifier.on_route_record_changed.info current %s"};
  engine_log(started, kRule, *this, channel_);
  dump(previous_dump, *this, channel_, [&] { return route_record_to_json(previous); });
  dump(current_dump, *this, channel_, [&] { return route_record_to_json(current); });
  run_pass([&](network_change_records& records) {
    engine_log(processing, kRule, *this, channel_);
    // The route as it is now becomes the candidate for the networks on its adapter. A route whose
    // adapter has no connection with networks changes nothing there.
    preferred_route candidate = make_preferred_route_for_route(current);
    if (candidate.connection)
      update_preferred_routes_for_connection(candidate.connection, candidate, current.next_hop.family, records);
    // Every network recorded so far has its pair worked out again, since a new preferred route can
    // move it.
    recompute_recorded_connectivity(records);
    update_global_connectivity(records);
  });
}

void adapter_network_event_notifier::on_route_record_added(const route_record& record) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_route_record_added.start"};
  static log_point processing{0, 5, "adapter_network_event_notifier.on_route_record_added.start processing"};
  static log_point route_dump{-1, 6, "adapter_network_event_notifier.on_route_record_added.info %s"};
  engine_log(started, kRule, *this, channel_);
  dump(route_dump, *this, channel_, [&] { return route_record_to_json(record); });
  run_pass([&](network_change_records& records) {
    engine_log(processing, kRule, *this, channel_);
    preferred_route candidate = make_preferred_route_for_route(record);
    if (candidate.connection)
      update_preferred_routes_for_connection(candidate.connection, candidate, record.next_hop.family, records);
    // Unlike a changed route, an added one can make a family usable, so the adapter's connectivity
    // is re-evaluated.
    update_connection_connectivity(record, records);
    recompute_recorded_connectivity(records);
    update_global_connectivity(records);
  });
}

void adapter_network_event_notifier::on_route_record_deleted(const route_record& record) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_route_record_deleted.start"};
  static log_point processing{0, 5, "adapter_network_event_notifier.on_route_record_deleted.start processing"};
  static log_point route_dump{-1, 6, "adapter_network_event_notifier.on_route_record_deleted.info %s"};
  engine_log(started, kRule, *this, channel_);
  dump(route_dump, *this, channel_, [&] { return route_record_to_json(record); });
  run_pass([&](network_change_records& records) {
    engine_log(processing, kRule, *this, channel_);
    // Networks on the route's adapter choose their route again without it before connectivity is
    // re-evaluated.
    refresh_preferred_routes_after_route_deleted(record, records);
    update_connection_connectivity(record, records);
    recompute_recorded_connectivity(records);
    update_global_connectivity(records);
  });
}

void adapter_network_event_notifier::on_best_default_route_changed(const route_record& record, ADDRESS_FAMILY family) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_best_default_route_changed.start"};
  static log_point processing{0, 5, "adapter_network_event_notifier.on_best_default_route_changed.start processing"};
  static log_point route_dump{-1, 6, "adapter_network_event_notifier.on_best_default_route_changed.info %s"};
  engine_log(started, kRule, *this, channel_);
  dump(route_dump, *this, channel_, [&] { return route_record_to_json(record); });
  run_pass([&](network_change_records& records) {
    engine_log(processing, kRule, *this, channel_);
    // Only a change of preferred network flags a callback and re-evaluates the preferred
    // connections. The global pair is then stored directly, because that refresh has already run.
    if (set_preferred_network_from_best_route(&record, family, records)) {
      if (preferred_network(family)) {
        set_preferred_callback(family);
        refresh_preferred_connectivity(records);
      }
    }
    recompute_recorded_connectivity(records);
    store_global_connectivity();
  });
}

void adapter_network_event_notifier::on_connectivity_changed(const std::vector<const connectivity_check_record*>& checks) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_connectivity_changed.start"};
  static log_point processing{0, 5, "adapter_network_event_notifier.on_connectivity_changed.start processing"};
  static log_point check_dump{-1, 6, "adapter_network_event_notifier.on_connectivity_changed.info %s"};
  engine_log(started, kRule, *this, channel_);
  for (const connectivity_check_record* check : checks)
    dump(check_dump, *this, channel_, [&] { return check_record_to_json(*check); });
  run_pass([&](network_change_records& records) {
    engine_log(processing, kRule, *this, channel_);
    for (const connectivity_check_record* check : checks) {
      // The check names its adapter by GUID, and checks on adapters with no connection are
      // dropped.
      connection_ptr connection = find_connection(check->m_adapter_name);
      if (!connection) continue;
      for (const profile_ptr& network : networks_of(*connection))
        record_change(records, network, change_connection_connectivity).adapter_id = connection->adapter_id();
      // Each result overwrites one family of the connection, chosen by the source address's
      // family. The networks' pairs follow in recompute_recorded_connectivity.
      if (check->m_source_ip.family == AF_INET) connection->connectivity.ipv4 = check->m_connectivity;
      if (check->m_source_ip.family == AF_INET6) connection->connectivity.ipv6 = check->m_connectivity;
    }
    recompute_recorded_connectivity(records);
    store_global_connectivity();
  });
}

// NLM batches ------------------------------------------------------------------------------

void adapter_network_event_notifier::on_network_change(const TykWinNLMChange& change) { (void)change; }

void adapter_network_event_notifier::on_network_changes(const std::vector<TykWinNLMChange>& changes) {
  static log_point started{0, 5, "adapter_network_event_notifier.on_network_changes.start [changes:%zu]"};
  static log_point stopping{0, 5, "adapter_network_event_notifier.on_network_changes.info stop requested"};
  static log_point processing{0, 5, "adapter_network_event_notifier.on_network_changes.start processing"};
  static log_point record{0, 5, "adapter_network_event_notifier.on_network_changes.info processing [net:'%s', change_type:0x%x]"};
  engine_log(started, kRule, *this, channel_, changes.size());
  // Held through the wait and the pass; prepare_connections releases it only while it sleeps.
  std::unique_lock<std::recursive_mutex> hold(callback_mutex_);
  std::deque<connection_ptr> prepared = prepare_connections(hold, changes);
  // A stop during the wait drops the whole batch without a pass.
  if (stop_requested_) {
    engine_log(stopping, kRule, *this, channel_);
    return;
  }
  // Holds the profiles added or deleted in this batch, whose other change records are not
  // announced.
  std::set<profile_ptr> announced;
  apply_pass(
      [&](network_change_records& records) {
        engine_log(processing, kRule, *this, channel_);
        for (const TykWinNLMChange& change : changes) {
          engine_log(record, kRule, *this, channel_, guid_to_string(change.network.network_id), change.type);
          apply_nlm_change(change, prepared, announced, records);
        }
        update_preferred_networks(records);
        update_global_connectivity(records);
      },
      &announced);
}

std::deque<adapter_network_event_notifier::connection_ptr> adapter_network_event_notifier::prepare_connections(
    std::unique_lock<std::recursive_mutex>& hold, const std::vector<TykWinNLMChange>& changes) {
  static log_point waiting{0, 5,
                           "adapter_network_event_notifier.on_network_changes.info waiting for the adapter of an added "
                           "connection [adapter:'%s']"};
  static log_point gave_up{5, 3,
                           "adapter_network_event_notifier.on_network_changes.warn adapter of an added connection did "
                           "not come yet, added when it comes [adapter:'%s']"};
  std::deque<connection_ptr> prepared;
  // One bound for the whole batch: records whose adapters never come cannot hold the
  // batch (and the network list behind it) once per record. Measured in slices so that
  // the machine's clock (GetTickCount64) counts.
  const ULONGLONG deadline = GetTickCount64() + adapter_wait_ms;
  // Each NetConnectivityAdded record gets one entry, in batch order, so apply_nlm_change can pop
  // them in step. The entry is nullptr for a record without connections or one whose adapter did
  // not come.
  for (const TykWinNLMChange& change : changes) {
    if (change.type != NetConnectivityAdded) continue;
    if (change.network.connections.empty()) {
      prepared.push_back(nullptr);
      continue;
    }
    // The added connection is taken to be the record's last one.
    const GUID adapter_id = change.network.connections.back().adapter_id;
    connection_ptr connection;
    bool told = false;
    while (!stop_requested_) {
      {
        locked_adapter found = adapters_->find_adapter_by_guid(adapter_id);
        if (found) {
          // A fresh connection with a NONE pair, not yet in connections_. apply_nlm_change either
          // swaps in a known connection or computes this one's pair.
          connection = std::make_shared<nevo_connection>();
          connection->connectivity = {NONE, NONE};
          connection->adapter = *found;
          break;
        }
      }
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      if (!std::exchange(told, true)) engine_log(waiting, kRule, *this, channel_, guid_to_string(adapter_id));
      // wait_for releases the callback mutex while sleeping, so adapter_arrived can take it and
      // wake this loop. Each slice is at most 250 ms: with 600 ms left, the waits are about 250,
      // 250 and 100.
      adapter_arrival_.wait_for(hold, std::chrono::milliseconds(std::min<ULONGLONG>(deadline - now, 250)));
    }
    // A stop empties the result, and on_network_changes tests the flag and returns before using
    // it.
    if (stop_requested_) return {};
    if (!connection) engine_log(gave_up, kRule, *this, channel_, guid_to_string(adapter_id));
    prepared.push_back(std::move(connection));
  }
  return prepared;
}

void adapter_network_event_notifier::apply_nlm_change(const TykWinNLMChange& change,
                                                      std::deque<connection_ptr>& prepared,
                                                      std::set<profile_ptr>& announced,
                                                      network_change_records& records) {
  static log_point name_unknown{
      5, 3, "adapter_network_event_notifier.on_network_changes.warn networkNameChanged zero network profiles for [id='%s']"};
  static log_point description{
      0, 5, "adapter_network_event_notifier.on_network_changes.info tyk_nla_networkDescriptionChanged ignored"};
  static log_point category_unknown{5, 3,
                                    "adapter_network_event_notifier.on_network_changes.warn networkCategoryChanged zero "
                                    "network profiles for [id='%s']"};
  static log_point deleted_unknown{5, 3,
                                   "adapter_network_event_notifier.on_network_changes.warn netwotkConnectionDeleted zero "
                                   "network profiles for [id='%s']"};
  static log_point added_unknown{5, 3,
                                 "adapter_network_event_notifier.on_network_changes.warn netwotkConnectionAdded zero "
                                 "network profiles for [id='%s']"};
  static log_point connectivity_unknown{5, 3,
                                        "adapter_network_event_notifier.on_network_changes.warn "
                                        "connectionConnectivityChanged could not find network connections for [id='%s']"};
  static log_point delete_unknown{
      5, 3, "adapter_network_event_notifier.on_network_changes.warn networkDelete could not find network profile for [id='%s']"};
  const TykWinNLMNetwork& network = change.network;
  const std::string id_text = guid_to_string(network.network_id);
  // The adapter of the record's own connection; null without one.
  auto own_connection_adapter = [&]() -> const GUID* {
    for (const auto& entry : network.connections)
      if (!guid_less()(entry.connection_id, change.connection_id) && !guid_less()(change.connection_id, entry.connection_id))
        return &entry.adapter_id;
    return nullptr;
  };
  switch (change.type) {
    // A network that keeps a basic name through the rename keeps its suggested name. In every
    // other case the suggested name is set again, from names_ when the name is basic and from the
    // new friendly name otherwise.
    case NameChange: {
      profile_ptr profile = find_profile(network.network_id);
      if (!profile) return engine_log(name_unknown, kRule, *this, channel_, id_text);
      std::wstring name = network.name.c_str();
      if (name == profile->network_friendly_name) return;
      record_change(records, profile, change_name);
      profile->network_friendly_name = std::move(name);
      const bool had_basic_name = profile->has_basic_name;
      profile->has_basic_name = names_.has_basic_name(*profile);
      if (had_basic_name && profile->has_basic_name) return;
      record_change(records, profile, change_suggested_name);
      profile->network_suggested_name =
          profile->has_basic_name ? names_.get_suggested_name(*profile) : profile->network_friendly_name;
      return;
    }
    case DescChange:
      return engine_log(description, kRule, *this, channel_);
    case NetCategoryChange: {
      profile_ptr profile = find_profile(network.network_id);
      if (!profile) return engine_log(category_unknown, kRule, *this, channel_, id_text);
      // An equal category records nothing.
      if (static_cast<int>(network.category) == profile->category) return;
      record_change(records, profile, change_category);
      profile->category = static_cast<int>(network.category);
      return;
    }
    case NetConnectivityDeleted: {
      profile_ptr profile = find_profile(network.network_id);
      if (!profile) return engine_log(deleted_unknown, kRule, *this, channel_, id_text);
      // Without the record's own connection, nothing is detached, even though the profile exists.
      const GUID* adapter_id = own_connection_adapter();
      if (!adapter_id) return;
      // The network stops waiting for that adapter even if the connection was never made.
      forget_awaited(network.network_id, adapter_id);
      auto found = profile->connections.find(*adapter_id);
      if (found == profile->connections.end()) return;
      connection_ptr connection = *found;
      record_change(records, profile, change_connection_deleted).adapter_id = *adapter_id;
      // Detached before routes, connectivity and the suggested name are worked out again.
      detach(profile, connection);
      recompute_preferred_routes(profile, records);
      recompute_connectivity(profile, records);
      refresh_suggested_name(profile, records);
      return;
    }
    case NetConnectivityAdded: {
      // Taken first, so that the queue stays in step with the records.
      connection_ptr connection = std::move(prepared.front());
      prepared.pop_front();
      if (!connection) {
        // Its adapter did not come in time: its arrival completes the network.
        if (!network.connections.empty() && find_profile(network.network_id))
          awaited_[network.connections.back().adapter_id].insert(network.network_id);
        return;
      }
      profile_ptr profile = find_profile(network.network_id);
      if (!profile) return engine_log(added_unknown, kRule, *this, channel_, id_text);
      // A connection already known for the adapter is reused and the prepared copy dropped;
      // otherwise the copy gets its pair and joins connections_.
      if (connection_ptr known = find_connection(connection->adapter_id())) {
        connection = known;
      } else {
        connection->connectivity = adapter_connectivity(connection->adapter);
        connections_.insert(connection);
      }
      attach(profile, connection, records);
      profile->date_time_last_connected = local_filetime_to_unix(network.time_connected_low, network.time_connected_high);
      refresh_suggested_name(profile, records);
      return;
    }
    case ConnConnectivityChange: {
      // The change is traced to its adapter through the record's own connection. The log names the
      // adapter when known and the network otherwise.
      const GUID* adapter_id = own_connection_adapter();
      connection_ptr connection = adapter_id ? find_connection(*adapter_id) : nullptr;
      if (!connection)
        return engine_log(connectivity_unknown, kRule, *this, channel_, adapter_id ? guid_to_string(*adapter_id) : id_text);
      const connectivity_pair fresh = adapter_connectivity(connection->adapter);
      if (!(fresh == connection->connectivity)) apply_connection_connectivity(connection, fresh, records);
      return;
    }
    case NetAdded: {
      // For an identified network, gateway MACs are refreshed before its profile is built, since
      // the profile reads them.
      if (network.network_class == network_class_identified) gateway_macs_.refresh();
      // A known id is ignored, so a repeated add does nothing.
      if (find_profile(network.network_id)) return;
      profile_ptr profile = make_network_profile(network);
      profiles_.insert(profile);
      // Its change records from this batch are not announced; the callback queued next stands for
      // them.
      announced.insert(profile);
      // A network still being identified gets on_network_identify_start instead of
      // on_network_added.
      const bool identifying = profile->network_class == network_class_identifying;
      pending_.push_back([profile, identifying](adapter_network_change_handler* handler) {
        if (identifying)
          handler->on_network_identify_start(*profile);
        else
          handler->on_network_added(*profile);
      });
      return;
    }
    case NetDeleted: {
      if (network.network_class == network_class_identified) gateway_macs_.refresh();
      // The network stops waiting for any adapter.
      forget_awaited(network.network_id);
      profile_ptr profile = find_profile(network.network_id);
      if (!profile) return engine_log(delete_unknown, kRule, *this, channel_, id_text);
      // Iterates a copy, because detach erases from profile->connections.
      for (const auto& connection : connection_set(profile->connections)) detach(profile, connection);
      profiles_.erase(profile);
      // Cleared here; update_preferred_networks at the end of the batch chooses again.
      if (preferred_ipv4_ == profile) preferred_ipv4_.reset();
      if (preferred_ipv6_ == profile) preferred_ipv6_.reset();
      // Its earlier changes in this batch are not announced after its deletion.
      announced.insert(profile);
      // The class is read from the record, not from the stored profile.
      const bool identifying = network.network_class == network_class_identifying;
      pending_.push_back([profile, identifying](adapter_network_change_handler* handler) {
        if (identifying)
          handler->on_network_identify_finish(*profile);
        else
          handler->on_network_deleted(*profile);
      });
      return;
    }
    // Other change types are ignored.
    default:
      return;
  }
}

}  // namespace tyk::nevo
