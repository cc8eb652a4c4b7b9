#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants

#include "discovery.h"

#include <windows.h>
#include <windns.h>

#include <algorithm>
#include <cctype>
#include <json/json.h>
#include <limits>

#include "net/http_exchanger.h"
#include "net/name_resolution.h"
#include "utils/random.h"

namespace tyk::zib::detail {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kFirstRefreshInterval = 10 * kTicksPerSecond;
constexpr int64_t kLongestRefreshInterval = 3600 * kTicksPerSecond;
constexpr int64_t kFileTimeOf1970 = 116444736000000000;
constexpr uint64_t kLongestDrawSeconds = 4294967;  // the most that fits 32-bit milliseconds
// More servers than any deployment lists: a pattern past this is malformed, not memory to fill.
constexpr size_t kMostExpandedServers = 4096;

const char* const kKeys[] = {"cwait", "ctimeout", "rwait", "ewait", "retry", "kainterval", "karetry"};

int64_t now_ticks_since_1970() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
         kFileTimeOf1970;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t found; (found = text.find(at, from)) != std::string::npos; from = found + 1)
    parts.push_back(text.substr(from, found - from));
  parts.push_back(text.substr(from));
  return parts;
}

// A whole unsigned decimal number that fits 64 bits.
bool parse_number(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
      }))
    return false;
  value = std::stoull(text);
  return true;
}

// Receives the record list whatever pointer type the SDK declares for the UTF-8 query:
// the records carry UTF-8 texts either way.
struct records_out {
  PDNS_RECORDA* slot;
  template <class Record>
  operator Record**() const {
    return reinterpret_cast<Record**>(slot);
  }
};

using record_list = std::unique_ptr<DNS_RECORD, tyk::net::DnsRecordListDeleter>;

record_list query(const std::string& name, WORD type) {
  PDNS_RECORDA records = nullptr;
  const DNS_STATUS status =
      DnsQuery_UTF8(name.c_str(), type, DNS_QUERY_STANDARD, nullptr, records_out{&records}, nullptr);
  record_list held(reinterpret_cast<PDNS_RECORD>(records));
  if (status != 0) throw tyk::exceptions::error(static_cast<unsigned>(status), "DnsQuery_UTF8 failed with error %d", static_cast<int>(status));
  return held;
}

class pattern_expander {
 public:
  explicit pattern_expander(const std::string& pattern) : pattern_(pattern) {}

  bool run(std::vector<std::string>& out) {
    std::vector<std::string> found;
    if (!expand(0, std::string(), found)) return false;
    out.insert(out.end(), found.begin(), found.end());
    return true;
  }

 private:
  bool expand(size_t at, std::string prefix, std::vector<std::string>& out) {
    while (at < pattern_.size()) {
      const char c = pattern_[at];
      if (c == '\\') {
        if (at + 1 >= pattern_.size()) return false;
        prefix += pattern_[at + 1];
        at += 2;
      } else if (c == '{') {
        return alternatives(at + 1, prefix, out);
      } else if (c == '[') {
        return range(at + 1, prefix, out);
      } else {
        prefix += c;
        ++at;
      }
    }
    if (out.size() >= kMostExpandedServers) return false;
    out.push_back(std::move(prefix));
    return true;
  }

  bool alternatives(size_t at, const std::string& prefix, std::vector<std::string>& out) {
    std::vector<std::string> choices(1);
    for (;; ++at) {
      if (at >= pattern_.size()) return false;
      const char c = pattern_[at];
      if (c == '}') break;
      if (c == '|') {
        choices.emplace_back();
      } else if (c == '\\') {
        if (++at >= pattern_.size()) return false;
        choices.back() += pattern_[at];
      } else {
        choices.back() += c;
      }
    }
    // The later alternatives first, the last one first; then the first.
    for (size_t i = choices.size(); i-- > 1;)
      if (!expand(at + 1, prefix + choices[i], out)) return false;
    return expand(at + 1, prefix + choices[0], out);
  }

  bool range(size_t at, const std::string& prefix, std::vector<std::string>& out) {
    std::string low, high;
    for (;; ++at) {
      if (at >= pattern_.size()) return false;
      const char c = pattern_[at];
      if (c == '-') break;
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      low += c;
    }
    for (++at;; ++at) {
      if (at >= pattern_.size()) return false;
      const char c = pattern_[at];
      if (c == ']') break;
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      high += c;
    }
    uint64_t from = 0, to = 0;
    if (!parse_number(low, from) || !parse_number(high, to)) return false;
    for (uint64_t n = from; n <= to; ++n) {
      std::string number = std::to_string(n);
      if (number.size() < low.size()) number.insert(0, low.size() - number.size(), '0');
      if (!expand(at + 1, prefix + number, out)) return false;
      if (n == std::numeric_limits<uint64_t>::max()) break;
    }
    return true;
  }

  const std::string& pattern_;
};

}  // namespace

std::mt19937 seeded_generator() { return std::mt19937(static_cast<uint32_t>(tyk::crypto::random_u64())); }

std::vector<std::string> order_candidates(std::vector<server_candidate> candidates, std::mt19937& random) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const server_candidate& a, const server_candidate& b) { return a.priority < b.priority; });
  std::vector<std::string> ordered;
  ordered.reserve(candidates.size());
  for (auto group = candidates.begin(); group != candidates.end();) {
    const auto end = std::find_if(group, candidates.end(),
                                  [&](const server_candidate& c) { return c.priority != group->priority; });
    std::vector<server_candidate*> left;
    uint64_t total = 0;
    for (auto it = group; it != end; ++it) {
      left.push_back(&*it);
      total += it->weight;
    }
    while (!left.empty()) {
      size_t chosen = 0;
      if (total == 0) {
        chosen = std::uniform_int_distribution<size_t>(0, left.size() - 1)(random);
      } else {
        uint64_t r = std::uniform_int_distribution<uint64_t>(0, total - 1)(random);
        while (left[chosen]->weight <= r) r -= left[chosen++]->weight;
        total -= left[chosen]->weight;
      }
      ordered.push_back(left[chosen]->server);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    group = end;
  }
  return ordered;
}

bool expand_server_pattern(const std::string& pattern, std::vector<std::string>& out) {
  return pattern_expander(pattern).run(out);
}

std::vector<server_candidate> query_srv(const std::string& name) {
  std::vector<server_candidate> found;
  const record_list records = query(name, DNS_TYPE_SRV);
  for (auto* r = reinterpret_cast<PDNS_RECORDA>(records.get()); r; r = r->pNext) {
    if (r->wType != DNS_TYPE_SRV) continue;
    found.push_back({r->Data.SRV.wPriority, r->Data.SRV.wWeight,
                     std::string(r->Data.SRV.pNameTarget ? r->Data.SRV.pNameTarget : "") + ":" +
                         std::to_string(r->Data.SRV.wPort)});
  }
  return found;
}

std::vector<std::string> query_txt(const std::string& name) {
  std::vector<std::string> found;
  const record_list records = query(name, DNS_TYPE_TEXT);
  for (auto* r = reinterpret_cast<PDNS_RECORDA>(records.get()); r; r = r->pNext) {
    if (r->wType != DNS_TYPE_TEXT) continue;
    for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i)
      if (const char* text = r->Data.TXT.pStringArray[i]) found.emplace_back(text);
  }
  return found;
}

server_finder::server_finder(std::shared_ptr<config_if> config, std::shared_ptr<proxy_if> proxy, signal_ctx_if& stop)
    : config_(std::move(config)), proxy_(std::move(proxy)), stop_(stop) {}

std::vector<std::string> server_finder::find() {
  const std::string name = config_->server_list_dns_name();
  if (!name.empty() && name[0] == '.') return {name.substr(1)};

  std::vector<server_candidate> candidates;
  try {
    candidates = query_srv(name);
  } catch (const tyk::exceptions::error& e) {
    log(2, "server finder: failed to obtain dns srv record: %s", e.what());
  }
  if (candidates.empty()) {
    try {
      for (const std::string& pattern : query_txt(name)) {
        std::vector<std::string> servers;
        if (!expand_server_pattern(pattern, servers)) continue;
        for (auto& server : servers) candidates.push_back({0, 0, std::move(server)});
      }
    } catch (const tyk::exceptions::error& e) {
      log(2, "server finder: failed to obtain dns txt record: %s", e.what());
    }
  }
  if (candidates.empty()) {
    try {
      candidates = from_http(config_->server_list_fallback_uri());
    } catch (const std::exception& e) {
      log(2, "server finder: failed to obtain server list via http: %s", e.what());
      throw;
    }
  }
  if (candidates.empty()) throw tyk::exceptions::error("empty zib server list");
  std::mt19937 random = seeded_generator();
  return order_candidates(std::move(candidates), random);
}

std::vector<server_candidate> server_finder::from_http(const std::string& url) {
  com::zentu::httpexchanger::ProxyInfo info;
  if (proxy_) {
    info.enabled = true;
    info.host = proxy_->proxy_host();
    info.port = proxy_->proxy_port();
    info.type = CURLPROXY_HTTP;
    if (proxy_->curl_proxy_auth() != 0) {
      info.authenticate = true;
      info.authScheme = static_cast<int32_t>(CURLAUTH_BASIC);
      info.credentials = proxy_->proxy_user_name() + ":" + proxy_->proxy_password();
    }
  }
  com::zentu::httpexchanger::HttpExchanger exchanger(url, 30, proxy_ ? &info : nullptr);
  exchanger.SetCancelCallback([this] { return stop_.is_set(); });
  const std::string body = exchanger.Perform();

  Json::Value list;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(body.data(), body.data() + body.size(), &list, &errors) || !list.isObject())
    throw tyk::exceptions::error("server list http fallback: invalid json");
  const Json::Value& version = list["data_version"];
  if (!version.isIntegral() || version.asLargestInt() != 1)
    throw tyk::exceptions::error("server list http fallback: unknown version");
  const Json::Value& servers = list["servers"];
  if (!servers.isArray()) throw tyk::exceptions::error("server list http fallback: expected servers array");
  std::vector<server_candidate> candidates;
  for (const Json::Value& s : servers) {
    if (!s.isObject() || !s["pri"].isUInt() || !s["w"].isUInt() || !s["port"].isIntegral() || !s["addr"].isString())
      throw tyk::exceptions::error("server list http fallback: invalid server record");
    candidates.push_back({s["pri"].asUInt(), s["w"].asUInt(),
                          s["addr"].asString() + ":" + std::to_string(s["port"].asLargestInt())});
  }
  return candidates;
}

timeouts::timeouts(std::shared_ptr<config_if> config) : config_(std::move(config)), draws_(seeded_generator()) {}

void timeouts::refresh() {
  const int64_t now = now_ticks_since_1970();
  if (now < next_refresh_) return;
  refresh_interval_ =
      refresh_interval_ == 0 ? kFirstRefreshInterval : std::min(refresh_interval_ * 2, kLongestRefreshInterval);
  next_refresh_ = now + refresh_interval_;
  try {
    parse(query_txt(config_->config_dns_name()));
  } catch (const std::exception& e) {
    log(2, "failed to obtain txt records via dns; falling back to defaults: %s", e.what());
    if (values_.empty()) parse({config_->timeouts_fallback_config()});
  }
}

uint32_t timeouts::get(timeout_key key) {
  if (auto at = values_.find(key); at != values_.end()) return at->second;
  return std::uniform_int_distribution<uint32_t>(5000, 15000)(draws_);
}

void timeouts::parse(const std::vector<std::string>& texts) {
  std::mt19937 random = seeded_generator();
  for (const std::string& text : texts) {
    for (const std::string& token : split(text, ',')) {
      const std::vector<std::string> pair = split(token, '=');
      if (pair.size() != 2) {
        log(0, "timeout record '%s': too many '='", token.c_str());
        continue;
      }
      std::string key = trim(pair[0]);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto known = std::find(std::begin(kKeys), std::end(kKeys), key);
      if (known == std::end(kKeys)) {
        log(0, "timeout record: unknown key '%s'", key.c_str());
        continue;
      }
      const std::vector<std::string> range = split(pair[1], '-');
      if (range.size() != 2) {
        log(0, "timeout record value '%s': unexpected '-'", pair[1].c_str());
        continue;
      }
      const std::string low_text = trim(range[0]), high_text = trim(range[1]);
      uint64_t low = 0, high = 0;
      if (!parse_number(low_text, low)) {
        log(0, "timeout record: invalid range value 1 '%s'", low_text.c_str());
        continue;
      }
      if (!parse_number(high_text, high)) {
        log(0, "timeout record: invalid range value 2 '%s'", high_text.c_str());
        continue;
      }
      if (high < low) {
        log(0, "timeout record: descending range '%s'", pair[1].c_str());
        continue;
      }
      const uint64_t seconds = low == high ? low : std::uniform_int_distribution<uint64_t>(low, high)(random);
      const int index = static_cast<int>(known - std::begin(kKeys));
      values_.emplace(index, static_cast<uint32_t>(std::min(seconds, kLongestDrawSeconds) * 1000));
    }
  }
}

}  // namespace tyk::zib::detail
