#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "kq/testing/machine_test.h"
#include "service_log.h"

namespace {

const wchar_t kLogFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log";

class InitLoggerTest : public kq::testing::MachineTest {
 protected:
  virtual std::string extra_overrides() const { return ""; }
  virtual const char* libraries() const { return R"("tykloader", "tykjournal")"; }
  Json::Value image_overrides() const override {
    const std::string folder = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";
    return kq::testing::json(R"({"programs": [{"path": ")" + folder + R"(\\KilnquestSvc.exe", "target": "kq_svc_probe"}],
                                 "libraries": [{"folder": ")" + folder + R"(", "names": [)" + libraries() + "]}]" +
                             extra_overrides() + "}");
  }
  void start() {
    std::string output;
    ASSERT_EQ(run_tool("kq_svc_probe", &output), 0) << output;
    EXPECT_EQ(output, "");
  }
};

TEST_F(InitLoggerTest, OpensTheServiceLogInTheDataFolder) {
  start();
  const std::string content = kq_service_testing::file_text(host(std::wstring(kLogFolder) + L"\\KilnquestSvc.log"));
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d{8}\] 2 KilnquestSv: )"
                                                   R"(\[1\.4\.2\.118\] \[init_logger\.cpp\] \[\d+\] InitLogger: )"
                                                   R"(Logger initialized\.\r\n)")))
      << content;
}

class WithoutDataFolderTest : public InitLoggerTest {
 protected:
  std::string extra_overrides() const override {
    return R"(, "registry": {"HKLM\\SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest": {"DataFolder": ""}})";
  }
};

TEST_F(WithoutDataFolderTest, OpensNoLog) {
  start();
  EXPECT_FALSE(std::filesystem::exists(host(kLogFolder)));
}

class WithoutLogLibraryTest : public InitLoggerTest {
 protected:
  const char* libraries() const override { return R"("tykloader")"; }
};

TEST_F(WithoutLogLibraryTest, WritesNothing) {
  start();
  EXPECT_FALSE(std::filesystem::exists(host(kLogFolder)));
}

}  // namespace
