// The messaging server plug-in "OPM": a start that lacks a neighbour leaves nothing
// alive, a started server answers until its stop, the configuration callback reaches only
// a running limiter, and the settings that choose the rules and the server.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "kelvaransync/kelvaran_syncer.h"
#include "kq/testing/eventually.h"
#include "kq/testing/signing.h"
#include "kq_params_provider.h"
#include "opm_server_fixture.h"
#include "standalone/kelvaran_client_plugin.h"
#include "standalone/opm_server.h"
#include "standalone/parameters_extractor.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "vacant_plugin.h"

namespace {

using namespace opm_server_test;
using kq::testing::eventually;
using tyk::standalone::GetPlugin;
using tyk::standalone::GetPluginManager;
using tyk::standalone::IOPMServer;
using tyk::standalone::OPMServer;

constexpr wchar_t kConfigDef[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\config.def";
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";
// A minimal, unsigned definition: when it is stored as Base64 in the definition file, the start
// task's check refuses it unless opmsigoff is set.
constexpr char kDefinition[] = R"({"CampaignDefinitions": {"Version": 1, "Messaging": []}})";

class PluginTest : public OpmServerTest {
 protected:
  void SetUp() override {
    OpmServerTest::SetUp();
    // Every test starts from an empty default configuration before register_neighbours builds the
    // settings service over it.
    write_file(kConfigDef, "{}");
  }
  // The plug-ins the server looks up, as the service registers them.
  void register_neighbours() {
    // Each part is registered under its name, so a later registration of the same name, such as a
    // VacantPlugin, replaces it. Settings and client are kept in fields for configure and for
    // calling the update callback.
    auto manager = GetPluginManager();
    auto paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
    manager->Register(paths);
    settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
    manager->Register(settings);
    manager->Register(std::make_shared<batt::KQParamsProvider>());
    client = std::make_shared<tyk::standalone::KelvaranClient>(std::vector<std::string>{"p_osv"});
    manager->Register(client);
  }
  // The default configuration from this JSON text.
  void configure(const std::string& json) {
    write_file(kConfigDef, json);
    // The file is written first, and LoadDefinitions then rereads it so the settings service sees
    // the new text.
    settings->LoadDefinitions(kConfigDef);
  }
  static void set_signature_off() {
    HKEY key = nullptr;
    // KEY_WOW64_32KEY writes the 32-bit view, the one this 32-bit program reads the product key
    // from, and the DWORD 1 sets the flag.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    RegSetValueExW(key, L"opmsigoff", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
  }
  // Whether anybody takes the request.
  static bool answered(const std::string& name) {
    Json::Value result, error;
    tyk::event_routing::routing_parameters parameters;
    parameters["supress_not_processed_exception"] = tyk::event_routing::routing_parameter_value();
    // Only the returned flag counts, as whether some part handled the request; the empty request's
    // result and error are dropped.
    return tyk::event_routing::SendJsonRequest(name, Json::Value(Json::objectValue), result, error, parameters);
  }
  // The provider's, the messaging server's and the limiter's requests.
  static std::vector<bool> parts_answering() {
    // The order is fixed as provider, messaging server and limiter, the order the expected vectors
    // use.
    return {answered("app.ppprovider.GetJson"), answered("zentu_kq.opm.set_event"),
            answered("notify_limiter.is_enable")};
  }
  // Counts whole lines of the engine's own log, which is read without a flush.
  size_t engine_count(const std::string& line) const {
    auto lines = engine_logged();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
  std::shared_ptr<tyk::standalone::KelvaranClient> client;
};

TEST_F(PluginTest, AStartWithoutANeighbourFailsAndLeavesNoPartAlive) {
  struct Case {
    const wchar_t* missing;
    const char* line;
  } cases[] = {
      {L"Paths", "7 OPM: OPMServer::Start - Could not retrieve IPaths interface pointer - OPM startup aborted"},
      {L"ProductParamsProvider",
       "7 OPM: OPMServer::Start - Could not retrieve IProductParamsProvider interface pointer - OPM startup aborted"},
      {L"KelvaranClient",
       "7 OPM: OPMServer::Start - Unable to register Kelvaran ConfigUpdated callback - OPM startup aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    register_neighbours();
    // The VacantPlugin takes the neighbour's name and replaces it, so the start fails at that
    // look-up. register_neighbours at the top of each case puts back the part the previous case
    // replaced.
    GetPluginManager()->Register(std::make_shared<kq_service_testing::VacantPlugin>(c.missing));
    // A failed start must leave no IOPMServer registered and no part answering requests.
    EXPECT_FALSE(tyk::standalone::StartOPMServer());
    EXPECT_EQ(count_logged(c.line), 1u);
    EXPECT_EQ(GetPlugin<IOPMServer>(GetPluginManager()), nullptr);
    EXPECT_EQ(parts_answering(), (std::vector<bool>{false, false, false}));
  }
  // The last one had built every part before it failed.
  EXPECT_EQ(count_logged("2 OPM: OPMServer::Stop - OPM syncer stopped"), 1u);
  EXPECT_EQ(count_logged("2 OPM: OPMServer::Stop - pp_provider released"), 1u);
  // After only failed starts there is no server to find, so the stop just logs that it has nothing
  // to stop.
  tyk::standalone::StopOPMServer();
  EXPECT_EQ(count_logged("2 OPM: StopOPMServer - Unable to Get IOPMServer pointer - nothing to stop"), 1u);
}

TEST_F(PluginTest, AStartedServerAnswersUntilItsStopAndUpdatesReachOnlyARunningLimiter) {
  register_neighbours();
  ASSERT_TRUE(tyk::standalone::StartOPMServer());
  auto server = GetPlugin<IOPMServer>(GetPluginManager());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(parts_answering(), (std::vector<bool>{true, true, true}));
  // The engine logs into its own file; without a server URL the syncer only loads.
  ASSERT_TRUE(eventually([&] { return engine_count("2 data_syncer: OPM file with data does not exist.") == 1; }));

  // A configuration update re-reads the rules (a signed file: the settings reload it).
  write_file(kConfigDef, kq::testing::signed_content(R"({"config": {"NotifyLimit": {"setting": "{}"}}})"));
  // The callback is called directly with the client, and it reloads from the signed file just
  // written.
  tyk::standalone::KelvaranClient::updateNotifyCallback(client.get());
  EXPECT_EQ(count_logged("2 OPM: OPMServer::Start - Config.def change detected, reloading campaign data"), 1u);
  EXPECT_EQ(count_logged("2 OPM: OPMServer::Start - Campaign data successfully updated"), 1u);

  tyk::standalone::StopOPMServer();
  EXPECT_EQ(parts_answering(), (std::vector<bool>{false, false, false}));
  for (const char* line : {"2 OPM: OPMServer::Stop - OPM syncer stopped", "2 OPM: OPMServer::Stop - OPM server released",
                           "2 OPM: OPMServer::Stop - notify limiter released",
                           "2 OPM: OPMServer::Stop - OPM logger released",
                           "2 OPM: OPMServer::Stop - pp_provider released"})
    EXPECT_EQ(count_logged(line), 1u) << line;
  // Still registered; a second stop and an update after the stop do nothing.
  EXPECT_EQ(GetPlugin<IOPMServer>(GetPluginManager()), server);
  tyk::standalone::StopOPMServer();
  // An update after the stop must not reach the released limiter, so the count of reload lines
  // stays at 1.
  tyk::standalone::KelvaranClient::updateNotifyCallback(client.get());
  EXPECT_EQ(count_logged("2 OPM: OPMServer::Start - Config.def change detected, reloading campaign data"), 1u);
  EXPECT_EQ(count_logged("2 OPM: OPMServer::Stop - OPM server released"), 1u);
  // The stopped object still takes calls, and SetEvent without its server instance logs a level-7
  // error instead of acting.
  server->SetEvent("anything");
  EXPECT_EQ(count_logged("7 OPM: OPMServer::SetEvent - OPM server instance does not exists"), 1u);
}

// Updates keep coming on another thread while servers start and stop: each reaches a
// limiter that runs, or nothing.
TEST_F(PluginTest, UpdatesDuringStartsAndStopsReachOnlyRunningLimiters) {
  register_neighbours();
  // Signed rules are in place before the first start, so every update that reaches a running
  // limiter can reload successfully.
  write_file(kConfigDef, kq::testing::signed_content(R"({"config": {"NotifyLimit": {"setting": "{}"}}})"));
  std::atomic<bool> done{false};
  std::atomic<int> updates{0};
  // Calls the callback without pause until done is set, racing every start and stop in the loop
  // below.
  std::thread updater([&] {
    while (!done) {
      tyk::standalone::KelvaranClient::updateNotifyCallback(client.get());
      ++updates;
    }
  });
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(tyk::standalone::StartOPMServer());
    const int seen = updates;
    // Waiting for two more updates than were counted after the start returned means that one whole
    // callback began after the first of them finished and ended while this round's server was up.
    // For example, with seen at 5 the loop waits for 7.
    ASSERT_TRUE(eventually([&] { return updates > seen + 1; }));
    tyk::standalone::StopOPMServer();
  }
  // The updater is stopped and joined before the log is checked, so no callback runs while the
  // lines are counted.
  done = true;
  updater.join();
  // At least the one update of each round that began while its server ran.
  EXPECT_GE(count_logged("2 OPM: OPMServer::Start - Campaign data successfully updated"), 20u);
  // None of the racing updates may fail a reload, even those that land during a start or a stop.
  EXPECT_EQ(count_containing("Unable to reload campaign data"), 0u);
}

TEST_F(PluginTest, WithOpmsigoffTheStoredFileIsLoadedUncheckedAtStart) {
  register_neighbours();
  write_file(kDefinitionFile, base64(kDefinition));
  ASSERT_TRUE(tyk::standalone::StartOPMServer());
  // Checked by the start task alone: refused.
  ASSERT_TRUE(eventually([&] { return engine_count("7 data_syncer: File content is too small.") == 1; }));
  EXPECT_EQ(engine_count("5 data_syncer: Sign check of OPM data has been skipped!"), 0u);
  tyk::standalone::StopOPMServer();

  set_signature_off();
  auto server = std::make_shared<OPMServer>();
  // With the flag set, a new OPMServer started directly, outside StartOPMServer, loads the same
  // file without the signature check; Start logs the flag and the engine then sets the definition
  // data.
  ASSERT_TRUE(server->Start());
  EXPECT_EQ(engine_count("5 data_syncer: Sign check of OPM data has been skipped!"), 1u);
  EXPECT_EQ(count_logged("5 OPM: OPMServer::Start - opmsigoff is set: the stored OPM data is loaded without its "
                         "signature check"),
            1u);
  EXPECT_TRUE(eventually([&] { return engine_count("2 opm: Set campaign definition data finished.") == 1; }));
  server->Stop();
}

TEST_F(PluginTest, ANotifyLimitTextThatIsNoJsonFailsTheStart) {
  register_neighbours();
  configure(R"({"config": {"NotifyLimit": {"setting": "not json"}}})");
  // Text that is not JSON in NotifyLimit's setting makes limiter creation fail, so the start is
  // aborted and nothing stays registered.
  EXPECT_FALSE(tyk::standalone::StartOPMServer());
  EXPECT_EQ(GetPlugin<IOPMServer>(GetPluginManager()), nullptr);
  // The parser's text runs over several lines: the file as it is.
  const std::string log = raw_log();
  const size_t at = log.find("7 OPM: OPMServer::Start - Unable to create and initialize notify limiter: * Line 1");
  ASSERT_NE(at, log.npos) << log;
  // Searching from the message's start ties the abort text to the same entry, and the Windows line
  // end marks where that entry stops.
  EXPECT_NE(log.find(" - OPM startup aborted\r\n", at), log.npos);
  EXPECT_EQ(parts_answering(), (std::vector<bool>{false, false, false}));
}

TEST_F(PluginTest, TheBase64RulesComeBeforeThePlainOnes) {
  register_neighbours();
  const std::string rules = R"({"enable": true})";
  struct Case {
    std::string config;  // the NotifyLimit section
    std::string rules;
    const char* line;  // null: none
  } cases[] = {
      {R"({"setting_base": ")" + base64(rules) + R"(", "setting": "plain"})", rules, nullptr},
      {R"({"setting_base": "none", "setting": "plain"})", "plain", nullptr},
      {R"({"setting_base": "", "setting": "plain"})", "plain", nullptr},
      {R"({"setting_base": "QUJ*", "setting": "plain"})", "", nullptr},
      {R"({"setting_base": "QUJDR", "setting": "plain"})", "", nullptr},
      {R"({"setting": "none"})", "",
       "5 OPM: OPMServer::GetNotifyLimiterDataFromConfig - Notify limiter configuration data empty, no configuration "
       "loaded"},
      {R"({})", "",
       "7 OPM: OPMServer::GetNotifyLimiterDataFromConfig - Unable to retrieve Notify limiter configuration data from "
       "config.def: 0x00000003"},
  };
  // One server serves every case, and each call reads the current settings. setting_base wins when
  // it decodes, setting is used when setting_base is empty or "none", and a setting_base that does
  // not decode gives empty rules with no line. A setting of "none" gives a level-5 line, and a
  // section with no setting gives a level-7 line.
  OPMServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Counting the lines before configuring and slicing after the read compares only this case's
    // additions; logged flushes first.
    const size_t before = logged().size();
    configure(R"({"config": {"NotifyLimit": )" + c.config + "}}");
    EXPECT_EQ(server.GetNotifyLimiterDataFromConfig(), c.rules);
    auto lines = logged();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(added, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
  // Replacing SettingsSvc with a VacantPlugin leaves the server no settings interface, which gives
  // empty rules and a level-7 line.
  GetPluginManager()->Register(std::make_shared<kq_service_testing::VacantPlugin>(L"SettingsSvc"));
  EXPECT_EQ(server.GetNotifyLimiterDataFromConfig(), "");
  EXPECT_TRUE(has_logged(
      "7 OPM: OPMServer::GetNotifyLimiterDataFromConfig - Unable to retrieve pointer to ISettingsSvc interface"));
}

TEST_F(PluginTest, TheServerFollowsTheVersionType) {
  register_neighbours();
  struct Case {
    const char* channel;  // null: not installed by the installer service (an internal build)
    const char* servers;
    std::wstring url;
    const char* line;
  } cases[] = {
      {"Release", R"({"KelvaranURL": "r.example", "KelvaranURLInternal": "i.example"})", L"r.example", nullptr},
      {"beta", R"({"KelvaranURL": "none"})", L"", nullptr},
      {"release", R"({})", tyk::kelvaransync::DefaultServer(),
       "5 OPM: OPMServer::GetKelvaranUrlL - Could not retrieve Kelvaran backend URL for versionType release, using "
       "default URL"},
      {"nightly", R"({"KelvaranURL": "r.example", "KelvaranURLInternal": "i.example"})", L"i.example", nullptr},
      {nullptr, R"({"KelvaranURLInternal": ""})", L"", nullptr},
      {nullptr, R"({"KelvaranURL": "r.example"})", L"",
       "2 OPM: OPMServer::GetKelvaranUrl - Could not retrieve Kelvaran backend URL for versionType , using none"},
  };
  // In these cases Release and release take KelvaranURL, while nightly and a missing ini take
  // KelvaranURLInternal. "none" or an empty text gives an empty URL with no line. A missing URL
  // gives the default with a level-5 line under release, or an empty URL with a level-2 line when
  // there is no ini.
  OPMServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    // The ini is deleted in every case, so a case without a channel never runs with the previous
    // case's file.
    DeleteFileW(kPrennaIni);
    if (c.channel) write_file(kPrennaIni, std::string("[zentu-kq]\r\ninstalled=1\r\nchannel=") + c.channel + "\r\n");
    configure(R"({"servers": {"Kelvaran": )" + std::string(c.servers) + "}}");
    // Counted after configure, so only the lines logged by GetKelvaranUrl are compared.
    const size_t before = logged().size();
    EXPECT_EQ(server.GetKelvaranUrl(), c.url);
    auto lines = logged();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(added, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
  // The default that the release case falls back on is also a .example host.
  EXPECT_NE(tyk::kelvaransync::DefaultServer().find(L".example"), std::wstring::npos);
}

}  // namespace
