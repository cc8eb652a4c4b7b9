// A machine whose system folder holds the task core and the log module, with the log
// written to a file the tests read at debug level; and the second process of the
// cross-process tests.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kq/testing/host_process.h"
#include "kq/testing/log_file.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"

namespace opm_test {

constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\opm-tests\\opm.log";
// The cookie key as the 32-bit service names it, and as the machine stores it.
constexpr wchar_t kCookieKey[] = L"SOFTWARE\\Zentu Software\\OPM\\data";
constexpr char kCookieKeyArgument[] = "'HKLM\\SOFTWARE\\Zentu Software\\OPM\\data'";

class OpmTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    tyk::log::set_log_file(kLogFile);
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    ASSERT_TRUE(logger);
    logger->set_level(0);
  }
  // "<level> <tag>: <text>" of each line of the log.
  std::vector<std::string> logged() const { return kq::testing::log_texts(host(kLogFile)); }
  bool has_logged(const std::string& line) const { return logged_count(line) > 0; }
  size_t logged_count(const std::string& line) const {
    auto lines = logged();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The probe program of these tests, on this machine (commands on its standard input).
  static kq::testing::HostProcess probe() { return kq::testing::HostProcess("opm_probe", {}); }
};

}  // namespace opm_test
