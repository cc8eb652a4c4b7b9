// libcurl's header first: it brings the host's socket headers, whose address families
// Winsock's then replace.
#include <curl/curl.h>

#include "tyk/framework/nevo/internet_connectivity_check_executor.h"


#include <exception>

#include "curl_transfers.h"
#include "net/safe_curl_init.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/ping_test.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// The body must equal this text exactly for a source to count as INTERNET.
constexpr char kExpected[] = "Network Connectivity Check";
constexpr char kUserAgent[] = "Zentu NCC";
// Timeout and request count for each ping target in internet_answers_ping.
constexpr DWORD kPingTimeoutMs = 500;
constexpr DWORD kPingRequests = 5;
// Used by write_data, which has no logging_base of its own and must log through the global logger.
const tyk::log::area_tag kProbeTag("nevo_traits");

// libcurl's write callback: appends; a reply beyond the limit ends the transfer.
size_t write_data(char* data, size_t size, size_t count, void* target) {
  auto* answer = static_cast<internet_connectivity_check_executor::reply*>(target);
  try {
    // Returning a count other than `size * count` makes libcurl end the transfer with
    // CURLE_WRITE_ERROR. The `oversize` flag lets translate_response tell this case from other
    // write errors.
    if (answer->text.size() + size * count > internet_connectivity_check_executor::reply_limit) {
      answer->oversize = true;
      return 0;
    }
    answer->text.append(data, size * count);
    return size * count;
  } catch (const std::exception& e) {
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    if (logger)
      logger->log(7, &kProbeTag,
                  "internet_connectivity_check_executor.write_data.exception during data writing into string [e:'%s']",
                  e.what());
  }
  return 0;
}

}  // namespace

std::unique_ptr<internet_connectivity_check_executor_intf> internet_connectivity_check_executor::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel) {
  return std::make_unique<internet_connectivity_check_executor>(std::move(logger), std::move(channel));
}

internet_connectivity_check_executor::internet_connectivity_check_executor(std::shared_ptr<tyk::log::ILogger> logger,
                                                                           bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_traits"), channel_(std::move(channel)), settings_(check_settings::read()) {
  static log_point init_failed{0, 5, "internet_connectivity_check_executor.fail curl_global_init [code:%d]"};
  // A failed global init is only logged. Construction goes on, and the resolver is still created.
  if (const CURLcode code = safe_curl_init::global_init(CURL_GLOBAL_ALL); code != CURLE_OK)
    engine_log(init_failed, log_rule::logger_holder, *this, channel_, static_cast<int>(code));
  resolver_ = host_resolver::factory::create(logging_base::logger(), channel_);
}

// Fills `results` with one entry per source, at the same index.
void internet_connectivity_check_executor::check_internet_connectivity(std::vector<connectivity_e>& results,
                                                                       const std::vector<ip::addr>& sources) {
  static log_point no_multi{
      7, 2, "internet_connectivity_check_executor.check_internet_connectivity.fail to initialize curl's multihandle"};
  static log_point for_source{0, 5,
                              "internet_connectivity_check_executor.check_internet_connectivity.info for [source_ip:'%s']"};
  static log_point add_failed{7, 2,
                              "internet_connectivity_check_executor.check_internet_connectivity.fail to add handle to "
                              "curl's multihandle [code:%d]"};
  static log_point no_handle{7, 2, "internet_connectivity_check_executor.prepare_easy_handle.fail to initialize curl"};
  static log_point options_failed{
      7, 2, "internet_connectivity_check_executor.prepare_easy_handle.fail to set curl's options [code:0x%08x]"};
  static log_point finished{0, 5,
                            "internet_connectivity_check_executor.check_internet_connectivity.success All internet "
                            "connectivity check transfers has finished"};
  static log_point listed{0, 5, "%s"};

  // The probe host is resolved once per call. probe_host_addresses_ is shared across calls and
  // guarded by probe_host_lock_. The remembered pair lets a failed lookup still pin the last known
  // addresses, while `dns_ok` records the failure for every result.
  address_pair pinned;
  bool dns_ok = false;
  {
    std::lock_guard<std::mutex> hold(probe_host_lock_);
    dns_ok = resolver_->resolve_host(to_wide(settings_.probe_host.c_str()), pinned, &probe_host_addresses_);
  }

  detail::curl_transfers transfers({no_multi, no_handle, options_failed, add_failed}, *this, channel_);
  // Every source starts as DISCONNECTED and keeps that value if its transfer never reports back.
  results.assign(sources.size(), DISCONNECTED);
  // `replies` is sized before any transfer is added, because each transfer keeps a pointer into
  // it.
  std::vector<reply> replies(sources.size());
  const std::string url =
      "http://" + check_settings::authority(settings_.probe_host, settings_.probe_port, 80) + "/ncc.txt";
  for (size_t i = 0; i < sources.size(); ++i) {
    const ip::addr& source = sources[i];
    engine_log(for_source, log_rule::logger_holder, *this, channel_, source.to_string());
    // Each transfer is bound to its source address and gets the pinned probe-host address of the
    // source's own family.
    transfers.add(i, {settings_.probe_host, settings_.probe_port, url, &write_data, &replies[i], kUserAgent, source,
                      source.family == AF_INET6 ? pinned.second : pinned.first, settings_.transfer_time_limit_s});
  }
  // The callback maps each finished transfer back by index. When `run` returns false,
  // connectivity_check_disabled is thrown to the checker.
  if (!transfers.run(enabled_, [&](size_t index, CURLcode code) {
        results[index] = translate_response(code, replies[index], sources[index], dns_ok);
      }))
    throw connectivity_check_disabled();

  // Builds the one-line result summary only when the log level is verbose enough to show it.
  if (tyk::log::get_log_level() <= 0) {
    engine_log(finished, log_rule::logger_holder, *this, channel_);
    std::string line = "internet_connectivity_check_executor::check_internet_connectivity: results: {";
    for (connectivity_e result : results) line += std::to_string(static_cast<int>(result)) + ", ";
    line += "}";
    engine_log(listed, log_rule::logger_holder, *this, channel_, line);
  }
}

// The mapping, in order. A completed transfer gives INTERNET_NO_DNS if the lookup failed, INTERNET
// if the body matched, and CAPTIVE_PORTAL otherwise. A DNS failure inside curl gives
// INTERNET_NO_DNS if a ping target answers, and LOCAL_NETWORK otherwise. A failed interface bind
// gives NONE, and any other error gives LOCAL_NETWORK.
connectivity_e internet_connectivity_check_executor::translate_response(int code, const reply& answer,
                                                                        const ip::addr& source, bool dns_ok) {
  static log_point captive{0, 5,
                           "internet_connectivity_check_executor.translate_response.fail curl performed OK, but "
                           "response is different than expected. Most likely captive portal"};
  static log_point no_dns{0, 5,
                          "internet_connectivity_check_executor.translate_response.fail curl, running check for "
                          "internet without DNS [code:0x%08x]"};
  static log_point failed{0, 5, "internet_connectivity_check_executor.translate_response.fail curl [code:0x%08x]"};
  static log_point no_interface{0, 5,
                                "internet_connectivity_check_executor.translate_response.fail curl, unable to send "
                                "request from interface => no connectivity [code:0x%08x]"};

  // A reply cut off at the limit was received all the same: it is no expected text.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && answer.oversize)) {
    if (!dns_ok) return INTERNET_NO_DNS;
    // An oversized reply counts as a captive portal even if its prefix matched.
    if (!answer.oversize && answer.text == kExpected) return INTERNET;
    engine_log(captive, log_rule::logger_holder, *this, channel_);
    return CAPTIVE_PORTAL;
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST) {
    engine_log(no_dns, log_rule::logger_holder, *this, channel_, code);
    // The ping falls back to checking reach without names, from the same source.
    if (internet_answers_ping(source)) return INTERNET_NO_DNS;
    engine_log(failed, log_rule::logger_holder, *this, channel_, code);
    return LOCAL_NETWORK;
  }
  if (code == CURLE_INTERFACE_FAILED) {
    engine_log(no_interface, log_rule::logger_holder, *this, channel_, code);
    return NONE;
  }
  engine_log(failed, log_rule::logger_holder, *this, channel_, code);
  return LOCAL_NETWORK;
}

// Ping targets are chosen by the source's family and tried in order. The first one that answers
// ends the search.
bool internet_connectivity_check_executor::internet_answers_ping(const ip::addr& source) {
  ping_test::factory pings;
  const std::unique_ptr<ping_test_intf> ping = pings.create(logging_base::logger(), channel_);
  const auto& targets = source.family == AF_INET6 ? settings_.ping_targets_ipv6 : settings_.ping_targets_ipv4;
  for (const ip::addr& target : targets)
    if (ping->execute(target, source, kPingTimeoutMs, kPingRequests)) return true;
  return false;
}

}  // namespace tyk::nevo

// The code compares families against AF_INET6; this assertion holds the include order above to
// Winsock's value.
static_assert(AF_INET6 == 23, "Winsock's address families");
