// The historical battery life: its text form, how measured discharges fold into it, and
// how it is seeded once from the battery report that powercfg writes.
#include <kq_clock.h>

#include <cstdio>
#include <regex>

#include "battery_devices_info.h"
#include "battery_report.h"
#include "kq/testing/settled.h"
#include "perf_meter_fixture.h"

namespace perf_meter_test {
namespace {

using BatteryReportTest = PerfMeterTest;

// The four settings these tests read back: the average since install and the one at design
// capacity, each stored as seconds (a QWORD) and as h:mm:ss text.
constexpr wchar_t kAvg[] = L"zecfg://usercfg/Performance/avgBatteryTime";
constexpr wchar_t kAvgDesign[] = L"zecfg://usercfg/Performance/avgBatteryTimeDesign";
constexpr wchar_t kAvgStr[] = L"zecfg://usercfg/Performance/avgBatteryTimeStr";
constexpr wchar_t kAvgDesignStr[] = L"zecfg://usercfg/Performance/avgBatteryTimeDesignStr";

// Formatting writes hours unbounded, with minutes and seconds padded to two digits: 4205 s is 1 h
// 10 min 5 s, so "1:10:05", and 90061 s runs past a day to "25:01:01".
TEST(BatteryTimeText, FormatsAndParses) {
  const std::pair<int64_t, const wchar_t*> formats[] = {
      {4205, L"1:10:05"}, {65, L"0:01:05"}, {20000, L"5:33:20"}, {0, L"0:00:00"}, {90061, L"25:01:01"}};
  for (const auto& [seconds, text] : formats) EXPECT_EQ(PerfMeter::FormatTimeText(seconds), text) << seconds;

  // These cases fix the parser's rules. Two fields read as m:s ("21:33" is 1293). A fourth field
  // is ignored ("1:2:3:4" is 3723). Leading spaces are skipped. A field with no leading digits
  // counts 0 ("x:10" is 10). Digits before junk still count ("12abc:1" is 721). A sign is kept.
  // The result is capped at 2147483647.
  const std::pair<const char*, int64_t> parses[] = {
      {"5:21:33", 19293}, {"21:33", 1293}, {"", 0},         {"1:2:3:4", 3723}, {"  7", 7},
      {"-1:00:00", -3600}, {"x:10", 10},  {"12abc:1", 721}, {"::5", 5},        {"99999999999", 2147483647}};
  for (const auto& [text, seconds] : parses) EXPECT_EQ(PerfMeter::ParseTimeText(text), seconds) << text;

  using parts = std::vector<std::string>;
  // Splitting keeps empty parts between and before separators but drops one left by a trailing
  // separator. Empty input gives no parts. An empty separator returns the input whole. A separator
  // of several characters is matched as a unit.
  EXPECT_EQ(PerfMeter::SplitString("a::b:", ":"), (parts{"a", "", "b"}));
  EXPECT_EQ(PerfMeter::SplitString(":a", ":"), (parts{"", "a"}));
  EXPECT_EQ(PerfMeter::SplitString("", ":"), parts{});
  EXPECT_EQ(PerfMeter::SplitString("a:b", ""), parts{"a:b"});
  EXPECT_EQ(PerfMeter::SplitString("a--b", "--"), (parts{"a", "b"}));
}

// Each call either seeds the averages or halves their sum with the stored ones, and writes both
// seconds and text.
TEST_F(BatteryReportTest, MeasuredBatteryLifeFoldsIntoTheStoredAverages) {
  PerfMeter::BatteryDevicesInfo reader;
  auto stored = [&] {
    int64_t seconds = 0, design = 0;
    std::wstring text, text_design;
    settings->GetQword(kAvg, &seconds);
    settings->GetQword(kAvgDesign, &design);
    settings->GetString(kAvgStr, text);
    settings->GetString(kAvgDesignStr, text_design);
    return std::make_tuple(seconds, design, text, text_design);
  };
  // With nothing stored, the pair is stored as given: 20000 s is "5:33:20" and 24000 s is
  // "6:40:00".
  reader.SetHistoricalAverages(20000, 24000);
  EXPECT_EQ(stored(), std::make_tuple(int64_t{20000}, int64_t{24000}, std::wstring(L"5:33:20"), std::wstring(L"6:40:00")));
  EXPECT_EQ(reader.GetAvgBatteryTime(), 20000);
  // Folding halves the sum with the stored values: (20000 + 10000) / 2 = 15000 ("4:10:00") and
  // (24000 + 12000) / 2 = 18000 ("5:00:00").
  reader.SetHistoricalAverages(10000, 12000);
  EXPECT_EQ(stored(), std::make_tuple(int64_t{15000}, int64_t{18000}, std::wstring(L"4:10:00"), std::wstring(L"5:00:00")));
  // A pair holding a full day (86400 s) on either side must leave all four settings as they were.
  reader.SetHistoricalAverages(86400, 100);
  reader.SetHistoricalAverages(100, 86400);
  EXPECT_EQ(stored(), std::make_tuple(int64_t{15000}, int64_t{18000}, std::wstring(L"4:10:00"), std::wstring(L"5:00:00")));
  EXPECT_EQ(reader.GetAvgBatteryTime(), 15000);
}

// The last two durations of a report.
std::pair<std::string, std::string> last_two_cells(const std::string& report) {
  // Captures the text of every cell with class "hms". The report's last two such cells are the
  // since-install and design-capacity durations.
  std::regex cell("class=\"hms\">([^<]*)<");
  std::vector<std::string> cells;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), cell); it != std::sregex_iterator(); ++it)
    cells.push_back((*it)[1]);
  // With fewer than two cells, the pair is empty, which the callers' non-empty checks catch.
  if (cells.size() < 2) return {};
  return {cells[cells.size() - 2], cells.back()};
}

// Builds the closing rows of a report with the "Since OS install" row in the shape last_two_cells
// reads. The "-" cells use another class, so they are not captured.
std::string tail(const std::string& first, const std::string& second) {
  return "<html><body>... a long report ...\n<tr><td class=\"dateTime\">Since OS install</td><td class=\"hms\">" +
         first + "</td><td class=\"nullValue\">-</td><td class=\"mid\">&nbsp;</td><td class=\"hms\">" + second +
         "</td><td class=\"nullValue\">-</td></tr>\n</table>\n</body>\n</html>\n";
}

TEST_F(BatteryReportTest, WithoutStoredAveragesPowercfgWritesTheReportOnceAndItIsRead) {
  // No report may exist beforehand, or the meter would read it at once instead of arming the
  // timer.
  ASSERT_TRUE(file_content(kReport).empty());
  start_meter();
  ASSERT_EQ(count_logged("Setting the timer for PowerCfg"), 1u);
  ASSERT_TRUE(kq::testing::settled());  // the meter's timer armed
  // Moves the test clock on far enough for the armed timer to fire, which the later wait for its
  // callback relies on.
  kq_clock_advance(25000);
  int64_t last_written = 0;  // the texts go first, then the seconds
  // GetQword returns 0 on success, so this polls until the design-capacity seconds appear.
  ASSERT_TRUE(eventually([&] { return settings->GetQword(kAvgDesign, &last_written) == 0; }))
      << "no averages stored; log:\n" << ::testing::PrintToString(logged());

  std::string report = file_content(kReport);
  auto [since_install, at_design] = last_two_cells(report);
  ASSERT_FALSE(since_install.empty()) << report;
  std::wstring stored_text, stored_design;
  int64_t seconds = 0, design = 0;
  settings->GetString(kAvgStr, stored_text);
  settings->GetString(kAvgDesignStr, stored_design);
  settings->GetQword(kAvg, &seconds);
  settings->GetQword(kAvgDesign, &design);
  EXPECT_EQ(stored_text, std::wstring(since_install.begin(), since_install.end()));
  EXPECT_EQ(stored_design, std::wstring(at_design.begin(), at_design.end()));
  // The seconds must be the parse of the very text that was stored, for both values.
  EXPECT_EQ(seconds, PerfMeter::ParseTimeText(since_install));
  EXPECT_EQ(design, PerfMeter::ParseTimeText(at_design));
  EXPECT_GT(seconds, 0);
  EXPECT_EQ(count_logged("PowerCfg timer callback"), 1u);
  EXPECT_EQ(count_logged("Saving previous average battery life: " + since_install + ", at design capacity: " + at_design),
            1u);

  // Once the report is there, powercfg is not run for it again.
  EXPECT_EQ(PerfMeter::execute_tool(*std::make_unique<PerfMeter::BatteryDevicesInfo>()), 0);
  // The file must be byte-for-byte the one already read, so nothing rewrote it.
  EXPECT_EQ(file_content(kReport), report);
}

TEST_F(BatteryReportTest, AnExistingReportIsReadAtOnceAndNotWrittenAgain) {
  std::string report = tail("5:21:33", "6:01:02");
  write_file(kReport, report);
  start_meter();
  int64_t seconds = 0, design = 0;
  std::wstring text;
  settings->GetQword(kAvg, &seconds);
  settings->GetQword(kAvgDesign, &design);
  settings->GetString(kAvgStr, text);
  // 5:21:33 is 5·3600 + 21·60 + 33 = 19293 s. The report is read during start, so no wait is
  // needed.
  EXPECT_EQ(seconds, 19293);
  EXPECT_EQ(design, 6 * 3600 + 62);
  EXPECT_EQ(text, L"5:21:33");
  // A report already present means no timer is armed at all.
  EXPECT_EQ(count_logged("Setting the timer for PowerCfg"), 0u);
  EXPECT_EQ(count_logged("Average battery life since OS install: 5:21:33, at design capacity: 6:01:02"), 1u);
  EXPECT_EQ(file_content(kReport), report);
}

// A report without the two durations gives nothing; the timer finds the report there,
// runs no powercfg and reads it again. One written meanwhile is read as it stands, even
// above a day.
TEST_F(BatteryReportTest, TheReportTimerReadsWhateverReportIsThere) {
  // Holds one "hms" cell only, so both durations come out empty.
  std::string single = "<table><tr><td class=\"hms\">5:00:00</td></tr></table></body></html>\n";
  write_file(kReport, single);
  start_meter();
  ASSERT_EQ(count_logged("Setting the timer for PowerCfg"), 1u);
  EXPECT_EQ(count_logged("Average battery life since OS install: , at design capacity: "), 1u);
  ASSERT_TRUE(kq::testing::settled());  // the meter's timer armed
  kq_clock_advance(25000);
  // The count reaches 2 once the timer's own read of the same file has logged.
  ASSERT_TRUE(eventually([&] { return count_logged("Average battery life since OS install: ,") == 2; }));
  EXPECT_EQ(file_content(kReport), single);
  int64_t seconds = -1;
  // A nonzero return means no average was stored from the empty durations.
  EXPECT_NE(settings->GetQword(kAvg, &seconds), 0);

  // Another start, and a report put in place before its timer fires.
  release_meter();
  // Removing the report makes the next start arm the timer again.
  std::remove(host(kReport).c_str());
  start_meter();
  // The log file is shared across both starts, so this count is cumulative.
  ASSERT_EQ(count_logged("Setting the timer for PowerCfg"), 2u);
  std::string report = tail("30:00:00", "36:00:00");
  write_file(kReport, report);
  ASSERT_TRUE(kq::testing::settled());  // the meter's timer armed
  kq_clock_advance(25000);
  ASSERT_TRUE(eventually([&] { return settings->GetQword(kAvg, &seconds) == 0; }));
  // 30:00:00 is 108000 s. It is stored as read, though SetHistoricalAverages would not fold in a
  // value of a day.
  EXPECT_EQ(seconds, 30 * 3600);
  EXPECT_EQ(file_content(kReport), report);
}

// powercfg that takes its time: the installer stand-in, told to stay 20 s.
class SlowPowercfgTest : public PerfMeterTest {
 protected:
  // Both powercfg.exe paths, native and WOW64, run prenna_standin.
  std::pair<std::string, std::string> powercfg_programs() const override { return {"prenna_standin", "prenna_standin"}; }

  // The wait setting goes into both system folders, so either powercfg path the meter launches
  // stays 20 s.
  void SetUp() override {
    PerfMeterTest::SetUp();
    for (const wchar_t* folder : {L"C:\\Windows\\System32", L"C:\\Windows\\SysWOW64"})
      write_file(std::wstring(folder) + L"\\standin.ini", "wait_ms=20000\n");
  }

  // The pid of the running stand-in; 0 while it has not started.
  DWORD powercfg_pid() const {
    for (const wchar_t* folder : {L"C:\\Windows\\System32", L"C:\\Windows\\SysWOW64"}) {
      std::string log = file_content(std::wstring(folder) + L"\\standin.log");
      // The log must start with "start " followed by the decimal pid. rfind at position 0 is a
      // prefix test, and substr(6) skips that prefix.
      if (log.rfind("start ", 0) == 0) return static_cast<DWORD>(std::stoul(log.substr(6)));
    }
    return 0;
  }
};

TEST_F(SlowPowercfgTest, StoppingTheMeterEndsTheWaitForPowercfg) {
  start_meter();
  ASSERT_TRUE(kq::testing::settled());  // the meter's timer armed
  kq_clock_advance(25000);
  ASSERT_TRUE(eventually([&] { return powercfg_pid() != 0; }));
  release_meter();
  // The wait ended through the stop event (its second handle), not with powercfg.
  EXPECT_EQ(count_logged("Posible timeout waiting for PowerCfg: 1"), 1u);
  int64_t seconds = 0;
  // Ending the wait early stores no average.
  EXPECT_NE(settings->GetQword(kAvg, &seconds), 0);
  // Ends the process still waiting, if it can be opened. A null handle skips this.
  if (HANDLE powercfg = OpenProcess(PROCESS_TERMINATE, FALSE, powercfg_pid())) {
    TerminateProcess(powercfg, 1);
    CloseHandle(powercfg);
  }
}

}  // namespace
}  // namespace perf_meter_test
