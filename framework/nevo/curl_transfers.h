// The transfer loop the engine's two libcurl checks share: one multi handle for IPv4
// sources and one for IPv6 sources (and any other family), all transfers of a family at
// once, the IPv6 ones driven only when every IPv4 one has ended. Each transfer's pinning
// list is freed with it. Runs on the caller's thread.
#pragma once
#include <curl/curl.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/ip_addr.h"

namespace tyk::nevo::detail {

// One check transfer: a GET of `url` from `source`, pinned to `pinned` (no pinning
// without a family).
struct transfer_options {
  std::string host;  // as in the URL, for the pinning entry
  DWORD port;
  std::string url;
  curl_write_callback write;
  void* write_data;
  const char* user_agent;  // none: libcurl sends none
  ip::addr source;
  ip::addr pinned;
  DWORD time_limit_s;
};

// A check's log points of the failures that end it before any transfer runs.
struct setup_failures {
  log_point& no_multi;
  log_point& no_handle;
  log_point& options_refused;  // with libcurl's code
  log_point& add_refused;      // with libcurl's code
};

// Sets the transfer's options in their fixed order: the pinning entry "<host>:<port>:<address>"
// (its list, made here, goes to `pinning`), the URL, the write callback, the user agent,
// at least 10 bytes a second over 15 s, 30 s to connect, the interface "host!<source>",
// the source's family, the write target and the time limit. The first refusal's code.
CURLcode set_transfer_options(CURL* handle, const transfer_options& options, curl_slist** pinning);

class curl_transfers {
 public:
  // Makes both multi handles; logs and throws curl_initialization_failed when it cannot.
  // The log points are written with the owner's classic log and channel (both outlive it).
  curl_transfers(const setup_failures& failures, const tyk::log::logging_base& classic,
                 const bxlog::logger_holder& channel);
  // Removes and frees every transfer, its pinning list and both multi handles.
  ~curl_transfers();
  curl_transfers(const curl_transfers&) = delete;
  curl_transfers& operator=(const curl_transfers&) = delete;

  // Makes transfer `index` and adds it to the multi of its source's family. Logs and
  // throws: curl_initialization_failed without a handle; tyk::exceptions::error with
  // libcurl's code, "Failed to initialize curl!" for a refused option, "Failed to add
  // handle to curl's multihandle" for a refused handle.
  void add(size_t index, const transfer_options& options);
  // Drives the transfers until all have ended, calling `done` (index, result) for each
  // as it ends: true; false when `enabled` is found false before a pass. Throws
  // tyk::exceptions::error with libcurl's code: "curl_multi_perform failed.",
  // "curl_multi_wait ipv4 failed.", "curl_multi_wait ipv6 failed.".
  bool run(const std::atomic<bool>& enabled, const std::function<void(size_t, CURLcode)>& done);

 private:
  struct transfer {
    size_t index;
    curl_slist* pinning;
  };
  // Drives one multi and reports what ended; the number still running.
  int perform(CURLM* multi, const std::function<void(size_t, CURLcode)>& done);

  const setup_failures failures_;  // the points themselves are static
  const tyk::log::logging_base& classic_;
  const bxlog::logger_holder& channel_;
  CURLM* ipv4_ = nullptr;
  CURLM* ipv6_ = nullptr;
  std::map<CURL*, transfer> transfers_[2];  // IPv4, IPv6
};

}  // namespace tyk::nevo::detail
