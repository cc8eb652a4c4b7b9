// The connectivity probe: for each local source address, what internet connectivity it
// has. Fetches "/ncc.txt" from the probe server over plain HTTP (User-Agent "Zentu NCC"),
// bound to the source, and compares the body with "Network Connectivity Check"; when the
// server's name does not resolve, pings the public name servers from the source to tell
// an internet without name resolution from a local network. The server, port, ping
// targets and transfer time limit are the engine's check settings (check_settings.h).
//
// Keeps no per-address state. Two calls may overlap (the checker's worker and a caller
// holding the checker's lock): each has its own handles; the remembered address of the
// probe server is shared under a lock. disable may come from any thread.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/check_settings.h"
#include "tyk/framework/nevo/host_resolver.h"
#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace tyk::nevo {

class connectivity_check_disabled : public std::logic_error {
 public:
  connectivity_check_disabled() : std::logic_error("connectivity check has been disabled!") {}
};

class internet_connectivity_check_executor_intf {
 public:
  virtual ~internet_connectivity_check_executor_intf() = default;
  // One result per source, in the list's order. Throws connectivity_check_disabled,
  // curl_initialization_failed, or tyk::exceptions::error with libcurl's code when
  // libcurl itself fails; a failed transfer is a result, never an error.
  virtual void check_internet_connectivity(std::vector<connectivity_e>& results,
                                           const std::vector<ip::addr>& sources) = 0;
  // A call in progress ends at its next pass; every later one before any transfer.
  virtual void disable() = 0;
};

class internet_connectivity_check_executor : public internet_connectivity_check_executor_intf,
                                             private host_resolver::factory,
                                             private tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<internet_connectivity_check_executor_intf> create(
        std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  };

  // The longest reply kept: a longer one cannot be the expected text.
  static constexpr size_t reply_limit = 4096;
  // What one transfer received.
  struct reply {
    std::string text;
    bool oversize = false;  // ended for being longer than reply_limit
  };

  internet_connectivity_check_executor(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  void check_internet_connectivity(std::vector<connectivity_e>& results, const std::vector<ip::addr>& sources) override;
  void disable() override { enabled_ = false; }

 private:
  connectivity_e translate_response(int code, const reply& answer, const ip::addr& source, bool dns_ok);
  bool internet_answers_ping(const ip::addr& source);

  bxlog::logger_holder channel_;
  std::atomic<bool> enabled_{true};
  std::unique_ptr<host_resolver_intf> resolver_;
  std::mutex probe_host_lock_;  // overlapping calls share the remembered pair
  address_pair probe_host_addresses_;
  check_settings settings_;
};

}  // namespace tyk::nevo
