// The log facade as the program uses it: each case runs the probe program on a fresh
// machine and reads the log file it wrote.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "log/line_prefix.h"
#include "log/log.h"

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
                          "2 probe: info w\u00e9 %s",
                          "7 probe: error %d",
                          "5 probe: opened 3",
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

// What a line quotes of a text from elsewhere: all of it up to the bound, else the head
// up to the bound, never part of a character or of an escape, and the whole size, all in
// the bytes of the UTF-8 the log writes. Each row holds for the text and for its wide form.
TEST(QuotedHead, WholeUpToTheBoundThenItsHeadAndSize) {
  ASSERT_EQ(tyk::log::kQuotedHead, 512u) << "the README states it";
  const auto a = [](size_t n) { return std::string(n, 'a'); };
  const std::string euro = "\xE2\x82\xAC";        // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes, a surrogate pair in UTF-16
  std::string euros;
  for (int i = 0; i < 171; ++i) euros += euro;  // 513 bytes
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {a(512), a(512)},
      {a(513), a(512) + "... (513 bytes)"},
      {std::string(10000000, 'x'), std::string(512, 'x') + "... (10000000 bytes)"},
      // A character across the bound goes whole to the cut.
      {a(511) + euro + "b", a(511) + "... (515 bytes)"},
      {a(509) + euro + "b", a(509) + euro + "... (513 bytes)"},
      {a(510) + smile, a(510) + "... (514 bytes)"},
      {euros, euros.substr(0, 510) + "... (513 bytes)"},
      // An escape across the bound goes whole to the cut; one that ends at it stays.
      {a(508) + "\\u00e9b", a(508) + "... (515 bytes)"},
      {a(506) + "\\u00e9b", a(506) + "\\u00e9... (513 bytes)"},
      {a(511) + "\\\"b", a(511) + "... (514 bytes)"},
      {a(510) + "\\\\\\nb", a(510) + "\\\\... (515 bytes)"},  // an escaped backslash, then "\n"
      {"{\"k\":\"" + a(504) + "\\u20ac\"}", "{\"k\":\"" + a(504) + "... (518 bytes)"},
  };
  const auto widen = [](const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    if (n) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(tyk::log::quoted_head(c.text), c.quoted);
    EXPECT_TRUE(tyk::log::quoted_head(widen(c.text)) == widen(c.quoted)) << "wide";
  }
  // Wide text the log writes otherwise: a pair in UTF-16 units is one four-byte character,
  // a lone surrogate is written as U+FFFD (three bytes).
  const std::wstring pair = L"\xD83D\xDE00", lone = L"\xD83D";
  EXPECT_TRUE(tyk::log::quoted_head(std::wstring(510, L'w') + pair) == std::wstring(510, L'w') + L"... (514 bytes)");
  EXPECT_TRUE(tyk::log::quoted_head(std::wstring(508, L'w') + pair) == std::wstring(508, L'w') + pair);
  EXPECT_TRUE(tyk::log::quoted_head(std::wstring(510, L'w') + lone) == std::wstring(510, L'w') + L"... (513 bytes)");
  EXPECT_TRUE(tyk::log::quoted_head(std::wstring(509, L'w') + lone) == std::wstring(509, L'w') + lone);
}

// Through the log itself: the quoted part of a line is at most the bound in the file's bytes.
TEST_F(LogFacadeTest, QuotedTextsAreBoundInTheBytesTheLogWrites) {
  probe("quoted");
  std::string e256;
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";  // 512 bytes
  EXPECT_EQ(logged(), (std::vector<std::string>{"2 probe: wide '" + e256 + "... (1200 bytes)'",
                                                "2 probe: narrow '" + e256 + "... (1200 bytes)'"}));
}

}  // namespace
