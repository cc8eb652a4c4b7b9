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

class ServiceStartLogTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    const std::string folder = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";
    return kq::testing::json(
        R"({"programs": [{"path": ")" + folder + R"(\\KilnquestSvc.exe", "target": "kq_svc_probe"},
                         {"path": "C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\prenna.exe",
                          "target": "prenna_standin"}],
            "libraries": [{"folder": ")" + folder + R"(", "names": ["tykloader", "tykjournal", "tykbasics", "tykconfstore"]}]})");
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
  void set_setting(const std::string& code) {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/Language " + code + " --type string", &output),
              0)
        << output;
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

// The service's start with its settings service: the setting follows the installer's
// language, and only a write is logged.
TEST_F(ServiceStartLogTest, TheLanguageSettingFollowsTheInstaller) {
  const std::string prefix = "KilnquestSv: [1.4.2.118] [installation_language.cpp] [n] UnifyInstallationLanguage: ";
  // No setting yet: the installer's language, logged with the setting's language as 0.
  set_installer_language(1049);
  EXPECT_EQ(start("language"), "setting ru_RU\n");
  EXPECT_EQ(logged(), std::vector<std::string>{"2 " + prefix + "Set language 'ru_RU' (code:0) into settings"});

  struct Case {
    const char* setting;
    int installer;
    const char* after;
    bool logged;
  } cases[] = {
      {"de_DE", 1031, "de_DE", false},
      {"DE_DE", 1031, "DE_DE", false},  // codes match without case; the setting keeps its capitals
      {"xx_YY", 1033, "xx_YY", false},  // an unknown code counts as English
      {"en_US", 1034, "en_US", true},   // an installer language outside the table is written as English
      {"fr_FR", 1031, "de_DE", true},
  };
  for (const auto& c : cases) {
    set_setting(c.setting);
    set_installer_language(c.installer);
    const size_t before = logged().size();
    EXPECT_EQ(start("language"), std::string("setting ") + c.after + "\n") << c.setting << " " << c.installer;
    EXPECT_EQ(logged().size(), before + (c.logged ? 1 : 0)) << c.setting << " " << c.installer;
  }
  EXPECT_EQ(logged().back(), "2 " + prefix + "Set language 'de_DE' (code:1036) into settings");
}

TEST_F(ServiceStartLogTest, AFailedWriteIsLoggedAndTheStartGoesOn) {
  // A store the settings module refuses to read or overwrite: the setting counts as no
  // language, and the write fails with the module's status.
  std::ofstream(host(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\settings.json"), std::ios::trunc) << "not json";
  set_installer_language(1031);
  EXPECT_EQ(start("language"), "setting -\n");
  EXPECT_EQ(logged(), std::vector<std::string>{"7 KilnquestSv: [1.4.2.118] [installation_language.cpp] [n] "
                                               "UnifyInstallationLanguage: Could not set language 'de_DE' (code:0) "
                                               "into settings. (0x00000570)"});
  std::ifstream in(host(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\settings.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not json");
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
