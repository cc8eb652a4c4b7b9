// The general manager in the service's process: the language pushed to the installer
// service and announced to the user interface (kqctl listening), the start-up entry kept
// in line with its setting, icons served as Base64, installer notifications turned into
// telemetry and the last setup action, and the hooks the service calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_routing/routing_module.h"
#include "exceptions/exceptions.h"
#include "general_manager_fixture.h"
#include "kq/testing/host_process.h"
#include "ormela/prenna.h"
#include "standalone/plugin_manager.h"
#include "utils/base64.h"
#include "utils/ini_file.h"
#include "utils/registry.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace standalone_test {
namespace {

using kq::testing::json;
namespace er = tyk::event_routing;

constexpr wchar_t kLanguage[] = L"zecfg://usercfg/General/Language";
constexpr wchar_t kRunWhenWindowsStarts[] = L"zecfg://usercfg/General/RunWhenWindowsStarts";
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kSetupIni[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\Setup\\setup.ini";
const std::wstring kEntry = L"\"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestUI.exe\" /nogui";

int lang_id() { return tyk::prenna::get_language(L"zentu-kq"); }

// The user interface of session 1, printing the general manager's events.
class Listener {
 public:
  Listener() : ui_("kqctl", {"--session", "1", "listen", "app.General.*"}) {}
  // Until the interface kqctl started in the session has ended too.
  ~Listener() { EXPECT_TRUE(ui_.kill_and_wait_gone(SIGTERM)); }
  Json::Value next() {
    std::string line;
    return ui_.read_line(&line, kPatience) ? json(line) : Json::Value();
  }

 private:
  kq::testing::HostProcess ui_;
};

Json::Value language_event(const char* code) {
  Json::Value event;
  event["event"] = "app.General.OnLanguageChanged";
  event["data"]["langCode"] = code;
  return event;
}

TEST_F(GeneralManagerTest, TheLanguageGoesToTheInstallerServiceAndToTheUserInterface) {
  ASSERT_EQ(settings->SetString(kLanguage, L"de_DE"), 0);
  Listener ui;
  ASSERT_TRUE(ui_listens(1));
  manager->Start();
  EXPECT_EQ(ui.next(), language_event("de_DE"));
  EXPECT_EQ(lang_id(), 1031);

  // Every change, from this process or another one, follows.
  ASSERT_EQ(settings->SetString(kLanguage, L"fr_FR"), 0);
  EXPECT_EQ(ui.next(), language_event("fr_FR"));
  EXPECT_EQ(lang_id(), 1036);
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/Language pt_br"), 0);
  EXPECT_EQ(ui.next(), language_event("pt_br"));
  EXPECT_EQ(lang_id(), 1046);
  // A code outside the table is English for the installer service, as it is for the user interface.
  ASSERT_EQ(settings->SetString(kLanguage, L"xx_YY"), 0);
  EXPECT_EQ(ui.next(), language_event("xx_YY"));
  EXPECT_EQ(lang_id(), 1033);

  // After the stop nothing follows the setting any more: a later write's callback has
  // run once the earlier write's would have.
  manager->Stop();
  Event later;
  int32_t cookie = settings->RegisterForChangeNotifications(L"zecfg://usercfg/Test/Later", [&] { later.set(); });
  ASSERT_EQ(settings->SetString(kLanguage, L"de_DE"), 0);
  ASSERT_EQ(settings->SetDword(L"zecfg://usercfg/Test/Later", 1), 0);
  ASSERT_TRUE(later.wait());
  settings->UnregisterForChangeNotifications(cookie);
  EXPECT_EQ(lang_id(), 1033);
}

TEST_F(GeneralManagerTest, ALanguageThatCannotBeReadIsAnnouncedAsEnglishAndLeavesTheInstallerAlone) {
  ASSERT_TRUE(ini_SetInt(kPrennaIni, L"zentu-kq", L"lang-id", 1031));
  Listener ui;
  ASSERT_TRUE(ui_listens(1));
  manager->Start();
  EXPECT_EQ(ui.next(), language_event("en-US"));
  EXPECT_EQ(lang_id(), 1031);
}

TEST_F(GeneralManagerTest, AMissingSettingTurnsStartWithWindowsOnAndTheEntryFollowsTheSetting) {
  // A change of the language after a change of the start-up setting: the notification
  // thread runs the handlers in order, so the language's arrival shows the other ran.
  auto settle = [this](const wchar_t* sentinel, int lcid) {
    ASSERT_EQ(settings->SetString(kLanguage, sentinel), 0);
    ASSERT_TRUE(eventually([&] { return lang_id() == lcid; }));
  };
  ASSERT_EQ(run_entry(), L"");
  manager->Start();
  EXPECT_EQ(run_entry(), kEntry);
  uint32_t stored = 0;
  EXPECT_EQ(settings->GetDword(kRunWhenWindowsStarts, &stored), 0);
  EXPECT_EQ(stored, 1u);
  EXPECT_EQ(logged_count("5 GeneralMana: "), 1u);
  EXPECT_EQ(logged_count("Property RunWhenWindowsStarts not found, set default value"), 1u);
  EXPECT_EQ(logged_count("Set startup registry to : " + to_narrow(kEntry)), 1u);

  ASSERT_EQ(settings->SetDword(kRunWhenWindowsStarts, 0), 0);
  // The entry goes, then the line is logged.
  ASSERT_TRUE(eventually([&] { return run_entry().empty() && logged_count("Unset startup registry") >= 1; }));
  EXPECT_FALSE(tyk::registry::exists(HKEY_LOCAL_MACHINE, kRunKey, L"KilnquestUI.exe"));
  EXPECT_EQ(logged_count("Unset startup registry"), 1u);
  // Off again with no entry: nothing to do, nothing logged.
  ASSERT_EQ(settings->SetDword(kRunWhenWindowsStarts, 0), 0);
  settle(L"de_DE", 1031);
  EXPECT_EQ(logged_count("Unset startup registry"), 1u);

  // An entry left by an installation in another folder is put right...
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kRunKey, L"KilnquestUI.exe",
                                        L"\"C:\\Old Place\\KilnquestUI.exe\" /nogui", REG_SZ));
  ASSERT_EQ(settings->SetDword(kRunWhenWindowsStarts, 1), 0);
  ASSERT_TRUE(eventually([&] { return run_entry() == kEntry && logged_count("Set startup registry to : ") >= 2; }));
  EXPECT_EQ(logged_count("Set startup registry to : "), 2u);
  // ... and one that says what would be written is left alone.
  ASSERT_EQ(settings->SetDword(kRunWhenWindowsStarts, 1), 0);
  settle(L"fr_FR", 1036);
  EXPECT_EQ(run_entry(), kEntry);
  EXPECT_EQ(logged_count("Set startup registry to : "), 2u);
}

TEST_F(GeneralManagerTest, WithTheInstallersGateClosedTheEntryIsNeitherWrittenNorRemoved) {
  ASSERT_TRUE(ini_SetInt(kPrennaIni, L"zentu-kq", L"installed", 0));
  manager->Start();
  EXPECT_EQ(run_entry(), L"");  // the setting was made on, the machine left alone
  uint32_t stored = 0;
  EXPECT_EQ(settings->GetDword(kRunWhenWindowsStarts, &stored), 0);
  EXPECT_EQ(stored, 1u);

  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kRunKey, L"KilnquestUI.exe", L"other", REG_SZ));
  ASSERT_EQ(settings->SetDword(kRunWhenWindowsStarts, 0), 0);
  ASSERT_EQ(settings->SetString(kLanguage, L"de_DE"), 0);
  ASSERT_TRUE(eventually([] { return lang_id() == 1031; }));
  EXPECT_EQ(run_entry(), L"other");
  EXPECT_EQ(logged_count("startup registry"), 0u);
}

TEST_F(GeneralManagerTest, WithoutAProgramFolderNoEntryIsWritten) {
  ASSERT_TRUE(tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, kProductKey));
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, L"DataFolder", kDataFolder, REG_SZ));
  // The setting is on before the start, its notification delivered: the start runs the
  // handler once. (A default it wrote itself could reach its own subscription and run the
  // handler a second time.)
  Event delivered;
  int32_t cookie = settings->RegisterForChangeNotifications(kRunWhenWindowsStarts, [&] { delivered.set(); });
  ASSERT_EQ(settings->SetDword(kRunWhenWindowsStarts, 1), 0);
  ASSERT_TRUE(delivered.wait());
  settings->UnregisterForChangeNotifications(cookie);
  manager->Start();
  EXPECT_EQ(run_entry(), L"");
  EXPECT_EQ(logged_count("7 GeneralMana: "), 1u);
  EXPECT_EQ(logged_count("Could not get ProgramFolder 0x00000002"), 1u);
}

// The icon file that "app.gm.LoadResource" answers, decoded.
std::vector<uint8_t> icon_of(const Json::Value& reply) {
  std::string text = reply["result"]["output"].asString();
  return tyk::base64::decode(text.data(), text.size());
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(GeneralManagerTest, LoadResourceAnswersTheIconAsAnIconFileInBase64) {
  manager->Start();
  const std::string ui = R"("C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestUI.ico")";
  Json::Value reply;
  ASSERT_EQ(kqctl("--session 1 call app.gm.LoadResource " + quoted(R"({"path": )" + ui + "}"), &reply), 0);
  EXPECT_TRUE(reply["error"].isNull());
  std::vector<uint8_t> icon = icon_of(reply);
  ASSERT_EQ(icon.size(), 22u + 40 + 32 * 32 * 4 + 32 * 4);
  EXPECT_EQ(std::vector<uint8_t>(icon.begin(), icon.begin() + 6), (std::vector<uint8_t>{0, 0, 1, 0, 1, 0}));
  EXPECT_EQ(icon[6], 32);                      // the large icon's width
  EXPECT_EQ(icon[8], 0);                       // 32 bits per pixel: no colour count
  EXPECT_EQ(u32(icon, 14), 40u + 4096 + 128);  // image bytes
  EXPECT_EQ(u32(icon, 18), 22u);               // image offset
  EXPECT_EQ(u32(icon, 22 + 8), 64u);           // twice the height in the bitmap header

  // An index that is not a whole non-negative number is the first icon.
  for (const char* id : {"-1", "2.5", "\"1\"", "0"}) {
    Json::Value again;
    ASSERT_EQ(kqctl("call app.gm.LoadResource " + quoted(R"({"iconId": )" + std::string(id) + R"(, "path": )" + ui + "}"),
                    &again),
              0);
    EXPECT_EQ(again, reply) << id;
  }
  // A palette icon: 16 colours.
  ASSERT_EQ(kqctl("call app.gm.LoadResource " +
                      quoted(R"({"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\tray.ico"})"),
                  &reply),
            0);
  icon = icon_of(reply);
  ASSERT_GT(icon.size(), 22u);
  EXPECT_EQ(icon[6], 16);
  EXPECT_EQ(icon[8], 16);
  EXPECT_EQ(icon[12], 4);  // bits per pixel

  // No icon: success without output.
  for (const std::string& params :
       {std::string(R"({"path": "C:\\nowhere\\missing.ico"})"), R"({"path": )" + ui + R"(, "iconId": 1})",
        std::string(R"({"path": "C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini"})"),
        std::string("[1, 2]"),
        std::string(R"({"path": 5})"), std::string("{}")}) {
    ASSERT_EQ(kqctl("call app.gm.LoadResource " + quoted(params), &reply), 0) << params;
    EXPECT_EQ(reply, json(R"({"error": null, "result": null})")) << params;
  }
}

TEST_F(GeneralManagerTest, SafeJsonHandlerAnswersEveryFailureAsAnErrorReply) {
  struct Case {
    const char* what;
    tyk::standalone::JsonResultHandler inner;
    const char* error;
    const char* logged;
  } cases[] = {
      {"a framework error", [](const Json::Value&, Json::Value&) { throw tyk::exceptions::error(5, "denied"); },
       R"({"code": 5, "description": "denied"})", "- code 5, description denied"},
      {"a large code stays unsigned",
       [](const Json::Value&, Json::Value&) { throw tyk::exceptions::error(0xC0000005u, "access violation"); },
       R"({"code": 3221225477, "description": "access violation"})", "- code 3221225477, description access violation"},
      {"another exception", [](const Json::Value&, Json::Value&) { throw std::runtime_error("boom"); },
       R"({"code": -2147467259, "description": "boom"})", "- description boom"},
      {"no exception at all", [](const Json::Value&, Json::Value&) { throw 42; },
       R"({"code": -2147467259, "description": "unknown exception"})", "- unknown exception"},
      {"no handler", nullptr, R"({"code": -2147467259, "description": "bad_function_call"})",
       "- description bad_function_call"},
  };
  for (const auto& c : cases) {
    Json::Value result, error;
    EXPECT_TRUE(tyk::standalone::SafeJsonHandler(c.inner)("app.Test.Safe", json(R"({"a": 1})"), result, error))
        << c.what;
    EXPECT_TRUE(result.isNull()) << c.what;
    // The text shows the code as written: unsigned for a framework error's code.
    EXPECT_EQ(tyk::json::to_compact_string(error), tyk::json::to_compact_string(json(c.error))) << c.what;
    EXPECT_EQ(logged_count("Exception in SafeJsonHandler(msg = app.Test.Safe, args = {"), 5u - (&cases[4] - &c))
        << c.what;
    EXPECT_EQ(logged_count(c.logged), 1u) << c.what;
  }
  Json::Value result, error;
  EXPECT_TRUE(tyk::standalone::SafeJsonHandler([](const Json::Value& args, Json::Value& out) { out = args; })(
      "app.Test.Safe", json("7"), result, error));
  EXPECT_EQ(result, json("7"));
  EXPECT_TRUE(error.isNull());
}


std::string setup_action() { return to_narrow(ini_GetString(kSetupIni, L"Common", L"SetupAction", L"(none)")); }

TEST_F(GeneralManagerTest, AnInstallerNotificationAboutThisProductBecomesTelemetryAndTheSetupAction) {
  manager->Start();
  std::shared_ptr<er::rpc::IRpcEndpoint> other;
  er::rpc::detail::rpc_module()->CreateEndpoint(other, {L"KqOtherEndpoint", 0, {}}, 0, 0, 0, {}, {});
  const std::string starting = R"({"product_name": "zentu-kq", "state": "starting", "operation": "install", "x": [1]})";

  // None of these concern this service and this product, or come from the installer.
  EXPECT_EQ(notify(starting, "KqOtherEndpoint"), 0);
  EXPECT_EQ(kqctl("--session 1 raise prenna.global.notification " + quoted(starting)), 0);
  EXPECT_EQ(notify(R"({"product_name": "pellam-kq", "state": "starting", "operation": "repair"})"), 0);
  EXPECT_EQ(notify(R"({"product_name": "Zentu-KQ", "state": "starting", "operation": "repair"})"), 0);
  EXPECT_EQ(notify(R"({"product_name": "zentu-kq", "state": "running", "operation": "repair"})"), 0);
  EXPECT_EQ(notify(R"({"product_name": {"id": "zentu-kq"}, "state": "starting", "operation": "repair"})"), 0);
  EXPECT_EQ(notify(R"(["zentu-kq"])"), 0);

  EXPECT_EQ(notify(starting), 0);
  ASSERT_TRUE(eventually([this] { return reporter->config_changes.load() == 1; }));
  std::vector<Json::Value> records = telemetry();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["category"].asInt(), 1);
  std::string payload_text = records[0]["payload"]["base64"].asString();
  std::vector<uint8_t> payload = tyk::base64::decode(payload_text.data(), payload_text.size());
  EXPECT_EQ(json(std::string(payload.begin(), payload.end())), json(starting));
  EXPECT_EQ(setup_action(), "install");
  EXPECT_EQ(logged_count("\"product_name\" is no text"), 1u);
  EXPECT_EQ(logged_count("Ignoring prenna.global.notification from a caller without administrator rights"), 1u);

  // A finished operation without its name: telemetry, but no setup action.
  EXPECT_EQ(notify(R"({"product_name": "zentu-kq", "state": "finished"})"), 0);
  ASSERT_TRUE(eventually([this] { return reporter->events.load() == 2; }));
  ASSERT_TRUE(eventually([this] { return telemetry().size() == 2; }));
  Sleep(200);
  EXPECT_EQ(reporter->config_changes.load(), 1);
  EXPECT_EQ(reporter->events.load(), 2);
  EXPECT_EQ(setup_action(), "install");
  other.reset();
}

TEST_F(GeneralManagerTest, WithoutTheRpcPluginNoNotificationIsHeard) {
  tyk::standalone::GetPluginManager()->Register(std::make_shared<Vacant>(L"RPC"));
  manager->Start();
  Event arrived;
  er::registration_handle sentinel;
  er::get_named_event_router("rpc_adhoc")
      ->Subscribe(sentinel, nullptr, "prenna.global.notification", {},
                  [&](const std::string&, const er::data_holder&, const er::routing_parameters&) { arrived.set(); },
                  "test");
  EXPECT_EQ(notify(R"({"product_name": "zentu-kq", "state": "starting", "operation": "install"})"), 0);
  ASSERT_TRUE(arrived.wait());
  Sleep(300);
  EXPECT_EQ(reporter->events.load(), 0);
  EXPECT_EQ(setup_action(), "(none)");
  // The settings handlers and the request are there all the same.
  EXPECT_EQ(run_entry(), kEntry);
  Json::Value reply;
  EXPECT_EQ(kqctl("call app.gm.LoadResource {}", &reply), 0);
}

TEST_F(GeneralManagerTest, WithoutTheProductsConstantsNothingIsRegistered) {
  tyk::standalone::GetPluginManager()->Register(std::make_shared<Vacant>(L"ProductParamsProvider"));
  manager->Start();
  EXPECT_EQ(logged_count("Unable to get IProductParamsProvider interface"), 1u);
  EXPECT_EQ(kqctl("call app.gm.LoadResource {}"), 3);
  EXPECT_EQ(run_entry(), L"");
  manager->Stop();
}

TEST_F(GeneralManagerTest, TheServiceHooksFindTheManagerByName) {
  tyk::standalone::StartGeneralManager();
  EXPECT_EQ(logged_count("7 GeneralMana: "), 1u);
  EXPECT_EQ(logged_count("Failed to get GeneralManager"), 1u);

  std::shared_ptr<tyk::standalone::IGeneralManager> made = tyk::standalone::InitGeneralManager();
  ASSERT_TRUE(made);
  EXPECT_EQ(tyk::standalone::GetPlugin<tyk::standalone::IGeneralManager>(tyk::standalone::GetPluginManager()), made);
  EXPECT_EQ(made->GetName(), L"GeneralManager");
  tyk::standalone::StartGeneralManager();
  Json::Value reply;
  EXPECT_EQ(kqctl("call app.gm.LoadResource {}", &reply), 0);
  tyk::standalone::StopGeneralManager();
  EXPECT_EQ(kqctl("call app.gm.LoadResource {}"), 3);
  EXPECT_EQ(logged_count("Failed to get GeneralManager"), 1u);
}

}  // namespace
}  // namespace standalone_test
