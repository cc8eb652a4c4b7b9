// The real KilnquestSvc program on a test machine: started and stopped by the service
// control manager (kqmachine), started by hand, run in the console, driven by machine
// events, and asked by the user interface (kqctl). What it did is read from its status
// reports, its log, the registry and its processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <kq_clock.h>
#include <kq_lrpc.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/radios.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/settled.h"
#include "service_log.h"
#include "ui_client.h"

namespace {

namespace machine = kq::machine;
using kq::testing::eventually;

constexpr wchar_t kService[] = L"KilnquestSvc";
constexpr wchar_t kProgram[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestSvc.exe";
constexpr wchar_t kLogFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log";
constexpr wchar_t kEventLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\event_manager.log";
constexpr wchar_t kPrennaFolder[] = L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq";
constexpr wchar_t kProductsKey[] = L"SOFTWARE\\Zentu Software\\Products";
constexpr int64_t kPatience = 30000;  // ms: never reached in a passing test
constexpr char kAcDc[] = "5d3e9a59-e9d5-4b00-a6bd-ff34ff516548";

using kq_service_testing::LogLine;

class ServiceE2eTest : public kq::testing::MachineTest {
 protected:
  void TearDown() override {
    for (const auto& p : machine::list_processes())
      if (p.image == kProgram)
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid))) {
          TerminateProcess(h, 1);
          WaitForSingleObject(h, 5000);
          CloseHandle(h);
        }
    MachineTest::TearDown();
  }

  int kqmachine(const std::string& arguments, std::string* output = nullptr) {
    return run_tool("kqmachine " + arguments, output);
  }

  void start_running() {
    // The log keeps the lines of earlier runs of the same test.
    const long runs = count("SingleService::main: Service run function finished");
    std::string output;
    ASSERT_EQ(kqmachine("service start KilnquestSvc --wait", &output), 0) << output;
    ASSERT_EQ(output.rfind("KilnquestSvc\tRUNNING", 0), 0u) << output;
    // Running means run has returned and the power settings are registered.
    ASSERT_TRUE(eventually([&] { return count("SingleService::main: Service run function finished") > runs; },
                           std::chrono::milliseconds(kPatience)))
        << dump();
  }

  static std::vector<machine::ServiceStatus> reports() {
    std::vector<machine::ServiceStatus> out;
    for (const auto& e : machine::service_status_history(kService))
      if (!e.by_manager) out.push_back(e.status);
    return out;
  }

  static std::vector<DWORD> states() {
    std::vector<DWORD> out;
    for (const auto& s : reports()) out.push_back(s.state);
    return out;
  }

  std::vector<LogLine> log() const { return kq_service_testing::log_lines(host(kLog)); }

  // The telemetry client's records as kqmachine lists them, oldest first.
  std::vector<Json::Value> telemetry_records() {
    std::string output;
    EXPECT_EQ(kqmachine("telemetry", &output), 0);
    std::vector<Json::Value> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) found.push_back(kq::testing::json(line));
    return found;
  }

  // Index of the first line ending with the text, -1 when there is none.
  long index(const std::string& text) const {
    auto lines = log();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].ends_with(text)) return static_cast<long>(i);
    return -1;
  }

  // Index of the first line that contains the text, -1 when there is none.
  long contains(const std::string& text, long from = 0) const {
    auto lines = log();
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
      if (lines[i].text.find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }

  // A user setting of the performance module as kqmachine prints it ("" when none).
  std::string setting(const std::string& name) {
    std::string output;
    if (kqmachine("settings get zecfg://usercfg/Performance/" + name, &output) != 0) return "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  const LogLine line(const std::string& text) const {
    for (const auto& l : log())
      if (l.ends_with(text)) return l;
    return {};
  }

  long count(const std::string& text) const {
    auto lines = log();
    return std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.ends_with(text); });
  }

  bool logged(const std::string& text) const {
    return eventually([&] { return index(text) >= 0; }, std::chrono::milliseconds(kPatience));
  }

  ::testing::AssertionResult in_order(const std::vector<std::string>& texts) const {
    auto lines = log();
    auto at = lines.begin();
    for (const auto& text : texts) {
      at = std::find_if(at, lines.end(), [&](const LogLine& l) { return l.ends_with(text); });
      if (at == lines.end()) return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order in\n" << dump();
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  std::string dump() const {
    std::string out;
    for (const auto& l : log()) out += "  [" + std::to_string(l.thread) + "] " + l.text + "\n";
    return out;
  }

  // The user interface's question, as kqctl in the user's session asks it.
  std::string is_service_initialized(int* status = nullptr) {
    std::string output;
    int code = run_tool("kqctl --session 1 call app.utils.IsServiceInitialized", &output);
    if (status) *status = code;
    return output;
  }

  static bool product_registered() {
    return RegGetValueW(HKEY_LOCAL_MACHINE, kProductsKey, L"ZentuKilnquest", RRF_RT_ANY | RRF_SUBKEY_WOW6432KEY,
                        nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }

  // The program started by hand (not by the manager), as a process of the machine.
  DWORD run_by_hand(const std::wstring& arguments, int64_t* pid = nullptr) {
    std::wstring line = std::wstring(L"\"") + kProgram + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "CreateProcessW " << GetLastError();
      return 0xFFFFFFFF;
    }
    if (pid) *pid = pi.dwProcessId;
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, kPatience), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }
};

TEST_F(ServiceE2eTest, TheManagerStartsTheServiceThenStopsItInOrder) {
  start_running();
  auto first = reports().at(0);
  EXPECT_EQ(first.state, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(first.type, static_cast<DWORD>(SERVICE_WIN32_SHARE_PROCESS));
  EXPECT_EQ(first.controls_accepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                        SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE |
                                                        SERVICE_ACCEPT_POWEREVENT));
  EXPECT_EQ(first.wait_hint, 180000u);
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
  // The start in its order; the four power settings are registered once run has finished
  // and each reports its present value.
  // The dispatcher logs the first power control on its own thread, maybe after run ended.
  ASSERT_TRUE(logged("SingleService::ctrlHandlerEx: Service control: 13")) << dump();
  EXPECT_TRUE(in_order({"serviceInit: Initializing service..",
                        "Complete operation check - no complete operation present.",
                        "CrashGuard initialized successfully, only internal dumping available",
                        "CrossProductModule::InitPublicRpc",
                        "batt::ModeManager::LoadState: Loading current profile",
                        "serviceInit: Service initialized",
                        "Service init function finished with result 1", "serviceRun: Running service..",
                        "NEVOServer::Start - Starting NEVOServer",
                        "NEVOServer::Start - NEVOServer successfully started",
                        "KelvaranClient::Start - Kelvaran URL empty or set to none - synchronization not activated",
                        "StartOPMServer - OPMServer successfully started",
                        "Property GDPR_THIRD_PARTY_ANALYTICS_ENABLED not found, set default value",
                        "serviceRun: ServiceRun finished",
                        "SingleService::main: Service run function finished",
                        "SingleService::ctrlHandlerEx: Service control: 13"}));
  // What the performance module makes of the four present values (on mains, 80 %, the
  // display on, Balanced).
  const long run_finished = index("SingleService::main: Service run function finished");
  for (const char* text : {"Power event notification, source change: 1, power source battery: 0",
                           "The remaining battery capacity has changed: 80",
                           "The current monitor's display state has changed: 1",
                           "The current power scheme has changed: {381B4222-F694-41F0-9685-FF5BB260DF2E}"}) {
    EXPECT_TRUE(eventually([&] { return contains(text) > run_finished; })) << text << "\n" << dump();
  }
  EXPECT_EQ(is_service_initialized(), "{\"error\":null,\"result\":true}\n");
  EXPECT_TRUE(product_registered());
  // The page address of in-product messaging, from the product's parameters and the
  // default host.
  std::string output;
  ASSERT_EQ(run_tool("kqctl --session 1 call app.IPM.BuildURL " + kq_service_testing::quoted(R"({"p_elm": 3})"), &output),
            0)
      << output;
  const std::string url = kq_service_testing::last_json_line(output)["result"]["url"].asString();
  EXPECT_TRUE(url.starts_with("https://ipm.kilnquest.example/?")) << output;
  for (const char* parameter : {"&p_elm=3&", "&p_pro=134"}) EXPECT_NE(url.find(parameter), std::string::npos) << url;

  ASSERT_EQ(kqmachine("service stop KilnquestSvc", &output), 0) << output;
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(reports().back().win32_exit_code, 0u);
  EXPECT_TRUE(in_order({"SingleService::handleStop(0)", "serviceStop: Stopping service...",
                        "OPMServer::Stop - OPM syncer stopped", "OPMServer::Stop - OPM server released",
                        "OPMServer::Stop - notify limiter released", "OPMServer::Stop - pp_provider released",
                        "serviceStop: Service stopped",
                        "SingleService::main: Service stop event has been set",
                        // an at-exit action: the cross-product module leaves the products' list
                        "CrossProductModule::UnRegisterThisProduct : SOFTWARE\\Zentu Software\\Products : "
                        "ZentuKilnquest"}));
  // The at-exit actions ran before STOPPED was reported.
  EXPECT_FALSE(product_registered());
  EXPECT_EQ(count("Service Shutdown"), 0);
}

TEST_F(ServiceE2eTest, AStopDuringInitIsHeldUntilInitReturns) {
  // A pending installer operation keeps init waiting for the installer service.
  std::ofstream(host(std::wstring(kPrennaFolder) + L"\\complete-operation-mgr.xml")) << "<operations/>";
  std::ofstream(host(std::wstring(kPrennaFolder) + L"\\standin.ini")) << "wait_ms=120000\n";
  std::string output;
  ASSERT_EQ(kqmachine("service start KilnquestSvc", &output), 0) << output;
  int64_t installer = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : machine::list_processes())
      if (p.image.find(L"prenna.exe") != std::wstring::npos) installer = p.pid;
    return installer != 0;
  }));
  int64_t stop = machine::post_service_control(kService, SERVICE_CONTROL_STOP, false);
  ASSERT_TRUE(logged("SingleService::handleStop(0)")) << dump();
  Sleep(300);
  EXPECT_EQ(index("serviceStop: Stopping service..."), -1) << "the stop waits for init";
  // The installer service ends; init goes on and the stop follows it.
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(installer));
  ASSERT_NE(h, nullptr);
  TerminateProcess(h, 1);
  CloseHandle(h);
  EXPECT_EQ(machine::await_service_control(kService, stop, kPatience), 0u);
  ASSERT_EQ(machine::wait_for_service_state(kService, 1u << SERVICE_STOPPED, kPatience).state,
            static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_TRUE(in_order({"SingleService::handleStop(0)", "Service init function finished with result 1",
                        "SingleService::handleStop - initialization finished.", "serviceStop: Stopping service...",
                        "serviceStop: Service stopped"}));
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
}

TEST_F(ServiceE2eTest, ControlsSelfDumpAndPause) {
  start_running();
  std::string output;
  ASSERT_EQ(kqmachine("service control KilnquestSvc 254", &output), 0);
  EXPECT_EQ(output, "control 254 answered 0\n");
  // The crash guard writes a full-memory dump of the request into the log folder.
  EXPECT_TRUE(logged("Minidump created successfully. Exception code is: 60aa0005")) << dump();
  std::vector<std::string> dumps;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(host(kLogFolder), ec))
    if (entry.path().extension() == ".mdmp") dumps.push_back(entry.path().string());
  ASSERT_EQ(dumps.size(), 1u);
  const std::string name = std::filesystem::path(dumps[0]).filename().string();
  EXPECT_TRUE(name.rfind("unp", 0) == 0 && name.ends_with("i-manual.mdmp")) << name;
  ASSERT_EQ(kqmachine("dump '" + dumps[0] + "'", &output), 0) << output;
  EXPECT_EQ(output, "type 0x000C1966\nexception 0x60AA0005\ncomment Dumped by CrashHandler\\r\\nCause: "
                    "VectoredExceptionHandler - Cause: Self dump SVC control\n");
  // The guard installed once, without a dumper program, and the service goes on.
  const long installed = contains("Crash handler installed successfully process-wide from module ");
  ASSERT_GE(installed, 0) << dump();
  EXPECT_EQ(log()[installed].text.back(), 'h') << dump();
  EXPECT_LT(index("CrashGuard initialized successfully, only internal dumping available"), installed);
  EXPECT_EQ(is_service_initialized(), "{\"error\":null,\"result\":true}\n");
  ASSERT_EQ(kqmachine("service control KilnquestSvc 2", &output), 0);
  EXPECT_EQ(output, "control 2 answered 120\n");
  EXPECT_GE(index("SingleService::ctrlHandlerEx: Service control: 2"), 0);
  EXPECT_EQ(kqmachine("service stop KilnquestSvc"), 0);
}

// The maker's dumper listens beside the service: the crash guard registers the service
// with it, and what the service would dump reaches the dumper, which writes it.
class DumperE2eTest : public ServiceE2eTest {
 protected:
  Json::Value image_overrides() const override {
    // The image's programs (an override's list replaces them), and the dumper.
    Json::Value image = ServiceE2eTest::image_overrides();
    image["programs"] = machine::load_image("default")["programs"];
    Json::Value dumper;
    dumper["path"] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\zeDump.exe";
    dumper["target"] = "zedump";
    image["programs"].append(dumper);
    return image;
  }
  void TearDown() override {
    if (serving_.hProcess) {
      TerminateProcess(serving_.hProcess, 0);
      WaitForSingleObject(serving_.hProcess, 5000);
      CloseHandle(serving_.hProcess);
      CloseHandle(serving_.hThread);
    }
    ServiceE2eTest::TearDown();
  }
  std::string dumper_log() const {
    return file_content(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\zeDump.log");
  }
  // The dumper serving, then the service running and registered with it; its pid.
  std::string start_registered() {
    const std::wstring dumper = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\zeDump.exe";
    std::wstring line = L"\"" + dumper + L"\" --serve";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    EXPECT_TRUE(CreateProcessW(dumper.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &serving_));
    EXPECT_TRUE(eventually([] { return std::filesystem::exists(kq::lrpc::socket_path(L"[zentuZeDumper32]")); }));
    start_running();
    EXPECT_GE(index("CrashGuard initialized successfully, external debugger attached"), 0) << dump();
    std::string pid;
    for (const auto& p : machine::list_processes())
      if (p.image == kProgram) pid = std::to_string(p.pid);
    EXPECT_EQ(dumper_log().rfind("register " + pid + " C:\\ProgramData\\Zentu Software\\Kilnquest\\log ", 0), 0u)
        << dumper_log();
    return pid;
  }
  // The minidumps in the log folder.
  std::vector<std::string> dumps() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(host(kLogFolder), ec))
      if (entry.path().extension() == ".mdmp") found.push_back(entry.path().string());
    return found;
  }
  PROCESS_INFORMATION serving_{};
};

TEST_F(DumperE2eTest, TheServiceRegistersAndItsSelfDumpReachesTheDumper) {
  const std::string pid = start_registered();
  ASSERT_FALSE(pid.empty());
  // The guard's filter stands behind the dumper, for when it cannot be reached.
  EXPECT_GE(index("CrashGuard global exception handler installed"), 0) << dump();
  std::string output;
  ASSERT_EQ(kqmachine("service control KilnquestSvc 254", &output), 0);
  EXPECT_EQ(output, "control 254 answered 0\n");
  EXPECT_TRUE(eventually([&] { return dumper_log().find("exception " + pid + " 0x60AA0005\n") != std::string::npos; }))
      << dumper_log();
  // The dumper wrote it, with the request's cause; the guard wrote nothing of its own.
  const auto written = dumps();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].ends_with("x-manual.mdmp")) << written[0];
  ASSERT_EQ(kqmachine("dump '" + written[0] + "'", &output), 0) << output;
  EXPECT_EQ(output.substr(output.find('\n') + 1),
            "exception 0x60AA0005\ncomment Cause: zeDump - Cause: Self dump SVC control\n");
  EXPECT_EQ(contains("Minidump created successfully"), -1) << dump();
}

// The service crashes (a SIGSEGV from outside) while the dumper listens: the dumper,
// shown the fault first, writes the one dump, with the cause, and the service ends with
// the fault's code.
TEST_F(DumperE2eTest, ACrashOfTheServiceIsDumpedByTheDumper) {
  const std::string pid = start_registered();
  ASSERT_FALSE(pid.empty());
  const auto service = machine::find_process(std::stol(pid));
  ASSERT_TRUE(service);
  ASSERT_EQ(kill(static_cast<pid_t>(service->pid), SIGSEGV), 0);
  ASSERT_EQ(machine::wait_for_service_state(kService, 1u << SERVICE_STOPPED, kPatience).state,
            static_cast<uint32_t>(SERVICE_STOPPED));
  const auto written = dumps();
  ASSERT_EQ(written.size(), 1u) << dumper_log();
  EXPECT_TRUE(written[0].ends_with("x-unhandled.mdmp")) << written[0];
  std::string output;
  ASSERT_EQ(kqmachine("dump '" + written[0] + "'", &output), 0) << output;
  EXPECT_EQ(output.substr(output.find('\n') + 1),
            "exception 0xC0000005\ncomment Cause: zeDump - Cause: Unhandled exception 0xC0000005\n");
  const std::string name = std::filesystem::path(written[0]).filename().string();
  EXPECT_NE(dumper_log().find("unhandled " + pid + " 0xC0000005\nwrote " + pid +
                              " C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\" + name + "\n"),
            std::string::npos)
      << dumper_log();
  EXPECT_EQ(contains("Minidump created successfully"), -1) << dump();
  const auto ended = machine::find_process(machine::db(), service->pid, service->start);
  ASSERT_TRUE(ended && ended->exit_code);
  EXPECT_EQ(*ended->exit_code, 0xC0000005u);
}

// The service killed by SIGABRT from outside ends as abort() ends a process in Windows's
// C runtime: the machine records 3, never a clean exit, though the program that started it
// is long gone.
TEST_F(ServiceE2eTest, AServiceKilledWithSigabrtIsRecordedWithTheCodeOfAbort) {
  start_running();
  std::optional<machine::ProcessInfo> service;
  for (const auto& p : machine::list_processes())
    if (p.image == kProgram) service = p;
  ASSERT_TRUE(service);
  ASSERT_EQ(kill(static_cast<pid_t>(service->pid), SIGABRT), 0);
  ASSERT_EQ(machine::wait_for_service_state(kService, 1u << SERVICE_STOPPED, kPatience).state,
            static_cast<uint32_t>(SERVICE_STOPPED));
  std::optional<uint32_t> code;
  EXPECT_TRUE(eventually([&] {
    const auto ended = machine::find_process(machine::db(), service->pid, service->start);
    code = ended ? ended->exit_code : std::nullopt;
    return code.has_value();
  }));
  EXPECT_EQ(code, std::optional<uint32_t>(3));
}

// The running service's telemetry: the user interface's activity and the change of the
// user's consent become the telemetry client's records; the heartbeat comes on the
// machine's clock; nothing comes once the service has stopped.
TEST_F(ServiceE2eTest, TheRunningServiceReportsActivitiesConsentAndHeartbeats) {
  start_running();
  auto records = [&] { return telemetry_records(); };
  std::string output;
  ASSERT_EQ(run_tool(R"(kqctl --session 1 call app.DorvakReporter.SendActivity '{"object": {"action": "view"}}')",
                     &output),
            0)
      << output;
  EXPECT_EQ(kq::testing::json_reply(output), kq::testing::json(R"({"error": null, "result": null})"));
  std::vector<Json::Value> kept = records();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["category"].asInt(), 5);
  EXPECT_EQ(kept[0]["type"].asInt(), 2);
  EXPECT_EQ(kept[0]["product"]["code"].asUInt(), 154u | 0x40000000u);

  {
    auto ui = kq_service_testing::listen(1, "app.utils.GetSessionId", R"({"session_id": "ui-session"})");
    ASSERT_TRUE(eventually([&] { return kq_service_testing::ui_endpoint_listening(root(), 1); }));
    ASSERT_EQ(kqmachine("settings set zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled 0"), 0);
    ASSERT_TRUE(eventually([&] { return records().size() == 2; }));
    // The service asked the interface for its session.
    Json::Value asked = kq_service_testing::next_json_line(*ui, kPatience);
    EXPECT_EQ(asked["request"].asString(), "app.utils.GetSessionId");
  }
  EXPECT_EQ(records()[1]["category"].asInt(), 5);
  EXPECT_EQ(records()[1]["type"].asInt(), 1);
  // Refused from now on.
  ASSERT_EQ(run_tool(R"(kqctl --session 1 call app.DorvakReporter.SendActivity '{"object": {}}')"), 0);
  EXPECT_EQ(records().size(), 2u);

  ASSERT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // the heartbeat's timer armed
  ASSERT_EQ(kqmachine("clock advance 300000"), 0);
  ASSERT_TRUE(eventually([&] { return records().size() == 3; }, std::chrono::milliseconds(kPatience)));
  EXPECT_EQ(records()[2]["category"].asInt(), 2);

  ASSERT_EQ(kqmachine("service stop KilnquestSvc", &output), 0) << output;
  ASSERT_EQ(kqmachine("clock advance 86400000"), 0);
  EXPECT_EQ(records().size(), 3u);
  for (const char* failure : {"Failed to get DorvakReporter", "DorvakReporter - error", "exception:"})
    EXPECT_EQ(contains(failure), -1) << failure << "\n" << dump();
  EXPECT_EQ(contains("Sending event failed"), -1) << dump();
}

// The image names an upload URL: while the server does not take them the service's
// records stay; once it answers they arrive and leave the store.
class UploadE2eTest : public ServiceE2eTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = ServiceE2eTest::image_overrides();
    image["telemetry"]["upload_url"] = server_.url("/telemetry");
    return image;
  }
  kq::testing::net::HttpServer server_;
};

TEST_F(UploadE2eTest, TheRunningServiceUploadsItsRecordsOnceTheServerTakesThem) {
  namespace net = kq::testing::net;
  std::atomic<bool> up{false};
  server_.route("/telemetry", [&](const net::Request&) { return net::Reply::text(up ? 200 : 503, ""); });
  start_running();
  std::string output;
  ASSERT_EQ(run_tool(R"(kqctl --session 1 call app.DorvakReporter.SendActivity '{"object": {"action": "view"}}')",
                     &output),
            0)
      << output;
  ASSERT_TRUE(eventually(
      [&] {
        return file_content(kEventLog).find("upload attempt 1 of 6 failed for 1 record (1): HTTP 503") !=
               std::string::npos;
      },
      std::chrono::milliseconds(kPatience)))
      << file_content(kEventLog);
  ASSERT_EQ(telemetry_records().size(), 1u);

  // The next attempt waits on the machine's clock.
  up = true;
  ASSERT_TRUE(eventually(
      [&] {
        if (telemetry_records().empty()) return true;
        EXPECT_TRUE(kq::testing::service_settled(L"KilnquestSvc"));  // the upload asleep in its back-off
        kq_clock_advance(30000);
        return false;
      },
      std::chrono::milliseconds(kPatience)));
  const std::vector<net::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json::Value sent = kq::testing::json(requests[1].body)["records"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["category"].asInt(), 5);
  EXPECT_EQ(sent[0]["type"].asInt(), 2);
  ASSERT_EQ(kqmachine("service stop KilnquestSvc", &output), 0) << output;
}

TEST_F(ServiceE2eTest, AStopReturnsToProfileZeroAPreshutdownKeepsTheProfile) {
  // On battery the service switches to profile 1 by itself.
  ASSERT_EQ(kqmachine("settings set zecfg://usercfg/Performance/BatteryAutoDCMode 1"), 0);
  ASSERT_EQ(kqmachine("settings set zecfg://usercfg/Performance/BatteryAutoDCProfile 1"), 0);
  struct Case {
    const char* end;  // kqmachine's command
    const char* profile_after;
  } cases[] = {{"service stop KilnquestSvc", "0"}, {"shutdown", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    ASSERT_EQ(kqmachine("power ac on"), 0);
    start_running();
    ASSERT_EQ(kqmachine("power ac off"), 0);
    ASSERT_TRUE(eventually([&] { return setting("BatteryCurrentProfile") == "1"; },
                           std::chrono::milliseconds(kPatience)))
        << dump();
    std::string output;
    ASSERT_EQ(kqmachine(c.end, &output), 0) << output;
    EXPECT_EQ(machine::query_service(kService)->state, static_cast<uint32_t>(SERVICE_STOPPED));
    EXPECT_EQ(setting("BatteryCurrentProfile"), c.profile_after);
  }
  // The pre-shutdown called the shutdown callback and never the stop callback.
  const long shutdown = index("SingleService::handleStop(1)");
  ASSERT_GE(shutdown, 0) << dump();
  EXPECT_TRUE(in_order({"SingleService::handleStop(1)", "SingleService::handleStop - calling of shutdown function.",
                        "serviceShutdown: Service Shutdown", "serviceStop: Stopping service...",
                        "serviceStop: Service stopped", "SingleService::handleStop - shutdown function finished."}));
  EXPECT_EQ(contains("SingleService::handleStop - calling of stop function.", shutdown), -1);
}

TEST_F(ServiceE2eTest, MachineEventsReachTheComponentsOnTheTimerThread) {
  // The session hooks log at the debug level.
  ASSERT_EQ(kqmachine("settings set zecfg://usercfg/General/DebugLogging 1"), 0);
  start_running();
  ASSERT_TRUE(logged("SingleService::ctrlHandlerEx: Service control: 13")) << dump();
  const unsigned long dispatcher = line("SingleService::ctrlHandlerEx: Service control: 13").thread;
  const unsigned long service_thread = line("SingleService::main: Service run function finished").thread;
  ASSERT_TRUE(eventually([&] { return contains("The current power scheme has changed") >= 0; })) << dump();

  // The source change: its setting (GUID_ACDC_POWER_SOURCE, 1) reaches the module on the
  // thread of its work item, neither the dispatcher's nor the service's.
  const long mark = static_cast<long>(log().size());
  ASSERT_EQ(kqmachine("power ac off"), 0);
  ASSERT_TRUE(eventually([&] {
    return contains("Power event notification, source change: 1, power source battery: 1", mark) >= 0;
  })) << dump();
  bool paired = eventually([&] {
    auto lines = log();
    for (size_t i = static_cast<size_t>(mark); i < lines.size(); ++i) {
      if (!lines[i].ends_with("Power Event notification (eventType: 32787)")) continue;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (lines[j].thread != lines[i].thread) continue;
        if (lines[j].text.find("Power event notification, source change: 1, power source battery: 1") ==
            std::string::npos)
          continue;
        EXPECT_NE(lines[i].thread, dispatcher);
        EXPECT_NE(lines[i].thread, service_thread);
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(paired) << dump();
  EXPECT_TRUE(eventually([&] { return contains("Power Event notification (eventType: 10)", mark) >= 0; }))
      << "the status change as well\n" << dump();

  ASSERT_EQ(kqmachine("session logon 2"), 0);
  EXPECT_TRUE(logged("Session change notification (stateChange: 5, session: 2)")) << dump();
  // The module hands the logon to the mode manager, which calls every optimisation's hook.
  EXPECT_TRUE(logged("batt::ModeManager::SessionChanged")) << dump();
  // The last optimisation's hook ends the chain.
  EXPECT_TRUE(logged("session changed notification: Visual Effects")) << dump();
  EXPECT_TRUE(in_order({"Session change notification (stateChange: 5, session: 2)",
                        "batt::PerformanceModule::SessionChanged", "batt::ModeManager::SessionChanged",
                        "session changed notification: Visual Effects"}));
  EXPECT_EQ(line("batt::ModeManager::SessionChanged").thread, dispatcher);

  // The wired adapter is not wireless; the Wi-Fi adapter is.
  ASSERT_EQ(kqmachine("adapter disable ethernet"), 0);
  ASSERT_EQ(kqmachine("adapter disable wifi"), 0);
  EXPECT_TRUE(eventually([&] { return setting("WifiEnable") == "0"; })) << dump();
  ASSERT_EQ(kqmachine("adapter enable wifi"), 0);
  EXPECT_TRUE(eventually([&] { return setting("WifiEnable") == "1"; })) << dump();
  EXPECT_EQ(count("Device Event notification (eventType: 32772)"), 1) << dump();
  EXPECT_EQ(count("Device Event notification (eventType: 32768)"), 1) << dump();
  EXPECT_EQ(kqmachine("service stop KilnquestSvc"), 0);
}

TEST_F(ServiceE2eTest, StartedByHandItAsksTheManagerToStartItFiveSecondsLater) {
  int64_t pid = 0;
  EXPECT_EQ(run_by_hand(L"", &pid), 0u);
  FILETIME ended;
  GetSystemTimeAsFileTime(&ended);
  EXPECT_GE(index("failed to connect to service controller"), 0) << dump();
  // Its child, in the console mode that only starts the service.
  bool child = false;
  for (const auto& p : machine::list_processes())
    if (p.parent_pid == pid && p.command_line == std::wstring(L"\"") + kProgram + L"\" /runasapp /failsvcstart")
      child = true;
  EXPECT_TRUE(child);
  ASSERT_EQ(machine::wait_for_service_state(kService, 1u << SERVICE_RUNNING, kPatience).state,
            static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_TRUE(logged("LaunchService(KilnquestSvc) succeeded")) << dump();
  EXPECT_TRUE(in_order({"failed to connect to service controller", "failsvc start of KilnquestSvc",
                        "LaunchService(KilnquestSvc) succeeded"}));
  const auto history = machine::service_status_history(kService);
  ASSERT_FALSE(history.empty());
  ULARGE_INTEGER end{{ended.dwLowDateTime, ended.dwHighDateTime}};
  const int64_t delay_ms = (history.front().time - static_cast<int64_t>(end.QuadPart)) / 10000;
  EXPECT_GE(delay_ms, 4500) << "about five seconds after the program that was started by hand";
  EXPECT_EQ(kqmachine("service stop KilnquestSvc"), 0);
}

TEST_F(ServiceE2eTest, InTheConsoleItRunsUntilCtrlC) {
  kq::testing::HostProcess app(host(kProgram), {"/runasapp"});
  ASSERT_TRUE(eventually([&] { return is_service_initialized() == "{\"error\":null,\"result\":true}\n"; },
                         std::chrono::milliseconds(kPatience)))
      << dump();
  app.kill(SIGINT);
  EXPECT_EQ(app.wait(), 0);
  EXPECT_TRUE(in_order({"serviceRun: ServiceRun finished", "serviceStop: Stopping service...",
                        "serviceStop: Service stopped",
                        "CrossProductModule::UnRegisterThisProduct : SOFTWARE\\Zentu Software\\Products : "
                        "ZentuKilnquest"}));
  EXPECT_TRUE(reports().empty()) << "nothing went to the manager";
  EXPECT_EQ(index("SingleService::ctrlHandlerEx"), -1) << "and no control came from it";
}

TEST_F(ServiceE2eTest, TheCommandLineAndItsErrors) {
  // A mask that is no number ends the program with a clear line and ERROR_INVALID_PARAMETER.
  std::string output;
  EXPECT_EQ(run_tool("KilnquestSvc /visualEffects /d abc", &output), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(output, "KilnquestSvc: /visualEffects: the mask \"abc\" is not a decimal number\n");
  EXPECT_GE(index("wWinMain exception: /visualEffects: the mask \"abc\" is not a decimal number"), 0) << dump();

  EXPECT_EQ(run_by_hand(L"/visualEffects /d 99999999999"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_GE(index("/visualEffects: the mask \"99999999999\" does not fit in 32 bits"), 0) << dump();
  // A valid mask switches the calling user's effects; the exit code is the mask of those
  // that changed. Any flag but "/d" means on; the mask is read as far as it is a number.
  run_by_hand(L"/visualEffects /e 3");
  EXPECT_EQ(run_by_hand(L"/visualEffects /D 3"), 0u) << "on already";
  EXPECT_EQ(run_by_hand(L"/visualEffects /d 3x"), 3u);
  EXPECT_EQ(run_by_hand(L"/visualEffects /d 3"), 0u) << "off already";
  EXPECT_EQ(run_by_hand(L"/visualEffects /e 0x3"), 0u) << "the mask 0";
  EXPECT_EQ(run_by_hand(L"/visualEffects /e 3"), 3u);

  // Uninstall, with whatever follows it: every effect on again, the Wi-Fi adapter and the
  // Bluetooth radio too, among the rest.
  EXPECT_EQ(run_by_hand(L"/visualEffects /d 3"), 3u);
  ASSERT_EQ(kqmachine("adapter disable wifi"), 0);
  ASSERT_EQ(kqmachine("radio bt off"), 0);
  EXPECT_EQ(run_by_hand(L"/uninstall now"), 0u);
  EXPECT_EQ(run_by_hand(L"/visualEffects /e 3"), 0u);
  EXPECT_GE(index("RestoreDefaultPowerScheme - Already restored scheme"), 0) << dump();
  for (const char* kind : {machine::radios::kWifi, machine::radios::kBluetooth}) {
    auto radios = machine::radios::list(machine::db(), kind);
    ASSERT_EQ(radios.size(), 1u) << kind;
    EXPECT_TRUE(radios.front().working()) << kind;
  }
  EXPECT_EQ(index("failed to connect to service controller"), -1) << "none of them went for the service";
}

TEST_F(ServiceE2eTest, AnInitThatFailsStopsTheServiceWithANonZeroExitCode) {
  // Without the settings module the settings service cannot be made.
  std::remove(host(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\libtykconfstore.so").c_str());
  std::string output;
  EXPECT_EQ(kqmachine("service start KilnquestSvc --wait", &output), 1) << output;
  EXPECT_EQ(output.rfind("KilnquestSvc\tSTOPPED", 0), 0u) << output;
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(reports().back().win32_exit_code, static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
  EXPECT_GE(index("Could not load settings module"), 0) << dump();
  EXPECT_EQ(index("serviceRun: Running service.."), -1);
}

// A Windows without the display driver's thunks: the adapters' list the program builds
// at its start stays without figures; the start and the requests are what they were.
class NoDisplayThunksE2eTest : public ServiceE2eTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = ServiceE2eTest::image_overrides();
    image["os"]["leave_out"].append("gdi32.dll");
    return image;
  }
};

TEST_F(NoDisplayThunksE2eTest, TheServiceRunsAndThePerformanceStatusStillFails) {
  start_running();
  std::string output;
  EXPECT_EQ(run_tool("kqctl --session 1 call app.PerfMeter.GetPerformanceStatus", &output), 3) << output;
  EXPECT_EQ(kqmachine("service stop KilnquestSvc", &output), 0) << output;
}

}  // namespace
