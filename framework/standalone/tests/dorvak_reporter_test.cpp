// The framework's telemetry reporter over the real event manager: what reaches the
// telemetry client's records (read back with kqmachine) for each event, the switches, the
// user's consent and its activity, the user interface's request (kqctl), the heartbeat on
// the schedule timer and the test clock, the queue before the start, the product's
// identity, and the end of the reporter's timers, requests and subscriptions.
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include <kq_clock.h>

#include "general_manager_fixture.h"
#include "kq/testing/settled.h"
#include "log/log.h"
#include "recording_timer.h"
#include "standalone/dorvak_reporter.h"
#include "standalone/event_manager.h"
#include "standalone/event_manager_modules.h"
#include "standalone/plugin_manager.h"
#include "tyk/framework/gpb/dorvak_v4/activity.pb.h"
#include "utils/base64.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace {

using namespace standalone_test;
using tyk::standalone::DorvakReporter;
namespace proto = com::zentu::analytics::v4::proto;

constexpr uint32_t kProductCode = 154 | 0x40000000;
// Settings the reporter reads: the host-name switch, the user's consent, and the time of the last
// heartbeat in Unix seconds.
constexpr wchar_t kHostName[] = L"zedef://config/Analytics.Dorvak.v4/HostName";
constexpr wchar_t kConsent[] = L"zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled";
constexpr wchar_t kLastHeartbeat[] = L"zecfg://usercfg/Heartbeat/lastSarnovi";

class DorvakReporterTest : public RpcServiceTest {
 protected:
  // Adds the event hub, event sink and report libraries to the first library entry of the image
  // the fixture runs.
  Json::Value image_overrides() const override {
    Json::Value image = RpcServiceTest::image_overrides();
    for (const char* name : {"tykeventhub", "tykeventsink", "tykreport"}) image["libraries"][0]["names"].append(name);
    return image;
  }
  // The test parameters and the recording timer are registered as plug-ins before the event
  // manager starts, so the reporter finds them.
  void SetUp() override {
    RpcServiceTest::SetUp();
    auto plugins = tyk::standalone::GetPluginManager();
    plugins->Register(std::make_shared<TestParams>());
    plugins->Register(timer);
    tyk::standalone::EventManager::Instance()->Init();
  }
  // The timer's gate is set before the reporter is destroyed. The reporter goes before its
  // schedule timer and product parameters are replaced by Vacant entries, and the event manager is
  // uninitialised last. The log level returns to 2, undoing cases that lower it.
  void TearDown() override {
    timer->gate.set();
    reporter.reset();
    auto plugins = tyk::standalone::GetPluginManager();
    for (const wchar_t* name : {L"ScheduleTimer", L"ProductParamsProvider"})
      plugins->Register(std::make_shared<Vacant>(name));
    timer.reset();
    tyk::standalone::EventManager::Instance()->Uninit();
    set_log_level(2);
    RpcServiceTest::TearDown();
  }

  // Changes the level of the process's logger when one exists. Level 0 lets the level-0 line
  // checked for an unknown install operation reach the log.
  static void set_log_level(int level) {
    std::shared_ptr<tyk::log::ILogger> logger;
    tyk::log::detail::get_logger(logger);
    if (logger) logger->set_level(level);
  }

  // Constructs a new reporter and starts it, replacing any earlier one.
  void started() {
    reporter = std::make_shared<DorvakReporter>();
    reporter->Start();
  }

  // Lines of this process's log that hold the text (and are of that level, when given).
  size_t count(const std::string& text, int level = -1) const {
    // The level is matched at the line's start. For example, level 7 counts only lines beginning
    // "7 Dorvak: ".
    size_t n = 0;
    for (const std::string& line : logged())
      if (line.find(text) != std::string::npos && (level < 0 || line.rfind(std::to_string(level) + " Dorvak: ", 0) == 0))
        ++n;
    return n;
  }
  // The index of the first line that holds the text, -1 when none does.
  long position(const std::string& text) const {
    std::vector<std::string> lines = logged();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }

  // Records carry the message base64-encoded under payload.base64; this returns the raw bytes as a
  // string.
  static std::string payload(const Json::Value& record) {
    std::vector<uint8_t> bytes = tyk::base64::decode(to_wide(record["payload"]["base64"].asString()));
    return std::string(bytes.begin(), bytes.end());
  }
  static int64_t now() { return DorvakReporter::UnixTimeNow(); }
  // Returns 0 when GetQword leaves the value unset.
  int64_t last_heartbeat() const {
    int64_t value = 0;
    settings->GetQword(kLastHeartbeat, &value);
    return value;
  }
  // The activity of a record.
  static proto::Activity activity_of(const Json::Value& record) {
    proto::Activity activity;
    // A payload that does not parse fails the check, but the partly filled activity is still
    // returned.
    EXPECT_TRUE(activity.ParseFromString(payload(record)));
    return activity;
  }

  // Shared with the plug-in manager, so the checks can read the timers the reporter makes.
  std::shared_ptr<RecordingTimer> timer = std::make_shared<RecordingTimer>();
  std::shared_ptr<DorvakReporter> reporter;
};

// Builds a byte string from small integers, for comparison with payloads.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Install event data carrying the product name the reporter accepts. The state field is added only
// when one is given.
Json::Value install(const std::string& operation, const char* state = nullptr) {
  Json::Value data(Json::objectValue);
  data["product_name"] = "zentu-kq";
  data["operation"] = operation;
  if (state) data["state"] = state;
  return data;
}

TEST_F(DorvakReporterTest, EventsBeforeTheStartAreKeptAndSentAfterTheConsentIsRead) {
  reporter = std::make_shared<DorvakReporter>();
  // Before Start, an accepted event is queued and logged as postponed, and nothing reaches the
  // records. Only object data is accepted: an array or a string is refused and logged as invalid.
  EXPECT_TRUE(reporter->SendEvent(L"install", install("repair")));
  EXPECT_FALSE(reporter->SendEvent(L"install", Json::Value(Json::arrayValue)));
  EXPECT_FALSE(reporter->SendEvent(L"install", Json::Value("text")));
  EXPECT_EQ(count("Dorvak event contains invalid data"), 2u);
  EXPECT_EQ(count("Module is not started -> postpone event - message: install"), 1u);
  EXPECT_TRUE(telemetry().empty());

  reporter->Start();
  std::vector<Json::Value> kept = telemetry();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["category"].asInt(), 1);
  EXPECT_EQ(kept[0]["type"].asInt(), 3);
  EXPECT_EQ(kept[0]["product"]["code"].asUInt(), kProductCode);
  EXPECT_EQ(payload(kept[0]), bytes({0x08, 0x03}));
  // The order of log lines shows the consent was read, and its default of 1 stored, before the
  // queued event was sent.
  const long consent = position("Property GDPR_THIRD_PARTY_ANALYTICS_ENABLED not found, set default value");
  ASSERT_GE(consent, 0);
  EXPECT_GT(position("Sending postponed event: install"), consent);
  uint32_t written = 0;
  EXPECT_EQ(settings->GetDword(kConsent, &written), 0);
  EXPECT_EQ(written, 1u);
}

// Host names of none in any letter case, and the empty string, switch sending off both before and
// after Start. Nothing is queued or logged as invalid.
TEST_F(DorvakReporterTest, HostNoneOrEmptySwitchesAllSendingOff) {
  for (const wchar_t* host : {L"none", L"NONE", L"None", L""}) {
    SCOPED_TRACE(to_narrow(host));
    ASSERT_EQ(settings->SetString(kHostName, host), 0);
    reporter = std::make_shared<DorvakReporter>();
    EXPECT_FALSE(reporter->SendEvent(L"install", install("repair")));
    EXPECT_FALSE(reporter->SendEvent(L"install", Json::Value(Json::arrayValue)));
    reporter->Start();
    EXPECT_FALSE(reporter->SendEvent(L"install", install("repair")));
    reporter.reset();
    // At the construction and at the start (and once more when the change of the key
    // reaches the subscription the start made).
    EXPECT_GE(count("Analytics (Dorvak.v4) disabled (hostname: " + to_narrow(host) + ")"), 2u);
  }
  EXPECT_EQ(count("Dorvak event contains invalid data"), 0u);
  EXPECT_EQ(count("postpone"), 0u);
  EXPECT_TRUE(telemetry().empty());

  // A change of the key while started switches at once.
  started();
  ASSERT_EQ(settings->SetString(kHostName, L"telemetry.invalid"), 0);
  EXPECT_TRUE(eventually([&] { return reporter->SendEvent(L"install", install("repair")); }));
  EXPECT_EQ(telemetry().size(), 1u);
}

TEST_F(DorvakReporterTest, InstallDataChoosesTheMessageCategoryAndType) {
  set_log_level(0);
  started();
  Json::Value foreign = install("repair");
  foreign["product_name"] = "zentu-other";
  Json::Value no_name = install("repair");
  no_name.removeMember("product_name");
  // Each case gives the expected return of SendEvent and, when category is nonzero, the record's
  // category, type and payload. Another product's event, or one with no product name, is refused.
  // An unknown operation returns true but stores nothing and logs a level-0 line.
  struct Case {
    const char* what;
    Json::Value data;
    bool sent;
    int category;  // 0: nothing stored
    int type;
    std::string payload;
  } cases[] = {
      {"install", install("install"), true, 1, 1, bytes({0x08, 0x01})},
      {"repair", install("repair"), true, 1, 3, bytes({0x08, 0x03})},
      {"migration", install("migration"), true, 1, 5, bytes({0x08, 0x05})},
      {"update starting", install("update", "starting"), true, 4, 1, bytes({0x08, 0x01, 0x10, 0x01})},
      {"update finished", install("update", "finished"), true, 4, 3, bytes({0x08, 0x03, 0x10, 0x01})},
      {"update done", install("update", "done"), true, 4, 4, bytes({0x08, 0x04, 0x10, 0x01})},
      {"uninstall", install("uninstall"), true, 24, 1, bytes({0x08, 0x01})},
      {"another product", foreign, false, 0, 0, ""},
      {"no product", no_name, false, 0, 0, ""},
      {"an unknown operation", install("fly"), true, 0, 0, ""},
  };
  // Counts the records expected so far, so each case must add exactly one record or none.
  size_t stored = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(reporter->SendEvent(L"install", c.data), c.sent) << c.what;
    std::vector<Json::Value> kept = telemetry();
    if (c.category == 0) {
      EXPECT_EQ(kept.size(), stored) << c.what;
      continue;
    }
    ASSERT_EQ(kept.size(), ++stored) << c.what;
    EXPECT_EQ(kept.back()["category"].asInt(), c.category) << c.what;
    EXPECT_EQ(kept.back()["type"].asInt(), c.type) << c.what;
    EXPECT_EQ(kept.back()["product"]["code"].asUInt(), kProductCode) << c.what;
    EXPECT_EQ(payload(kept.back()), c.payload) << c.what;
  }
  EXPECT_EQ(count("Install event creation error - unknown operation: fly", 0), 1u);
  EXPECT_EQ(count("Unknown event id"), 0u);
  // An event id the reporter does not know is refused and logged at level 7.
  EXPECT_FALSE(reporter->SendEvent(L"kqstats", Json::Value(Json::objectValue)));
  EXPECT_EQ(count("Unknown event id: kqstats", 7), 1u);
}

// A category set to 0 refuses its events. A value that cannot be read as a number is logged once
// at level 5, and its category stays enabled.
TEST_F(DorvakReporterTest, CategorySwitchesOffRefuseAnUnreadableOneEnables) {
  ASSERT_EQ(settings->SetDword(L"zedef://config/Analytics.Dorvak.v4/CategoryInstallEnabled", 0), 0);
  ASSERT_EQ(settings->SetString(L"zedef://config/Analytics.Dorvak.v4/CategoryUninstallEnabled", L"yes"), 0);
  started();
  EXPECT_FALSE(reporter->SendEvent(L"install", install("repair")));
  EXPECT_TRUE(reporter->SendEvent(L"install", install("uninstall")));
  EXPECT_EQ(count("Could not read property 'zedef://config/Analytics.Dorvak.v4/CategoryUninstallEnabled' (0x0000000D)",
                  5),
            1u);
  std::vector<Json::Value> kept = telemetry();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["category"].asInt(), 24);
}

// Activities arrive through kqctl. A valid object is stored with category 5 and the type listed
// for its case. A non-object is refused with status 1 and error 87. An object with an unknown
// field is answered with status 0, but it is not stored and is logged once.
TEST_F(DorvakReporterTest, TheUserInterfacesActivitiesAreStoredWhileTheConsentIsOn) {
  started();
  struct Case {
    const char* params;
    int status;  // kqctl's
    const char* reply;
    int type;  // 0: nothing stored
  } cases[] = {
      {R"({"object": {"category": "c", "action": "view"}})", 0, R"({"error":null,"result":null})", 2},
      {R"({"object": {"action": "View"}, "time": {"request": 5}})", 0, R"({"error":null,"result":null})", 1},
      {"[1]", 1,
       R"({"error":{"code":87,"description":"ERROR_INVALID_PARAMETER:GA parameters must be stored in object"},)"
       R"("result":null})",
       0},
      {R"({"object": {"action": "view", "colour": "red"}})", 0, R"({"error":null,"result":null})", 0},
  };
  size_t stored = 0;
  for (const auto& c : cases) {
    Json::Value reply;
    EXPECT_EQ(kqctl(std::string("call app.DorvakReporter.SendActivity ") + quoted(c.params), &reply), c.status)
        << c.params;
    EXPECT_EQ(tyk::json::to_compact_string(reply), c.reply) << c.params;
    std::vector<Json::Value> kept = telemetry();
    if (c.type == 0) {
      EXPECT_EQ(kept.size(), stored) << c.params;
      continue;
    }
    ASSERT_EQ(kept.size(), ++stored) << c.params;
    EXPECT_EQ(kept.back()["category"].asInt(), 5) << c.params;
    EXPECT_EQ(kept.back()["type"].asInt(), c.type) << c.params;
  }
  // The first two records belong to the first two cases, which carry the category and the request
  // time.
  EXPECT_EQ(activity_of(telemetry()[0]).object().category(), "c");
  EXPECT_EQ(activity_of(telemetry()[1]).time().request(), 5);
  EXPECT_EQ(count("Could not convert json to proto buf message, err: ", 7), 1u);
  EXPECT_EQ(count(R"(data: {"object":{"action":"view","colour":"red"}})"), 1u);

  // Without the consent nothing is made, and nothing is logged.
  ASSERT_EQ(settings->SetDword(kConsent, 0), 0);
  // The consent change is reported as an activity of its own, so the count is stored + 1 before
  // the refused activity is checked.
  ASSERT_TRUE(eventually([&] { return telemetry().size() == stored + 1; }));  // the change itself
  EXPECT_EQ(kqctl("call app.DorvakReporter.SendActivity " + quoted(cases[0].params)), 0);
  EXPECT_EQ(telemetry().size(), stored + 1);
}

// Runs once with a kqctl listener in session 1 that answers app.utils.GetSessionId with ui-7, and
// once without any listener, where the session id comes out as "0".
TEST_F(DorvakReporterTest, AConsentChangeIsReportedOnceWithTheInterfacesSession) {
  struct Case {
    bool interface;
    const char* session;
  } cases[] = {{true, "ui-7"}, {false, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // Consent is set to 1 at the start of each case, so the switch to 0 below is a real change.
    settings->SetDword(kConsent, 1);
    std::unique_ptr<kq::testing::HostProcess> ui;
    if (c.interface) {
      ui = std::make_unique<kq::testing::HostProcess>(
          "kqctl", std::vector<std::string>{"--session", "1", "listen", "app.utils.GetSessionId",
                                            R"({"session_id": "ui-7"})"});
      ASSERT_TRUE(ui_listens(1));
    }
    started();
    const size_t before = telemetry().size();

    // The change comes from an outside tool, so it reaches the reporter only through its settings
    // subscription.
    ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled 0"), 0);
    ASSERT_TRUE(eventually([&] { return telemetry().size() == before + 1; }));
    const Json::Value record = telemetry().back();
    EXPECT_EQ(record["category"].asInt(), 5);
    EXPECT_EQ(record["type"].asInt(), 1);
    proto::Activity activity = activity_of(record);
    EXPECT_EQ(activity.common().session_id(), c.session);
    EXPECT_TRUE(activity.common().has_test_id());
    EXPECT_TRUE(activity.common().has_error_state());
    EXPECT_EQ(activity.object().category(), "SettingsSvc - General");
    EXPECT_EQ(activity.object().action(), "click");
    EXPECT_EQ(activity.object().label(), "Usage data shared with 3rd parties");
    EXPECT_EQ(activity.object().view(), "SettingsSvc - General");
    // Later activities are refused; switching back on is reported too.
    EXPECT_EQ(kqctl(R"(call app.DorvakReporter.SendActivity '{"object": {}}')"), 0);
    EXPECT_EQ(telemetry().size(), before + 1);
    ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled 1"), 0);
    ASSERT_TRUE(eventually([&] { return telemetry().size() == before + 2; }));
    reporter->Stop();
    reporter.reset();
    // The interface that answered is the program kqctl started in the session: gone, it
    // answers the next case no more.
    if (ui) {
      ASSERT_TRUE(ui->kill_and_wait_gone(SIGTERM));
      ASSERT_TRUE(ui_listens(1, false));
    }
  }
}

// FirstDueSeconds gives the seconds until the first heartbeat: the last time plus a day minus now,
// raised to at least 300. Example: 23 h ago gives 86400 - 82800 = 3600. 25 h ago gives -3600,
// raised to 300. A last time of 0, or any time ahead of now, gives 300.
TEST_F(DorvakReporterTest, TheFirstHeartbeatComesADayAfterTheLastBoundedToFiveMinutes) {
  constexpr int64_t day = 86400;
  constexpr int64_t now_at = 1700000000;
  struct Case {
    const char* what;
    int64_t last;  // Unix seconds
    DWORD due;
  } cases[] = {
      {"23 h ago", now_at - 23 * 3600, 3600},
      {"25 h ago", now_at - 25 * 3600, 300},
      {"never", 0, 300},
      {"1 h ahead", now_at + 3600, 300},
      {"23 h 58 min ago: 120 s raised", now_at - 23 * 3600 - 58 * 60, 300},
      {"due in 300 s", now_at - day + 300, 300},
      {"due in 299 s", now_at - day + 299, 300},
      {"due in 301 s", now_at - day + 301, 301},
      {"now: due in a day", now_at, 86400},
      {"1 s ahead", now_at + 1, 300},
  };
  for (const auto& c : cases) EXPECT_EQ(DorvakReporter::FirstDueSeconds(c.last, now_at, day, 300), c.due) << c.what;

  // The reporter's timer, from the stored time of the last heartbeat.
  const int64_t set_at = now();
  settings->SetQword(kLastHeartbeat, set_at - 23 * 3600);
  started();
  // The whole seconds the start took, however many a loaded machine made it.
  const int64_t taken_s = now() - set_at;
  std::vector<RecordingTimer::Made> made = timer->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_LE(made[0].due_ms, 3600000u);
  // One second of slack beyond taken_s covers the fraction of a second that whole-second
  // timestamps drop.
  EXPECT_GE(int64_t{made[0].due_ms}, 3599000 - taken_s * 1000);
  EXPECT_EQ(made[0].period_ms, 86400000u);
  const int64_t started_at = now();
  ASSERT_TRUE(kq::testing::settled());  // the heartbeat timer armed, its thread asleep
  // Advancing the test clock by an hour fires the heartbeat, which stores its time and makes one
  // record of category 2.
  kq_clock_advance(3600 * 1000);
  ASSERT_TRUE(eventually([&] { return last_heartbeat() >= started_at + 3599; }));
  std::vector<Json::Value> kept = telemetry();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["category"].asInt(), 2);
  EXPECT_EQ(kept[0]["type"].asInt(), 1);
  EXPECT_EQ(payload(kept[0]).substr(0, 1), bytes({0x08}));
}

// With host none, the heartbeat still fires at the 300 s floor and stores its time, but makes no
// record.
TEST_F(DorvakReporterTest, WithSendingOffTheHeartbeatStillRecordsItsTime) {
  ASSERT_EQ(settings->SetString(kHostName, L"none"), 0);
  started();
  const int64_t started_at = now();
  ASSERT_TRUE(kq::testing::settled());  // the heartbeat timer armed, its thread asleep
  kq_clock_advance(300 * 1000);
  ASSERT_TRUE(eventually([&] { return last_heartbeat() >= started_at + 299; }));
  EXPECT_TRUE(telemetry().empty());
}

// After Stop, SendActivity through kqctl fails with status 3 and a consent change makes no record.
// Events sent directly still make records, and a second Start does not resend the queue.
TEST_F(DorvakReporterTest, StopEndsTheRequestTheSubscriptionsAndTheQueueEventsStillGo) {
  reporter = std::make_shared<DorvakReporter>();
  ASSERT_TRUE(reporter->SendEvent(L"heartbeat", Json::Value(Json::objectValue)));
  reporter->Start();
  EXPECT_EQ(count("Sending postponed event: heartbeat"), 1u);
  reporter->Stop();
  EXPECT_EQ(kqctl("call app.DorvakReporter.SendActivity '{}'"), 3);
  ASSERT_EQ(settings->SetDword(kConsent, 0), 0);
  EXPECT_TRUE(reporter->SendEvent(L"install", install("install")));
  EXPECT_EQ(telemetry().size(), 1u);  // the install: no activity for the consent
  EXPECT_TRUE(timer->made().size() == 1u);
  // A second Start would send no queued event again.
  reporter->Start();
  EXPECT_EQ(count("Sending postponed event: heartbeat"), 1u);
  EXPECT_EQ(count("Could not"), 0u);
}

// max_postponed_events events are queued before Start, and the next one of any kind is refused and
// logged once. The 1000 sent lines show that limit is 1000.
TEST_F(DorvakReporterTest, AThousandEventsWaitForTheStartTheNextAreRefused) {
  reporter = std::make_shared<DorvakReporter>();
  const Json::Value no_uptime(Json::objectValue);  // makes no event at the start
  for (size_t i = 0; i < DorvakReporter::max_postponed_events; ++i)
    ASSERT_TRUE(reporter->SendEvent(L"heartbeat", no_uptime)) << i;
  EXPECT_FALSE(reporter->SendEvent(L"heartbeat", no_uptime));
  EXPECT_FALSE(reporter->SendEvent(L"install", install("repair")));
  EXPECT_EQ(count("Too many postponed events"), 1u);
  reporter->Start();
  EXPECT_EQ(count("Sending postponed event: heartbeat"), 1000u);
  EXPECT_TRUE(telemetry().empty());
}

// The record made before OnConfigChanged carries subcode 0. The one after carries the product
// identity's code, subcode 1 and version. The identity is cleared at the end so later cases see
// none.
TEST_F(DorvakReporterTest, AfterAConfigurationChangeRecordsCarryTheProductsIdentity) {
  started();
  ASSERT_TRUE(reporter->SendEvent(L"install", install("install")));
  reporter->OnConfigChanged();
  ASSERT_TRUE(reporter->SendEvent(L"install", install("install")));
  std::vector<Json::Value> kept = telemetry();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["product"]["subcode"].asUInt(), 0u);
  EXPECT_EQ(kept[1]["product"]["code"].asUInt(), kProductCode);
  EXPECT_EQ(kept[1]["product"]["subcode"].asUInt(), 1u);
  EXPECT_EQ(kept[1]["product"]["version"].asString(), "1.4.2.118");
  tyk::event_manager::detail::set_product_identity(nullptr);
}

// The heartbeat callback is held once it enters. release_while_held is expected to return 1, and
// the failure message names the case where destruction returned while the heartbeat still ran.
// Afterwards SendActivity fails with status 3.
TEST_F(DorvakReporterTest, DestroyingTheReporterWaitsForARunningHeartbeat) {
  started();
  timer->hold();
  ASSERT_TRUE(kq::testing::settled());  // the heartbeat timer armed, its thread asleep
  kq_clock_advance(300 * 1000);
  ASSERT_TRUE(timer->entered.wait());
  EXPECT_EQ(timer->release_while_held(reporter), 1) << "returned while its heartbeat runs";
  EXPECT_EQ(kqctl("call app.DorvakReporter.SendActivity '{}'"), 3);
}

}  // namespace
