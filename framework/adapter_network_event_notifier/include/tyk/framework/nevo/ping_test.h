// The engine's ping test: ICMP echo requests from a source address to a destination, one
// after another, until the destination itself answers one or the requests are spent.
// The connectivity probe tells a network without name resolution from one without
// internet access with it. No lock, no state; blocks up to requests × time-out.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <memory>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/ip_addr.h"

namespace tyk::nevo {

class ping_test_intf {
 public:
  virtual ~ping_test_intf() = default;
  // True when the destination answered one request. A destination of a family other than
  // IPv4 and IPv6 throws std::logic_error "Not supported destination IP version. (Invalid
  // IP?)". `timeout_ms` is each request's.
  virtual bool execute(const ip::addr& destination, const ip::addr& source, const DWORD& timeout_ms,
                       DWORD requests) = 0;
};

class ping_test : public ping_test_intf, private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<ping_test_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                   bxlog::logger_holder channel);
  };

  ping_test(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  bool execute(const ip::addr& destination, const ip::addr& source, const DWORD& timeout_ms, DWORD requests) override;
  // IPv4 echo: an IPv6 address stands for its last four bytes.
  bool ping_v4(const ip::addr& destination, const ip::addr& source, const DWORD& timeout_ms, DWORD requests);
  // IPv6 echo: an IPv4 address goes out IPv4-mapped.
  bool ping_v6(const ip::addr& destination, const ip::addr& source, const DWORD& timeout_ms, DWORD requests);

 private:
  bxlog::logger_holder channel_;
};

}  // namespace tyk::nevo
