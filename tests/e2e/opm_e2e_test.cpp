// In-product messaging in the real service: the campaign definitions the remote
// configuration downloads reach the engine with their version and, once the power goes
// off, the user interface gets its placement; a stored file that fails its check is not
// handed on; "opmsigoff" loads an unsigned file; the stop releases every part in order.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <kq_clock.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/certificates.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/log_file.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/loopback_internet.h"
#include "kq/testing/net/test_ca.h"
#include "kq/testing/settled.h"
#include "kq/testing/signing.h"
#include "service_log.h"
#include "tyk/framework/gpb/opm/opm_reports.pb.h"
#include "ui_client.h"
#include "utils/base64.h"

namespace {

using kq::testing::eventually;
using kq::testing::net::Reply;

constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr wchar_t kEngineLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\opm.log";
constexpr wchar_t kConfigDef[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\config.def";
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";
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
    kq::testing::end_running_services();
    MachineTest::TearDown();
  }
  // Until the service says it has started (its run is over).
  void start() {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service start KilnquestSvc --wait", &output), 0) << output;
    ASSERT_TRUE(kq_service_testing::service_initialized()) << dump();
  }
  void stop() {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  }
  std::vector<std::string> engine_log() const { return kq::testing::log_texts(host(kEngineLog)); }
  // The service's lines come while it runs: a wait for one ends when its process does.
  static bool running() { return kq::testing::service_alive(L"KilnquestSvc"); }
  bool engine_logged(const std::string& line) const {
    return kq::testing::eventually_while(running, [&] {
      auto lines = engine_log();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  bool engine_logged_containing(const std::string& text) const {
    return kq::testing::eventually_while(running,
                                         [&] { return file_content(kEngineLog).find(text) != std::string::npos; });
  }
  std::string engine_dump() const { return file_content(kEngineLog); }
  std::vector<kq_service_testing::LogLine> log() const { return kq_service_testing::log_lines(host(kLog)); }
  std::string dump() const {
    std::string out;
    for (const auto& l : log()) out += "  " + l.text + "\n";
    return out;
  }
  bool logged(const std::string& text) const {
    return kq::testing::eventually_while(running, [&] {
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

// Without a notify limiter setting there are no rules: the limiter still logs its line
// for that, but an id without a time limit of its own passes every reservation, and once
// it has one, that limit holds.
TEST_F(OpmE2eTest, WithoutANotifyLimitSettingAnIdPassesUntilItHasATimeLimit) {
  start();
  ASSERT_TRUE(logged("StartOPMServer - OPMServer successfully started")) << dump();
  EXPECT_TRUE(engine_logged("5 nl_cfg: No configuration data - all reserve requests will be rejected."))
      << engine_dump();
  auto call = [&](const std::string& request, const std::string& params) {
    std::string output;
    run_tool("kqctl --session 1 call " + request + " " + kq_service_testing::quoted(params), &output);
    return kq_service_testing::last_json_line(output);
  };
  for (int i = 0; i < 2; ++i) {
    const Json::Value reply = call("notify_limiter.reserve", R"({"id": "nolimit"})");
    EXPECT_EQ(reply["result"]["is_reserve"], true) << reply.toStyledString();
  }
  EXPECT_TRUE(call("notify_limiter.set_time_limit", R"({"id": "nolimit", "time_limit": 3600})")["error"].isNull());
  const Json::Value reply = call("notify_limiter.reserve", R"({"id": "nolimit"})");
  EXPECT_EQ(reply["result"]["is_reserve"], false) << reply.toStyledString();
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

// A signed document of 10 MB that no reader takes (it nests deeper than 1000 levels) is
// refused, and the lines saying so quote only its head: the log keeps the run's earlier
// lines and is not rotated.
TEST_F(OpmE2eTest, ARefusedTenMegabyteDocumentLeavesTheEarlierLinesOfTheLog) {
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  const std::string head = "{\"Pad\": \"", tail = "\", \"Deep\": " + deep + "}";
  constexpr size_t kSize = 10 * 1000 * 1000;
  const std::string document = head + std::string(kSize - head.size() - tail.size(), 'x') + tail;
  write_file(kDefinitionFile, base64(kq::testing::signed_content(document)));
  start();
  const std::string refused = "Invalid json data ('" + head + std::string(512 - head.size(), 'x') + "... (" +
                              std::to_string(kSize) + " bytes)', data version: 0).";
  ASSERT_TRUE(engine_logged("7 opm: Set campaign definition data failed with exception, reason: " + refused))
      << engine_dump().substr(0, 4000);
  EXPECT_TRUE(engine_logged_containing("action_queue::run exception: " + refused)) << engine_dump().substr(0, 4000);
  const std::vector<std::string> lines = engine_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0 data_syncer: Load OPM data (unknown version)."), lines.end())
      << "the line before the refusal is still there";
  for (const std::string& line : lines) EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
  EXPECT_EQ(GetFileAttributesW((std::wstring(kEngineLog) + L".1").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the log was not rotated";
}

// The campaign definitions served by the remote configuration of the release channel, on
// a machine that reaches the internet, with the user interface of session 1 registered.
class OpmDownloadE2eTest : public OpmE2eTest {
 protected:
  void SetUp() override {
    OpmE2eTest::SetUp();
    // The syncers ask their server, and the messaging server pushes, only online.
    ASSERT_TRUE(internet.put_machine_online());
    kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
    write_file(kPrennaIni, "[zentu-kq]\r\ninstalled=1\r\nchannel=release\r\n");
    Json::Value config = kq::testing::json(file_content(kConfigDef));
    config["servers"]["Kelvaran"]["KelvaranURL"] = "localhost:" + std::to_string(server.port());
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    write_file(kConfigDef, Json::writeString(writer, config));
    // The messaging definitions' syncer names itself; the configuration's own finds nothing.
    server.route("/", [this](const kq::testing::net::Request& request) {
      if (request.body.find("p_cpp=opm") == std::string::npos) return Reply::text(404, "");
      Reply reply = Reply::text(200, signed_definitions);
      reply.headers = {{"TTL", "3600"}, {"TTL-Spread", "0"}, {"Config-Version", "5"}, {"Config-Id", "3"},
                       {"Config-Name", "campaigns"}};
      return reply;
    });
  }
  void TearDown() override {
    if (ui) {
      EXPECT_TRUE(ui->kill_and_wait_gone(SIGTERM));
    }
    OpmE2eTest::TearDown();
    server.stop();
  }
  // The next placement list kqctl printed; null when none came in time.
  Json::Value next_refresh(int timeout_ms) {
    std::string line;
    if (!ui->read_line(&line, timeout_ms)) return Json::Value();
    Json::Value printed = kq::testing::json(line);
    EXPECT_EQ(printed["event"], "zentu_kq.opm.refresh_placements") << line;
    return printed["data"];
  }
  // The messaging reports the telemetry client stored, oldest first.
  std::vector<com::zentu::analytics::payload::opm::OpmEvent> event_reports() const {
    std::string output;
    EXPECT_EQ(run_tool("kqmachine telemetry", &output), 0);
    std::vector<com::zentu::analytics::payload::opm::OpmEvent> reports;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      Json::Value record = kq::testing::json(line);
      if (record["report"]["type"] != kq::testing::json("[84, 2, 1]")) continue;
      const std::string text = record["payload"]["base64"].asString();
      const std::vector<uint8_t> bytes = tyk::base64::decode(text.data(), text.size());
      reports.emplace_back();
      EXPECT_TRUE(reports.back().ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << line;
    }
    return reports;
  }

  const std::string signed_definitions = kq::testing::signed_content(kDefinitions);
  kq::testing::net::LoopbackInternet internet;
  kq::testing::net::HttpServer server{kq::testing::net::HttpServer::Options{true}};
  std::unique_ptr<kq::testing::HostProcess> ui;
};

TEST_F(OpmDownloadE2eTest, DownloadedDefinitionsReachTheEngineAndThePowerGoingOffShowsTheirMessage) {
  ASSERT_EQ(run_tool("kqmachine battery set charge=60%"), 0);
  start();
  ASSERT_TRUE(logged("StartOPMServer - OPMServer successfully started")) << dump();
  ui = std::make_unique<kq::testing::HostProcess>("kqctl",
                                                  std::vector<std::string>{"--session", "1", "ui", "--clients", "1"});
  ASSERT_TRUE(kq_service_testing::engine_on_internet()) << dump();
  // The syncer's first run comes a minute on; it asks with the provider's parameters.
  bool gone = false;  // the service ended: no step can bring it any more
  ASSERT_TRUE(eventually(
                  [&] {
                    if ((gone = !running())) return true;
                    EXPECT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // the syncer asleep in its wait
                    kq_clock_advance(61000);
                    return eventually([&] { return !file_content(kDefinitionFile).empty(); },
                                      std::chrono::milliseconds(5000));
                  },
                  std::chrono::milliseconds(60000)) &&
              !gone)
      << engine_dump();
  EXPECT_EQ(file_content(kDefinitionFile), base64(signed_definitions));
  ASSERT_TRUE(engine_logged("2 opm: Set campaign definition data finished.")) << engine_dump();
  bool asked = false;
  for (const auto& request : server.requests())
    if (request.body.find("p_cpp=opm") != std::string::npos)
      asked = request.body.rfind("data=", 0) == 0 && request.body.ends_with("&p_cpp=opm");
  EXPECT_TRUE(asked);

  // Unplugged: the power watcher's next poll raises the event, which activates the message.
  ASSERT_EQ(run_tool("kqmachine power ac off"), 0);
  Json::Value list;
  ASSERT_TRUE(eventually(
      [&] {
        if ((gone = !running())) return true;
        EXPECT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // the power watcher asleep in its wait
        kq_clock_advance(61000);
        for (Json::Value got; !(got = next_refresh(3000)).isNull();)
          if (got["placement"] == "P" && !got["messages_list"].empty()) list = got;
        return !list.isNull();
      },
      std::chrono::milliseconds(90000)) &&
              !gone)
      << engine_dump();
  ASSERT_EQ(list["messages_list"].size(), 1u) << list;
  EXPECT_EQ(list["messages_list"][0]["message_def"]["id"], "M");
  EXPECT_EQ(list["messages_list"][0]["url_query_string"], "?p_bap=60") << list;
  // The event's report carries the version the syncer recorded.
  std::vector<com::zentu::analytics::payload::opm::OpmEvent> reports = event_reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().event_name(), "ac_power_unplugged");
  EXPECT_EQ(reports.back().envelope().definitions_version(), 5u);

  stop();
  EXPECT_TRUE(in_order({"serviceStop: Stopping service...", "OPMServer::Stop - OPM syncer stopped",
                        "OPMServer::Stop - OPM server released", "OPMServer::Stop - notify limiter released",
                        "OPMServer::Stop - pp_provider released", "serviceStop: Service stopped"}));
}

// The definitions' file is no larger than their loader reads: an answer whose Base64 text
// is exactly 16 MiB replaces it, one whose text would be one group of four longer is
// refused as any answer beyond the bound is, and the file it leaves is loaded after a
// restart.
TEST_F(OpmDownloadE2eTest, AnAnswerWhoseFileTheLoaderWouldRefuseIsRefused) {
  constexpr size_t kLoaderBound = 16 * 1024 * 1024;
  // The definitions grown by a member of their own to `size` bytes once signed.
  const auto answer_of = [](size_t size) {
    const std::string head = "{\"Pad\": \"";
    const std::string tail = "\", " + std::string(kDefinitions).substr(1);
    return kq::testing::signed_content(head + std::string(size - 144 - head.size() - tail.size(), 'x') + tail);
  };
  const std::string taken = answer_of(kLoaderBound / 4 * 3), refused = answer_of(kLoaderBound / 4 * 3 + 1);
  ASSERT_EQ(base64(taken).size(), kLoaderBound);
  ASSERT_EQ(base64(refused).size(), kLoaderBound + 4);
  const auto serve = [this](const std::string& answer, const char* version) {
    server.route("/", [answer, version](const kq::testing::net::Request& request) {
      if (request.body.find("p_cpp=opm") == std::string::npos) return Reply::text(404, "");
      Reply reply = Reply::text(200, answer);
      reply.headers = {{"TTL", "60"}, {"TTL-Spread", "0"}, {"Config-Version", version}};
      reply.piece_size = 65536;
      return reply;
    });
  };
  // The engine took the definitions the file of this version held.
  const auto loaded = [this](const std::string& version) {
    return kq::testing::eventually_while(running, [&] {
      const auto lines = engine_log();
      const std::string line = "0 data_syncer: Load OPM data (version: " + version + ").";
      const auto read = std::find(lines.rbegin(), lines.rend(), line);
      return read != lines.rend() &&
             std::find(lines.rbegin(), read, "2 opm: Set campaign definition data finished.") != read;
    });
  };
  // Lets the syncers run until `done`: a start runs them at once, then a minute on.
  const auto run_until = [](const std::function<bool()>& done) {
    return kq::testing::eventually_while(
        running,
        [&] {
          if (eventually(done, std::chrono::milliseconds(5000))) return true;
          EXPECT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // the syncers asleep in their waits
          kq_clock_advance(61000);
          return false;
        },
        std::chrono::milliseconds(90000));
  };
  write_file(kDefinitionFile, base64(signed_definitions));
  serve(taken, "6");
  start();
  ASSERT_TRUE(logged("StartOPMServer - OPMServer successfully started")) << dump();
  ASSERT_TRUE(kq_service_testing::engine_on_internet()) << dump();
  ASSERT_TRUE(run_until([&] { return file_content(kDefinitionFile).size() == kLoaderBound; })) << engine_dump();
  EXPECT_TRUE(file_content(kDefinitionFile) == base64(taken));
  EXPECT_TRUE(loaded("6")) << "the 16 MiB file is read";

  serve(refused, "7");
  const std::string refusal =
      "Answer of localhost:" + std::to_string(server.port()) + " refused: larger than 12582912 bytes";
  ASSERT_TRUE(run_until([&] {
    for (const auto& l : log())
      if (l.ends_with(refusal)) return true;
    return false;
  })) << dump();
  EXPECT_TRUE(file_content(kDefinitionFile) == base64(taken)) << file_content(kDefinitionFile).size() << " bytes";

  stop();
  ASSERT_TRUE(DeleteFileW(kEngineLog));
  start();
  EXPECT_TRUE(loaded("6")) << "the file left is read after the restart\n" << engine_dump().substr(0, 20000);
  EXPECT_TRUE(file_content(kDefinitionFile) == base64(taken));
  EXPECT_EQ(engine_dump().find("OPM json file is too big"), std::string::npos);
}

}  // namespace
