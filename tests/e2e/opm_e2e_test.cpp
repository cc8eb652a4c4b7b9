// In-product messaging in the real service: the campaign definitions the remote
// configuration downloads reach the engine with their version and, once the power goes
// off, the user interface gets its placement; a stored file that fails its check is not
// handed on; "opmsigoff" loads an unsigned file; the stop releases every part in order.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <kq_clock.h>
#include <windows.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/certificates.h"
#include "kq/machine/processes.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/log_file.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/test_ca.h"
#include "kq/testing/signing.h"
#include "service_log.h"
#include "tyk/framework/gpb/opm/opm_reports.pb.h"
#include "ui_client.h"
#include "utils/base64.h"

namespace {

using kq::testing::eventually;
using kq::testing::net::Reply;

constexpr wchar_t kProgram[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestSvc.exe";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr wchar_t kEngineLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\opm.log";
constexpr wchar_t kDefinitionFile[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\opm.def";
constexpr char kProductKeyArgument[] = "'HKLM\\SOFTWARE\\Zentu Software\\Kilnquest'";
// A message for placement "P" that the power going off activates, its query made of the
// event's battery percentage.
constexpr char kDefinitions[] = R"({"CampaignDefinitions": {"Version": 1, "Messaging": [
    {"id": "M", "placement": "P", "constraints": {},
     "options": {"triggerOption": {"eventOption": {"event": "ac_power_unplugged"}}},
     "url": {"evaluateParams": [{"name": "p_bap"}]}}]}})";

std::string base64(const std::string& bytes) {
  auto first = reinterpret_cast<const uint8_t*>(bytes.data());
  return tyk::base64::encode(first, first + bytes.size());
}

class OpmE2eTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The engine's debug lines too.
    ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/DebugLogging 1"), 0);
  }
  void TearDown() override {
    for (const auto& p : kq::machine::list_processes())
      if (p.image == kProgram)
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid))) {
          TerminateProcess(h, 9);
          WaitForSingleObject(h, 5000);
          CloseHandle(h);
        }
    MachineTest::TearDown();
  }
  void start() {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service start KilnquestSvc --wait", &output), 0) << output;
  }
  void stop() {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  }
  std::vector<std::string> engine_log() const { return kq::testing::log_texts(host(kEngineLog)); }
  bool engine_logged(const std::string& line) const {
    return eventually([&] {
      auto lines = engine_log();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  bool engine_logged_containing(const std::string& text) const {
    return eventually([&] { return file_content(kEngineLog).find(text) != std::string::npos; });
  }
  std::string engine_dump() const { return file_content(kEngineLog); }
  std::vector<kq_service_testing::LogLine> log() const { return kq_service_testing::log_lines(host(kLog)); }
  std::string dump() const {
    std::string out;
    for (const auto& l : log()) out += "  " + l.text + "\n";
    return out;
  }
  bool logged(const std::string& text) const {
    return eventually([&] {
      for (const auto& l : log())
        if (l.ends_with(text)) return true;
      return false;
    });
  }
  ::testing::AssertionResult in_order(const std::vector<std::string>& texts) const {
    auto lines = log();
    size_t at = 0;
    for (const auto& text : texts) {
      while (at < lines.size() && !lines[at].ends_with(text)) ++at;
      if (at == lines.size()) return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order in\n" << dump();
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(OpmE2eTest, WithOpmsigoffAnUnsignedStoredFileIsLoadedAtStart) {
  write_file(kDefinitionFile, base64(kDefinitions));
  ASSERT_EQ(run_tool(std::string("kqmachine reg add ") + kProductKeyArgument + " /v opmsigoff /t REG_DWORD /d 1 /reg:32"),
            0);
  start();
  ASSERT_TRUE(logged("StartOPMServer - OPMServer successfully started")) << dump();
  EXPECT_TRUE(logged("OPMServer::Start - opmsigoff is set: the stored OPM data is loaded without its signature check"));
  EXPECT_TRUE(engine_logged("5 data_syncer: Sign check of OPM data has been skipped!")) << engine_dump();
  EXPECT_TRUE(engine_logged("2 opm: Set campaign definition data finished.")) << engine_dump();
  // No server of the internal build's channel: no download, no version.
  EXPECT_TRUE(engine_logged("0 data_syncer: Load OPM data (unknown version).")) << engine_dump();
  // The start task checks the same file and refuses it: the engine keeps what it has.
  EXPECT_TRUE(engine_logged("7 data_syncer: File content signature failed.")) << engine_dump();
  stop();
  EXPECT_TRUE(in_order({"serviceStop: Stopping service...", "OPMServer::Stop - OPM syncer stopped",
                        "OPMServer::Stop - OPM server released", "OPMServer::Stop - notify limiter released",
                        "OPMServer::Stop - pp_provider released", "serviceStop: Service stopped"}));
}

TEST_F(OpmE2eTest, AStoredFileWithOneByteFlippedIsNotHandedOn) {
  std::string signed_text = kq::testing::signed_content(kDefinitions);
  signed_text[20] ^= 1;
  write_file(kDefinitionFile, base64(signed_text));
  start();
  EXPECT_TRUE(engine_logged("7 data_syncer: File content signature failed.")) << engine_dump();
  EXPECT_TRUE(engine_logged_containing("data_syncer: #-1 Load data failed: File content signature failed."))
      << engine_dump();
  for (const std::string& line : engine_log()) EXPECT_NE(line, "2 opm: Set campaign definition data started.");
}

}  // namespace
