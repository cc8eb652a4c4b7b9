// The engine's host resolver: at most one IPv4 and one IPv6 address of a host name, from
// the system's name resolution (GetAddrInfoExW), with a remembered pair of addresses that
// fills a family the lookup did not deliver and that each lookup brings up to date. The
// geolocation check and the connectivity probe pin their transfers with it.
//
// No lock: calls that share one remembered pair must not overlap (its owner keeps them
// apart). resolve_host blocks for the whole lookup.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)

#include <memory>
#include <string>
#include <utility>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/ip_addr.h"

namespace tyk::nevo {

// IPv4 first, IPv6 second; family 0 where there is no address.
using address_pair = std::pair<ip::addr, ip::addr>;

class host_resolver_intf {
 public:
  virtual ~host_resolver_intf() = default;
  // Fills `result` in every case; true when the system's lookup succeeded. `remembered`
  // (may be null) is read and updated.
  virtual bool resolve_host(const std::wstring& host_name, address_pair& result, address_pair* remembered) = 0;
};

class host_resolver : public host_resolver_intf, private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<host_resolver_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                       bxlog::logger_holder channel);
  };

  // Starts Winsock (2.2); a failure is only logged.
  host_resolver(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  ~host_resolver() override;
  host_resolver(const host_resolver&) = delete;
  host_resolver& operator=(const host_resolver&) = delete;

  bool resolve_host(const std::wstring& host_name, address_pair& result, address_pair* remembered) override;

 private:
  bxlog::logger_holder channel_;
  bool winsock_started_ = false;
};

}  // namespace tyk::nevo
