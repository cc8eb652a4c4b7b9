// The network-time module against loopback NTP servers: which server's time it takes, how
// its clock runs on, how runs start and fail, its connectivity gate and its module access.
#include <gtest/gtest.h>
#include <windows.h>
#include <kq_clock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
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
#include "tasklib/timeout.h"

namespace {

using kq::testing::eventually;
using kq::testing::json;
using ntp_time_test::kBase;
using ntp_time_test::NtpTimeTest;
using tyk::ntp_time::detail::NtpTimeModule;

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kTimeSkew = 1398, kInvalidTime = 1901, kNetworkNotAvailable = 5035;

// The payloads of "app.utils.ntpTime.updated": "<type>:<text>".
class UpdatedEvents {
 public:
  UpdatedEvents() {
    registrations_.add(tyk::event_routing::subscribe_event(
        "app.utils.ntpTime.updated",
        [this](const std::string&, const tyk::event_routing::data_holder& data,
               const tyk::event_routing::routing_parameters&) {
          std::string buffer;
          const std::string* text = tyk::serialization::data_to_string(data, buffer);
          arrivals.add(std::string(data ? data->GetData()->TypeName() : "none") + ":" + (text ? *text : "?"));
        },
        ""));
  }
  kq::testing::Arrivals<std::string> arrivals;

 private:
  tyk::tasklib::registrations registrations_;
};

// The code of the framework error `f` throws; -1 when it returns, -2 for anything else.
template <class F>
int64_t code_of(F f) {
  try {
    f();
  } catch (const tyk::exceptions::error& e) {
    return e.code();
  } catch (...) {
    return -2;
  }
  return -1;
}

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
    set_hosts(c.offsets.size() == 3 ? L"127.0.0.1;127.0.0.2;127.0.0.3" : L"127.0.0.1;127.0.0.2");
    UpdatedEvents events;
    const size_t lines_before = count_logged(synchronized);
    auto module = std::make_shared<NtpTimeModule>();
    int64_t time = 0;
    EXPECT_EQ(&module->GetTime(time, true), &time);
    // The estimate is the server's time plus half the time on the wire.
    EXPECT_GE(time, (kBase + c.taken) * kUnitsPerSecond);
    EXPECT_LT(time, (kBase + c.taken + 1) * kUnitsPerSecond);
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(server(i).requests(), 1);
      EXPECT_EQ(server(i).received().at(0), std::string("\x08", 1) + std::string(47, '\0'));
    }
    EXPECT_EQ(count_logged(synchronized), lines_before + 1);
    const std::string seconds = std::to_string(time / kUnitsPerSecond);
    EXPECT_EQ(last_logged(synchronized), synchronized + "01/01/30 00:" + (c.taken == 1000 ? "16:40" : "16:42") +
                                             " (" + seconds + ")")
        << "the locale's date and time, in UTC";
    ASSERT_TRUE(events.arrivals.wait_for(1));

    // Now runs on with the steady clock (the machine's test clock moves it).
    kq_clock_advance(60000);
    int64_t later = 0;
    module->GetTime(later, false);
    EXPECT_GE(later - time, 60 * kUnitsPerSecond);
    EXPECT_LT(later - time, 62 * kUnitsPerSecond);
    const int64_t whole = module->GetTimeSeconds(false);
    EXPECT_GE(whole, later / kUnitsPerSecond);
    EXPECT_LE(whole, later / kUnitsPerSecond + 1);
    module->GetTime(later, true);
    EXPECT_EQ(server(0).requests(), 1) << "synchronised once, never again unless asked";
    EXPECT_EQ(events.arrivals.values(), std::vector<std::string>{"string:"});
  }
}

TEST_F(NtpTimeModuleTest, TheFirstCallersShareOneRun) {
  start_servers({0, 1});
  set_hosts(L"127.0.0.1;127.0.0.2");
  auto module = std::make_shared<NtpTimeModule>();
  int64_t unused = 0;
  EXPECT_EQ(code_of([&] { module->GetTime(unused, false); }), kTimeSkew) << "before any run";
  EXPECT_EQ(server(0).requests(), 0);

  int64_t first = 0, second = 0;
  std::thread other([&] { module->GetTime(second, true); });
  module->GetTime(first, true);
  other.join();
  EXPECT_EQ(server(0).requests(), 1);
  EXPECT_EQ(server(1).requests(), 1);
  EXPECT_GE(first, kBase * kUnitsPerSecond);
  EXPECT_GE(second, kBase * kUnitsPerSecond);
  EXPECT_LT(std::max(first, second) - std::min(first, second), 5 * kUnitsPerSecond);
}

TEST_F(NtpTimeModuleTest, DisabledItAnswersTheSystemClock) {
  start_servers({0});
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
    const int64_t system = static_cast<int64_t>((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                           116444736000000000;
    EXPECT_LE(time, system + kUnitsPerSecond);
    EXPECT_GT(time, system - 5 * kUnitsPerSecond);
    EXPECT_EQ(count_logged("2 ntp_time: NTP synchronization disabled"), before + 1);
    module.reset();
    EXPECT_EQ(events.arrivals.size(), 0u);
  }
  EXPECT_EQ(server(0).requests(), 0);
}

TEST_F(NtpTimeModuleTest, FailedRunsLeaveTheModuleUnsynchronised) {
  using kq::testing::net::NtpServer;
  struct Case {
    const char* what;
    const wchar_t* hosts;
    void (*servers)(NtpServer& first, NtpServer& second);
    int64_t code;
    size_t incorrect;  // "incorrect NTP time ... returned" lines
  } cases[] = {
      {"a list without hosts", L";", nullptr, kInvalidTime, 0},
      {"every transmit time 0", L"127.0.0.1;127.0.0.2",
       [](NtpServer& first, NtpServer& second) {
         first.answer(NtpServer::timestamp(kBase), 0);
         second.answer(NtpServer::timestamp(kBase), 0);
       },
       kTimeSkew, 2},
      {"the only reply short", L"127.0.0.1", [](NtpServer& first, NtpServer&) { first.short_reply(20); },
       ERROR_BAD_FORMAT, 0},
      {"the last host unknown", L"nowhere.test.example", nullptr, 11001 /* WSAHOST_NOT_FOUND */, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_servers({0, 1});
    if (c.servers) c.servers(server(0), server(1));
    set_hosts(c.hosts);
    const size_t before = count_logged("5 ntp_time: incorrect NTP time ");
    UpdatedEvents events;
    auto module = std::make_shared<NtpTimeModule>();
    EXPECT_EQ(code_of([&] { module->synchronize(false); }), c.code);
    EXPECT_EQ(count_logged("5 ntp_time: incorrect NTP time "), before + c.incorrect);
    int64_t unused = 0;
    EXPECT_EQ(code_of([&] { module->GetTime(unused, false); }), kTimeSkew) << "still not synchronised";
    EXPECT_EQ(events.arrivals.size(), 0u);
  }
  // R + ((R - T) + wire) / 2 with T = 0 (1900) lies past 2036.
  EXPECT_EQ(last_logged("5 ntp_time: incorrect NTP time "), "5 ntp_time: incorrect NTP time 3944678400 returned");
}

TEST_F(NtpTimeModuleTest, WithoutInternetNoServerIsAsked) {
  start_servers({0});
  set_hosts(L"127.0.0.1");
  ntp_time_test::ConnectivityResponder responder(json(R"({"ipv4": 300, "ipv6": 200})"));
  auto module = std::make_shared<NtpTimeModule>();
  EXPECT_EQ(responder.asked(), 1);
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), kNetworkNotAvailable);
  int64_t unused = 0;
  EXPECT_EQ(code_of([&] { module->GetTime(unused, true); }), kNetworkNotAvailable);
  EXPECT_EQ(code_of([&] { module->GetTime(unused, false); }), kTimeSkew) << "the reference stays unset";
  EXPECT_EQ(server(0).requests(), 0);
}

TEST_F(NtpTimeModuleTest, TheEnginesInitialisationIsAskedAgain) {
  start_servers({0});
  set_hosts(L"127.0.0.1");
  ntp_time_test::ConnectivityResponder responder(json(R"({"ipv4": 300})"));
  UpdatedEvents events;
  auto module = std::make_shared<NtpTimeModule>();
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), kNetworkNotAvailable);

  responder.set_reply(json(R"({"ipv6": 500.0})"));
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
    const int64_t start = steady_ms();
    int64_t time = 0;
    module->GetTime(time, true);
    const int64_t elapsed = steady_ms() - start;
    EXPECT_EQ(time / kUnitsPerSecond, kBase + 200) << "the second host's time";
    EXPECT_EQ(server(0).requests(), 1) << "a host named twice is asked once";
    EXPECT_EQ(server(1).requests(), 1);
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
    ASSERT_TRUE(eventually([&] { return count_logged("0 ntp_time: Internet connectivity: ") == raised; }));
  };
  raise(R"({"connectivity": {"ipv4": 300, "ipv6": 100}})");
  EXPECT_EQ(server(0).requests(), 0);
  raise(R"({"connectivity": {"ipv4": 500}})");
  ASSERT_TRUE(events.arrivals.wait_for(1));
  EXPECT_EQ(server(0).requests(), 1);
  int64_t time = 0;
  module->GetTime(time, false);
  EXPECT_EQ(time / kUnitsPerSecond, kBase);

  raise(R"({"connectivity": {"ipv6": 500}})");
  raise(R"({"connectivity": 500})");  // no object: both levels 0
  EXPECT_EQ(server(0).requests(), 1) << "no run after a successful one";
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), kNetworkNotAvailable);
  EXPECT_EQ(count_logged("0 ntp_time: Internet connectivity: 500"), 2u);
  EXPECT_EQ(count_logged("0 ntp_time: Internet connectivity: 300"), 1u);
  EXPECT_EQ(count_logged("0 ntp_time: Internet connectivity: 0"), 1u);
}

TEST_F(NtpTimeModuleTest, RunsAreSharedAndAwaited) {
  start_servers({0});
  server(0).silent();
  set_hosts(L"127.0.0.1");
  auto module = std::make_shared<NtpTimeModule>();
  const int64_t start = steady_ms();
  module->synchronize(true);
  ASSERT_TRUE(eventually([&] { return server(0).requests() == 1; }));
  module->synchronize(true);
  EXPECT_LT(steady_ms() - start, 2000) << "an asynchronous call during a run returns at once";
  EXPECT_EQ(code_of([&] { module->synchronize(false); }), 10060 /* WSAETIMEDOUT */) << "the run's failure";
  EXPECT_EQ(server(0).requests(), 1);

  // Destruction waits for a run.
  module->synchronize(true);
  ASSERT_TRUE(eventually([&] { return server(0).requests() == 2; }));
  const int64_t asked = steady_ms();
  module.reset();
  EXPECT_GE(steady_ms() - asked, 2500);
  EXPECT_EQ(count_logged("7 tasks: task tyk::ntp_time::detail::NtpTimeModule::synchronize: failed without"), 0u)
      << "an asynchronous run's failure is nobody's";
}

TEST_F(NtpTimeModuleTest, OneModuleForTheProcessWithoutALibrary) {
  start_servers({0});
  set_hosts(L"127.0.0.1");
  tyk::ntp_time::INtpTimeModule* module = tyk::ntp_time::GetNtpTimeModule();
  EXPECT_EQ(tyk::ntp_time::GetNtpTimeModule(), module);
  EXPECT_EQ(tyk::ntp_time::detail::AcquireNtpTimeModule().get(), module);
  EXPECT_FALSE(tyk::ntp_time::detail::unload_ntp_time_module()) << "tykclock.dll is never loaded";
  EXPECT_EQ(module->GetTimeSeconds(true), kBase);
  EXPECT_EQ(tyk::ntp_time::GetNtpTimeModule(), module);
}

}  // namespace
