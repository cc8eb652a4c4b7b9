// powercfg.exe /batteryreport, started as a Windows program: the report's content, the
// estimates a reader takes from the end of the file, and the failures.
#include <kq_clock.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/power.h"
#include "kq/testing/machine_test.h"

namespace kq::testing {
namespace {

namespace power = kq::machine::power;

constexpr wchar_t kPowercfg[] = L"\"C:\\Windows\\system32\\powercfg.exe\"";
constexpr wchar_t kDataFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest";

struct Outcome {
  DWORD exit_code = 0;
  std::string output;
};

// Starts a command line with `cwd` as current folder and waits for it.
Outcome run(const std::wstring& command_line, const wchar_t* cwd = kDataFolder) {
  Outcome r;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  EXPECT_TRUE(CreatePipe(&read, &write, &sa, 0));
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = write;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line;
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd, &si, &pi);
  CloseHandle(write);
  EXPECT_TRUE(ok) << "CreateProcessW failed with " << GetLastError();
  if (!ok) {
    CloseHandle(read);
    return r;
  }
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read, buf, sizeof buf, &n, nullptr) && n) r.output.append(buf, n);
  CloseHandle(read);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  GetExitCodeProcess(pi.hProcess, &r.exit_code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return r;
}

// What a reader of the report takes from its last 256 bytes: the texts after the last
// two `class="hms">` markers, up to the next '<'.
std::pair<std::string, std::string> tail_estimates(const std::string& report) {
  std::string tail = report.substr(report.size() - std::min<size_t>(report.size(), 256));
  const std::string marker = "class=\"hms\">";
  std::vector<size_t> hits;
  for (size_t at = tail.find(marker); at != std::string::npos; at = tail.find(marker, at + marker.size()))
    hits.push_back(at + marker.size());
  if (hits.size() < 2) return {};
  auto text = [&](size_t at) {
    size_t end = tail.find('<', at);
    return end == std::string::npos ? std::string() : tail.substr(at, end - at);
  };
  return {text(hits[hits.size() - 2]), text(hits.back())};
}

class Powercfg : public MachineTest {
 protected:
  std::string read(const std::wstring& windows_path) {
    std::ifstream in(host(windows_path), std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::wstring report_path() const { return std::wstring(kDataFolder) + L"\\battery-report.html"; }
};

// The image's history: seven days of drains of 4.5 hours each, 265500 mWh in all.
TEST_F(Powercfg, TheReportEndsWithTheEstimatesSinceInstall) {
  Outcome r = run(std::wstring(kPowercfg) + L" /batteryreport");
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(
      r.output,
      "Battery life report saved to file path C:\\ProgramData\\Zentu Software\\Kilnquest\\battery-report.html.\r\n");
  std::string html = read(report_path());
  // 50000 mWh (60000 designed) at 265500 mWh per 31.5 hours.
  EXPECT_EQ(tail_estimates(html), std::make_pair(std::string("5:55:55"), std::string("7:07:07")));
  for (const char* part :
       {"<h2>Installed batteries</h2>", "<td>KQB-4C60</td>", "<td>60,000 mWh</td>", "<td>50,000 mWh</td>",
        "<h2>Recent usage</h2>", "<h2>Battery usage</h2>", "<h2>Battery capacity history</h2>",
        "<h2>Battery life estimates</h2>", "<td>KQ-LAPTOP</td>"})
    EXPECT_NE(html.find(part), std::string::npos) << part;

  // The 32-bit program writes the same report where it is told to.
  r = run(L"C:\\Windows\\SysWOW64\\powercfg.exe -BATTERYREPORT -output ..\\report32.html /duration 1");
  EXPECT_EQ(r.exit_code, 0u) << r.output;
  std::string html32 = read(L"C:\\ProgramData\\Zentu Software\\report32.html");
  EXPECT_EQ(tail_estimates(html32), tail_estimates(html));
  EXPECT_NE(html32.find("Power states over the last 1 day<"), std::string::npos);
}

// A machine without history but its start, on AC with a full battery; the tests move
// the clock and the battery.
class PowercfgFreshHistory : public Powercfg {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"power": {"ac_online": true, "battery_history": [], "batteries": [
      {"name": "KQB-4C60", "chemistry": "LION", "designed_capacity": 60000, "full_capacity": 50000,
       "remaining_capacity": 50000, "rate": 0, "voltage": 15200, "charge_rate": 20000, "discharge_rate": 10000}]}})");
  }
};

int64_t seconds_of(const std::string& hms) {
  unsigned h = 0, m = 0, s = 0;
  return std::sscanf(hms.c_str(), "%u:%u:%u", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

TEST_F(PowercfgFreshHistory, EstimatesComeFromTheDrainsTheMachineRecorded) {
  // No drain yet: a reader finds no estimate at the end.
  ASSERT_EQ(run(std::wstring(kPowercfg) + L" /batteryreport").exit_code, 0u);
  std::string html = read(report_path());
  EXPECT_EQ(tail_estimates(html), std::make_pair(std::string(), std::string()));
  EXPECT_NE(html.find("Since OS install</td><td class=\"nullValue\">-</td>"), std::string::npos);

  // 20000 mWh in two hours on battery (and the moments the calls take), then an hour on
  // the adapter.
  power::set_ac_online(false);
  kq_clock_advance(2 * 3600 * 1000);
  power::BatteryChange drained;
  drained.remaining_capacity = 30000;
  power::change_battery(1, drained);
  power::set_ac_online(true);
  kq_clock_advance(3600 * 1000);
  ASSERT_EQ(run(std::wstring(kPowercfg) + L" /batteryreport").exit_code, 0u);
  html = read(report_path());
  auto [full, design] = tail_estimates(html);
  EXPECT_GE(seconds_of(full), 5 * 3600) << full;
  EXPECT_LE(seconds_of(full), 5 * 3600 + 10) << full;
  EXPECT_GE(seconds_of(design), 6 * 3600) << design;
  EXPECT_LE(seconds_of(design), 6 * 3600 + 12) << design;
  EXPECT_NE(html.find("<td class=\"hms\">2:00:0"), std::string::npos);
  EXPECT_NE(html.find("</td><td class=\"percent\">40 %</td><td class=\"mw\">20,000 mWh</td>"), std::string::npos);
}

TEST_F(Powercfg, FailuresAnswerWithAnErrorAndWriteNothing) {
  struct Case {
    const wchar_t* args;
    const char* output;
  } cases[] = {
      {L" /list", "Invalid Parameters -- try \"/?\" for help\r\n"},
      {L"", "Invalid Parameters -- try \"/?\" for help\r\n"},
      {L" /batteryreport /xml", "Invalid Parameters -- try \"/?\" for help\r\n"},
      {L" /batteryreport /duration 0", "Invalid Parameters -- try \"/?\" for help\r\n"},
      {L" /batteryreport /output", "Invalid Parameters -- try \"/?\" for help\r\n"},
      {L" /batteryreport /output C:\\NoSuchFolder\\battery-report.html",
       "Unable to perform operation. An unexpected error (0x3) has occurred: The system cannot find the path "
       "specified.\r\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(std::wstring(kPowercfg) + c.args);
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.output, c.output);
  }
  EXPECT_EQ(read(report_path()), "");
}

class PowercfgNoBattery : public Powercfg {
 protected:
  Json::Value image_overrides() const override { return json(R"({"power": {"batteries": []}})"); }
};

TEST_F(PowercfgNoBattery, ThereIsNoReportWithoutABattery) {
  Outcome r = run(std::wstring(kPowercfg) + L" /batteryreport");
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(
      r.output,
      "Unable to perform operation. An unexpected error (0x10d2) has occurred: The library, drive, or media pool is "
      "empty.\r\n");
  EXPECT_EQ(read(report_path()), "");
}

}  // namespace
}  // namespace kq::testing
