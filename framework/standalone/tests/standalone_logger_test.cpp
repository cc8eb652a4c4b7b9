// The standalone logger of an engine: its file in the log folder and its level following
// the debug-logging setting, whoever changes it.
#include "standalone_fixture.h"
#include "tyk/log/area_tag.h"

namespace {

using namespace standalone_test;

// A narrow copy of the probe's log path, used to build expected answers. Inside this namespace it
// hides the fixture's wide kLogFile of the same name.
constexpr char kLogFile[] = "C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\probe.log";

class StandaloneLoggerTest : public StandaloneTest {
 protected:
  void set_debug_logging(const char* value) {
    ASSERT_EQ(run_tool(std::string("kqmachine settings set zecfg://usercfg/General/DebugLogging ") + value), 0);
  }
  // Sends one line to the probe and reads one back; a failed read fails the test and yields an
  // empty answer.
  std::string ask(kq::testing::HostProcess& probe, const std::string& question) {
    probe.write_line(question);
    std::string answer;
    EXPECT_TRUE(probe.read_line(&answer)) << question;
    return answer;
  }
  // The probe's log lines, without their time stamps and thread ids.
  std::vector<std::string> probe_log() {
    std::vector<std::string> lines;
    std::string content = file_content(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\probe.log");
    for (size_t start = 0; start < content.size();) {
      // Splits on CRLF. When no CRLF is left, find gives npos, substr takes the rest and start
      // jumps to the end. A trailing CRLF therefore adds no empty last line.
      size_t end = content.find("\r\n", start);
      std::string line = content.substr(start, end - start);
      // The first 35 characters are taken as time stamp and thread id; a line of 35 or fewer is
      // kept whole.
      lines.push_back(line.size() > 35 ? line.substr(35) : line);
      start = end == std::string::npos ? content.size() : end + 2;
    }
    return lines;
  }
};

TEST_F(StandaloneLoggerTest, LevelFollowsTheSettingOfAnyWriter) {
  set_debug_logging("1");
  kq::testing::HostProcess probe("fw_standalone_probe", {"logger"});
  EXPECT_EQ(ask(probe, "level"), std::string("0 ") + kLogFile);
  EXPECT_EQ(ask(probe, "log"), "logged");

  set_debug_logging("0");
  // The probe notices the change by itself, so the test polls until its level reads 2.
  EXPECT_TRUE(eventually([&] { return ask(probe, "level") == std::string("2 ") + kLogFile; }));
  EXPECT_EQ(ask(probe, "log"), "logged");
  // The first "log" wrote both lines at level 0; after the switch to 2 only the information line
  // is written.
  EXPECT_EQ(probe_log(), (std::vector<std::string>{"0 probe: debug line", "2 probe: information line",
                                                    "2 probe: information line"}));

  // Another setting leaves it alone; the setting back on takes it back to 0.
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/Language de_DE"), 0);
  set_debug_logging("1");
  EXPECT_TRUE(eventually([&] { return ask(probe, "level") == std::string("0 ") + kLogFile; }));
  probe.write_line("quit");
  EXPECT_EQ(probe.wait(), 0);
}

TEST_F(StandaloneLoggerTest, WithoutPathsNoFileAndWithoutSettingsLevelTwo) {
  set_debug_logging("1");
  {
    kq::testing::HostProcess probe("fw_standalone_probe", {"logger", "nopaths"});
    // Without paths there is no file after the level, and debug logging being on does not bring
    // the level down from 2.
    EXPECT_EQ(ask(probe, "level"), "2 ");
    probe.write_line("quit");
    EXPECT_EQ(probe.wait(), 0);
  }
  kq::testing::HostProcess probe("fw_standalone_probe", {"logger", "nosvc"});
  // Without the settings service the file is kept but the level stays 2 despite the setting.
  EXPECT_EQ(ask(probe, "level"), std::string("2 ") + kLogFile);
  probe.write_line("quit");
  EXPECT_EQ(probe.wait(), 0);
}

}  // namespace

namespace {

TEST(WideAreaTag, KeepsTheFirstElevenBytes) {
  tyk::log::area_tag opm(L"opm", 3);
  // All 12 bytes are compared: the three characters, then zero padding.
  EXPECT_EQ(std::string(opm.c_str(), 12), std::string("opm\0\0\0\0\0\0\0\0\0", 12));
  std::wstring name = L"na\u00efve-network-engine";  // the "i" with diaeresis takes two bytes
  tyk::log::area_tag cut(name.c_str(), name.size());
  // Cut at eleven bytes, twelfth zero: "na" is 2, the two-byte character makes 4, and "ve-netw"
  // brings it to 11.
  EXPECT_EQ(std::string(cut.c_str(), 12), std::string("na\xc3\xafve-netw\0", 12));
}

}  // namespace
