// The connectivity checker with its real probe against the test kit's HTTP server, its
// schedule driven by the machine's test clock.
#include <gtest/gtest.h>
#include <kq_clock.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checks_fixture.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/settled.h"
#include "tyk/framework/nevo/internet_connectivity_checker.h"

namespace nevo_test {
namespace {

namespace net = kq::testing::net;
using tyk::nevo::connectivity_check_record;
using tyk::nevo::connectivity_e;

// The text the probe must read for INTERNET; peers in portal_ get "portal" instead, which the
// tests expect to come back as CAPTIVE_PORTAL.
constexpr char kExpected[] = "Network Connectivity Check";
constexpr GUID kAdapter = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each callback is stored as one list of (source, connectivity) pairs, so a batch reported
// together stays one entry; taken() copies under the same lock as the callback.
struct Handler : tyk::nevo::internet_connectivity_change_handler {
  void on_connectivity_changed(const std::vector<const connectivity_check_record*>& records) override {
    std::vector<std::pair<std::string, connectivity_e>> call;
    for (const auto* r : records) call.emplace_back(r->m_source_ip.to_string(), r->m_connectivity);
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::vector<std::pair<std::string, connectivity_e>>> taken() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  std::mutex lock;
  std::vector<std::vector<std::pair<std::string, connectivity_e>>> calls;
};

class CheckerTest : public ChecksTest {
 protected:
  void SetUp() override {
    ChecksTest::SetUp();
    name_check_hosts();
    // The probe goes to the test server's port; request.peer is the source address the probe used,
    // which is how portal_ picks its peers.
    set_setting(L"ProbePort", DWORD(server_.port()));
    server_.route("/ncc.txt", [this](const net::Request& request) {
      std::lock_guard<std::mutex> hold(lock_);
      return net::Reply::text(200, portal_.count(request.peer) ? "portal" : kExpected);
    });
    // The empty bxlog holder leaves the recording classic logger as the only place checker lines
    // go.
    checker_ = tyk::nevo::internet_connectivity_checker::factory().create(logger_, bxlog::logger_holder());
    registration_ = checker_->register_handler(&handler_);
  }
  void TearDown() override {
    // The registration is released before the checker it came from.
    registration_.reset();
    checker_.reset();
    ChecksTest::TearDown();
  }
  connectivity_e watch(const char* source, connectivity_e initial = tyk::nevo::LOCAL_NETWORK) {
    // An asynchronous check returns what is known now; a new address gets back the initial value
    // it was given.
    return checker_->check_connectivity(tyk::nevo::async_check, kAdapter, address(source), initial);
  }
  size_t probes_from(const std::string& peer) const {
    size_t count = 0;
    for (const auto& r : server_.requests()) count += r.peer == peer;
    return count;
  }
  // Waits for the next probe of `source` and for the worker to finish it.
  void expect_probe(const char* source, size_t count) {
    ASSERT_TRUE(kq::testing::eventually([&] { return probes_from(source) == count; })) << source << " #" << count;
    // The synchronous check serves only to wait for the worker; its result is ignored.
    checker_->check_connectivity(tyk::nevo::sync_check, kAdapter, address(source), 0);
  }
  // No probe of `source` beyond `count` for a moment.
  void expect_no_probe(const char* source, size_t count) {
    // 300 ms of real time is the window in which a probe that should not happen would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probes_from(source), count) << source;
  }
  // Once the worker sleeps in its wait for the next probe.
  void advance(std::chrono::seconds by) {
    // The worker must be waiting before the test clock jumps, or the jump could land while it is
    // still busy; seconds become milliseconds, so 600 s advances by 600000.
    ASSERT_TRUE(kq::testing::settled());
    kq_clock_advance(static_cast<ULONGLONG>(by.count()) * 1000);
  }

  net::HttpServer server_;
  std::mutex lock_;
  std::set<std::string> portal_;  // peers that get the wrong text
  Handler handler_;
  std::unique_ptr<tyk::nevo::internet_connectivity_checker_intf> checker_;
  tyk::nevo::connectivity_change_registration registration_;
};

TEST_F(CheckerTest, NewAddressesWithinTheWindowAreOneBatch) {
  {
    // While the start hold lives the ten watches only queue; they are probed together once it goes
    // out of scope.
    auto hold = checker_->start();
    for (int i = 1; i <= 10; ++i)
      EXPECT_EQ(watch(("127.0.0." + std::to_string(i)).c_str()), tyk::nevo::LOCAL_NETWORK);
  }
  ASSERT_TRUE(kq::testing::eventually([&] { return handler_.taken().size() == 1; }));
  const auto call = handler_.taken()[0];
  ASSERT_EQ(call.size(), 10u);
  for (const auto& [source, connectivity] : call) EXPECT_EQ(connectivity, tyk::nevo::INTERNET) << source;
  EXPECT_EQ(server_.requests().size(), 10u);
  // Known now: the last result at once.
  EXPECT_EQ(watch("127.0.0.4"), tyk::nevo::INTERNET);
}

TEST_F(CheckerTest, LinkLocalSourcesAreNotProbed) {
  auto hold = checker_->start();
  // Unlocked at once, so each watch is handled as it arrives.
  hold.unlock();
  EXPECT_EQ(watch("169.254.1.0"), tyk::nevo::NONE);
  EXPECT_EQ(watch("fe80::1"), tyk::nevo::NONE);
  EXPECT_EQ(checker_->check_connectivity(kAdapter, address("169.254.254.255")), tyk::nevo::NONE);
  EXPECT_EQ(watch("169.254.0.5"), tyk::nevo::LOCAL_NETWORK);
  // Not bound here: the probe says NONE.
  ASSERT_TRUE(kq::testing::eventually([&] { return handler_.taken().size() == 1; }));
  EXPECT_EQ(handler_.taken()[0], (std::vector<std::pair<std::string, connectivity_e>>{{"169.254.0.5", tyk::nevo::NONE}}));
  checker_->stop_checking_connectivity_for_ip(address("169.254.1.0"));
  checker_->stop_checking_connectivity_for_ip(address("fe80::1"));
  EXPECT_EQ(lines_with("stop_checking_connectivity_for_ip.stop it's not checked").size(), 2u);
  EXPECT_EQ(lines_with("check_connectivity_impl.start for").size(), 1u);
}

TEST_F(CheckerTest, ResultsWithoutNameResolutionBackOffToAnHour) {
  checker_->start().unlock();
  watch("127.0.0.1");
  expect_probe("127.0.0.1", 1);
  set_hosts("");  // from now on the probe server is known only by its remembered address
  // 600 s makes the second probe due; without name resolution it reports INTERNET_NO_DNS.
  advance(std::chrono::seconds(600));
  expect_probe("127.0.0.1", 2);
  ASSERT_TRUE(kq::testing::eventually([&] { return handler_.taken().size() == 2; }));
  EXPECT_EQ(handler_.taken()[1][0].second, tyk::nevo::INTERNET_NO_DNS);
  size_t count = 2;
  // The retry gap doubles from 60 s and stops at 3600 s: after 1920 the next would be 3840, so it
  // stays at 3600.
  for (int interval : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    SCOPED_TRACE(interval);
    // 2 s short: the margin for the real time since the probe (the clock counts it too).
    advance(std::chrono::seconds(interval - 2));
    expect_no_probe("127.0.0.1", count);
    advance(std::chrono::seconds(2));
    expect_probe("127.0.0.1", ++count);
  }
  EXPECT_EQ(handler_.taken().size(), 2u);  // unchanged results are not reported
}

// A portal result is probed again every 60 s, while an internet result waits 600 s.
TEST_F(CheckerTest, InternetAndCaptivePortalKeepTheirPeriods) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    portal_.insert("127.0.0.2");
  }
  {
    auto hold = checker_->start();
    watch("127.0.0.1");
    watch("127.0.0.2");
  }
  expect_probe("127.0.0.1", 1);
  expect_probe("127.0.0.2", 1);
  for (size_t minute = 1; minute <= 10; ++minute) {
    SCOPED_TRACE(minute);
    advance(std::chrono::seconds(60));
    expect_probe("127.0.0.2", minute + 1);
    if (minute < 10) {
      EXPECT_EQ(probes_from("127.0.0.1"), 1u);
    }
  }
  expect_probe("127.0.0.1", 2);
  // Asked again 10 s after a probe: due at once, but not probed within 15 s.
  const std::string skip = "skip (checked less then MIN_PERIOD ago) for [source_ip:'127.0.0.1']";
  const size_t skipped = lines_with(skip).size();  // a joining check may have skipped it too
  // Only 10 s after that probe the new watch is skipped, and the log line proves the skip happened
  // rather than a slow probe.
  advance(std::chrono::seconds(10));
  watch("127.0.0.1");
  ASSERT_TRUE(kq::testing::eventually([&] { return lines_with(skip).size() == skipped + 1; }));
  expect_no_probe("127.0.0.1", 2);
}

TEST_F(CheckerTest, WorkerReportsABatchsChangesInOneCall) {
  {
    auto hold = checker_->start();
    for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) watch(source);
  }
  ASSERT_TRUE(kq::testing::eventually([&] { return handler_.taken().size() == 1; }));
  {
    std::lock_guard<std::mutex> hold(lock_);
    portal_ = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  }
  // After 600 s all three are probed again and their new portal results come back in a single
  // call, in order.
  advance(std::chrono::seconds(600));
  ASSERT_TRUE(kq::testing::eventually([&] { return handler_.taken().size() == 2; }));
  EXPECT_EQ(handler_.taken()[1], (std::vector<std::pair<std::string, connectivity_e>>{
                                     {"127.0.0.1", tyk::nevo::CAPTIVE_PORTAL},
                                     {"127.0.0.2", tyk::nevo::CAPTIVE_PORTAL},
                                     {"127.0.0.3", tyk::nevo::CAPTIVE_PORTAL}}));
}

TEST_F(CheckerTest, AddressForgottenDuringItsProbeIsNeitherReportedNorRescheduled) {
  server_.route("/ncc.txt", [](const net::Request& request) {
    net::Reply reply = net::Reply::text(200, kExpected);
    if (request.peer == "127.0.0.1") reply.delay = std::chrono::milliseconds(1000);
    return reply;
  });
  {
    auto hold = checker_->start();
    watch("127.0.0.1");
    watch("127.0.0.2");
  }
  ASSERT_TRUE(kq::testing::eventually([&] { return probes_from("127.0.0.1") == 1; }));
  checker_->stop_checking_connectivity_for_ip(address("127.0.0.1"));
  ASSERT_TRUE(kq::testing::eventually([&] { return handler_.taken().size() == 1; }));
  EXPECT_EQ(handler_.taken()[0],
            (std::vector<std::pair<std::string, connectivity_e>>{{"127.0.0.2", tyk::nevo::INTERNET}}));
  advance(std::chrono::seconds(3600));
  expect_probe("127.0.0.2", 2);
  EXPECT_EQ(probes_from("127.0.0.1"), 1u);
}

TEST_F(CheckerTest, DestroyingDuringAProbeJoinsBothThreads) {
  net::Reply hang;
  hang.hang = true;
  // The server never answers, so the worker is stuck in its probe when the checker is destroyed.
  server_.route("/ncc.txt", hang);
  checker_->start().unlock();
  watch("127.0.0.1");
  ASSERT_TRUE(kq::testing::eventually([&] { return probes_from("127.0.0.1") == 1; }));
  registration_.reset();
  // Destroying on another thread lets a hanging join fail the 20 s wait instead of blocking the
  // whole test.
  auto destroyed = std::async(std::launch::async, [&] { checker_.reset(); });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Each of the two log lines appears once, showing that the worker thread both saw the disable
  // and ended.
  EXPECT_EQ(lines_with("internet_connectivity_checker.thread_procedure.info connectivity check has been disabled")
                .size(),
            1u);
  EXPECT_EQ(lines_with("internet_connectivity_checker.thread_procedure.stop").size(), 1u);
}

}  // namespace
}  // namespace nevo_test
