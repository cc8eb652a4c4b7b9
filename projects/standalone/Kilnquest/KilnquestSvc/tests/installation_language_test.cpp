// The installation language: the language table, the setting following the installer,
// and what the service's start logs about it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "installation_language.h"
#include "kq/testing/machine_test.h"

namespace {

using tyk::standalone::LanguageCodeToLcid;
using tyk::standalone::LcidToLanguageCode;

TEST(LanguageTableTest, CodesAndLanguageIds) {
  struct Case {
    const wchar_t* code;
    LCID lcid;
  } both_ways[] = {{L"ar_SA", 1025}, {L"de_DE", 1031}, {L"es_ES", 3082}, {L"pt_PT", 2070},
                   {L"sr_SP", 2074}, {L"zh_TW", 1028}, {L"vi_VN", 1066}, {L"en_US", 1033}};
  for (const auto& c : both_ways) {
    EXPECT_EQ(LanguageCodeToLcid(c.code), c.lcid) << c.code;
    EXPECT_EQ(LcidToLanguageCode(c.lcid), c.code) << c.lcid;
  }
  EXPECT_EQ(LanguageCodeToLcid(L"DE_de"), 1031u);
  EXPECT_EQ(LanguageCodeToLcid(L"de-DE"), 1033u);
  EXPECT_EQ(LanguageCodeToLcid(L"de_DE "), 1033u);
  EXPECT_EQ(LanguageCodeToLcid(L""), 1033u);
  EXPECT_EQ(LcidToLanguageCode(1034), L"en_US");
  EXPECT_EQ(LcidToLanguageCode(0), L"en_US");
}

TEST(InstallationLanguageTest, TheSettingFollowsTheInstaller) {
  struct Case {
    bool read;
    const wchar_t* setting;
    int installer;
    const wchar_t* written;  // null: nothing
  } cases[] = {
      {true, L"de_DE", 1031, nullptr},
      {true, L"DE_DE", 1031, nullptr},   // codes match without case; the setting keeps its capitals
      {true, L"xx_YY", 1033, nullptr},   // an unknown code counts as English
      {false, L"", 1049, L"ru_RU"},      // no setting: the installer's language
      {false, L"de_DE", 1031, L"de_DE"},  // a failed read is no language at all
      {true, L"en_US", 1034, L"en_US"},  // an installer language outside the table is written as English
      {true, L"fr_FR", 1031, L"de_DE"},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> writes;
    auto result = ApplyInstallationLanguage(c.read, c.setting, c.installer, [&](const std::wstring& code) {
      writes.push_back(code);
      return 0L;
    });
    if (c.written) {
      EXPECT_EQ(writes, std::vector<std::wstring>{c.written}) << c.setting << " " << c.installer;
      EXPECT_EQ(result, std::optional<std::wstring>(c.written));
    } else {
      EXPECT_TRUE(writes.empty()) << c.setting << " " << c.installer;
      EXPECT_FALSE(result.has_value());
    }
  }
}

class ServiceStartLogTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    const std::string folder = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";
    return kq::testing::json(
        R"({"programs": [{"path": ")" + folder + R"(\\KilnquestSvc.exe", "target": "kq_svc_probe"},
                         {"path": "C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\prenna.exe",
                          "target": "prenna_standin"}],
            "libraries": [{"folder": ")" + folder + R"(", "names": ["tykloader", "tykjournal"]}]})");
  }
  std::string start(const std::string& arguments) {
    std::string output;
    EXPECT_EQ(run_tool("kq_svc_probe " + arguments, &output), 0) << output;
    return output;
  }
  void set_installer_language(int lcid) {
    std::ofstream(host(L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini"), std::ios::trunc)
        << "[zentu-kq]\r\ninstalled=1\r\nlang-id=" << lcid << "\r\n";
  }
  // The log's lines after "Logger initialized.", without time stamps, thread ids and
  // source line numbers.
  std::vector<std::string> logged() {
    std::ifstream in(host(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log"), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    const std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d{8}\] (.*)\r)");
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, layout)) {
        ADD_FAILURE() << line;
        continue;
      }
      std::string text = std::regex_replace(m[1].str(), std::regex(R"(\] \[\d+\] )"), "] [n] ");
      if (text.find("Logger initialized.") == std::string::npos) lines.push_back(text);
    }
    return lines;
  }
};

TEST_F(ServiceStartLogTest, LanguageWrittenIntoTheSettingIsLogged) {
  set_installer_language(1049);
  EXPECT_EQ(start("language - 0"), "write ru_RU\n");
  EXPECT_EQ(start("language fr_FR 0x80004005"), "write ru_RU\n");
  EXPECT_EQ(start("language ru_RU 0"), "");
  const std::string prefix = "KilnquestSv: [1.4.2.118] [installation_language.cpp] [n] ApplyInstallationLanguage: ";
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "2 " + prefix + "Set language 'ru_RU' (code:0) into settings",
                          "7 " + prefix + "Could not set language 'ru_RU' (code:1036) into settings. (0x80004005)",
                      }));
}

TEST_F(ServiceStartLogTest, CompleteOperationCheckIsLogged) {
  EXPECT_EQ(start("complete-operation"), "complete 1\n");
  std::ofstream(host(L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\complete-operation-mgr.xml"))
      << "<operations/>";
  std::ofstream(host(L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\standin.ini"))
      << "wait_ms=600\n";
  EXPECT_EQ(start("complete-operation 200"), "complete 0\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "2 prenna_frwk: Update Complete operation check by 'zentu-kq'",
                          "2 prenna_frwk: Complete operation check - no complete operation present.",
                          "2 prenna_frwk: Update Complete operation check by 'zentu-kq'",
                          "2 prenna_frwk: CompleteOperation requested by 'zentu-kq'",
                          "2 prenna_frwk: 'completeoperation' requested by 'zentu-kq' with cmdline:'', silent:'1', "
                          "async:'0', sub_id:''",
                          "7 prenna_frwk: Waiting for the installer service timed out after 200 ms.",
                          "7 prenna_frwk: CompleteOperation request failed with following error:'258'",
                          "7 prenna_frwk: Complete operation check request failed with following error:'258'",
                      }));
}

}  // namespace
