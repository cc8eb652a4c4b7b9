/*
 * Resolves an IP address on an interface to a MAC address, caching results per address and LUID
 * and letting concurrent callers share one running lookup. Under lock_, find_mac_for_ip either
 * joins the task in pending_, returns the entry in resolved_, or starts a task that runs resolve
 * through the loader. The caller then waits at most 20 ms. resolve records a found address, drops
 * the pending entry and tells the handlers, so a caller whose wait ran out still learns the result
 * through them.
 */
#include "tyk/framework/nevo/mac_resolver.h"

#include "tasklib/tasks_module.h"
#include "tyk/framework/nevo/engine_log.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;
constexpr long long kWaitMicroseconds = 20000;

// True only for an IPv4 or IPv6 address whose bytes are all zero. Any other family goes on to the
// loader.
bool unspecified(const ip::addr& a) {
  if (a.family != AF_INET && a.family != AF_INET6) return false;
  const int width = a.family == AF_INET6 ? 16 : 4;
  for (int i = 0; i < width; ++i)
    if (a.bytes[i]) return false;
  return true;
}

}  // namespace

std::unique_ptr<mac_resolver_intf> mac_resolver::factory::create(std::shared_ptr<tyk::log::ILogger> logger,
                                                                  bxlog::logger_holder channel) {
  auto made = std::make_unique<mac_resolver>(std::move(logger), std::move(channel));
  // resolve needs the loader that initialize makes, so it runs before the resolver is handed out.
  made->initialize();
  return made;
}

mac_resolver::mac_resolver(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo"), channel_(std::move(channel)), tasks_(tyk::tasklib::make_task_container()) {}

// The body runs before members are destroyed, so the task container, whose tasks capture this,
// goes while lock_, the maps and loader_ still exist.
mac_resolver::~mac_resolver() { tasks_.reset(); }

void mac_resolver::initialize() { loader_ = ip_helper_api_loader::factory::create(logger(), channel_); }

std::shared_ptr<tyk::registrator_intf> mac_resolver::register_handler(mac_resolution_handler* handler) {
  return handlers_.register_callback([handler](const ip::addr& address, const NET_LUID& luid,
                                               const ip::macaddr_lite& mac) {
    handler->on_mac_address_resolved(address, luid, mac);
  });
}

ip::macaddr_lite mac_resolver::resolve(const ip::addr& address, const NET_LUID& luid) {
  const key k{address, luid.Value};
  ip::macaddr_lite mac;
  try {
    mac = loader_->find_mac_for_ip(address, luid);
  } catch (...) {
    // A failed lookup leaves the pending set so the next request starts a new task; nothing is
    // cached.
    std::lock_guard<std::mutex> hold(lock_);
    pending_.erase(k);
    throw;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (mac.length) resolved_.emplace(k, mac);
    pending_.erase(k);
  }
  // Handlers run after lock_ is released, so one that calls find_mac_for_ip again does not block
  // on it.
  if (mac.length) handlers_.invoke(address, luid, mac);
  return mac;
}

ip::macaddr_lite mac_resolver::find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) {
  static log_point start{0, 5, "mac_resolver.find_mac_for_ip.start [ip_address:'%s']"};
  engine_log(start, kRule, *this, channel_, address.to_string());
  if (unspecified(address)) return {};
  tyk::tasklib::task<ip::macaddr_lite> running;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const key k{address, luid.Value};
    if (auto p = pending_.find(k); p != pending_.end()) {
      static log_point joined{0, 5, "mac_resolver.find_mac_for_ip.info Mac address resolution already running"};
      engine_log(joined, kRule, *this, channel_);
      running = p->second;
    } else if (auto r = resolved_.find(k); r != resolved_.end()) {
      static log_point known{0, 5, "macaddr_lite mac_resolver.find_mac_for_ip.info Mac address is already resolved"};
      engine_log(known, kRule, *this, channel_);
      return r->second;
    } else {
      static log_point fresh{0, 5, "macaddr_lite mac_resolver.find_mac_for_ip.start New mac resolution task"};
      engine_log(fresh, kRule, *this, channel_);
      const NET_LUID copy = luid;
      running = tyk::tasklib::make_task("tyk::nevo::mac_resolver::find_mac_for_ip",
                                        [this, address, copy] { return resolve(address, copy); });
      // The entry is added and the task submitted while lock_ is held, so resolve cannot erase the
      // entry before it exists.
      pending_.emplace(k, running);
      running->submit(tasks_->low_level());
      tyk::tasklib::get_default_task_processor()->submit(running->as_task_ifc(), false);
    }
  }
  // After 20 ms without a result this returns empty, while the task keeps running.
  if (!running->wait(tyk::threading::universal_timeout::microseconds(kWaitMicroseconds))) return {};
  static log_point done{0, 5, "macaddr_lite mac_resolver.find_mac_for_ip.success Wait for mac address."};
  engine_log(done, kRule, *this, channel_);
  return running->get();
}

}  // namespace tyk::nevo
