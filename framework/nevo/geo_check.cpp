// libcurl's header first: it brings the host's socket headers, whose address families
// Winsock's then replace.
#include <curl/curl.h>

#include "tyk/framework/nevo/geo_check.h"

#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <sstream>

#include "curl_transfers.h"
#include "net/safe_curl_init.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// Cap on one reply body; once the text passes 2048 bytes, write_data returns 0, which libcurl
// treats as a write error and so ends that transfer.
constexpr size_t kReplyLimit = 2048;
const tyk::log::area_tag kGeoTag("nevo_geo");

// libcurl's write callback: appends, and ends the transfer once the reply is too long.
size_t write_data(char* data, size_t size, size_t count, void* target) {
  // The chunk is appended before the size check, so an over-limit reply keeps its overflow in the
  // string. Example: 2000 bytes held plus a 100-byte chunk makes 2100 > 2048, so the call returns
  // 0.
  auto* text = static_cast<std::string*>(target);
  // Fetched only on the failure paths, so the normal path never looks up a logger.
  std::shared_ptr<tyk::log::ILogger> logger;
  try {
    text->append(data, size * count);
    if (text->size() <= kReplyLimit) return size * count;
    tyk::log::detail::get_logger(logger);
    if (logger) logger->log(5, &kGeoTag, "geo_check.write_data. fail response exceed limit [limit:%zu]", kReplyLimit);
  } catch (const std::exception& e) {
    tyk::log::detail::get_logger(logger);
    if (logger)
      logger->log(7, &kGeoTag, "geo_check.write_data.exception during data writing into string [e:'%s']", e.what());
  }
  // Reached on overflow or when append throws; any count other than size * count makes libcurl
  // abort the transfer.
  return 0;
}

}  // namespace

std::unique_ptr<geo_check_intf> geo_check::factory::create(std::shared_ptr<tyk::log::ILogger> logger,
                                                           bxlog::logger_holder channel) {
  return std::make_unique<geo_check>(std::move(logger), std::move(channel));
}

// Settings are read once here; a failed curl global init is only logged, and construction still
// creates the resolver with the same logger and channel.
geo_check::geo_check(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_geo"), channel_(std::move(channel)), settings_(check_settings::read()) {
  static log_point init_failed{5, 3, "geo_check.fail curl_global_init [code:%d]"};
  if (const CURLcode code = safe_curl_init::global_init(CURL_GLOBAL_ALL); code != CURLE_OK)
    engine_log(init_failed, log_rule::logger_holder, *this, channel_, static_cast<int>(code));
  resolver_ = host_resolver::factory::create(logging_base::logger(), channel_);
}

// The geo host is resolved once for all sources, then one transfer per source runs, identified by
// its index, so results[i] always belongs to sources[i].
std::vector<std::string> geo_check::check_geo(const std::vector<ip::addr>& sources) {
  static log_point no_multi{7, 2, "geo_check.check_geo.fail to initialize curl's multihandle"};
  static log_point for_source{0, 5, "geo_check.check_geo.info for [source_ip:'%s']"};
  static log_point add_failed{7, 5, "geo_check.check_geo.fail to add handle to curl's multihandle [code:%d]"};
  static log_point succeeded{0, 5, "geo_check.check_geo.success"};
  static log_point no_handle{7, 2, "geo_check.prepare_easy_handle.fail to initialize curl"};
  static log_point options_failed{7, 2, "geo_check.prepare_easy_handle.fail to set curl's options [code:0x%08x]"};

  address_pair resolved;
  // resolved.first serves non-IPv6 sources and resolved.second serves AF_INET6 sources in the loop
  // below.
  resolver_->resolve_host(to_wide(settings_.geo_host.c_str()), resolved, &resolved_hosts_);

  detail::curl_transfers transfers({no_multi, no_handle, options_failed, add_failed}, *this, channel_);
  // Sized before any transfer is added, so the &results[i] write targets never move through
  // reallocation.
  std::vector<std::string> results(sources.size());
  const std::string url =
      "https://" + check_settings::authority(settings_.geo_host, settings_.geo_port, 443) + "/v2/info";
  for (size_t i = 0; i < sources.size(); ++i) {
    const ip::addr& source = sources[i];
    engine_log(for_source, log_rule::logger_holder, *this, channel_, source.to_string());
    transfers.add(i, {settings_.geo_host, settings_.geo_port, url, &write_data, &results[i], nullptr, source,
                      source.family == AF_INET6 ? resolved.second : resolved.first, settings_.transfer_time_limit_s});
  }
  // Each finished transfer's slot is cleared unless translate_response accepts it, so a failed,
  // empty, over-limit or malformed reply reaches the caller as an empty string.
  const bool finished = transfers.run(enabled_, [&](size_t index, CURLcode code) {
    if (!translate_response(code, results[index])) results[index].clear();
  });
  // A run that does not finish, with enabled_ passed in, discards every result and throws
  // geo_disabled instead.
  if (!finished) throw geo_disabled();
  // Success is logged only when the logger level is 0 or below.
  if (logging_base::logger()->get_level() <= 0) engine_log(succeeded, log_rule::logger_holder, *this, channel_);
  return results;
}

// Checks run in order (curl code, empty text, JSON parse, required members), and the first failure
// logs and returns false. The text itself is never changed, and a non-JSON reply is logged cut to
// 1024 characters.
bool geo_check::translate_response(int code, const std::string& text) {
  static log_point failed{5, 3, "geo_check.translate_response.fail curl [code:%d]"};
  static log_point empty{5, 3, "geo_check.translate_response.fail empty response"};
  static log_point not_json{5, 3, "geo_check.translate_response.fail not a json '%.1024s'"};
  static log_point accepted{0, 5, "geo_check.translate_response.success response: %s"};
  static log_point not_valid{0, 5, "geo_check.translate_response.fail not a valid json"};

  if (code != CURLE_OK) {
    engine_log(failed, log_rule::logger_holder, *this, channel_, code);
    return false;
  }
  if (text.empty()) {
    engine_log(empty, log_rule::logger_holder, *this, channel_);
    return false;
  }
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    engine_log(not_json, log_rule::logger_holder, *this, channel_, text);
    return false;
  }
  // Only an object holding "ip", "country" and "asnNumber" passes; other members are ignored.
  if (value.isObject() && value.isMember("ip") && value.isMember("country") && value.isMember("asnNumber")) {
    engine_log(accepted, log_rule::logger_holder, *this, channel_,
               tyk::log::quoted_head(to_compact_json_string(value)));
    return true;
  }
  engine_log(not_valid, log_rule::logger_holder, *this, channel_);
  return false;
}

}  // namespace tyk::nevo

// Fails the build unless AF_INET6 has Winsock's value, which the header order at the top depends
// on.
static_assert(AF_INET6 == 23, "Winsock's address families");
