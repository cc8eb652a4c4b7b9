// libcurl's header first: it brings the host's socket headers, whose address families
// Winsock's then replace.
#include <curl/curl.h>

#include "curl_transfers.h"

#include <windows.h>

#include "exceptions/exceptions.h"
#include "net/safe_curl_init.h"
#include "tyk/framework/nevo/check_settings.h"

namespace tyk::nevo::detail {

namespace {

// Longest wait for each multi handle in one pass, in milliseconds. The two waits run in turn, so
// one pass can take about two seconds.
constexpr int kWaitMs = 1000;
constexpr DWORD kIdleSleepMs = 100;

}  // namespace

CURLcode set_transfer_options(CURL* handle, const transfer_options& o, curl_slist** pinning) {
  *pinning = nullptr;
  CURLcode code = CURLE_OK;
  // Each option is set only while no earlier one failed, so code ends as the first refusal and
  // later options are skipped.
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  // A zero family means no pinning. Otherwise libcurl resolves host:port only to the pinned
  // address. The list goes back through pinning even if a later option fails, so the caller can
  // free it.
  if (o.pinned.family) {
    const std::string entry = o.host + ":" + std::to_string(o.port) + ":" + o.pinned.to_string();
    *pinning = curl_slist_append(nullptr, entry.c_str());
    // A failed append leaves nothing to free, and no option has been set yet.
    if (!*pinning) return CURLE_OUT_OF_MEMORY;
    set(CURLOPT_RESOLVE, *pinning);
  }
  set(CURLOPT_URL, o.url.c_str());
  set(CURLOPT_WRITEFUNCTION, o.write);
  if (o.user_agent) set(CURLOPT_USERAGENT, o.user_agent);
  set(CURLOPT_LOW_SPEED_TIME, 15L);
  set(CURLOPT_LOW_SPEED_LIMIT, 10L);
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  // A local string is enough because libcurl copies string options. The "host!" prefix makes
  // libcurl bind to that address rather than to an interface name.
  const std::string interface_name = "host!" + o.source.to_string();
  set(CURLOPT_INTERFACE, interface_name.c_str());
  set(CURLOPT_IPRESOLVE, o.source.family == AF_INET    ? static_cast<long>(CURL_IPRESOLVE_V4)
                         : o.source.family == AF_INET6 ? static_cast<long>(CURL_IPRESOLVE_V6)
                                                       : static_cast<long>(CURL_IPRESOLVE_WHATEVER));
  set(CURLOPT_WRITEDATA, o.write_data);
  set(CURLOPT_TIMEOUT, static_cast<long>(o.time_limit_s));
  return code;
}

curl_transfers::curl_transfers(const setup_failures& failures, const tyk::log::logging_base& classic,
                               const bxlog::logger_holder& channel)
    : failures_(failures), classic_(classic), channel_(channel), ipv4_(curl_multi_init()), ipv6_(curl_multi_init()) {
  // Either failure frees the handle that was made before logging and throwing. A throwing
  // constructor never runs the destructor.
  if (ipv4_ && ipv6_) return;
  if (ipv4_) curl_multi_cleanup(ipv4_);
  if (ipv6_) curl_multi_cleanup(ipv6_);
  engine_log(failures_.no_multi, log_rule::logger_holder, classic_, channel_);
  throw curl_initialization_failed();
}

curl_transfers::~curl_transfers() {
  CURLM* multis[2] = {ipv4_, ipv6_};
  for (int family = 0; family < 2; ++family) {
    // Each handle is removed from its multi before its pinning list is freed and the handle
    // cleaned up. libcurl may use the list for as long as the handle lives.
    for (auto& [handle, transfer] : transfers_[family]) {
      curl_multi_remove_handle(multis[family], handle);
      curl_slist_free_all(transfer.pinning);
      curl_easy_cleanup(handle);
    }
    if (multis[family]) curl_multi_cleanup(multis[family]);
  }
}

void curl_transfers::add(size_t index, const transfer_options& options) {
  CURL* handle = safe_curl_init::easy_init();
  if (!handle) {
    engine_log(failures_.no_handle, log_rule::logger_holder, classic_, channel_);
    throw curl_initialization_failed();
  }
  // A source of any family but IPv6 goes to the IPv4 multi.
  const bool ipv6 = options.source.family == AF_INET6;
  curl_slist* pinning = nullptr;
  const CURLcode set = set_transfer_options(handle, options, &pinning);
  // Recorded first, so that a refused handle is freed with the rest.
  transfers_[ipv6 ? 1 : 0].emplace(handle, transfer{index, pinning});
  if (set != CURLE_OK) {
    engine_log(failures_.options_refused, log_rule::logger_holder, classic_, channel_, static_cast<int>(set));
    throw tyk::exceptions::error(static_cast<unsigned>(set), "Failed to initialize curl!");
  }
  // A handle refused here stays in the map, so the destructor still frees it and its pinning list.
  if (const CURLMcode added = curl_multi_add_handle(ipv6 ? ipv6_ : ipv4_, handle); added != CURLM_OK) {
    engine_log(failures_.add_refused, log_rule::logger_holder, classic_, channel_, static_cast<int>(added));
    throw tyk::exceptions::error(static_cast<unsigned>(added), "Failed to add handle to curl's multihandle");
  }
}

int curl_transfers::perform(CURLM* multi, const std::function<void(size_t, CURLcode)>& done) {
  int running = 0;
  if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
    throw tyk::exceptions::error(static_cast<unsigned>(code), "curl_multi_perform failed.");
  // The map is chosen by comparing with ipv6_, so any other multi reads the IPv4 map.
  const auto& transfers = transfers_[multi == ipv6_ ? 1 : 0];
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    // Only finished transfers are reported. A handle that is not in the map is passed over.
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = transfers.find(message->easy_handle);
    if (found != transfers.end()) done(found->second.index, message->data.result);
  }
  return running;
}

bool curl_transfers::run(const std::atomic<bool>& enabled, const std::function<void(size_t, CURLcode)>& done) {
  bool idle_before = false;
  // enabled is read before each pass. Clearing it ends the loop only after the current waits,
  // which can be up to about two seconds later.
  while (enabled) {
    // Short-circuit: the IPv6 multi is driven only once the IPv4 one has nothing running. The
    // result is true when both have none.
    if (perform(ipv4_, done) == 0 && perform(ipv6_, done) == 0) return true;
    int ready4 = 0, ready6 = 0;
    if (const CURLMcode code = curl_multi_wait(ipv4_, nullptr, 0, kWaitMs, &ready4); code != CURLM_OK)
      throw tyk::exceptions::error(static_cast<unsigned>(code), "curl_multi_wait ipv4 failed.");
    if (const CURLMcode code = curl_multi_wait(ipv6_, nullptr, 0, kWaitMs, &ready6); code != CURLM_OK)
      throw tyk::exceptions::error(static_cast<unsigned>(code), "curl_multi_wait ipv6 failed.");
    // Nothing to wait on twice in a row (a transfer between sockets): a short pause.
    const bool idle = ready4 == 0 && ready6 == 0;
    // E.g. three idle passes in a row sleep after the second and the third.
    if (idle && idle_before) Sleep(kIdleSleepMs);
    idle_before = idle;
  }
  return false;
}

}  // namespace tyk::nevo::detail

// The family comparisons above depend on AF_INET6 having Winsock's value, even though libcurl's
// header comes first.
static_assert(AF_INET6 == 23, "Winsock's address families");
