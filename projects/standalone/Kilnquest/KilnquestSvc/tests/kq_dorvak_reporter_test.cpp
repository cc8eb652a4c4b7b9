// The product's telemetry reporter in a process set up as the service's, with the real
// performance meter, settings service and event manager: the statistics report as the
// telemetry client keeps it (read back with kqmachine), its timer on the test clock, what
// it makes of odd machines and settings, and the end of its timer.
#include <gtest/gtest.h>
#include <json/value.h>
#include <windows.h>
#include <powrprof.h>

#include <kq_clock.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kq/testing/eventually.h"
#include "kq/testing/log_file.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"
#include "kq_dorvak_reporter.h"
#include "kq_params_provider.h"
#include "log/log.h"
#include "performance_meter_module.h"
#include "recording_timer.h"
#include "rpc_fixture.h"
#include "standalone/event_manager.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "tyk/framework/gpb/kilnquest/kilnquest.pb.h"
#include "utils/base64.h"
#include "utils/string_conv.h"

// A 32-bit program, as the service is: it reads the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

using kq::testing::eventually;
using standalone_test::RecordingTimer;
using standalone_test::Vacant;
namespace proto = com::zentu::analytics::v4::proto;

// Path of the product's folder on the test machine. The image below places each program and
// library here, so the reporter under test runs from where the 32-bit service would.
constexpr char kFolder[] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest";
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\reporter\\test.log";
constexpr wchar_t kLastSend[] = L"zecfg://usercfg/Statistics/lastSend";
constexpr wchar_t kSmbiosKey[] = L"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data";
// 43200000 ms is 12 hours. statistics_timers() uses this value to pick out the statistics timer
// among all the timers the reporter makes.
constexpr DWORD kPeriod = 43200000;  // ms

class KQDorvakReporterTest : public kq::testing::MachineTest {
 protected:
  // The test program and kqctl go into the product's folder, beside the libraries the reporter
  // loads. machine_image() is merged in last.
  Json::Value image_overrides() const override {
    Json::Value image(Json::objectValue);
    for (const char* program : {"kq_reporter_tests", "kqctl"}) {
      Json::Value entry;
      entry["path"] = std::string(kFolder) + "\\" + program + ".exe";
      entry["target"] = program;
      image["programs"].append(entry);
    }
    Json::Value libraries;
    libraries["folder"] = kFolder;
    for (const char* name : {"tykloader", "tykjournal", "tykbasics", "tykosinit", "tykconfstore", "tykserdes",
                             "tykrouter", "tykrouterrpc", "tyktaskrun", "tykthreadstats", "tykeventhub",
                             "tykeventsink", "tykreport"})
      libraries["names"].append(name);
    image["libraries"].append(libraries);
    Json::Value extra = machine_image();
    // The merge is shallow: a top-level key from machine_image(), such as "power", replaces the
    // whole section of that name rather than merging into it.
    for (const auto& name : extra.getMemberNames()) image[name] = extra[name];
    return image;
  }
  // Subclasses override this to describe a different machine. The default adds nothing.
  virtual Json::Value machine_image() const { return Json::Value(Json::objectValue); }

  // The order matters. Paths must be registered before SettingsSvc is built from it, and the
  // RecordingTimer is registered as the schedule timer before any reporter exists. A reporter made
  // later therefore arms its timers on the test clock.
  void SetUp() override {
    MachineTest::SetUp();
    tyk::log::set_log_file(kLogFile);
    auto plugins = tyk::standalone::GetPluginManager();
    auto paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
    plugins->Register(paths);
    settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
    plugins->Register(settings);
    plugins->Register(timer);
    plugins->Register(std::make_shared<batt::KQParamsProvider>());
    ASSERT_TRUE(PerfMeter::StartPerformanceMeterModule());
    tyk::standalone::EventManager::Instance()->Init();
  }
  // gate.set() comes first, so any held timer callback can finish. Otherwise reporter.reset()
  // would wait on a report that never ends. The plug-ins are then replaced by Vacant entries under
  // their names, so no later test reaches this test's objects through the plugin manager.
  void TearDown() override {
    timer->gate.set();
    reporter.reset();
    if (PerfMeter::g_performanceMeterModule) PerfMeter::g_performanceMeterModule->StopUpdateTimer();
    PerfMeter::g_performanceMeterModule.reset();
    auto plugins = tyk::standalone::GetPluginManager();
    for (const wchar_t* name : {L"PerfMeter", L"ProductParamsProvider", L"ScheduleTimer", L"SettingsSvc", L"Paths"})
      plugins->Register(std::make_shared<Vacant>(name));
    tyk::standalone::EventManager::Instance()->Uninit();
    timer.reset();
    settings.reset();
    MachineTest::TearDown();
  }

  // The constructor alone already arms the statistics timer (see the due-time test). Start() comes
  // after it.
  void start() {
    reporter = std::make_shared<batt::KQDorvakReporter>();
    reporter->Start();
  }

  // The timers the reporter made with the statistics' period.
  std::vector<RecordingTimer::Made> statistics_timers() {
    std::vector<RecordingTimer::Made> found;
    for (const auto& made : timer->made())
      if (made.period_ms == kPeriod) found.push_back(made);
    return found;
  }

  // The client's statistics records, oldest first.
  std::vector<Json::Value> reports() const {
    std::string output;
    EXPECT_EQ(run_tool("kqmachine telemetry", &output), 0);
    std::vector<Json::Value> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      Json::Value record = kq::testing::json(line);
      if (record["category"].asInt() == 42) found.push_back(record);
    }
    return found;
  }
  // Decodes the record's base64 payload into raw bytes. The result is the serialized statistics
  // message.
  static std::string payload(const Json::Value& record) {
    std::vector<uint8_t> bytes = tyk::base64::decode(to_wide(record["payload"]["base64"].asString()));
    return std::string(bytes.begin(), bytes.end());
  }
  // The first report after the statistics timer's first due time has passed.
  proto::KilnquestStats first_report(Json::Value* record = nullptr) {
    // Moving the clock 900 s crosses the first due time only if the timer is already armed. That
    // is why the test first waits until the process has settled.
    EXPECT_TRUE(kq::testing::settled());  // the statistics timer armed
    kq_clock_advance(900 * 1000);
    proto::KilnquestStats statistics;
    EXPECT_TRUE(eventually([&] { return !reports().empty(); })) << log();
    // When nothing arrived, this returns an empty message instead of indexing an empty vector. The
    // failed expectation above already reports the problem.
    if (reports().empty()) return statistics;
    Json::Value kept = reports()[0];
    EXPECT_EQ(kept["type"].asInt(), 1);
    EXPECT_EQ(kept["product"]["code"].asUInt(), 154u | 0x40000000u);
    EXPECT_TRUE(statistics.ParseFromString(payload(kept)));
    if (record) *record = kept;
    return statistics;
  }
  // Reads the last-send time the reporter stores in the settings, in seconds since 1970, like
  // now(). The value starts at 0.
  int64_t last_send() const {
    int64_t value = 0;
    settings->GetQword(kLastSend, &value);
    return value;
  }
  static int64_t now() { return batt::KQDorvakReporter::UnixTimeNow(); }
  std::string log() const {
    std::string out;
    for (const auto& line : kq::testing::log_texts(host(kLogFile))) out += line + "\n";
    return out;
  }
  // Counts matching lines, not occurrences. A line that contains the text twice still counts once.
  size_t logged(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : kq::testing::log_texts(host(kLogFile))) n += line.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
  // The timer is built with the fixture object, so SetUp can register it before any reporter
  // exists.
  std::shared_ptr<RecordingTimer> timer = std::make_shared<RecordingTimer>();
  std::shared_ptr<batt::KQDorvakReporter> reporter;
};

// A second battery beside the image's, and the panel's brightness on battery.
class TwoBatteriesTest : public KQDorvakReporterTest {
 protected:
  // The "power" section replaces the image's own. It describes two batteries and a machine on
  // battery power (ac_online false), so the DC brightness index applies.
  Json::Value machine_image() const override {
    return kq::testing::json(R"({"power": {"ac_online": false, "batteries": [
      {"name": "KQB-4C60", "manufacturer": "KQ Cells", "serial": "04712", "unique_id": "A", "chemistry": "LION",
       "designed_capacity": 60000, "full_capacity": 50000, "remaining_capacity": 40000, "rate": -9000,
       "voltage": 15200, "cycle_count": 112, "alert_low": 2500, "alert_warning": 5000},
      {"name": "KQB-2X20", "manufacturer": "KQ Cells", "serial": "00031", "unique_id": "B", "chemistry": "LION",
       "designed_capacity": 20000, "full_capacity": 19000, "remaining_capacity": 10000, "rate": -3000,
       "voltage": 11400, "cycle_count": 7, "alert_low": 1000, "alert_warning": 2000}]}})");
  }
};

TEST_F(TwoBatteriesTest, TheReportDescribesTheMachineTheSettingsAndEachBattery) {
  // The panel: DC policy (on battery), AC 40, DC 70.
  GUID* scheme = nullptr;
  // The brightness is set on the active scheme: 40 for AC and 70 for DC. The report must carry 70
  // because the machine runs on battery.
  ASSERT_EQ(PowerGetActiveScheme(nullptr, &scheme), 0u);
  ASSERT_EQ(PowerWriteACValueIndex(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, 40),
            0u);
  ASSERT_EQ(PowerWriteDCValueIndex(nullptr, scheme, &GUID_VIDEO_SUBGROUP, &GUID_DEVICE_POWER_POLICY_VIDEO_BRIGHTNESS, 70),
            0u);
  LocalFree(scheme);
  settings->SetDword(L"zecfg://usercfg/Performance/WifiEnable", 1);
  settings->SetDword(L"zecfg://usercfg/Performance/BluetoothEnable", 0);
  settings->SetDword(L"zecfg://usercfg/Performance/BatteryCurrentProfile", 2);
  // 0xFFFFFFFF read as a signed 32-bit value becomes -1. The Qword 0x100000001 keeps only its low
  // 32 bits, which are 1. The expectations below check both.
  settings->SetDword(L"zecfg://usercfg/Performance/BatteryAutoACMode", 0xFFFFFFFF);
  settings->SetQword(L"zecfg://usercfg/Performance/BatteryAutoDCMode", 0x100000001ULL);
  settings->SetString(L"zecfg://usercfg/Performance/avgBatteryTimeStr", L"5:07:09");
  // The user's consent to third parties does not concern the report.
  settings->SetDword(L"zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled", 0);
  // The performance meter reads the batteries asynchronously. The test waits for both before
  // starting, so the report cannot catch a partial list.
  ASSERT_TRUE(eventually([] {
    Json::Value batteries = PerfMeter::g_performanceMeterModule->GetBatteryStatistics();
    return batteries.size() == 2;
  }));
  start();
  std::vector<RecordingTimer::Made> made = statistics_timers();
  ASSERT_EQ(made.size(), 1u);
  // With no last send stored, the first report is due at the 15-minute floor, which is 900000 ms.
  EXPECT_EQ(made[0].due_ms, 900000u);

  const int64_t before = now();
  Json::Value record;
  proto::KilnquestStats statistics = first_report(&record);
  EXPECT_EQ(statistics.laptop_vendor().rfind("Halvorn Systems ", 0), 0u) << statistics.laptop_vendor();
  EXPECT_EQ(statistics.cpu_model(), "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  // Expects 70, the DC value, because the machine is on battery.
  EXPECT_EQ(statistics.brightness(), 70);
  EXPECT_EQ(statistics.wifi_status(), 1);
  EXPECT_TRUE(statistics.has_bluetooth_status());
  EXPECT_EQ(statistics.bluetooth_status(), 0);
  EXPECT_EQ(statistics.active_profile(), 2);
  EXPECT_EQ(statistics.automode_ac(), -1);
  EXPECT_EQ(statistics.automode_dc(), 1);  // the low 32 bits
  EXPECT_EQ(statistics.remaining_time(), static_cast<int32_t>(PerfMeter::g_performanceMeterModule->GetRemainingTime()));
  EXPECT_EQ(statistics.average_battery_life(), "5:07:09");
  ASSERT_EQ(statistics.info_size(), 2);
  Json::Value listed = PerfMeter::g_performanceMeterModule->GetBatteryStatistics();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const proto::BatteryInfo& info = statistics.info(i);
    EXPECT_EQ(info.battery_id(), listed[i]["battery_id"].asString());
    EXPECT_EQ(info.designed_capacity(), listed[i]["designed_capacity"].asInt());
    EXPECT_EQ(info.full_charged_capacity(), listed[i]["full_charged_capacity"].asInt());
    EXPECT_EQ(info.rate(), listed[i]["rate"].asInt());
    EXPECT_EQ(info.state(), listed[i]["state"].asInt());
    // On the wire the figures come first, the identifier (field 7) last.
    const std::string wire = info.SerializeAsString();
    // This is the protobuf key for field 7, length-delimited: (7 << 3) | 2 = 0x3A. It is followed
    // by a one-byte length, which holds only while the identifier is shorter than 128 bytes.
    const std::string last = std::string("\x3A") + static_cast<char>(info.battery_id().size()) + info.battery_id();
    // 0x10 is the key for field 2 as a varint: (2 << 3) | 0. So the first byte on the wire shows
    // which field is serialized first.
    EXPECT_EQ(wire[0], 0x10);
    EXPECT_EQ(wire.substr(wire.size() - last.size()), last);
  }
  EXPECT_EQ(statistics.info(0).designed_capacity(), 60000);
  EXPECT_EQ(statistics.info(1).designed_capacity(), 20000);
  // The clock was moved 900 s past `before`, so a last-send time written after the report is at
  // least before + 900.
  EXPECT_TRUE(eventually([&] { return last_send() >= before + 900; }));
}

// A machine without batteries.
class NoBatteryTest : public KQDorvakReporterTest {
 protected:
  // The empty list replaces the whole "power" section of the image.
  Json::Value machine_image() const override { return kq::testing::json(R"({"power": {"batteries": []}})"); }
};

TEST_F(NoBatteryTest, AnOddMakerUnsetSettingsAndNoBatteryStillMakeAReport) {
  // One system structure whose maker is "Société" in code page 1252.
  const unsigned char table[] = {0x01, 0x08, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
                                 'S',  'o',  'c',  'i',  0xE9, 't',  0xE9, 0x00, 0x00};
  // This blob is stored as the SMBiosData value. The byte after the header bytes is sizeof table,
  // so the length field matches the structure that follows.
  std::vector<unsigned char> data = {0x00, 0x03, 0x02, 0x00, sizeof table, 0x00, 0x00, 0x00};
  data.insert(data.end(), std::begin(table), std::end(table));
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSmbiosKey, L"SMBiosData", REG_BINARY, data.data(),
                            static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  start();
  Json::Value record;
  proto::KilnquestStats statistics = first_report(&record);
  // Each byte above 0x7F in the maker's name comes back as the same three-byte sequence, and a
  // trailing space follows the name. A name that is not valid in the expected encoding still
  // produces a report.
  EXPECT_EQ(statistics.laptop_vendor(), "Soci\xEF\xBF\xBDt\xEF\xBF\xBD ");
  // These settings were never written, so their fields are absent. remaining_time, by contrast, is
  // present and equal to 0.
  EXPECT_FALSE(statistics.has_active_profile());
  EXPECT_FALSE(statistics.has_average_battery_life());
  EXPECT_TRUE(statistics.has_remaining_time());
  EXPECT_EQ(statistics.remaining_time(), 0);
  EXPECT_EQ(statistics.info_size(), 0);
}

TEST_F(KQDorvakReporterTest, WithoutTheMakerNothingIsSentAndTheLastSendStays) {
  // Deleting the SMBIOS data leaves the reporter no maker to read. SendStatistics then throws and
  // logs the message awaited below.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSmbiosKey), ERROR_SUCCESS);
  start();
  ASSERT_TRUE(kq::testing::settled());  // the statistics timer armed
  kq_clock_advance(900 * 1000);
  ASSERT_TRUE(eventually([&] {
    return logged("batt::KQDorvakReporter::SendStatistics exception: Unable to get computer manufacturer!") == 1;
  })) << log();
  EXPECT_TRUE(reports().empty());
  // A report that failed leaves the stored last-send time at its initial 0.
  EXPECT_EQ(last_send(), 0);
}

TEST_F(KQDorvakReporterTest, WithSendingOffNothingIsSentButTheLastSendIsWritten) {
  // The host name "none" stops sending. The test checks that the last-send time is still written,
  // so the schedule moves on.
  ASSERT_EQ(settings->SetString(L"zedef://config/Analytics.Dorvak.v4/HostName", L"none"), 0);
  start();
  const int64_t before = now();
  ASSERT_TRUE(kq::testing::settled());  // the statistics timer armed
  kq_clock_advance(900 * 1000);
  ASSERT_TRUE(eventually([&] { return last_send() >= before + 900; })) << log();
  EXPECT_TRUE(reports().empty());
}

// The due time is 12 h minus the time since the last send, and never less than 900 s. Examples:
// last send 11 h ago gives 43200 - 39600 = 3600 s; 11 h 50 min ago gives 600 s, raised to 900. An
// overdue, missing or future last send gives 900 s.
TEST_F(KQDorvakReporterTest, TheFirstReportComesTwelveHoursAfterTheLastBoundedToFifteenMinutes) {
  struct Case {
    const char* what;
    int64_t last;  // from now; 0: never sent
    DWORD due_s;
  } cases[] = {
      {"11 h ago", -11 * 3600, 3600},
      {"11 h 50 min ago: 600 s raised", -(11 * 3600 + 50 * 60), 900},
      {"13 h ago", -13 * 3600, 900},
      {"never", 0, 900},
      {"1 h ahead", 3600, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t set_at = now();
    if (c.last)
      settings->SetQword(kLastSend, set_at + c.last);
    else
      settings->SetQword(kLastSend, 0);
    // Timers from earlier cases stay recorded. So the new one is found by count: exactly one more
    // than before this case.
    const size_t made_before = statistics_timers().size();
    reporter = std::make_shared<batt::KQDorvakReporter>();  // before the start
    // The whole seconds between the two readings of the clock, however many a loaded
    // machine took.
    const int64_t taken_s = now() - set_at;
    std::vector<RecordingTimer::Made> made = statistics_timers();
    ASSERT_EQ(made.size(), made_before + 1);
    EXPECT_LE(made.back().due_ms, c.due_s * 1000);
    // The lower bound allows for the whole seconds that passed between set_at and the
    // constructor's own reading, plus one more second for rounding. For example, due_s 3600 with
    // taken_s 1 accepts anything from 3598000 ms up.
    EXPECT_GE(int64_t{made.back().due_ms}, (int64_t{c.due_s} - taken_s) * 1000 - 1000);
    // Each case destroys its reporter before the next stored value is written.
    reporter.reset();
  }
}

TEST_F(KQDorvakReporterTest, DestroyingTheReporterWaitsForARunningReport) {
  // The heartbeat is due an hour after the report.
  settings->SetQword(L"zecfg://usercfg/Heartbeat/lastSarnovi", now() - 86400 + 4500);
  start();
  // From here on, callbacks of timers with the statistics period stop inside the RecordingTimer
  // until released. This lets the test destroy the reporter while a report is running.
  timer->hold(kPeriod);
  ASSERT_TRUE(kq::testing::settled());  // the statistics timer armed
  kq_clock_advance(900 * 1000);
  ASSERT_TRUE(timer->entered.wait());
  // release_while_held is given the reporter while the report's callback is held. The failure
  // message marks a destructor that returned before that report finished.
  EXPECT_EQ(timer->release_while_held(reporter), 1) << "returned while its report runs";
  // Exactly one report shows that the held run completed and no second one started.
  EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
