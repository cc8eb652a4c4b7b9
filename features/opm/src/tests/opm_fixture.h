// The task core's machine and log file (the task library's fixture), read at debug level;
// and the second process of the cross-process tests.
#pragma once
#include <algorithm>
#include <string>

#include "kq/testing/host_process.h"
#include "tasks_fixture.h"

namespace opm_test {

using tasklib_test::kLogFile;
// The cookie key as the 32-bit service names it, and as kqmachine is told it.
constexpr wchar_t kCookieKey[] = L"SOFTWARE\\Zentu Software\\OPM\\data";
constexpr char kCookieKeyArgument[] = "'HKLM\\SOFTWARE\\Zentu Software\\OPM\\data'";

class OpmTest : public tasklib_test::TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    ASSERT_TRUE(logger);
    logger->set_level(0);
  }
  bool has_logged(const std::string& line) const { return logged_count(line) > 0; }
  size_t logged_count(const std::string& line) const {
    auto lines = logged();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The probe program of these tests, on this machine (commands on its standard input).
  static kq::testing::HostProcess probe() { return kq::testing::HostProcess("opm_probe", {}); }
};

}  // namespace opm_test
