// The geolocation check: asks the geolocation service over HTTPS ("GET /v2/info"), once
// per source address, bound to that address and its family, who the network behind it
// is on the internet. A reply is kept when the transfer succeeded and its body (at most
// 2048 bytes) is a JSON object with "ip", "country" and "asnNumber"; the HTTP status is
// not examined. The host and port are the engine's check settings (check_settings.h);
// each transfer ends after their transfer time limit.
//
// check_geo runs on its caller's thread, one at a time; disable may come from any thread.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/check_settings.h"
#include "tyk/framework/nevo/host_resolver.h"
#include "tyk/framework/nevo/ip_addr.h"

namespace tyk::nevo {

class geo_disabled : public std::logic_error {
 public:
  geo_disabled() : std::logic_error("geo has been disabled!") {}
};

class geo_check_intf {
 public:
  virtual ~geo_check_intf() = default;
  // Element i: the accepted reply body of source i, or "". Throws geo_disabled,
  // curl_initialization_failed, or tyk::exceptions::error with libcurl's code when
  // libcurl itself fails.
  virtual std::vector<std::string> check_geo(const std::vector<ip::addr>& sources) = 0;
  // A running check ends with geo_disabled at its next pass, and so does every later one.
  virtual void disable() = 0;
};

class geo_check : public geo_check_intf, private host_resolver::factory, private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<geo_check_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                   bxlog::logger_holder channel);
  };

  geo_check(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  std::vector<std::string> check_geo(const std::vector<ip::addr>& sources) override;
  void disable() override { enabled_ = false; }

 private:
  bool translate_response(int code, const std::string& text);

  bxlog::logger_holder channel_;
  std::atomic<bool> enabled_{true};
  std::unique_ptr<host_resolver_intf> resolver_;
  address_pair resolved_hosts_;
  check_settings settings_;
};

}  // namespace tyk::nevo
