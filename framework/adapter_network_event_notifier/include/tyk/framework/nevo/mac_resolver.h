// The engine's one resolver of neighbours' hardware addresses, shared by the adapter
// manager (gateways) and the route manager (next hops). A request waits at most 20 ms for
// its resolution; a slower one answers an empty address and reports the result later to
// every registered handler. One resolution runs per address and interface at a time; a
// resolved address is kept for the resolver's life, an unresolved one is tried again by
// the next request. Any thread; handlers run on the resolution's task thread.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "tasklib/reg_holder.h"
#include "tasklib/task.h"
#include "tasklib/task_container.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/ip_helper_api_loader.h"

namespace tyk::nevo {

class mac_resolution_handler {
 public:
  virtual ~mac_resolution_handler() = default;
  virtual void on_mac_address_resolved(const ip::addr& address, const NET_LUID& luid, const ip::macaddr_lite& mac) = 0;
};

class mac_resolver_intf {
 public:
  virtual ~mac_resolver_intf() = default;
  // The handler stays registered while the token lives.
  virtual std::shared_ptr<tyk::registrator_intf> register_handler(mac_resolution_handler* handler) = 0;
  // The known address, or empty while it is not known (yet); throws the failure of a
  // resolution it saw end with one.
  virtual ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) = 0;
};

class mac_resolver final : public mac_resolver_intf,
                           private ip_helper_api_loader::factory,
                           private tyk::log::logging_base {
 public:
  struct factory {
    std::unique_ptr<mac_resolver_intf> create(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  };

  mac_resolver(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  // Cancels the resolutions and waits until every one has ended.
  ~mac_resolver() override;

  std::shared_ptr<tyk::registrator_intf> register_handler(mac_resolution_handler* handler) override;
  ip::macaddr_lite find_mac_for_ip(const ip::addr& address, const NET_LUID& luid) override;

 private:
  struct key_less {
    bool operator()(const std::pair<ip::addr, ULONG64>& a, const std::pair<ip::addr, ULONG64>& b) const {
      const int order = ip::addr::compare(a.first, b.first);
      return order != 0 ? order < 0 : a.second < b.second;
    }
  };
  using key = std::pair<ip::addr, ULONG64>;

  void initialize();
  ip::macaddr_lite resolve(const ip::addr& address, const NET_LUID& luid);

  bxlog::logger_holder channel_;
  std::unique_ptr<ip_helper_api_loader_intf> loader_;
  std::mutex lock_;
  std::map<key, ip::macaddr_lite, key_less> resolved_;
  std::map<key, tyk::tasklib::task<ip::macaddr_lite>, key_less> pending_;
  tyk::reg_holder<void, const ip::addr&, const NET_LUID&, const ip::macaddr_lite&> handlers_;
  std::shared_ptr<tyk::tasklib::task_container> tasks_;  // released first: its tasks end before the rest goes
};

}  // namespace tyk::nevo
