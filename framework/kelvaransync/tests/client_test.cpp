// The client plug-in: how its parameter callback fills the message from the extractor,
// the server its start chooses, and an update's notification with listeners that fail.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kelvaransync/kelvaran_sync_module.h"
#include "kelvaransync_fixture.h"
#include "kq/testing/signing.h"
#include "standalone/dorvak_reporter.h"
#include "standalone/kelvaran_client_plugin.h"
#include "standalone/parameters_extractor.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/rpc_svc.h"
#include "standalone/settings_svc.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"

// A 32-bit program, as the service is: it finds the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

using kelvaransync_test::KelvaranTest;
using kelvaransync_test::kProductKey;
using tyk::standalone::KelvaranClient;
using tyk::standalone::ParameterEntry;

// The installer's configuration definition and the installer service's state file, at the places
// the service reads them; the tests write both to steer what a client finds at start.
constexpr wchar_t kConfigDef[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\config.def";
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";

// A user interface and a telemetry reporter that fail whatever they are told.
class ThrowingRpc final : public tyk::standalone::IRpcSvc {
 public:
  std::wstring GetName() override { return plugin_name; }
  void RegisterHandler(const std::string&, tyk::standalone::RpcHandler) override {}
  tyk::event_routing::registration_handle RegisterEventHandler(const std::string&,
                                                               tyk::standalone::RpcEventHandler) override {
    return {};
  }
  tyk::event_routing::registration_handle RegisterAdhocHandler(const std::string&,
                                                               tyk::standalone::RpcEventHandler) override {
    return {};
  }
  void UnregisterHandler(const std::string&) override {}
  void SendEvent(const std::string& event, const Json::Value&) override {
    // The event name is kept before the throw, so a test can see that the notification reached
    // this listener even though it failed.
    sent.push_back(event);
    throw std::runtime_error("no user interface");
  }
  void SetErrorReply(Json::Value&, uint32_t, const std::string&) override {}
  bool SendRequest(const std::string&, const Json::Value&, Json::Value&, Json::Value&) override { return false; }
  void CrossProduct_InitPublicRpc() override {}

  std::vector<std::string> sent;
};

class ThrowingReporter final : public tyk::standalone::IDorvakReporter {
 public:
  std::wstring GetName() override { return plugin_name; }
  bool SendEvent(const std::wstring&, const Json::Value&) override { return false; }
  void Start() override {}
  void Stop() override {}
  void OnConfigChanged() override {
    // Counted before failing, so a test can tell how many notifications arrived despite the
    // exception.
    ++changes;
    throw tyk::exceptions::error(5, "telemetry is broken");
  }
  std::atomic<int> changes{0};
};

// Takes a plug-in's name without being that plug-in.
class Vacant final : public tyk::standalone::ILibrary {
 public:
  // Registering it under a plug-in's name puts it in that plug-in's place in the manager. The
  // first test relies on this: its last check expects the parameter callback to find no client.
  explicit Vacant(std::wstring name) : name_(std::move(name)) {}
  std::wstring GetName() override { return name_; }

 private:
  std::wstring name_;
};

class ClientTest : public KelvaranTest {
 protected:
  static std::shared_ptr<tyk::standalone::IPluginManager> plugins() { return tyk::standalone::GetPluginManager(); }
  std::shared_ptr<KelvaranClient> register_client(std::vector<std::string> names) {
    // Each call makes a new client with its own list of parameter names and registers it. The
    // tests expect the latest registration under the name to be the one the static callbacks find.
    auto client = std::make_shared<KelvaranClient>(std::move(names));
    plugins()->Register(client);
    return client;
  }
  // The program's folders and the settings service, as the service has them.
  std::shared_ptr<tyk::standalone::SettingsSvc> register_settings() {
    // Paths reads the product's folders under kProductKey. SettingsSvc is built on them with
    // "zentu-kq", the same name as the section the tests' prenna.ini files open with.
    auto paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
    plugins()->Register(paths);
    auto settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
    plugins()->Register(settings);
    return settings;
  }
};

TEST_F(ClientTest, TheParameterCallbackFillsTheMessageByFieldKind) {
  std::string osv;
  // Wraps a fixed value in a getter that returns a copy on each call.
  auto value = [](Json::Value v) { return [v] { return v; }; };
  auto entry = [](const char* key, const char* field, std::function<Json::Value()> get) {
    // The entry maps one parameter key to one protobuf field name. Its extractor leaves the key
    // out of the map when the getter yields null, which is how "p_missing" stands for a parameter
    // that could not be extracted.
    return ParameterEntry{{{key, field}}, [key = std::string(key), get] {
                            std::map<std::string, Json::Value> values;
                            Json::Value v = get();
                            if (!v.isNull()) values[key] = v;
                            return values;
                          }};
  };
  // "three" is an array of strings, copied into the repeated ActiveProducts field. "numbers" holds
  // integers, which the Tags field does not take, so Tags must stay empty.
  Json::Value three(Json::arrayValue), numbers(Json::arrayValue);
  for (const char* product : {"a", "b", "c"}) three.append(product);
  numbers.append(1);
  numbers.append(2);
  tyk::standalone::ParameterTable table{
      entry("p_osv", "OSVersion", [&] { return Json::Value(osv); }),
      entry("p_acp", "ActiveProducts", value(three)),
      entry("p_tags", "Tags", value(numbers)),
      entry("p_pro", "Product", value(Json::Value(Json::Int64(154)))),
      entry("p_lng", "ProgramLanguageIsoCode", value(Json::Value("de"))),
      entry("p_ck", "DisableCookies", value(Json::Value(true))),
      entry("p_missing", "LicenseNumber", value(Json::Value())),
      entry("p_nofield", "", value(Json::Value("x"))),
      entry("p_badfield", "NoSuchField", value(Json::Value("y"))),
  };
  // The table goes in as the extractor's second table; the first table and both group lists are
  // empty.
  auto extractor = std::make_shared<tyk::standalone::ParametersExtractor>(tyk::standalone::ParameterTable{}, table,
                                                                        tyk::standalone::ParameterGroups{},
                                                                        tyk::standalone::ParameterGroups{});
  // The name list includes the entry with no field name and the one with an unknown field name, so
  // each skip path is taken once per case.
  register_client({"p_osv", "p_acp", "p_tags", "p_pro", "p_lng", "p_ck", "p_missing", "p_nofield", "p_badfield"});
  com::zentu::ipm::ClientParameters message;
  // Before any extractor is registered, the callback fails with 1168 and fills nothing.
  EXPECT_EQ(KelvaranClient::getParamCallback(nullptr, &message), 1168u) << "no extractor";
  plugins()->Register(extractor);

  struct Case {
    const char* osv;
    std::vector<int32_t> version;
  } cases[] = {{"10.0", {10, 0}}, {"10", {}}, {"6.1.7601", {6, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.osv);
    osv = c.osv;
    com::zentu::ipm::ClientParameters filled;
    // Parameters that are missing, have no field, or name an unknown field are only logged and
    // skipped, so every case still returns 0.
    ASSERT_EQ(KelvaranClient::getParamCallback(nullptr, &filled), 0u);
    EXPECT_EQ(std::vector<int32_t>(filled.osversion().begin(), filled.osversion().end()), c.version);
    EXPECT_EQ(std::vector<std::string>(filled.activeproducts().begin(), filled.activeproducts().end()),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(filled.tags_size(), 0) << "an array of numbers adds nothing";
    EXPECT_EQ(filled.product(), 154);
    EXPECT_EQ(filled.programlanguageisocode(), "de");
    EXPECT_TRUE(filled.disablecookies());
    EXPECT_FALSE(filled.has_licensenumber());
  }
  const std::string prefix = " Kelvaran: KelvaranClient::getParamCallback - ";
  // Each OS version string is used in one case only, so its line appears once. The other
  // parameters' lines appear once per case, three times in all; the leading digit is the log level
  // the test expects.
  EXPECT_EQ(count_logged("0" + prefix + "p_osv (OS version) parameter set to 10.0"), 1u);
  EXPECT_EQ(count_logged("7" + prefix + "p_osv (OS version) parameter was not parsing failed"), 1u);
  EXPECT_EQ(count_logged("0" + prefix + "Parameter p_acp was successfully set to b"), 3u);
  EXPECT_EQ(count_logged("0" + prefix + "Parameter p_pro was successfully set to 154"), 3u);
  EXPECT_EQ(count_logged("0" + prefix + "Parameter p_ck was successfully set to 1"), 3u);
  EXPECT_EQ(count_logged("5" + prefix + "parameter p_missing was not extracted - skipping"), 3u);
  EXPECT_EQ(count_logged("7" + prefix + "parameter p_nofield has not GPB field name - skipping"), 3u);
  EXPECT_EQ(count_logged("7" + prefix +
                         "Field for parameter p_badfield, GPB field name NoSuchField not found in GPB structure - skipping"),
            3u);

  // A framework error of the extractor gives its code; without the client, 1168.
  osv = "boom";
  // An extractor whose only entry throws a framework error with code 1234; the callback hands that
  // code back instead of 0.
  auto failing = std::make_shared<tyk::standalone::ParametersExtractor>(
      tyk::standalone::ParameterTable{},
      tyk::standalone::ParameterTable{ParameterEntry{{{"p_osv", "OSVersion"}},
                                                     []() -> std::map<std::string, Json::Value> {
                                                       throw tyk::exceptions::error(1234u, "cannot read");
                                                     }}},
      tyk::standalone::ParameterGroups{}, tyk::standalone::ParameterGroups{});
  // A fresh client asking only for p_osv, so the throwing entry is the one consulted.
  register_client({"p_osv"});
  plugins()->Register(failing);
  EXPECT_EQ(KelvaranClient::getParamCallback(nullptr, &message), 1234u);
  plugins()->Register(std::make_shared<Vacant>(L"KelvaranClient"));
  EXPECT_EQ(KelvaranClient::getParamCallback(nullptr, &message), 1168u) << "no client";
}

TEST_F(ClientTest, TheServerComesFromTheChannel) {
  struct Case {
    // RELEASE and Beta both find the single KelvaranURL key. Nightly is looked up as versionType
    // internal and finds no URL. Without prenna.ini the versionType is empty.
    const char* prenna;  // null: not installed by the installer service
    bool started;
    const char* line;
  } cases[] = {
      {"installed=1\r\nchannel=RELEASE\r\n", true, nullptr},
      {"installed=1\r\nchannel=Beta\r\n", true, nullptr},
      {"installed=1\r\nchannel=nightly\r\n", false,
       "2 Kelvaran: KelvaranClient::GetKelvaranBackendURL - Could not retrieve Kelvaran backend URL for versionType "
       "internal, using none"},
      {nullptr, false,
       "2 Kelvaran: KelvaranClient::GetKelvaranBackendURL - Could not retrieve Kelvaran backend URL for versionType , "
       "using none"},
  };
  // Only the release channels' key is there.
  write_file(kConfigDef, R"({"servers": {"Kelvaran": {"KelvaranURL": "localhost:1"}}})");
  // One settings service serves every case. Each case rewrites prenna.ini before its Start, so the
  // channel is read anew at each start.
  auto settings = register_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prenna ? c.prenna : "no prenna.ini");
    // Deleting first makes the last case a missing file rather than a leftover of the previous
    // case.
    DeleteFileW(kPrennaIni);
    if (c.prenna) write_file(kPrennaIni, std::string("[zentu-kq]\r\n") + c.prenna);
    auto client = register_client({"p_osv"});
    // Start returns true only when a backend URL was found; once running, a second Start returns
    // false.
    EXPECT_EQ(client->Start(), c.started);
    if (c.started) {
      EXPECT_FALSE(client->Start()) << "a second start changes nothing";
    }
    if (c.line) {
      EXPECT_EQ(count_logged(c.line), 1u);
    }
    client->Stop();
  }
  // Exactly the two cases that did not start, nightly and the missing file, log that
  // synchronization is not activated.
  EXPECT_EQ(count_logged("2 Kelvaran: KelvaranClient::Start - Kelvaran URL empty or set to none - synchronization not "
                         "activated"),
            2u);
}

TEST_F(ClientTest, AnUpdateReloadsTheFileAndEveryListenerHearsOfIt) {
  write_file(kConfigDef, R"({"servers": {"Kelvaran": {"KelvaranURL": "localhost:1"}}})");
  // A lowercase "release" also starts, as "RELEASE" did in the previous test.
  write_file(kPrennaIni, "[zentu-kq]\r\ninstalled=1\r\nchannel=release\r\n");
  auto settings = register_settings();
  auto rpc = std::make_shared<ThrowingRpc>();
  auto reporter = std::make_shared<ThrowingReporter>();
  // The user interface plug-in is registered before Start, the reporter only after it.
  plugins()->Register(rpc);
  auto client = register_client({"p_osv"});
  ASSERT_TRUE(client->Start());
  // The reporter's failure at start is its own business: the start goes through.
  plugins()->Register(reporter);

  std::atomic<int> counted{0};
  // own is declared before its callback is registered, so that callback can reset the very handle
  // that keeps it registered while the notification is running.
  std::shared_ptr<void> own;
  // There are four listeners. The first throws, the second counts, and the third drops its own
  // handle while being called. The fourth's handle is dropped before any update, so it must not
  // run; counted ends at 1 from the second alone.
  auto first = client->RegisterConfigUpdatedCallback([] { throw std::runtime_error("listener failed"); });
  auto second = client->RegisterConfigUpdatedCallback([&] { ++counted; });
  own = client->RegisterConfigUpdatedCallback([&] { own.reset(); });
  auto released = client->RegisterConfigUpdatedCallback([&] { ++counted; });
  released.reset();

  // The new file is signed, so the reload accepts it. The callback then tells the RPC plug-in, the
  // reporter and each listener still held, and returns 0 although three of them throw.
  write_file(kConfigDef, kq::testing::signed_content(R"({"servers": {"Kelvaran": {"KelvaranURL": "new"}}})"));
  EXPECT_EQ(KelvaranClient::updateNotifyCallback(client.get()), 0u);
  std::wstring url;
  // The zedef path names the key inside config.def; 0 means the read succeeded, and url receives
  // the reloaded value.
  EXPECT_EQ(settings->GetString(L"zedef://servers/Kelvaran/KelvaranURL", url), 0);
  EXPECT_EQ(url, L"new") << "the signed file was reloaded";
  EXPECT_EQ(rpc->sent, std::vector<std::string>{"app.Kelvaran.ConfigUpdated"});
  EXPECT_EQ(reporter->changes, 1);
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(own, nullptr) << "a callback released its own handle";
  EXPECT_EQ(count_logged("7 Kelvaran: KelvaranClient::NotifyAboutConfigUpdate - ConfigUpdatedCallback has thrown "
                         "exception listener failed"),
            1u);

  // A file whose block fails leaves the definitions as they were.
  std::string tampered = kq::testing::signed_content(R"({"servers": {"Kelvaran": {"KelvaranURL": "evil"}}})");
  // Flipping the lowest bit of byte 30 makes the signed content fail its check. The callback
  // returns nonzero, and no listener runs again.
  tampered[30] ^= 1;
  write_file(kConfigDef, tampered);
  EXPECT_NE(KelvaranClient::updateNotifyCallback(client.get()), 0u);
  EXPECT_EQ(counted, 1);
  client->Stop();
  // One handle is released before the client and one after it; both orders must be allowed.
  first.reset();
  client.reset();
  second.reset();  // after the client went
}

TEST_F(ClientTest, TheModuleForwardsToItsMainSyncer) {
  // One module object serves the process; the same pointer comes back again further down.
  tyk::kelvaransync::IKelvaranSyncModule* module = KelvaranClient::GetSyncModule();
  try {
    // Without an InitMainSyncer call, StartSyncer and GetSettings throw a framework error and
    // UpdateNow returns false with a level-4 line. StopSyncer returns quietly, and IsConfigUpdated
    // is false.
    module->StartSyncer();
    ADD_FAILURE() << "started without a main syncer";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "main syncer not initialized");
  }
  EXPECT_THROW(module->GetSettings(), tyk::exceptions::error);
  EXPECT_FALSE(module->UpdateNow(0, true));
  EXPECT_EQ(count_logged("4 kelvsync: UpdateNow - main syncer not initialized"), 1u);
  module->StopSyncer();
  EXPECT_FALSE(module->IsConfigUpdated());
  // This passes when the module is not loaded as a library or when unloading it returns false.
  EXPECT_FALSE(tyk::kelvaransync::detail::kelvaran_sync_module_loaded() &&
               tyk::kelvaransync::detail::unload_kelvaran_sync_module())
      << "never unloaded as a library";
  EXPECT_EQ(KelvaranClient::GetSyncModule(), module);
  ASSERT_TRUE(CreateDirectoryW(L"C:\\data", nullptr));
  const std::wstring main = L"C:\\data\\main.def";
  module->InitMainSyncerWithUrlParams(L"none", main, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  // A second initialization is accepted. The final log count expects the first main syncer never
  // to start.
  module->InitMainSyncerWithUrlParams(L"none", main, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  module->StartSyncer();
  // Per AttachToConfigFile, the state file of main.def is main.ini in the same folder.
  EXPECT_EQ(module->GetSettings().path(), L"C:\\data\\main.ini");
  module->GetSettings().SetString(L"ABTests", L"abc");
  module->GetSettings().SetString(L"ConfigVersion", L"12");
  // The string "12" written under ConfigVersion is read back as the number 12.
  EXPECT_EQ(module->GetConfigVersion(), 12);
  // With the URL "none", UpdateNow returns true and marks nothing as updated.
  EXPECT_TRUE(module->UpdateNow(0, false)) << "update disabled";
  EXPECT_FALSE(module->IsConfigUpdated());

  // Each call makes a further syncer and writes its ABTests through a separate settings object
  // attached to the same config file, so both use the same .ini.
  auto make = [&](const wchar_t* path, const wchar_t* tags) {
    auto syncer = module->CreateSyncerWithUrlParams(L"none", path, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    tyk::kelvaransync::KelvaranSyncerSettings settings;
    settings.AttachToConfigFile(path);
    settings.SetString(L"ABTests", tags);
    return syncer;
  };
  auto same = make(L"C:\\data\\a.def", L"abc");
  auto other = make(L"C:\\data\\b.def", L"xyz");
  auto part = make(L"C:\\data\\c.def", L"ab");
  auto gone = make(L"C:\\data\\d.def", L"gone");
  // Releasing this syncer before the query leaves "gone" out of the joined list.
  gone.reset();
  // The tags are joined with commas in the order the syncers were made. "abc", held by both the
  // main syncer and "same", appears once. "ab" stays a separate entry, so only equal strings
  // collapse.
  EXPECT_EQ(module->GetABTests(), L"abc,xyz,ab");
  // Stopping twice logs the scheduler's end only once.
  module->StopSyncer();
  module->StopSyncer();
  EXPECT_EQ(count_logged("2 kelvsync: Scheduler task ended"), 1u) << "the first main syncer never started";
}

}  // namespace
