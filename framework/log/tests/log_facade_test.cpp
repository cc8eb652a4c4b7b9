// The log facade as the program uses it: each case runs the probe program on a fresh
// machine and reads the log file it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "log/line_prefix.h"

namespace {

const char kProgramFolder[] = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";
const wchar_t kLogFile[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\probe.log";

class LogFacadeTest : public kq::testing::MachineTest {
 protected:
  virtual const char* libraries() const { return R"("tykloader", "tykjournal")"; }
  Json::Value image_overrides() const override {
    std::string folder = kProgramFolder;
    return kq::testing::json(R"({"programs": [{"path": ")" + folder + R"(\\fw_log_probe.exe", "target": "fw_log_probe"}],
                                 "libraries": [{"folder": ")" + folder + R"(", "names": [)" + libraries() + "]}]}");
  }
  std::string probe(const std::string& mode) {
    std::string output;
    EXPECT_EQ(run_tool("fw_log_probe " + mode, &output), 0) << output;
    return output;
  }
  // The texts of the log's lines, behind the time stamp, thread id and level.
  std::vector<std::string> logged() {
    std::ifstream in(host(kLogFile), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    const std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d{8}\] (.*)\r)");
    while (std::getline(in, line)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, layout)) << line;
      lines.push_back(m[1]);
    }
    return lines;
  }
};

TEST_F(LogFacadeTest, ThresholdDecidesWhatCallersWrite) {
  std::string output = probe("levels");
  std::smatch line;
  ASSERT_TRUE(std::regex_search(output, line, std::regex("line (\\d+)\n"))) << output;
  EXPECT_EQ(output, "level 2\nlevel 0\nline " + line[1].str() + "\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "2 probe: first pass at 2",
                          "5 probe: first pass at 5",
                          "7 probe: first pass at 7",
                          "0 probe: debug output on",
                          "0 probe: debug text %d as it stands",
                          "2 probe: [3.2.1.7] [log_probe.cpp] [" + line[1].str() + "] {anonymous}::levels: prefixed 42",
                      }));
}

TEST_F(LogFacadeTest, FirstLinesOfRacingThreadsLoadTheLibraryOnce) {
  EXPECT_EQ(probe("race"), "held 1\n");
  auto lines = logged();
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lines[i], "2 probe: thread " + std::to_string(i));
}

TEST_F(LogFacadeTest, WriteFamilyStreamLinesAndLoggingBase) {
  EXPECT_EQ(probe("family"), "tag GeneralMana\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "2 probe: wide \u00e9t\u00e9 and narrow text",
                          "5 probe: warning w",
                          "7 probe: error w",
                          "2 probe: info w 1",
                          "7 probe: error n 2",
                          "2 probe: info",
                          "5 probe: warning",
                          "4 probe: at four",
                          "7 probe: stream 12 parts",
                          "2 GeneralMana: information",  // level 0 and its format stay below 2
                          "5 GeneralMana: warning",
                          "7 GeneralMana: #11 failure",
                          "7 GeneralMana: narrow error 12",
                          "7 GeneralMana: wide error w\u00e9 13",
                      }));
}

class WithoutLogLibraryTest : public LogFacadeTest {
 protected:
  const char* libraries() const override { return R"("tykloader")"; }
};

TEST_F(WithoutLogLibraryTest, NothingIsWrittenAndNothingFails) {
  EXPECT_EQ(probe("absent"), "level 9\nlogger 0\nempty logger 1 level 9\n");
  std::ifstream in(host(kLogFile));
  EXPECT_FALSE(in.good());
}

TEST(LinePrefix, NamesFileAndQualifiedFunction) {
  EXPECT_STREQ(tyk::log::source_file_name("C:\\src\\svc\\service_main.cpp"), "service_main.cpp");
  EXPECT_STREQ(tyk::log::source_file_name("/src/svc/init_logger.cpp"), "init_logger.cpp");
  EXPECT_STREQ(tyk::log::source_file_name("plain.cpp"), "plain.cpp");
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"void InitLogger()", "InitLogger"},
      {"bool batt::KQGeneralManager::Start(int) const", "batt::KQGeneralManager::Start"},
      {"static std::shared_ptr<X> tyk::a::B<T>::make(std::function<void(int)>) [with T = int]", "tyk::a::B<T>::make"},
      {"const char* tyk::name()", "tyk::name"},
      {"std::map<int, std::basic_string<char> > tyk::m(int)", "tyk::m"},
      {"int main(int, char**)", "main"},
  };
  for (const auto& c : cases) EXPECT_EQ(tyk::log::qualified_function_name(c.signature), c.name) << c.signature;
}

}  // namespace
