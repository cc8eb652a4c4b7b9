// The task core's machine and log file (the task library's fixture), read at debug level;
// and the second process of the cross-process tests.
#pragma once
#include <algorithm>
#include <cstdio>
#include <string>

#include "kq/testing/host_process.h"
#include "tasks_fixture.h"

namespace opm_test {

using tasklib_test::kLogFile;
// The cookie key as the 32-bit service names it, and as kqmachine is told it.
constexpr wchar_t kCookieKey[] = L"SOFTWARE\\Zentu Software\\OPM\\data";
constexpr char kCookieKeyArgument[] = "'HKLM\\SOFTWARE\\Zentu Software\\OPM\\data'";

// Upper-case hexadecimal bytes separated by spaces ("0A 05 08").
inline std::string hex(const std::string& bytes) {
  std::string text;
  char part[4];
  for (unsigned char b : bytes) {
    std::snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", b);
    text += part;
  }
  return text;
}

// A machine image's overrides in India's time zone: UTC+05:30 all year.
inline Json::Value with_india_zone(Json::Value image) {
  image["registry"] = kq::testing::json(R"({"HKLM\\SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation": {
    "Bias": -330, "StandardBias": 0, "DaylightBias": 0,
    "StandardName": "India Standard Time", "DaylightName": "India Daylight Time",
    "StandardStart": {"type": "REG_BINARY", "data": "00000000000000000000000000000000"},
    "DaylightStart": {"type": "REG_BINARY", "data": "00000000000000000000000000000000"},
    "TimeZoneKeyName": "India Standard Time"}})");
  return image;
}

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
