// Remote configuration in the real service: the client started from the service's run
// step posts the product's parameters to the server of the release channel, puts the
// signed answer in place of config.def, records it, has the settings reload it and tells
// the user interface; a stop during a slow download ends the syncer in the stop's order;
// a kill during one leaves the old file whole, and so does a kill while the new file is
// stored, whose leftover the next start removes; an answer far beyond the largest taken
// costs the service no memory.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <kq_clock.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <windows.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kq/machine/certificates.h"
#include "kq/machine/machine.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/loopback_internet.h"
#include "kq/testing/net/test_ca.h"
#include "kq/testing/settled.h"
#include "kq/testing/signing.h"
#include "service_log.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "ui_client.h"
#include "utils/base64.h"

namespace {

using kq::testing::eventually;
using kq::testing::net::Reply;

constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr wchar_t kConfigDef[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\config.def";
constexpr wchar_t kConfigIni[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\config.ini";
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";
constexpr wchar_t kSetup[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup";
// The largest answer the syncers take (the messaging definitions' limit).
constexpr uint64_t kLargestAnswer = 16 * 1024 * 1024;
constexpr char kUpdated[] = "Config file C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\config.def "
                            "successfully updated to version 9";

std::string render(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

class KelvaranE2eTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The syncer asks its server only while the network engine finds the machine on the internet.
    ASSERT_TRUE(internet.put_machine_online());
    kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
    // The release channel, whose server is KelvaranURL: the loopback server.
    write_file(kPrennaIni, "[zentu-kq]\r\ninstalled=1\r\nchannel=release\r\n");
    Json::Value config = kq::testing::json(file_content(kConfigDef));
    config["servers"]["Kelvaran"]["KelvaranURL"] = "localhost:" + std::to_string(server.port());
    old_config = config;
    old_file = kq::testing::signed_content(render(config));
    write_file(kConfigDef, old_file);
    config["config"]["Kelvaran"]["Probe"] = "fresh";
    new_file = kq::testing::signed_content(render(config));
    // Due long ago: the first run comes a minute after the start.
    write_file(kConfigIni, "[Kelvaran]\r\nNextUpdate=1\r\n");
  }
  void TearDown() override {
    kq::testing::end_running_services();
    ui.reset();
    server.stop();
    MachineTest::TearDown();
  }

  Reply answer() const {
    Reply reply = Reply::text(200, new_file);
    reply.headers = {{"TTL", "3600"}, {"TTL-Spread", "0"}, {"Config-Version", "9"},
                     {"Config-Id", "77"}, {"Config-Name", "autumn"}, {"AB-Tests", "ab1"}};
    return reply;
  }
  // Started: the service says so, and the syncer's scheduler of this start runs (the log
  // keeps the lines of earlier starts).
  void start() {
    const size_t starts = occurrences(kLog, "Scheduler task started");
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service start KilnquestSvc --wait", &output), 0) << output;
    ASSERT_TRUE(kq_service_testing::service_initialized()) << dump();
    ASSERT_TRUE(
        kq::testing::eventually_while(running, [&] { return occurrences(kLog, "Scheduler task started") > starts; }))
        << dump();
  }
  // The first run of the syncer: a minute on, once the network engine has found the
  // internet. The syncer hears that by an event of its own and, where it still finds no
  // internet, asks again a minute later. `quiet_server`: the clock moves only while the
  // server answers nothing (for answers that end on their own), since an exchange under way,
  // such as the messaging definitions' ask at the start, would pass its deadline under the
  // move.
  void first_run(bool quiet_server = false) {
    ASSERT_TRUE(kq_service_testing::engine_on_internet()) << dump();
    // A run of this start of the service: one line more than the log had.
    const size_t runs = occurrences(kLog, "Updating config...");
    bool gone = false;  // the service ended: no step can bring it any more
    ASSERT_TRUE(eventually(
                    [&] {
                      if ((gone = !running())) return true;
                      if (quiet_server) EXPECT_TRUE(eventually([&] { return server.answering() == 0; }));
                      EXPECT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // the syncer asleep in its wait
                      kq_clock_advance(61000);
                      return eventually([&] { return occurrences(kLog, "Updating config...") > runs; },
                                        std::chrono::milliseconds(5000));
                    },
                    std::chrono::milliseconds(60000)) &&
                !gone)
        << dump();
  }
  std::vector<kq_service_testing::LogLine> log() const { return kq_service_testing::log_lines(host(kLog)); }
  long index(const std::string& text) const {
    auto lines = log();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].ends_with(text)) return static_cast<long>(i);
    return -1;
  }
  // The service's lines come while it runs: a wait for one ends when its process does.
  static bool running() { return kq::testing::service_alive(L"KilnquestSvc"); }
  bool logged(const std::string& text, std::chrono::milliseconds bound = std::chrono::milliseconds(30000)) const {
    return kq::testing::eventually_while(running, [&] { return index(text) >= 0; }, bound);
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : log()) out += "  " + l.text + "\n";
    return out;
  }
  ::testing::AssertionResult in_order(const std::vector<std::string>& texts) const {
    long last = -1;
    for (const auto& text : texts) {
      auto lines = log();
      long found = -1;
      for (size_t i = static_cast<size_t>(last + 1); i < lines.size() && found < 0; ++i)
        if (lines[i].ends_with(text)) found = static_cast<long>(i);
      if (found < 0) return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order in\n" << dump();
      last = found;
    }
    return ::testing::AssertionSuccess();
  }

  // The service's process on the host.
  pid_t service_pid() const {
    auto service = kq::machine::query_service(L"KilnquestSvc");
    return service ? static_cast<pid_t>(service->pid) : 0;
  }
  // A field of /proc/<service>/status, in kB; -1 when it cannot be read.
  long status_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(service_pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  size_t occurrences(const std::wstring& log, const std::string& text) const {
    size_t n = 0;
    for (const auto& l : kq_service_testing::log_lines(host(log)))
      if (l.ends_with(text)) ++n;
    return n;
  }
  bool exists(const std::wstring& path) const { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  kq::testing::net::LoopbackInternet internet;
  kq::testing::net::HttpServer server{kq::testing::net::HttpServer::Options{true}};
  Json::Value old_config;
  std::string old_file;
  std::string new_file;
  std::unique_ptr<kq::testing::HostProcess> ui;
};

TEST_F(KelvaranE2eTest, AnUpdateReplacesConfigDefAndTellsTheUserInterface) {
  server.route("/", answer());
  start();
  ui = kq_service_testing::listen(1, "app.*");
  ASSERT_TRUE(eventually([&] { return kq_service_testing::ui_endpoint_listening(root(), 1); }));
  first_run();
  ASSERT_TRUE(logged(kUpdated)) << dump();

  // One POST, its message carrying the machine's Windows version; the messaging
  // definitions' syncer asks the same server with requests of its own.
  std::vector<kq::testing::net::Request> requests;
  for (const auto& request : server.requests())
    if (request.body.find("p_cpp=opm") == std::string::npos) requests.push_back(request);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  std::string data = requests[0].body;
  ASSERT_EQ(data.rfind("data=", 0), 0u);
  data = data.substr(5);
  for (auto [from, to] : {std::pair<std::string, char>{"%2B", '+'}, {"%2F", '/'}, {"%3D", '='}})
    for (size_t at; (at = data.find(from)) != std::string::npos;) data.replace(at, 3, 1, to);
  const std::vector<uint8_t> bytes = tyk::base64::decode(data.data(), data.size());
  com::zentu::ipm::ClientParameters message;
  ASSERT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(std::vector<int32_t>(message.osversion().begin(), message.osversion().end()),
            (std::vector<int32_t>{10, 0}));

  // The user interface hears of it, among the other components' news (the network
  // engine's, the language the settings' reload tells again); the syncer's own event is for
  // the router only.
  Json::Value event;
  do {
    event = kq_service_testing::next_json_line(*ui, 30000);
    EXPECT_NE(event["event"], "app.kelvaran.Update.Done");
  } while (!event.isNull() && event["event"] != "app.Kelvaran.ConfigUpdated");
  EXPECT_EQ(event["event"], "app.Kelvaran.ConfigUpdated") << event;
  EXPECT_TRUE(event["data"].isNull());
  // The file through ".new", and what came with it, recorded before the next time is taken.
  // The syncer's own run: the messaging definitions' syncer logs its waits as well.
  ASSERT_TRUE(eventually(
      [&] {
        unsigned long run = 0;
        for (const auto& l : log()) {
          if (l.ends_with(kUpdated)) run = l.thread;
          if (run && l.thread == run && l.text.rfind("Wait interval ", 0) == 0 && std::stol(l.text.substr(14)) > 3000)
            return true;
        }
        return false;
      },
      std::chrono::milliseconds(30000)))
      << dump();
  EXPECT_EQ(file_content(kConfigDef), new_file);
  EXPECT_EQ(GetFileAttributesW((std::wstring(kConfigDef) + L".new").c_str()), INVALID_FILE_ATTRIBUTES);
  const std::string state = file_content(kConfigIni);
  for (const char* line : {"ConfigVersion=9\r\n", "ConfigId=77\r\n", "ConfigName=autumn\r\n", "ABTests=ab1\r\n",
                           "TTL=3600\r\n", "TTLSpread=0\r\n", "LastUpdate=", "PostponeInterval=3600\r\n"})
    EXPECT_NE(state.find(line), std::string::npos) << line << " in\n" << state;

  std::string output;
  ASSERT_EQ(run_tool("kqctl --session 1 call app.Settings.GetProperty " +
                         kq_service_testing::quoted(R"(["zedef://config/Kelvaran/Probe"])"),
                     &output),
            0)
      << output;
  EXPECT_EQ(kq_service_testing::last_json_line(output)["result"]["zedef://config/Kelvaran/Probe"], "fresh") << output;
  EXPECT_TRUE(in_order({kUpdated, "Postpone interval was reset"}));
  // "app.kelvaran.Update.Done" was raised for no session: the user interface got nothing more.
  for (Json::Value more; !(more = kq_service_testing::next_json_line(*ui, 1000)).isNull();)
    EXPECT_NE(more["event"], "app.kelvaran.Update.Done");

  ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  ui.reset();  // what it printed up to its end
  EXPECT_TRUE(in_order({"OPMServer::Stop - OPM server released", "Scheduler task ended",
                        "serviceStop: Service stopped"}));
}

TEST_F(KelvaranE2eTest, AStopDuringASlowDownloadEndsTheSyncerInItsPlace) {
  Reply slow = answer();
  slow.hang = true;
  server.route("/", slow);
  start();
  first_run();
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }, std::chrono::milliseconds(30000))) << dump();
  std::string output;
  ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  EXPECT_NE(output.find("STOPPED"), std::string::npos) << output;
  EXPECT_TRUE(in_order({"serviceStop: Stopping service...", "OPMServer::Stop - OPM server released",
                        "Scheduler task ended", "serviceStop: Service stopped"}));
  EXPECT_EQ(index("A run of config.def is still in progress"), -1) << "the download heard the cancellation";
  EXPECT_EQ(file_content(kConfigDef), old_file);
}

TEST_F(KelvaranE2eTest, AKillDuringAnUpdateLeavesTheOldFileWhole) {
  Reply slow = answer();
  slow.pace = std::chrono::milliseconds(200);
  slow.piece_size = 64;
  server.route("/", slow);
  start();
  first_run();
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }, std::chrono::milliseconds(30000))) << dump();
  kq::testing::end_running_services();
  const std::string after = file_content(kConfigDef);
  EXPECT_TRUE(after == old_file || after == new_file) << "a torn file: " << after.size() << " bytes";
  EXPECT_EQ(file_content(kConfigIni).find("ConfigVersion=9"), std::string::npos);
}

// An answer beyond 1 MiB waits in a temporary file of the service's, which goes with the
// service however it ends: five kills in the middle of such downloads leave none behind
// once the service starts again.
TEST_F(KelvaranE2eTest, KillsDuringLargeDownloadsLeaveNoTemporaryFileAfterTheNextStart) {
  Reply slow = answer();
  slow.body.clear();
  slow.generated_size = 8 * 1024 * 1024;
  slow.piece_size = 65536;
  slow.pace = std::chrono::milliseconds(100);
  server.route("/", [slow](const kq::testing::net::Request& request) {
    // Only the configuration's own syncer, which runs a minute after a start, gets it.
    return request.body.find("p_cpp=opm") == std::string::npos ? slow : Reply::text(404, "");
  });
  const std::wstring temp = L"C:\\Windows\\Temp\\";
  // The temporary files' names; with_data: only those the answer has reached.
  const auto temporary_files = [&](bool with_data = false) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((temp + L"kcf*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do
      if (!with_data || found.nFileSizeLow || found.nFileSizeHigh) names.push_back(found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  };
  ASSERT_TRUE(temporary_files().empty());
  for (int kill_count = 1; kill_count <= 5; ++kill_count) {
    SCOPED_TRACE(kill_count);
    write_file(kConfigIni, "[Kelvaran]\r\nNextUpdate=1\r\n");
    start();
    first_run();
    // Killed while the answer is in its temporary file.
    ASSERT_TRUE(kq::testing::eventually_while(running, [&] { return !temporary_files(true).empty(); },
                                              std::chrono::milliseconds(30000)))
        << dump();
    ASSERT_EQ(kill(service_pid(), SIGKILL), 0);
    ASSERT_EQ(kq::machine::wait_for_service_state(L"KilnquestSvc", 1u << kq::machine::kServiceStopped, 30000).state,
              static_cast<uint32_t>(kq::machine::kServiceStopped));
  }
  start();
  const std::vector<std::wstring> left = temporary_files();
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << kq::text::to_utf8(left.empty() ? L"" : left[0]);
  EXPECT_EQ(file_content(kConfigDef), old_file);
}

TEST_F(KelvaranE2eTest, AnAnswerFarBeyondTheLargestCostsTheServiceNoMemory) {
  // A store cut short by an earlier end of the service: gone once the syncer starts.
  const std::wstring fresh = std::wstring(kConfigDef) + L".new";
  write_file(fresh, "the first half of a fil");
  // The messaging definitions' syncer stores Base64: it takes no more than 12 MiB.
  const std::string refused =
      "Answer of localhost:" + std::to_string(server.port()) + " refused: larger than 16777216 bytes";
  const std::string refused_base64 =
      "Answer of localhost:" + std::to_string(server.port()) + " refused: larger than 12582912 bytes";
  // Both syncers have it at once: an announced size is refused before any of the body
  // comes, one not announced once the body has gone past the largest answer taken.
  struct Case {
    const char* what;
    bool chunked;
  } cases[] = {{"its size announced", false}, {"its size not announced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply huge = answer();
    huge.body.clear();
    huge.generated_size = 256ull * 1024 * 1024;
    huge.chunked = c.chunked;
    huge.piece_size = 65536;
    server.route("/", huge);
    const size_t requests_before = server.requests().size(), refusals_before = occurrences(kLog, refused),
                 base64_refusals_before = occurrences(kLog, refused_base64);
    write_file(kConfigIni, "[Kelvaran]\r\nNextUpdate=1\r\n");
    start();
    EXPECT_FALSE(exists(fresh));
    // Both syncers ask a minute on (the messaging definitions' may ask once more at once);
    // each answer is refused once, with no further attempt or address.
    first_run(true);
    const auto asked = [&](bool opm) {
      size_t n = 0;
      const auto requests = server.requests();
      for (size_t i = requests_before; i < requests.size(); ++i)
        if ((requests[i].body.find("p_cpp=opm") != std::string::npos) == opm) ++n;
      return n;
    };
    EXPECT_TRUE(eventually([&] {
      return asked(true) >= 1 && asked(false) == 1 &&
             occurrences(kLog, refused) - refusals_before == asked(false) &&
             occurrences(kLog, refused_base64) - base64_refusals_before == asked(true);
    })) << "asked " << asked(true) << " + " << asked(false) << "\n" << dump();
    const long peak = status_kb("VmHWM");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 62500) << "kB at the most, 64 MB being 62,500 kB";
    EXPECT_EQ(file_content(kConfigDef), old_file);
    EXPECT_FALSE(exists(fresh));
    EXPECT_EQ(file_content(kConfigIni).find("ConfigVersion=9"), std::string::npos);
    std::string output;
    ASSERT_EQ(run_tool("kqmachine service stop KilnquestSvc", &output), 0) << output;
  }
  EXPECT_EQ(occurrences(kLog, "Unfinished " + kq::text::to_utf8(fresh) + " removed"), 1u);
}

TEST_F(KelvaranE2eTest, AKillWhileTheNewFileIsStoredLeavesOneWholeFileAndTheNextStartNoLeftover) {
  // An answer of the largest size taken, so that its store takes a while.
  Json::Value config = old_config;
  config["config"]["Kelvaran"]["Probe"] = "fresh";
  config["config"]["Kelvaran"]["Padding"] = "";
  const size_t room = kLargestAnswer - 144 - render(config).size();
  config["config"]["Kelvaran"]["Padding"] = std::string(room, 'p');
  new_file = kq::testing::signed_content(render(config));
  ASSERT_EQ(new_file.size(), kLargestAnswer);
  server.route("/", [this](const kq::testing::net::Request& request) {
    // The messaging definitions' syncer is told no.
    return request.body.find("p_cpp=opm") == std::string::npos ? answer() : Reply::text(404, "");
  });

  // The new file's creation is the moment to strike.
  // An inotify instance of the user's: on a host busy with other tests they can all be
  // taken for a moment.
  int watch = -1;
  ASSERT_TRUE(eventually([&] { return (watch = inotify_init1(IN_CLOEXEC)) >= 0; }));
  ASSERT_GE(inotify_add_watch(watch, host(kSetup).c_str(), IN_CREATE), 0);
  start();
  first_run();
  bool seen = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !seen && std::chrono::steady_clock::now() < until;) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len && std::string(event->name) == "config.def.new") seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  ASSERT_TRUE(seen) << dump();
  ASSERT_EQ(kill(service_pid(), SIGKILL), 0);
  ASSERT_EQ(kq::machine::wait_for_service_state(L"KilnquestSvc", 1u << kq::machine::kServiceStopped, 30000).state,
            static_cast<uint32_t>(kq::machine::kServiceStopped));

  const std::wstring fresh = std::wstring(kConfigDef) + L".new";
  const bool left = exists(fresh);
  const std::string after = file_content(kConfigDef);
  EXPECT_TRUE(after == old_file || after == new_file) << "a torn file: " << after.size() << " bytes";
  // The move comes after the whole file is written: a file beside means the old one stands.
  if (left) {
    EXPECT_TRUE(after == old_file);
  }

  start();
  ASSERT_TRUE(eventually([&] { return occurrences(kLog, "Scheduler task started") == 2; })) << dump();
  EXPECT_FALSE(exists(fresh)) << "no leftover after the next start";
  EXPECT_EQ(occurrences(kLog, "Unfinished " + kq::text::to_utf8(fresh) + " removed"), left ? 1u : 0u);
  EXPECT_TRUE(file_content(kConfigDef) == after) << "the whole file the kill left is kept";
}

}  // namespace
