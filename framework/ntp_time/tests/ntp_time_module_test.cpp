// The network-time module against loopback NTP servers: which server's time it takes, how
// its clock runs on, how runs start and fail, its connectivity gate and its module access.
#include <gtest/gtest.h>
#include <windows.h>
#include <kq_clock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "ntp_time/ntp_time_module.h"
#include "ntp_time_fixture.h"
#include "serialization/data_holders.h"
#include "tasklib/registrations.h"
#include "tasklib/task_container.h"
#include "tasklib/timeout.h"

namespace {

using kq::testing::eventually;
using kq::testing::json;
using ntp_time_test::kBase;
using ntp_time_test::NtpTimeTest;
using tyk::ntp_time::detail::NtpTimeModule;

// The module's 100-ns units: 10,000,000 per second, and 10,000 per millisecond.
constexpr int64_t kUnitsPerSecond = 10000000;
// The framework error codes the module throws, as its interface lists them.
constexpr int64_t kTimeSkew = 1398, kInvalidTime = 1901, kNetworkNotAvailable = 5035;

// The payloads of "app.utils.ntpTime.updated": "<type>:<text>".
class UpdatedEvents {
 public:
  UpdatedEvents() {
    // The subscription is held in registrations_, so events are collected while this object lives.
    registrations_.add(tyk::event_routing::subscribe_event(
        "app.utils.ntpTime.updated",
        [this](const std::string&, const tyk::event_routing::data_holder& data,
               const tyk::event_routing::routing_parameters&) {
          std::string buffer;
          // The string may be written into buffer or found elsewhere; a null result is shown as
          // "?" and missing data as "none", so a payload that is an empty string arrives as
          // "string:".
          const std::string* text = tyk::serialization::data_to_string(data, buffer);
          arrivals.add(std::string(data ? data->GetData()->TypeName() : "none") + ":" + (text ? *text : "?"));
        },
        ""));
  }
  kq::testing::Arrivals<std::string> arrivals;

 private:
  tyk::tasklib::registrations registrations_;
};

// Waits until the module's runs have ended. A run raises its event and hands its result
// over as its last steps, before its task ends, and a call meanwhile joins that run instead
// of starting one. The runs are the only tasks of this program's task container.
bool runs_ended() {
  // Waits at most 20 s and returns whether the container emptied within that time.
  return tyk::tasklib::detail::module_task_container()->wait(tyk::threading::universal_timeout::milliseconds(20000));
}

// The code of the framework error `f` throws; -1 when it returns, -2 for anything else.
template <class F>
int64_t code_of(F f) {
  // Only the framework error yields its own code, so an unexpected exception type shows up as -2
  // instead of passing as some code.
  try {
    f();
  } catch (const tyk::exceptions::error& e) {
    return e.code();
  } catch (...) {
    return -2;
  }
  return -1;
}

// Whole milliseconds of the steady clock. The test clock's advances move it too, which is why the
// tests subtract those advances when they measure real time.
int64_t steady_ms() { return tyk::threading::steady_now_ns() / 1000000; }

class NtpTimeModuleTest : public NtpTimeTest {
 protected:
  // The last line of the log that begins so; empty when none.
  std::string last_logged(const std::string& start) const {
    std::string found;
    for (const std::string& line : logged())
      if (line.rfind(start, 0) == 0) found = line;
    return found;
  }
};

TEST_F(NtpTimeModuleTest, TakesTheTimeClosestToTheOthersAndRunsOnWithTheSteadyClock) {
  // Each row lists the servers' offsets from kBase in seconds and the offset the module is
  // expected to take.
  struct Case {
    std::vector<int64_t> offsets;
    int64_t taken;
  } cases[] = {
      {{1000, 1002, 5000}, 1002},  // sums of distances 4002, 4000 and 7998 s
      {{1000, 1002}, 1000},        // equal sums: the first host
      {{1002, 1000}, 1002},
  };
  const std::string synchronized = "2 ntp_time: synchronized to NTP time ";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offsets));
    start_servers(c.offsets);
    // One host per server, in server order, so "the first host" is the server with the first
    // offset.
    set_hosts(c.offsets.size() == 3 ? L"127.0.0.1;127.0.0.2;127.0.0.3" : L"127.0.0.1;127.0.0.2");
    UpdatedEvents events;
    // The log file collects lines across rows, so each row compares against the count it started
    // with.
    const size_t lines_before = count_logged(synchronized);
    auto module = std::make_shared<NtpTimeModule>();
    int64_t time = 0;
    // GetTime returns its own argument, not a copy.
    EXPECT_EQ(&module->GetTime(time, true), &time);
    // Taken right after the read, so that the real time spent later can be bounded.
    const int64_t read_ms = steady_ms();
    // The estimate is the server's time plus half the time on the wire.
    EXPECT_GE(time, (kBase + c.taken) * kUnitsPerSecond);
    EXPECT_LT(time, (kBase + c.taken + 1) * kUnitsPerSecond);
    std::set<std::string> stamps;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      // Every host is asked exactly once in the single run.
      EXPECT_EQ(server(i).requests(), 1);
      const std::string request = server(i).received().at(0);
      // A request is 48 bytes, and its first 40 bytes are always the same.
      ASSERT_EQ(request.size(), 48u);
      EXPECT_EQ(request.substr(0, 40), std::string("\x08", 1) + std::string(39, '\0'));
      // The transmit timestamp: unpredictable, so each request has its own.
      EXPECT_NE(request.substr(40), std::string(8, '\0'));
      stamps.insert(request.substr(40));
    }
    // As many distinct stamps as requests: no two requests in the run share a transmit timestamp.
    EXPECT_EQ(stamps.size(), c.offsets.size());
    EXPECT_EQ(count_logged(synchronized), lines_before + 1);
    const std::string seconds = std::to_string(time / kUnitsPerSecond);
    // Offset 1000 s after kBase's midnight gives 00:16:40, and offset 1002 s gives 00:16:42; the
    // seconds since 1970 follow in brackets.
    EXPECT_EQ(last_logged(synchronized), synchronized + "01/01/30 00:" + (c.taken == 1000 ? "16:40" : "16:42") +
                                             " (" + seconds + ")")
        << "the locale's date and time, in UTC";
    ASSERT_TRUE(events.arrivals.wait_for(1));

    // Now runs on with the steady clock (the machine's test clock moves it), and with the
    // real time this test took meanwhile, however long a loaded machine made it.
    kq_clock_advance(60000);
    int64_t later = 0;
    module->GetTime(later, false);
    const int64_t real_ms = steady_ms() - read_ms;
    EXPECT_GE(later - time, 60 * kUnitsPerSecond);
    // The upper bound allows one extra second for the read itself plus the real time that passed:
    // 40 real ms, for example, add 400,000 units.
    EXPECT_LT(later - time, 61 * kUnitsPerSecond + real_ms * (kUnitsPerSecond / 1000));
    // Read after `later`, so this value can be a second further on but never behind.
    const int64_t whole = module->GetTimeSeconds(false);
    EXPECT_GE(whole, later / kUnitsPerSecond);
    EXPECT_LE(whole, later / kUnitsPerSecond + 1);
    // A synchronised module does not run again when synchronizeIfNeeded is true.
    module->GetTime(later, true);
    EXPECT_EQ(server(0).requests(), 1) << "synchronised once, never again unless asked";
    // Exactly one event came from the run, and its payload is an empty string.
    EXPECT_EQ(events.arrivals.values(), std::vector<std::string>{"string:"});
  }
}

TEST_F(NtpTimeModuleTest, TheFirstCallersShareOneRun) {
  start_servers({0, 1});
  set_hosts(L"127.0.0.1;127.0.0.2");
  auto module = std::make_shared<NtpTimeModule>();
  int64_t unused = 0;
  // Without synchronizeIfNeeded an unsynchronised module refuses to answer and asks no server.
  EXPECT_EQ(code_of([&] { module->GetTime(unused, false); }), kTimeSkew) << "before any run";
  EXPECT_EQ(server(0).requests(), 0);

  int64_t first = 0, second = 0;
  // Two threads call for the first time at once; one server request each below shows that they
  // shared one run.
  std::thread other([&] { module->GetTime(second, true); });
  module->GetTime(first, true);
  other.join();
  EXPECT_EQ(server(0).requests(), 1);
  EXPECT_EQ(server(1).requests(), 1);
  EXPECT_GE(first, kBase * kUnitsPerSecond);
  EXPECT_GE(second, kBase * kUnitsPerSecond);
  // Both answers come from the same reference, so they differ only by the time between the two
  // reads.
  EXPECT_LT(std::max(first, second) - std::min(first, second), 5 * kUnitsPerSecond);
}

TEST_F(NtpTimeModuleTest, DisabledItAnswersTheSystemClock) {
  start_servers({0});
  // Both "none" and an empty host list disable synchronisation.
  for (const wchar_t* hosts : {L"none", L""}) {
    SCOPED_TRACE(std::string(hosts[0] ? "none" : "empty"));
    set_hosts(hosts);
    UpdatedEvents events;
    const size_t before = count_logged("2 ntp_time: NTP synchronization disabled");
    auto module = std::make_shared<NtpTimeModule>();
    int64_t time = 0;
    module->GetTime(time, true);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Moves FILETIME's count from its 1601 origin to the module's 1970 origin, so the two readings
    // can be compared.
    const int64_t system = static_cast<int64_t>((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                           116444736000000000;
    // The window is wider below than above, because the module's reading was taken before the
    // system clock's.
    EXPECT_LE(time, system + kUnitsPerSecond);
    EXPECT_GT(time, system - 5 * kUnitsPerSecond);
    EXPECT_EQ(count_logged("2 ntp_time: NTP synchronization disabled"), before + 1);
    // Dropping the module first means that any run it had has ended before the events are counted.
    module.reset();
    EXPECT_EQ(events.arrivals.size(), 0u);
  }
  // A disabled module never asks a server, in either row.
  EXPECT_EQ(server(0).requests(), 0);
}

TEST_F(NtpTimeModuleTest, FailedRunsLeaveTheModuleUnsynchronised) {
  using kq::testing::net::NtpServer;
  // Each row gives a host list, an optional change to the first two servers, the code synchronize
  // must throw and how many "incorrect NTP time" lines it adds.
  struct Case {
    const char* what;
    const wchar_t* hosts;
    void (*servers)(NtpServer& first, NtpServer& second);
    int64_t code;
    size_t incorrect;  // "incorrect NTP time ... returned" lines
  } cases[] = {
      {"a list without hosts", L";", nullptr, kInvalidTime, 0},
      {"every transmit time in 1900", L"127.0.0.1;127.0.0.2",
       [](NtpServer& first, NtpServer& second) {
         first.answer(NtpServer::timestamp(kBase), 1);
         second.answer(NtpServer::timestamp(kBase), 1);
       },
       kTimeSkew, 2},
      {"the only reply short", L"127.0.0.1", [](NtpServer& first, NtpServer&) { first.short_reply(20); },
       ERROR_BAD_FORMAT, 0},
      {"the last host unknown", L"nowhere.test.example", nullptr, 11001 /* WSAHOST_NOT_FOUND */, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_servers({0, 1});
    // The servers are shaped before the module exists, so its first run already sees the change.
    if (c.servers) c.servers(server(0), server(1));
    set_hosts(c.hosts);
    const size_t before = count_logged("5 ntp_time: incorrect NTP time ");
    UpdatedEvents events;
    auto module = std::make_shared<NtpTimeModule>();
    // synchronize(false) waits for the run and rethrows its failure code.
    EXPECT_EQ(code_of([&] { module->synchronize(false); }), c.code);
    EXPECT_EQ(count_logged("5 ntp_time: incorrect NTP time "), before + c.incorrect);
    int64_t unused = 0;
    // A failed run sets no reference, whatever the reason it failed.
    EXPECT_EQ(code_of([&] { module->GetTime(unused, false); }), kTimeSkew) << "still not synchronised";
    EXPECT_EQ(events.arrivals.size(), 0u);
  }
  // R + ((R - T) + wire) / 2 with T in the first instant of 1900 lies past 2036.
  EXPECT_EQ(last_logged("5 ntp_time: incorrect NTP time "), "5 ntp_time: incorrect NTP time 3944678400 returned");
}

// Seconds since 1970 of a UTC date.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // Days from civil, for the proleptic Gregorian calendar.
  year -= month <= 2;
  // Example: utc(2020, 1, 1) makes year 2019, era 5, yoe 19, doy 306 and doe 7245; 730485 + 7245 -
  // 719468 gives 18262 days, which is 1577836800 s.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + hour * 3600 + minute * 60 + second;
}

TEST_F(NtpTimeModuleTest, RepliesThatAreNoServersAnswerLeaveTheClockAlone) {
  using kq::testing::net::NtpServer;
  start_servers({0});
  set_hosts(L"127.0.0.1");
  UpdatedEvents events;
  auto module = std::make_shared<NtpTimeModule>();
  int64_t reference = 0;
  module->GetTime(reference, true);
  // An offset of 0 and a sub-second wire time give exactly kBase in whole seconds.
  ASSERT_EQ(reference / kUnitsPerSecond, kBase);
  // The first run must raise its event and end, so that each row's synchronize starts a run of its
  // own instead of joining this one.
  ASSERT_TRUE(events.arrivals.wait_for(1));
  ASSERT_TRUE(runs_ended());

  const int64_t hour = 3600;
  struct Case {
    const char* what;
    std::function<void(NtpServer&)> shape;
    int64_t code;
    std::string logged;  // the one line naming the reason
  } cases[] = {
      {"a client's reply (mode 3)", [](NtpServer& s) { s.header(0x1B, 1); }, kTimeSkew,
       "5 ntp_time: NTP host 127.0.0.1 skipped (1398): NTP reply refused: mode 3, not a server's"},
      {"a kiss-o'-death", [](NtpServer& s) { s.header(0x24, 0, "RATE"); }, kTimeSkew,
       "5 ntp_time: NTP host 127.0.0.1 skipped (1398): NTP reply refused: kiss-o'-death RATE"},
      {"stratum 16", [](NtpServer& s) { s.header(0x24, 16); }, kTimeSkew,
       "5 ntp_time: NTP host 127.0.0.1 skipped (1398): NTP reply refused: stratum 16, not synchronised"},
      {"leap indicator 3", [](NtpServer& s) { s.header(0xE4, 1); }, kTimeSkew,
       "5 ntp_time: NTP host 127.0.0.1 skipped (1398): NTP reply refused: leap indicator 3, not synchronised"},
      {"an origin that is not the request's", [](NtpServer& s) { s.origin(NtpServer::timestamp(kBase)); }, kTimeSkew,
       "5 ntp_time: NTP host 127.0.0.1 skipped (1398): NTP reply refused: origin timestamp is not the request's"},
      {"transmit timestamp 0", [&](NtpServer& s) { s.answer(NtpServer::timestamp(kBase + hour), 0); }, kTimeSkew,
       "5 ntp_time: NTP host 127.0.0.1 skipped (1398): NTP reply refused: transmit timestamp 0"},
      {"a short reply", [](NtpServer& s) { s.short_reply(47); }, ERROR_BAD_FORMAT,
       "5 ntp_time: NTP host 127.0.0.1 skipped (11): Short NTP reply from 127.0.0.1"},
      {"1976", [](NtpServer& s) { s.answer(NtpServer::timestamp(utc(1976, 1, 1)), NtpServer::timestamp(utc(1976, 1, 1))); },
       kTimeSkew, "5 ntp_time: incorrect NTP time " + std::to_string(utc(1976, 1, 1)) + " returned"},
      // Past NTP's era: its 32-bit seconds turn over to 1939.
      {"2076", [](NtpServer& s) { s.answer(NtpServer::timestamp(utc(2076, 1, 1)), NtpServer::timestamp(utc(2076, 1, 1))); },
       kTimeSkew, "5 ntp_time: incorrect NTP time " + std::to_string(utc(2076, 1, 1) - (int64_t(1) << 32)) + " returned"},
      // The connected socket takes the server's own address and port only: the reply is
      // never read, and the host's time-out passes.
      {"a reply from another port", [](NtpServer& s) { s.answer_from("127.0.0.1"); }, 10060 /* WSAETIMEDOUT */,
       "5 ntp_time: NTP host 127.0.0.1 skipped (10060): NTP exchange with 127.0.0.1 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each row, so that its request count starts at zero and only the row's
    // change spoils an answer an hour ahead.
    start_servers({hour});  // a good reply would move the clock by an hour
    c.shape(server(0));
    const size_t before = count_logged(c.logged);
    EXPECT_EQ(code_of([&] { module->synchronize(false); }), c.code);
    // Each row is a single request, with no retry against the same host.
    EXPECT_EQ(server(0).requests(), 1);
    EXPECT_EQ(count_logged(c.logged), before + 1);
    int64_t time = 0;
    module->GetTime(time, true);
    // The earlier reference run on by the time the row took, not an hour on.
    EXPECT_GE(time / kUnitsPerSecond, kBase);
    EXPECT_LT(time / kUnitsPerSecond, kBase + 60);
    EXPECT_EQ(server(0).requests(), 1) << "GetTime asked nobody";
  }
  // Only the first, good run raised an event; none of the refused replies did.
  EXPECT_EQ(events.arrivals.size(), 1u);

  // A clean server after all the refusals, to show that they left the module able to take a good
  // answer.
  start_servers({hour});
  module->synchronize(false);
  int64_t time = 0;
  module->GetTime(time, false);
  EXPECT_GE(time / kUnitsPerSecond, kBase + hour) << "a good reply after them is taken";
  EXPECT_LT(time / kUnitsPerSecond, kBase + hour + 2);
  ASSERT_TRUE(events.arrivals.wait_for(2));
}

TEST_F(NtpTimeModuleTest, ARefusedReplyLeavesTheModuleToSynchroniseAgain) {
  using kq::testing::net::NtpServer;
  start_servers({0});
  // A 1976 time lies outside the module's window, so the reply is refused.
  server(0).answer(NtpServer::timestamp(utc(1976, 1, 1)), NtpServer::timestamp(utc(1976, 1, 1)));
  set_hosts(L"127.0.0.1");
  auto module = std::make_shared<NtpTimeModule>();
  int64_t time = 0;
  // With synchronizeIfNeeded the failed run's code reaches the caller of GetTime.
  EXPECT_EQ(code_of([&] { module->GetTime(time, true); }), kTimeSkew);
  EXPECT_EQ(code_of([&] { module->GetTime(time, false); }), kTimeSkew) << "no reference taken";
  // The next request for the time asks again, and a good answer is served.
  server(0).answer(NtpServer::timestamp(kBase), NtpServer::timestamp(kBase));
  // The reference is still unset, so this call runs again and takes the new answer.
  module->GetTime(time, true);
  EXPECT_EQ(time / kUnitsPerSecond, kBase);
  // One request from the failed run and one from this run.
  EXPECT_EQ(server(0).requests(), 2);
}

TEST_F(NtpTimeModuleTest, TheTimesItServesEndWith2036AndBeginWith2020) {
  using kq::testing::net::NtpServer;
  struct Case {
    const char* what;
    int64_t seconds;
    bool taken;
  } cases[] = {
      {"a second before 2020", utc(2019, 12, 31, 23, 59, 59), false},
      {"2020-01-01 00:00:00", utc(2020, 1, 1), true},
      {"a second before 2036", utc(2035, 12, 31, 23, 59, 59), true},
      {"2036-01-01 00:00:00", utc(2036, 1, 1), true},
      {"a second after", utc(2036, 1, 1, 0, 0, 1), false},
  };
  // Pins the helper against the window's two ends before the rows rely on it.
  ASSERT_EQ(utc(2036, 1, 1), 2082758400);
  ASSERT_EQ(utc(2020, 1, 1), 1577836800);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_servers({0});
    server(0).answer(NtpServer::timestamp(c.seconds), NtpServer::timestamp(c.seconds));
    set_hosts(L"127.0.0.1");
    auto module = std::make_shared<NtpTimeModule>();
    int64_t time = 0;
    // Refused rows must log the exact seconds sent and must leave GetTime failing.
    if (!c.taken) {
      EXPECT_EQ(code_of([&] { module->synchronize(false); }), kTimeSkew);
      EXPECT_EQ(last_logged("5 ntp_time: incorrect NTP time "),
                "5 ntp_time: incorrect NTP time " + std::to_string(c.seconds) + " returned");
      EXPECT_EQ(code_of([&] { module->GetTime(time, false); }), kTimeSkew);
      continue;
    }
    module->GetTime(time, true);
    EXPECT_EQ(time / kUnitsPerSecond, c.seconds);
    // The window's end is inclusive up to the end of this second, so this row also checks the
    // second after it.
    if (c.seconds == utc(2036, 1, 1)) {
      // Its last second is served to its end; the next is not. The module's clock runs on
      // in real time too (the wire's half and this test's own pace), so the test moves it
      // to 100 ms before the end and only holds it to that when less real time went by.
      module->GetTime(time, false);
      const int64_t read_ms = steady_ms();
      // The units left in the last second, turned into milliseconds: 0.3 s into that second, for
      // example, leaves 7,000,000 units, which is 700 ms.
      const int64_t to_end_ms = ((c.seconds + 1) * kUnitsPerSecond - time) / 10000;
      ASSERT_GT(to_end_ms, 100);
      kq_clock_advance(to_end_ms - 100);
      // Wrapping the expectation in code_of turns a throw into a code, and a return into -1.
      const int64_t served = code_of([&] { EXPECT_EQ(module->GetTimeSeconds(false), c.seconds); });
      // The steady reading includes the test clock's advance, so that advance is subtracted to
      // leave only the real time.
      const int64_t real_ms = steady_ms() - read_ms - (to_end_ms - 100);
      // Once 100 real ms have passed, the module's clock may already be past the end, so the check
      // is skipped then.
      if (real_ms < 100) {
        EXPECT_EQ(served, -1) << "refused " << real_ms << " ms of real time before the end";
      }
      kq_clock_advance(101);  // past the end, whatever part of a millisecond was cut above
      EXPECT_EQ(code_of([&] { module->GetTimeSeconds(false); }), kTimeSkew);
    }
  }
}

TEST_F(NtpTimeModuleTest, WithoutInternetNoServerIsAsked) {
  start_servers({0});
  set_hosts(L"127.0.0.1");
  // Levels of 300 and 200 count as no internet here; later tests use 500 for internet.
  ntp_time_test::ConnectivityResponder responder(json(R"({"ipv4": 300, "ipv6": 200})"));
  auto module = std::make_shared<NtpTimeModule>();
  // Creating the module asks for connectivity once, before any synchronisation.
  EXPECT_EQ(responder.asked(), 1);
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), kNetworkNotAvailable);
  int64_t unused = 0;
  EXPECT_EQ(code_of([&] { module->GetTime(unused, true); }), kNetworkNotAvailable);
  // A failed run caused by no internet also leaves the reference unset.
  EXPECT_EQ(code_of([&] { module->GetTime(unused, false); }), kTimeSkew) << "the reference stays unset";
  EXPECT_EQ(server(0).requests(), 0);
}

TEST_F(NtpTimeModuleTest, TheEnginesInitialisationIsAskedAgain) {
  start_servers({0});
  set_hosts(L"127.0.0.1");
  // Only an IPv4 level of 300 is given: no internet at first.
  ntp_time_test::ConnectivityResponder responder(json(R"({"ipv4": 300})"));
  UpdatedEvents events;
  auto module = std::make_shared<NtpTimeModule>();
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), kNetworkNotAvailable);

  // A reply with only an IPv6 level, written as a floating-point value, which then counts as
  // internet.
  responder.set_reply(json(R"({"ipv6": 500.0})"));
  // This event makes the module ask for connectivity again; the new answer starts its first run.
  tyk::event_routing::RaiseJsonEvent("app.nevo.initialized", Json::Value(), {});
  ASSERT_TRUE(events.arrivals.wait_for(1)) << "the new answer's internet starts the first run";
  EXPECT_EQ(responder.asked(), 2);
  EXPECT_EQ(server(0).requests(), 1);
}

TEST_F(NtpTimeModuleTest, FailingHostsAreSkippedForTheNext) {
  struct Case {
    const char* what;
    void (*first)(kq::testing::net::NtpServer&);
    bool waits;  // the receive time-out of 3000 ms passes before the next host
  } cases[] = {
      {"a short reply", [](kq::testing::net::NtpServer& s) { s.short_reply(20); }, false},
      {"a silent host", [](kq::testing::net::NtpServer& s) { s.silent(); }, true},
      {"a reply from another address", [](kq::testing::net::NtpServer& s) { s.answer_from("127.0.0.4"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_servers({100, 200});
    c.first(server(0));
    set_hosts(L"127.0.0.1;127.0.0.2;127.0.0.1");
    auto module = std::make_shared<NtpTimeModule>();
    // Timed to tell a quick skip apart from waiting out the receive time-out.
    const int64_t start = steady_ms();
    int64_t time = 0;
    module->GetTime(time, true);
    const int64_t elapsed = steady_ms() - start;
    EXPECT_EQ(time / kUnitsPerSecond, kBase + 200) << "the second host's time";
    EXPECT_EQ(server(0).requests(), 1) << "a host named twice is asked once";
    EXPECT_EQ(server(1).requests(), 1);
    // A silent host, or a reply from the wrong address, makes the run wait out the 3000 ms
    // time-out before trying the next host.
    if (c.waits)
      EXPECT_GE(elapsed, 3000);
    else
      EXPECT_LT(elapsed, 3000);
  }
}

TEST_F(NtpTimeModuleTest, ConnectivityEventsStartTheFirstRunOnly) {
  start_servers({0});
  set_hosts(L"127.0.0.1");
  UpdatedEvents events;
  auto module = std::make_shared<NtpTimeModule>();
  EXPECT_EQ(server(0).requests(), 0) << "creation alone starts nothing";

  // One event at a time: each is seen (its line logged) before the next goes.
  size_t raised = 0;
  auto raise = [&](const char* data) {
    tyk::event_routing::RaiseJsonEvent("app.nevo.global.connectivity_changed", json(data), {});
    ++raised;
    // Waits until the module has logged this event, so each event is seen before the next is
    // raised.
    ASSERT_TRUE(eventually([&] { return count_logged("0 ntp_time: Internet connectivity: ") == raised; }));
  };
  raise(R"({"connectivity": {"ipv4": 300, "ipv6": 100}})");
  // With levels of 300 and 100 there is no internet, so no run starts.
  EXPECT_EQ(server(0).requests(), 0);
  raise(R"({"connectivity": {"ipv4": 500}})");
  // The first report of internet starts the first run.
  ASSERT_TRUE(events.arrivals.wait_for(1));
  ASSERT_TRUE(runs_ended()) << "the next call must start a run of its own";
  EXPECT_EQ(server(0).requests(), 1);
  int64_t time = 0;
  module->GetTime(time, false);
  EXPECT_EQ(time / kUnitsPerSecond, kBase);

  // Two more reports of internet and one without it; none of them starts a run, because one has
  // already succeeded.
  raise(R"({"connectivity": {"ipv6": 500}})");
  raise(R"({"connectivity": 500})");  // no object: both levels 0
  EXPECT_EQ(server(0).requests(), 1) << "no run after a successful one";
  // The last report said no internet, so an explicit run now fails with that code.
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), kNetworkNotAvailable);
  // The logged level is the higher of the two: 300 for {300, 100}, 500 for each report with a
  // single level of 500, and 0 for the report without an object.
  EXPECT_EQ(count_logged("0 ntp_time: Internet connectivity: 500"), 2u);
  EXPECT_EQ(count_logged("0 ntp_time: Internet connectivity: 300"), 1u);
  EXPECT_EQ(count_logged("0 ntp_time: Internet connectivity: 0"), 1u);
}

TEST_F(NtpTimeModuleTest, RunsAreSharedAndAwaited) {
  start_servers({0});
  // A silent host holds each run until its receive time-out.
  server(0).silent();
  set_hosts(L"127.0.0.1");
  auto module = std::make_shared<NtpTimeModule>();
  module->synchronize(true);
  // The request has arrived, so the run is under way.
  ASSERT_TRUE(eventually([&] { return server(0).requests() == 1; }));
  const int64_t start = steady_ms();
  module->synchronize(true);
  EXPECT_LT(steady_ms() - start, 2000) << "an asynchronous call during a run returns at once";
  // A waiting call joins the running run and gets its failure instead of starting a new one; the
  // single request confirms this.
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), 10060 /* WSAETIMEDOUT */) << "the run's failure";
  EXPECT_EQ(server(0).requests(), 1);

  // Destruction waits for a run.
  module->synchronize(true);
  ASSERT_TRUE(eventually([&] { return server(0).requests() == 2; }));
  const int64_t asked = steady_ms();
  module.reset();
  // The silent host holds this run until its 3000 ms time-out, most of which is still ahead, so
  // dropping the module blocks for at least 2500 ms.
  EXPECT_GE(steady_ms() - asked, 2500);
  EXPECT_EQ(count_logged("7 tasks: task tyk::ntp_time::detail::NtpTimeModule::synchronize: failed without"), 0u)
      << "an asynchronous run's failure is nobody's";
}

TEST_F(NtpTimeModuleTest, OneModuleForTheProcessWithoutALibrary) {
  start_servers({0});
  set_hosts(L"127.0.0.1");
  tyk::ntp_time::INtpTimeModule* module = tyk::ntp_time::GetNtpTimeModule();
  // Repeated calls return the same process-wide module.
  EXPECT_EQ(tyk::ntp_time::GetNtpTimeModule(), module);
  EXPECT_EQ(tyk::ntp_time::detail::AcquireNtpTimeModule().get(), module);
  EXPECT_FALSE(tyk::ntp_time::detail::unload_ntp_time_module()) << "tykclock.dll is never loaded";
  // With the one server at offset 0, the first call synchronises and gives exactly kBase.
  EXPECT_EQ(module->GetTimeSeconds(true), kBase);
  EXPECT_EQ(tyk::ntp_time::GetNtpTimeModule(), module);
}

}  // namespace
