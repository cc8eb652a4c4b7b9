// Finding the push servers (a server given directly, DNS SRV, TXT patterns, the HTTP list)
// and reading the time-outs record, against the loopback DNS and HTTP servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kq/testing/net/http_server.h"
#include "zib/discovery.h"
#include "zib_fixture.h"

namespace {

using namespace tyk::zib::detail;
using zib_test::ZibTest;

// Each call builds a new config and server_finder, so settings written before it are the ones the
// finder sees, and every finder shares the fixture's stop context.
class Discovery : public ZibTest {
 protected:
  std::vector<std::string> find() {
    server_finder finder(std::make_shared<tyk::zib::config>(), nullptr, stop);
    return finder.find();
  }
  std::string find_error() {
    return zib_test::error_of([this] { find(); });
  }
  // This counts by name only, not by record type, so with SRV and TXT asked under one name, 20
  // queries after 20 finds means one query per find.
  size_t queries_of(const std::string& name) const {
    const auto all = dns.queries();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& q) { return q.name == name; }));
  }
  signal_ctx stop;
};

TEST_F(Discovery, AServerGivenDirectlyNeedsNoLookup) {
  // A leading dot marks the name as a server itself: find returns it without the dot and asks DNS
  // nothing.
  set_server_list_name(".127.0.0.1:5000");
  EXPECT_EQ(find(), std::vector<std::string>{"127.0.0.1:5000"});
  EXPECT_TRUE(dns.queries().empty());
}

// The lower priority goes first. Within priority 10 the weight-100 record must lead the weight-0
// one on every one of 20 runs, because order inside a priority can vary between calls.
TEST_F(Discovery, ServiceRecordsAreOrderedByPriorityThenWeight) {
  dns.add_srv("_zib._tcp.push.test", 20, 0, 7000, "late.push.test");
  dns.add_srv("_zib._tcp.push.test", 10, 0, 443, "light.push.test");
  dns.add_srv("_zib._tcp.push.test", 10, 100, 443, "heavy.push.test");
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(find(), (std::vector<std::string>{"heavy.push.test:443", "light.push.test:443", "late.push.test:7000"}));
  EXPECT_EQ(queries_of("_zib._tcp.push.test"), 20u) << "no TXT query once SRV gave servers";
}

TEST_F(Discovery, WeightsOfZeroComeInRandomOrder) {
  // Equal zero-weight candidates with a seeded generator: across 64 calls both must come first at
  // least once, so order_candidates does not simply keep the input order.
  std::vector<server_candidate> candidates{{10, 0, "a:1"}, {10, 0, "b:1"}};
  std::set<std::string> firsts;
  std::mt19937 random(7);
  for (int i = 0; i < 64; ++i) firsts.insert(order_candidates(candidates, random).front());
  EXPECT_EQ(firsts, (std::set<std::string>{"a:1", "b:1"}));
}

TEST_F(Discovery, TextRecordsAreServerPatterns) {
  // Each TXT string is one pattern. The malformed bad[1-:443 yields nothing, while its neighbour
  // in the same record and the second record still expand.
  dns.add_txt("_zib._tcp.push.test", {"p[1-2]:443", "bad[1-:443"});
  dns.add_txt("_zib._tcp.push.test", {"a{b|c}d:443"});
  const std::vector<std::string> found = find();
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{"p1:443", "p2:443", "acd:443", "abd:443"}));
  // The set comparison ignores order; four results here also means no server appears twice.
  EXPECT_EQ(found.size(), 4u);
}

TEST_F(Discovery, PatternsExpandInTheirOrder) {
  struct Case {
    const char* pattern;
    bool ok;
    std::vector<std::string> servers;
  };
  // Alternatives expand last-first ({b|c} gives acd then abd). A range keeps the lower bound's
  // width (08-10 gives s08, s09, s10). A descending range succeeds with nothing. A backslash takes
  // the next character literally. An open brace or bracket, a non-digit or missing bound, a
  // trailing backslash or an oversized bound fails.
  const Case cases[] = {
      {"a{b|c}d:443", true, {"acd:443", "abd:443"}},
      {"s[1-3]:80", true, {"s1:80", "s2:80", "s3:80"}},
      {"s[08-10]:80", true, {"s08:80", "s09:80", "s10:80"}},
      {"s[3-1]:80", true, {}},
      {"x{1|2|3}", true, {"x3", "x2", "x1"}},
      {"a\\{b:1", true, {"a{b:1"}},
      {"a{b|c", false, {}},
      {"s[1-3:80", false, {}},
      {"s[a-3]:80", false, {}},
      {"s[-3]:80", false, {}},
      {"tail\\", false, {}},
      {"s[0-99999999999]", false, {}},
  };
  for (const Case& c : cases) {
    // Output starts as "kept", and only what follows it is compared, so expansion appends without
    // clearing and a failed pattern appends nothing.
    std::vector<std::string> out{"kept"};
    EXPECT_EQ(expand_server_pattern(c.pattern, out), c.ok) << c.pattern;
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), c.servers) << c.pattern;
  }
}

TEST_F(Discovery, TheHttpListServesWhenDnsHasNothing) {
  kq::testing::net::HttpServer http;
  // DNS holds no record here, so the finder turns to this URI. Servers are ordered by pri, so
  // one.push.test (pri 1) leads.
  set_setting(L"zedef://config/ZIB/ServerlistFallbackURI", http.url("/servers.json"));
  http.route("/servers.json", kq::testing::net::Reply::text(200, R"({"data_version": 1, "servers": [
      {"addr": "two.push.test", "port": 443, "pri": 2, "w": 1},
      {"addr": "one.push.test", "port": 8443, "pri": 1, "w": 5}]})"));
  EXPECT_EQ(find(), (std::vector<std::string>{"one.push.test:8443", "two.push.test:443"}));

  // The empty but valid list parses and fails later as "empty zib server list", so only the other
  // three log the http failure checked below.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"data_version": 2, "servers": []})", "server list http fallback: unknown version"},
      {R"({"data_version": 1, "servers": {}})", "server list http fallback: expected servers array"},
      {R"({"data_version": 1, "servers": [{"addr": 5, "port": 1, "pri": 1, "w": 1}]})",
       "server list http fallback: invalid server record"},
      {R"({"data_version": 1, "servers": []})", "empty zib server list"},
  };
  for (const auto& [body, error] : failures) {
    http.route("/servers.json", kq::testing::net::Reply::text(200, body));
    EXPECT_EQ(find_error(), error) << body;
  }
  EXPECT_EQ(logged_starting("server finder: failed to obtain server list via http").size(), 3u);
}

TEST_F(Discovery, TheTimeoutsRecordSetsEachKeyOnce) {
  // Keys ignore case and spaces around '=' and '-' ("CWAIT = 5 - 5" sets cwait to 5000 ms). A lone
  // number, a descending range, an unknown key and a doubled '=' are each logged and skipped,
  // without dropping the other entries of the record.
  dns.add_txt("times.push.test", {"CWAIT = 5 - 5,ctimeout=7", "retry=420-300,rwait=1-3, Bogus=1-1,ewait==2"});
  set_setting(L"zedef://config/ZIB/ConfigDnsHostname", "times.push.test");
  timeouts record(std::make_shared<tyk::zib::config>());
  record.refresh();
  EXPECT_EQ(record.get(cwait), 5000u);
  // rwait 1-3 is drawn in seconds and stored in milliseconds, within 1000..3000.
  EXPECT_GE(record.get(rwait), 1000u);
  EXPECT_LE(record.get(rwait), 3000u);
  EXPECT_EQ(record.get(rwait), record.get(rwait)) << "drawn once";
  EXPECT_EQ(logged_starting("timeout record value '7': unexpected '-'").size(), 1u);
  EXPECT_EQ(logged_starting("timeout record: descending range '420-300'").size(), 1u);
  EXPECT_EQ(logged_starting("timeout record: unknown key 'bogus'").size(), 1u);
  EXPECT_EQ(logged_starting("timeout record 'ewait==2': too many '='").size(), 1u);

  // A later record fills only the keys still missing; huge draws are clamped.
  record.parse({"cwait=1-1,retry=9999999-9999999"});
  EXPECT_EQ(record.get(cwait), 5000u);
  // cwait was already set, so it keeps 5000. retry was rejected earlier and is filled now; 9999999
  // s overflows 32 bits in ms, so it becomes 4294967 s × 1000.
  EXPECT_EQ(record.get(retry), 4294967000u);
}

TEST_F(Discovery, WithoutAnyRecordEachUseDrawsFiveToFifteenSeconds) {
  set_setting(L"zedef://config/ZIB/ConfigDnsHostname", "nothing.push.test");
  // With no DNS record and an empty fallback text, defaults apply.
  set_setting(L"zedef://config/ZIB/TimeoutsFallbackConfig", "");
  timeouts record(std::make_shared<tyk::zib::config>());
  record.refresh();
  std::set<uint32_t> drawn;
  for (int i = 0; i < 50; ++i) {
    // Each get draws again from 5..15 s, so 50 calls should not all match.
    const uint32_t value = record.get(ctimeout);
    ASSERT_GE(value, 5000u);
    ASSERT_LE(value, 15000u);
    drawn.insert(value);
  }
  EXPECT_GT(drawn.size(), 1u) << "a fresh draw at each use";
  // The failure is logged once, at refresh, not at each get.
  EXPECT_EQ(logged_starting("failed to obtain txt records via dns; falling back to defaults").size(), 1u);

  // The configured record stands in once DNS fails.
  set_setting(L"zedef://config/ZIB/TimeoutsFallbackConfig", "ctimeout=3-3");
  timeouts fallback(std::make_shared<tyk::zib::config>());
  fallback.refresh();
  EXPECT_EQ(fallback.get(ctimeout), 3000u);
}

}  // namespace
