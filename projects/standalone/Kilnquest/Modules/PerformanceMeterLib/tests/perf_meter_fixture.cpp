/*
 * Prepares each meter test. The machine image lists the test program, kqctl, the two powercfg
 * paths from powercfg_programs and the tyk libraries, and machine_image() is merged on top. SetUp
 * registers Paths, SettingsSvc, ScheduleTimer and RpcSvc with the global plugin manager, which
 * start_meter needs in order to create the module. release_meter stops the meter's timer before
 * dropping it, and TearDown releases it first, then registers Vacant under each service name. The
 * helpers run kqctl and kqmachine, count lines in the log file and write files on the host side.
 */
#include "perf_meter_fixture.h"

#include <json/writer.h>

#include <filesystem>
#include <fstream>

#include "kq/testing/log_file.h"
#include "log/log.h"
#include "performance_module_link.h"
#include "service_log.h"
#include "standalone/plugin_manager.h"
#include "ui_client.h"

// A 32-bit program, as the service is: it reads the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace perf_meter_test {

namespace {

constexpr char kFolder[] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest";
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
// logged() reads this file through host(), so every log check sees what the service wrote here.
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\perfmeter\\test.log";

// The performance module as far as the meter reaches it.
class PerformanceStandIn : public tyk::standalone::ILibrary, public batt::IPowerBroadcastSink {
 public:
  std::wstring GetName() override { return plugin_name; }
  void PowerEvent(DWORD eventType, const POWERBROADCAST_SETTING* setting) override {
    // Records each power broadcast so tests can inspect what the meter passed on.
    record_broadcast(eventType, setting);
  }
};

}  // namespace

std::string one_line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Empty indentation makes the writer emit the whole value on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value PerfMeterTest::image_overrides() const {
  Json::Value image(Json::objectValue);
  for (const char* program : {"perf_meter_tests", "kqctl"}) {
    Json::Value entry;
    entry["path"] = std::string(kFolder) + "\\" + program + ".exe";
    entry["target"] = program;
    image["programs"].append(entry);
  }
  // The list replaces the image's: the battery report's program too.
  auto [native, wow64] = powercfg_programs();
  Json::Value powercfg;
  powercfg["path"] = "C:\\Windows\\System32\\powercfg.exe";
  powercfg["target"] = native;
  image["programs"].append(powercfg);
  // The same entry is reused. Path and target are overwritten and wow64 is added, while the entry
  // appended earlier keeps its own values.
  powercfg["path"] = "C:\\Windows\\SysWOW64\\powercfg.exe";
  powercfg["target"] = wow64;
  powercfg["wow64"] = true;
  image["programs"].append(powercfg);
  Json::Value libraries;
  libraries["folder"] = kFolder;
  for (const char* name : {"tykloader", "tykjournal", "tykbasics", "tykosinit", "tykconfstore", "tykserdes",
                           "tykrouter", "tykrouterrpc", "tyktaskrun", "tykthreadstats"})
    libraries["names"].append(name);
  image["libraries"].append(libraries);
  Json::Value extra = machine_image();
  // Keys from machine_image() replace same-named keys whole, including the programs list.
  for (const auto& name : extra.getMemberNames()) image[name] = extra[name];
  return image;
}

void PerfMeterTest::SetUp() {
  MachineTest::SetUp();
  // Set before any service logs, so logged() sees every line.
  tyk::log::set_log_file(kLogFile);
  clear_broadcasts();
  auto manager = tyk::standalone::GetPluginManager();
  auto paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
  manager->Register(paths);
  // Settings depend on the Paths just registered, so the order matters.
  settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
  manager->Register(settings);
  timer = std::make_shared<tyk::standalone::ScheduleTimer>();
  manager->Register(timer);
  rpc = std::make_shared<tyk::standalone::RpcSvc>();
  manager->Register(rpc);
}

void PerfMeterTest::TearDown() {
  // The meter goes first, while the services it uses are still registered.
  release_meter();
  auto manager = tyk::standalone::GetPluginManager();
  for (const wchar_t* name : {L"Performance", L"RPC", L"ScheduleTimer", L"SettingsSvc", L"Paths"})
    manager->Register(std::make_shared<Vacant>(name));
  rpc.reset();
  timer.reset();
  settings.reset();
  MachineTest::TearDown();
}

std::shared_ptr<PerfMeter::PerformanceMeterModule> PerfMeterTest::start_meter() {
  EXPECT_TRUE(PerfMeter::StartPerformanceMeterModule());
  meter = tyk::standalone::GetPlugin<PerfMeter::PerformanceMeterModule>(tyk::standalone::GetPluginManager());
  EXPECT_TRUE(meter);
  // The module's global pointer must be the same instance the manager holds.
  EXPECT_EQ(meter, PerfMeter::g_performanceMeterModule);
  return meter;
}

void PerfMeterTest::release_meter() {
  // No tick may run while the registry destroys the meter.
  if (meter) meter->StopUpdateTimer();
  meter.reset();
  PerfMeter::g_performanceMeterModule.reset();
  // Registering Vacant under PerfMeter drops the manager's reference too.
  tyk::standalone::GetPluginManager()->Register(std::make_shared<Vacant>(L"PerfMeter"));
}

void PerfMeterTest::expect_no_battery_answers(const std::string& context) const {
  SCOPED_TRACE(context);
  for (const char* request : {"app.PerfMeter.GetBatteryInfo", "app.PerfMeter.GetBatteryStatus"}) {
    // The handler answers false: nobody processed the request.
    EXPECT_EQ(kqctl_call(request), 3) << request;
  }
}

void PerfMeterTest::register_performance_module() {
  tyk::standalone::GetPluginManager()->Register(std::make_shared<PerformanceStandIn>());
}

Json::Value PerfMeterTest::dashboard() {
  Json::Value status(Json::objectValue);
  meter->GetBatteryStatus(status);
  return status;
}

int PerfMeterTest::kqctl_call(const std::string& request, Json::Value* reply) const {
  std::string text;
  int status = run_tool("kqctl call " + request, &text);
  // The reply is the last JSON line kqctl printed, so earlier output is ignored.
  if (reply) *reply = kq_service_testing::last_json_line(text);
  return status;
}

void PerfMeterTest::kqmachine(const std::string& arguments) const {
  std::string output;
  // A failed ASSERT ends only this helper. Callers go on unless they check for fatal failures.
  ASSERT_EQ(run_tool("kqmachine " + arguments, &output), 0) << arguments << ": " << output;
}

std::vector<std::string> PerfMeterTest::logged() const { return kq::testing::log_texts(host(kLogFile)); }

// Counts log lines containing the text anywhere, not exact matches.
size_t PerfMeterTest::count_logged(const std::string& text) const {
  size_t n = 0;
  for (const auto& line : logged())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

void PerfMeterTest::write_file(const std::wstring& path, const std::string& bytes) const {
  std::filesystem::path file = host(path);
  std::filesystem::create_directories(file.parent_path());
  // Creates missing parent folders, then truncates the file and writes the bytes in binary mode,
  // so no line endings are translated.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace perf_meter_test
