/*
 * Tests the login watcher running inside a separate probe process. Each test either sets the
 * console session's logon time relative to the probe's start or makes the session query fail. It
 * then sends the probe a "watch" command with the log file and a reply, and collects what the
 * probe prints until "ready". Log lines counted through logged_containing show how the watcher
 * reached its decision. Session 1 is the session set and asked about in every test.
 */
#include <string>

#include "kq/machine/machine.h"
#include "kq/testing/eventually.h"
#include "kq/machine/processes.h"
#include "kq/machine/sessions.h"
#include "messaging_fixture.h"
#include "utils/string_conv.h"

namespace {

// A FILETIME tick is 100 ns, so 10^7 ticks make a second. The count is subtracted from the probe's
// creation time, so both values are in the same units.
constexpr int64_t kSecond = 10000000;  // FILETIME ticks

class LoginWatcherTest : public opm_test::MessagingTest {
 protected:
  // Starts the probe's watcher after setting the console session's logon `seconds` before
  // the probe's own start; returns the events it printed up to "ready".
  std::vector<std::string> watch(kq::testing::HostProcess& probe, const std::string& reply,
                                 int64_t seconds_before_start) {
    // A negative count leaves the logon time as it is. The session-record test passes -1 after
    // breaking the session query.
    if (seconds_before_start >= 0) {
      auto started = kq::machine::find_process(probe.pid());
      EXPECT_TRUE(started);
      // Example: 15 places the logon 150000000 ticks before the probe was created.
      if (started) kq::machine::set_session_logon_time(1, started->created - seconds_before_start * kSecond);
    }
    probe.write_line("watch " + to_narrow(std::wstring(opm_test::kLogFile)) + " " + reply);
    std::vector<std::string> lines;
    // Reading stops at "ready" or when the probe's output ends; "ready" itself is not returned.
    for (std::string line; probe.read_line(&line) && line != "ready";) lines.push_back(line);
    return lines;
  }
  // Makes the session query fail through the machine's fault table; the value is passed as it
  // stands.
  void fail_winsta() { kq::machine::set_meta(kq::machine::db(), "fault.WinStationQueryInformationW", "5"); }
};

// Starting 15 s after the logon counts as the logon. Starting 25 s after it does not, and that is
// logged once at level 5.
TEST_F(LoginWatcherTest, AStartCloseToTheLogonCountsAsTheLogon) {
  {
    // The braces end each probe before the log is counted.
    auto probe = opm_test::OpmTest::probe();
    EXPECT_EQ(watch(probe, "-", 15), std::vector<std::string>{"event user_logged_in"});
  }
  EXPECT_GE(logged_containing("0 opm_events: The event 'user_logged_in' is cached."), 1u);
  {
    auto probe = opm_test::OpmTest::probe();
    EXPECT_TRUE(watch(probe, "-", 25).empty());
  }
  EXPECT_EQ(logged_containing("5 log_events: The user 'logged on' has not been successfully detected."), 1u);
}

TEST_F(LoginWatcherTest, WithoutALogonTimeTheSessionRecordDecides) {
  // Every case falls back to the session record, so the access warning is logged once per case,
  // three times in all.
  fail_winsta();
  struct Case {
    const char* reply;
    std::vector<std::string> printed;
  } cases[] = {{"[4,5]", {"asked 1 -3", "event user_logged_in"}},
               {"[1,2]", {"asked 1 -3"}},
               {"{}", {"asked 1 -3"}}};
  // Only the "[4,5]" record yields the event. Each probe prints what it was asked.
  for (const auto& c : cases) {
    auto probe = opm_test::OpmTest::probe();
    EXPECT_EQ(watch(probe, c.reply, -1), c.printed) << c.reply;
  }
  EXPECT_EQ(logged_containing("7 log_events: WinStationQueryInformationW is not accessible."), 3u);
  // Exactly one of the three replies is logged as giving no record.
  EXPECT_EQ(logged_containing("did not return any record."), 1u);
}

TEST_F(LoginWatcherTest, EveryLogonAndResumeRaisesIt) {
  auto probe = opm_test::OpmTest::probe();
  // A start 600 s after the logon raises nothing, so nothing printed here is checked.
  watch(probe, "-", 600);
  ASSERT_EQ(run_tool("kqmachine session logoff 1"), 0);
  ASSERT_EQ(run_tool("kqmachine session logon 1"), 0);
  std::string line;
  ASSERT_TRUE(probe.read_line(&line));
  EXPECT_EQ(line, "event user_logged_in");
  // A suspend and the resume that follows it raise the event again.
  ASSERT_EQ(run_tool("kqmachine clock suspend 5000"), 0);
  ASSERT_TRUE(probe.read_line(&line));
  EXPECT_EQ(line, "event user_logged_in");
  // The resume line can reach the log after the probe prints, so the log is polled.
  EXPECT_TRUE(kq::testing::eventually([&] {
    return logged_containing("0 log_events: On power change event arrived 'system.power.resume_suspend'.") == 1;
  }));
}

}  // namespace
