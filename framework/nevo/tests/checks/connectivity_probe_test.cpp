// The connectivity probe against the test kit's loopback HTTP server: what each kind of
// answer means, what goes on the wire, how IPv4 and IPv6 transfers follow each other, and
// that neither an endless reply nor a slow one holds a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "checks_fixture.h"
#include "kq/machine/icmp.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "tyk/framework/nevo/internet_connectivity_check_executor.h"

namespace nevo_test {
namespace {

namespace icmp = kq::machine::icmp;
namespace net = kq::testing::net;
using tyk::nevo::connectivity_e;

// Only this exact text counts as the probe server's answer. Under the cases below it means
// internet whatever the status code, while the same text with a trailing newline already means a
// captive portal.
constexpr char kExpected[] = "Network Connectivity Check";

// server_ is a member, so it is already listening when SetUp runs and its port can go into the
// ProbePort setting that every probe made afterwards targets.
class ProbeTest : public ChecksTest {
 protected:
  void SetUp() override {
    ChecksTest::SetUp();
    set_setting(L"ProbePort", DWORD(server_.port()));
  }
  // Each call builds a new probe with whatever logger_ holds at that moment, so a case that swaps
  // logger_ first gets a log of its own.
  std::unique_ptr<tyk::nevo::internet_connectivity_check_executor_intf> make_probe() {
    return tyk::nevo::internet_connectivity_check_executor::factory().create(logger_, bxlog::logger_holder());
  }
  // The tests expect one result per source, in the order of the sources. An empty source list
  // gives an empty vector.
  std::vector<connectivity_e> probe(tyk::nevo::internet_connectivity_check_executor_intf& p,
                                    const std::vector<ip::addr>& sources) {
    std::vector<connectivity_e> results;
    p.check_internet_connectivity(results, sources);
    return results;
  }

  net::HttpServer server_;
};

TEST_F(ProbeTest, AnswerKindsGiveTheirConnectivity) {
  struct Case {
    const char* name;
    bool named;            // the hosts file names the probe host
    net::Reply reply;
    const char* source;
    bool ping_answers;
    connectivity_e expected;
    std::vector<std::string> lines;  // logged
  };
  // Logged whenever the probe host cannot be looked up and the probe falls back to checking
  // without DNS; both unknown-name cases expect it.
  const std::string cant_resolve = "translate_response.fail curl, running check for internet without DNS [code:0x00000006]";
  const Case cases[] = {
      {"exact body", true, net::Reply::text(200, kExpected), "127.0.0.1", false, tyk::nevo::INTERNET, {}},
      {"any status", true, net::Reply::text(503, kExpected), "127.0.0.1", false, tyk::nevo::INTERNET, {}},
      {"line end", true, net::Reply::text(200, std::string(kExpected) + "\n"), "127.0.0.1", false,
       tyk::nevo::CAPTIVE_PORTAL, {"Most likely captive portal"}},
      {"login redirect", true, net::Reply::redirect(302, "http://login.test.example/"), "127.0.0.1", false,
       tyk::nevo::CAPTIVE_PORTAL, {"Most likely captive portal"}},
      {"source no interface has", true, net::Reply::text(200, kExpected), "192.0.2.1", false, tyk::nevo::NONE,
       {"unable to send request from interface => no connectivity [code:0x0000002d]"}},
      {"unknown name, silent pings", false, net::Reply::text(200, kExpected), "127.0.0.1", false,
       tyk::nevo::LOCAL_NETWORK, {cant_resolve, "translate_response.fail curl [code:0x00000006]"}},
      {"unknown name, a resolver answers", false, net::Reply::text(200, kExpected), "127.0.0.1", true,
       tyk::nevo::INTERNET_NO_DNS, {cant_resolve}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mapping the probe host to loopback lets the lookup succeed. An empty hosts file makes it
    // fail and sends the probe down the no-DNS path with its pings.
    set_hosts(c.named ? std::string("127.0.0.1 ") + kProbeHost + "\n" : "");
    // With the lookup failed, a resolver address that answers pings gives INTERNET_NO_DNS and a
    // silent one gives LOCAL_NETWORK.
    if (c.ping_answers) {
      icmp::set_answer("127.0.0.53", icmp::kAnySource, {});
    } else {
      icmp::set_silent("127.0.0.53", icmp::kAnySource);
    }
    server_.route("/ncc.txt", c.reply);
    // A fresh recorder per case, so each expected line must appear exactly once within that case
    // alone.
    logger_ = std::make_shared<RecordingLogger>(0);
    auto p = make_probe();
    EXPECT_EQ(probe(*p, {address(c.source)}), std::vector<connectivity_e>{c.expected});
    for (const auto& line : c.lines) EXPECT_EQ(lines_with(line).size(), 1u) << line;
    // A case that lists no lines also requires that no translate_response line was logged at all.
    if (c.lines.empty()) {
      EXPECT_TRUE(lines_with("translate_response").empty());
    }
  }
  // The silent resolver was asked five times from the source, the answering one once.
  const auto pings = icmp::requests();
  // The ICMP record is not cleared between cases, so it holds every case's pings: 5 + 1 = 6, none
  // from the cases whose lookup succeeded.
  ASSERT_EQ(pings.size(), 6u);
  // The first recorded ping is the silent case's, sent from the probe's source to the resolver
  // address.
  EXPECT_EQ(pings[0].source, "127.0.0.1");
  EXPECT_EQ(pings[0].destination, "127.0.0.53");
}

// One probe instance across calls. The address found by the first, successful lookup is reused
// when the second lookup fails, so the request still reaches the server but is reported as
// INTERNET_NO_DNS.
TEST_F(ProbeTest, RememberedAddressServesWhenTheLookupFails) {
  name_check_hosts();
  server_.route("/ncc.txt", net::Reply::text(200, kExpected));
  auto p = make_probe();
  EXPECT_EQ(probe(*p, {address("127.0.0.1")}), std::vector<connectivity_e>{tyk::nevo::INTERNET});
  set_hosts("");
  EXPECT_EQ(probe(*p, {address("127.0.0.1")}), std::vector<connectivity_e>{tyk::nevo::INTERNET_NO_DNS});
  // Both calls reached the server, the second through the remembered address.
  EXPECT_EQ(server_.requests().size(), 2u);
  // No sources: the server is still looked up, nothing is sent.
  EXPECT_TRUE(probe(*p, {}).empty());
  // Two failed lookups are logged: the second probe call's and the empty-source call's.
  EXPECT_EQ(lines_with("host_resolver.resolve_host.fail [host_name: ncc.test.example").size(), 2u);
}

// IPv4 replies carry the expected text but are held back 300 ms, and IPv6 replies answer at once
// with other text. The results therefore show which family each source used, and the arrival times
// show whether IPv6 waited for IPv4.
TEST_F(ProbeTest, SendsItsRequestAndRunsIpv6AfterIpv4) {
  name_check_hosts();
  std::mutex lock;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals;
  server_.route("/ncc.txt", [&](const net::Request& request) {
    std::lock_guard<std::mutex> hold(lock);
    arrivals.emplace_back(request.peer, std::chrono::steady_clock::now());
    // A peer without ':' is an IPv4 peer. IPv6 peers get a body other than kExpected, which the
    // probe reports as a captive portal.
    net::Reply reply = net::Reply::text(200, request.peer.find(':') == std::string::npos ? kExpected : "portal");
    if (request.peer.find(':') == std::string::npos) reply.delay = std::chrono::milliseconds(300);
    return reply;
  });
  std::vector<ip::addr> sources = {address("127.0.0.1"), address("127.0.0.2"), address("127.0.0.3")};
  std::vector<connectivity_e> expected(3, tyk::nevo::INTERNET);
  // IPv6 sources are added only when the server also listens on ::1. Inserting one at index 1
  // interleaves the families, so matching expected shows that results keep source order even
  // though IPv6 transfers come later.
  if (server_.has_ipv6()) {
    sources.insert(sources.begin() + 1, address("::1"));
    sources.push_back(address("::1"));
    expected.insert(expected.begin() + 1, tyk::nevo::CAPTIVE_PORTAL);
    expected.push_back(tyk::nevo::CAPTIVE_PORTAL);
  }
  auto p = make_probe();
  EXPECT_EQ(probe(*p, sources), expected);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), sources.size());
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/ncc.txt");
    // Every request, of either family, is a GET of the probe path with the probe's fixed
    // User-Agent.
    EXPECT_EQ(r.header("User-Agent"), "Zentu NCC");
  }
  std::vector<std::string> peers;
  for (const auto& r : requests) peers.push_back(r.peer);
  // Sorted because arrival order is not what this checks. '1' sorts before ':', so the IPv4 texts
  // come first, just as in bound.
  std::sort(peers.begin(), peers.end());
  std::vector<std::string> bound = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  if (server_.has_ipv6()) bound.insert(bound.end(), {"::1", "::1"});
  EXPECT_EQ(peers, bound);  // each transfer went out from its source
  if (server_.has_ipv6()) {
    // Every IPv6 request came once the last IPv4 reply (300 ms late) was in.
    std::chrono::steady_clock::time_point last4{}, first6 = std::chrono::steady_clock::time_point::max();
    // last4 starts at the clock's epoch and first6 at its maximum, so the first real arrival of
    // each family replaces them.
    for (const auto& [peer, at] : arrivals) {
      if (peer.find(':') == std::string::npos) last4 = std::max(last4, at);
      else first6 = std::min(first6, at);
    }
    // Compared with 250 ms rather than the full 300 ms delay, leaving 50 ms of slack.
    EXPECT_GE(first6 - last4, std::chrono::milliseconds(250));
  }
}

// With a transfer time limit of 2, neither a dripping reply nor an endless one may keep the probe
// running.
TEST_F(ProbeTest, EndlessAndSlowRepliesEndTheirTransfers) {
  name_check_hosts();
  set_setting(L"TransferTimeLimit", DWORD(2));
  net::Reply endless;
  // 2^40 bytes, sent chunked, so no length announces an end.
  endless.generated_size = uint64_t(1) << 40;
  endless.chunked = true;
  net::Reply drip;
  drip.generated_size = 1000;
  drip.piece_size = 10;
  // 1000 bytes in 10-byte pieces, one piece per 1000 ms, is 100 pieces, or about 100 s if not cut
  // off; the check below allows 10 s.
  drip.pace = std::chrono::milliseconds(1000);
  server_.route("/ncc.txt", drip);

  auto p = make_probe();
  const auto started = std::chrono::steady_clock::now();
  // The cut-off drip yields LOCAL_NETWORK, not a portal.
  EXPECT_EQ(probe(*p, {address("127.0.0.1")}), std::vector<connectivity_e>{tyk::nevo::LOCAL_NETWORK});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // An endless reply is cut at the limit: it is no expected text.
  server_.route("/ncc.txt", endless);
  // A new probe for the endless reply, whose cut transfer ends as CAPTIVE_PORTAL, unlike the
  // drip's LOCAL_NETWORK.
  auto q = make_probe();
  EXPECT_EQ(probe(*q, {address("127.0.0.1")}), std::vector<connectivity_e>{tyk::nevo::CAPTIVE_PORTAL});
}

// A reply that never comes keeps the transfer open until disable is called from another thread.
TEST_F(ProbeTest, DisableEndsARunningBatch) {
  name_check_hosts();
  net::Reply hang;
  hang.hang = true;
  server_.route("/ncc.txt", hang);
  auto p = make_probe();
  // The probe runs on its own thread and captures p by reference. running.get() below is reached
  // while p is still alive.
  auto running = std::async(std::launch::async, [&] { return probe(*p, {address("127.0.0.1")}); });
  // Waits until the server holds the request, so disable hits a transfer already under way.
  ASSERT_TRUE(kq::testing::eventually([&] { return server_.requests().size() == 1; }));
  p->disable();
  // The running batch ends by throwing connectivity_check_disabled instead of returning results.
  EXPECT_THROW(running.get(), tyk::nevo::connectivity_check_disabled);
  // Later calls end before any transfer.
  EXPECT_THROW(probe(*p, {address("127.0.0.1")}), tyk::nevo::connectivity_check_disabled);
  // Still one request: the disabled probe sent nothing on its second call.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace nevo_test
