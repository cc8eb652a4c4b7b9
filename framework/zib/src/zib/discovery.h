// Where the push servers are and how long to wait: the server finder (DNS SRV, then TXT
// patterns, then an HTTP list) and the time-outs record (a TXT record of key=low-high
// ranges in seconds, each value drawn once at random within its range). Both run on the
// engine thread, outside the engine lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zib_types.h"

namespace tyk::zib::detail {

struct server_candidate {
  uint32_t priority = 0;
  uint32_t weight = 0;
  std::string server;  // host:port
};

// By priority, ascending; within a priority a weighted random choice (as DNS SRV use
// asks): entries of weight 0 come after every entry of positive weight, in random order.
std::vector<std::string> order_candidates(std::vector<server_candidate> candidates, std::mt19937& random);

// Appends the servers a pattern stands for ("\" escapes, "{a|b}" alternatives, the later
// ones first, "[lo-hi]" numbers zero-padded to the low bound's width). False, with
// nothing appended, for a malformed pattern.
bool expand_server_pattern(const std::string& pattern, std::vector<std::string>& out);

// Each server record's text fields; the DNS query's failure throws tyk::exceptions::error
// with the DNS status.
std::vector<server_candidate> query_srv(const std::string& name);
std::vector<std::string> query_txt(const std::string& name);

// The servers to try; `stop` (the engine's) cancels the HTTP fetch.
class server_finder {
 public:
  server_finder(std::shared_ptr<config_if> config, std::shared_ptr<proxy_if> proxy, signal_ctx_if& stop);
  // The servers in the order to try them; throws when none can be found ("empty zib server
  // list", or the HTTP list's failure).
  std::vector<std::string> find();

 private:
  std::vector<server_candidate> from_http(const std::string& url);

  std::shared_ptr<config_if> config_;
  std::shared_ptr<proxy_if> proxy_;
  signal_ctx_if& stop_;
};

enum timeout_key : int {
  cwait = 0,       // before trying the next server of the list
  ctimeout = 1,    // one connect or proxy tunnel
  rwait = 2,       // after an established connection failed
  ewait = 3,       // after discovery or a connect attempt failed unexpectedly
  retry = 4,       // after every server of the list failed
  kainterval = 5,  // TCP keep-alive time
  karetry = 6,     // TCP keep-alive interval
};

class timeouts {
 public:
  explicit timeouts(std::shared_ptr<config_if> config);
  // Reads the record when its time has come (10 s after the first read, then doubling up
  // to an hour); a DNS failure falls back to the configured record while no value is
  // known. Never throws for DNS.
  void refresh();
  // Milliseconds; a key without a value draws 5000 to 15000 at each call.
  uint32_t get(timeout_key key);
  // Applies record texts: each key keeps the first value it was given.
  void parse(const std::vector<std::string>& texts);

 private:
  std::map<int, uint32_t> values_;
  std::shared_ptr<config_if> config_;
  int64_t next_refresh_ = 0;      // 100-ns units since 1970
  int64_t refresh_interval_ = 0;  // 100-ns units
  std::mt19937 draws_;
};

// A generator seeded from the system's random source.
std::mt19937 seeded_generator();

}  // namespace tyk::zib::detail
