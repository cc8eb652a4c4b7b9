// The single-service host under the machine's service control manager: the probe program
// runs one definition as the tests configure it, and the tests read the statuses it
// reported and the lines it and the host logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kq/machine/processes.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"

namespace {

namespace machine = kq::machine;
using kq::testing::eventually;
using kq::testing::json;

// The share-process service that most tests start; the probe gives its single row this name when
// no --name is passed, so the host finds the row the manager asks for.
constexpr wchar_t kService[] = L"KqHostSvc";
// An own-process service on the same program, for the case where the manager's name and the
// table's row disagree.
constexpr wchar_t kOwnProcess[] = L"KqHostOwn";
constexpr wchar_t kProgram[] = L"C:\\KqHost\\host_probe.exe";
constexpr int64_t kPatience = 20000;  // ms: never reached in a passing test
// The controls a row reports when every callback is present and no flag removes one. The --bare
// probe and the library case keep only stop, shutdown and pre-shutdown, so the session and power
// bits follow from the session-change and power-event callbacks.
constexpr DWORD kAllAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN |
                               SERVICE_ACCEPT_SESSIONCHANGE | SERVICE_ACCEPT_POWEREVENT;

// Each test rewrites the probe's command line through start, then judges the host only by the
// manager's status history and by the lines in probe.log.
class SingleServiceTest : public kq::testing::MachineTest {
 protected:
  // Places the probe and the libraries it loads under C:\KqHost, and registers both services with
  // real manager entries (simulated false). Type 32 is a share-process service and type 16 an
  // own-process one; the share-process type is what the first report must echo.
  Json::Value image_overrides() const override {
    return json(R"({
      "programs": [{"path": "C:\\KqHost\\host_probe.exe", "target": "host_probe", "wow64": true}],
      "libraries": [{"folder": "C:\\KqHost", "names": ["tykloader", "tykjournal", "tykbasics", "tykosinit",
                                                       "host_callbacks"]}],
      "services": [
        {"name": "KqHostSvc", "type": 32, "start": 3, "simulated": false, "image_path": "\"C:\\KqHost\\host_probe.exe\""},
        {"name": "KqHostOwn", "type": 16, "start": 3, "simulated": false, "image_path": "\"C:\\KqHost\\host_probe.exe\""}
      ]})");
  }

  // Services are ended before the base teardown, so a probe left running by a failed assertion
  // cannot carry over into the next test.
  void TearDown() override {
    kq::testing::end_running_services();
    MachineTest::TearDown();
  }

  // The probe's command line for the service, then the start (returns once the program
  // has connected).
  void start(const std::string& arguments, const wchar_t* service = kService) {
    // The ASSERTs here only return from start; the calling test goes on unless it checks for a
    // fatal failure.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE h = OpenServiceW(scm, service, SERVICE_ALL_ACCESS);
    ASSERT_NE(h, nullptr);
    // The arguments follow the quoted program path; for example "--flags 0x20" gives
    // "\"C:\\KqHost\\host_probe.exe\" --flags 0x20" as the new image path.
    std::wstring image = std::wstring(L"\"") + kProgram + L"\" " + kq::text::from_utf8(arguments);
    ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, image.c_str(), nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr))
        << GetLastError();
    // An EXPECT rather than an ASSERT, so that both handles are still closed when the start fails.
    EXPECT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
  }

  static DWORD wait_state(DWORD state, const wchar_t* service = kService) {
    // The state is turned into a one-bit mask; for example SERVICE_RUNNING (4) gives 0x10. The
    // result is the state seen when the wait ended, so the callers compare it with the state they
    // wanted.
    return machine::wait_for_service_state(service, 1u << state, kPatience).state;
  }

  // The service's own reports since its last start, oldest first.
  static std::vector<machine::ServiceStatus> reports(const wchar_t* service = kService) {
    std::vector<machine::ServiceStatus> out;
    // The history holds the manager's entries and the service's own. Each START_PENDING from the
    // manager marks a new start and drops what came before, so the reports of an earlier run in
    // the same test are not counted.
    for (const auto& e : machine::service_status_history(service)) {
      if (e.by_manager && e.status.state == SERVICE_START_PENDING) out.clear();
      if (!e.by_manager) out.push_back(e.status);
    }
    return out;
  }

  static std::vector<DWORD> states(const wchar_t* service = kService) {
    std::vector<DWORD> out;
    for (const auto& s : reports(service)) out.push_back(s.state);
    return out;
  }

  // "<tag>: <text>" of every line of the probe's log, in order.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    // Read afresh on each call, because the probe and the host keep appending while a test polls.
    std::ifstream in(host(L"C:\\KqHost\\probe.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line without "] " is skipped. Otherwise the next space ends the level word, and what
      // follows it is the "<tag>: <text>" the tests compare against.
      size_t at = line.find("] ");
      if (at == std::string::npos) continue;
      at = line.find(' ', at + 2);  // past the level
      if (at != std::string::npos) out.push_back(line.substr(at + 1));
    }
    return out;
  }

  bool await_line(const std::string& text) const {
    // Polls the log through eventually, so a line written a little after the event still counts.
    return eventually([&] { return index(text) >= 0; });
  }

  // The position of the first line that is the text, -1 when none is.
  long index(const std::string& text) const {
    auto lines = log();
    auto it = std::find(lines.begin(), lines.end(), text);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
  }

  long count(const std::string& text) const {
    auto lines = log();
    return static_cast<long>(std::count(lines.begin(), lines.end(), text));
  }

  // Every text appears, in this order.
  ::testing::AssertionResult in_order(const std::vector<std::string>& texts) const {
    auto lines = log();
    auto at = lines.begin();
    for (const auto& text : texts) {
      // Each search starts just past the previous match, so the texts must appear in this order,
      // though other lines may lie between them.
      at = std::find(at, lines.end(), text);
      if (at == lines.end()) return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order in\n" << dump();
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  std::string dump() const {
    std::string out;
    for (const auto& l : log()) out += "  " + l + "\n";
    return out;
  }

  static uint32_t control(uint32_t code, const wchar_t* service = kService) {
    // Returns the service's answer to the control, so a test can tell NO_ERROR from
    // ERROR_CALL_NOT_IMPLEMENTED.
    return machine::send_service_control(service, code, kPatience, true);
  }

  static void release_init() {
    // The event exists only once the probe's init has reached its wait, so callers first wait for
    // "probe: init waiting".
    HANDLE release = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\KqHostProbeInit");
    ASSERT_NE(release, nullptr) << GetLastError();
    SetEvent(release);
    CloseHandle(release);
  }
};

TEST_F(SingleServiceTest, StartReportsPendingThenRunningAndAStopEndsAfterTheAtExitActions) {
  // Runs with every callback and compares the whole sequence of reports, from the first
  // START_PENDING to the final STOPPED.
  start("--flags 0x20");
  ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  // The power settings are registered once run has returned; each sends its value.
  ASSERT_TRUE(eventually([&] { return count("probe: power 32787") == 4; })) << dump();
  // The first report comes from the host before init runs. It carries the share-process type, the
  // full set of accepted controls and a wait hint of 180000.
  auto first = reports().at(0);
  EXPECT_EQ(first.state, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(first.type, static_cast<DWORD>(SERVICE_WIN32_SHARE_PROCESS));
  EXPECT_EQ(first.controls_accepted, kAllAccepted);
  EXPECT_EQ(first.wait_hint, 180000u);
  EXPECT_TRUE(in_order({"Service: SingleService::main: Calling service init function", "probe: init",
                        "Service: SingleService::main: Service init function finished with result 1",
                        "Service: SingleService::main: Calling service run function", "probe: run",
                        "Service: SingleService::main: Service run function finished",
                        "Service: SingleService::ctrlHandlerEx: Service control: 13", "probe: power 32787"}));

  ASSERT_EQ(run_tool("kqmachine service stop KqHostSvc"), 0);
  // A stop through the manager shows the full order of reports, ending with exit code 0.
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(reports().back().win32_exit_code, 0u);
  // The at-exit actions ran before the last report, while the service was stopping.
  EXPECT_TRUE(in_order({"Service: SingleService::ctrlHandlerEx: Service control: 1", "Service: SingleService::handleStop(0)",
                        "Service: SingleService::handleStop - initialization finished.",
                        "Service: SingleService::handleStop - calling of stop function.", "probe: stop",
                        "Service: SingleService::handleStop - stop function finished.",
                        "Service: SingleService::main: Service stop event has been set", "probe: at-exit state 3"}));
  // An ordinary stop calls the stop callback, never shutdown.
  EXPECT_EQ(count("probe: shutdown"), 0);
}

TEST_F(SingleServiceTest, AcceptedControlsFollowTheCallbacksAndTheFlags) {
  // Each case starts the service again in the same test; wait_state(SERVICE_STOPPED) at the end of
  // each pass is what lets the next start succeed.
  struct Case {
    const char* arguments;
    DWORD first_state;
    DWORD accepted;
  } cases[] = {
      {"--bare", SERVICE_START_PENDING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN},
      {"--flags 0x12", SERVICE_RUNNING, kAllAccepted & ~DWORD(SERVICE_ACCEPT_STOP)},
  };
  // With --flags 0x12 the first report is already RUNNING and stop is left out of the accepted
  // controls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    start(c.arguments);
    ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
    auto first = reports().at(0);
    EXPECT_EQ(first.state, c.first_state);
    EXPECT_EQ(first.controls_accepted, c.accepted);
    // Control 255 stops whatever the flags say.
    EXPECT_EQ(control(255), 0u);
    ASSERT_EQ(wait_state(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  }
}

TEST_F(SingleServiceTest, ControlsAreAnsweredAsTheHostDefines) {
  // With all callbacks present, each control below is sent in turn to the running service.
  start("");
  ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  struct Case {
    uint32_t code;
    uint32_t answer;
    const char* line;  // what the control leads to, or null
  } cases[] = {
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, nullptr},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
      {200, NO_ERROR, "probe: custom 200"},
      {254, NO_ERROR, "probe: self dump 0x60AA0005 Self dump SVC control"},
      {256, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
  };
  // Paired with its expected answer, each case may also name a line the control must produce: the
  // custom callback for 200, and the probe's exception observer for 254.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(control(c.code), c.answer);
    if (c.line) {
      EXPECT_GE(index(c.line), 0) << dump();
    }
  }
  // Interrogation is not logged; the others are.
  EXPECT_EQ(count("Service: SingleService::ctrlHandlerEx: Service control: 4"), 0);
  // The pause control is logged once even though it is answered ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(count("Service: SingleService::ctrlHandlerEx: Service control: 2"), 1);
  ASSERT_EQ(run_tool("kqmachine service stop KqHostSvc"), 0);

  // Without a custom callback a user control is not implemented; with StopNotAccepted a
  // stop is refused and changes nothing.
  start("--bare --flags 0x10");
  ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  // The second start uses a service stopped by the tool just above.
  EXPECT_EQ(control(200), static_cast<uint32_t>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(control(SERVICE_CONTROL_STOP), static_cast<uint32_t>(ERROR_CALL_NOT_IMPLEMENTED));
  // The refused stop leaves the service running; only control 255 then ends it.
  EXPECT_EQ(machine::query_service(kService)->state, static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(control(255), 0u);
  ASSERT_EQ(wait_state(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  // No STOP_PENDING: the service does not accept stops.
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
}

TEST_F(SingleServiceTest, AStopDuringInitWaitsForInitAndRunStillRuns) {
  // Init waits on the named event, so a stop can be posted while init is still running.
  start("--init wait --flags 0x20");
  ASSERT_TRUE(await_line("probe: init waiting")) << dump();
  // Posted without waiting for the answer, because the host answers only once the stop is done,
  // and that needs init released first.
  int64_t id = machine::post_service_control(kService, SERVICE_CONTROL_STOP, false);
  ASSERT_TRUE(await_line("Service: SingleService::handleStop(0)")) << dump();
  // Gives a stop that did not wait for init the time to reach the stop callback, so the check on
  // the next line would catch it.
  Sleep(300);
  EXPECT_EQ(index("probe: stop"), -1) << "the stop waits for init";
  release_init();
  // The answer to the posted stop arrives only after init was released and the stop ran.
  EXPECT_EQ(machine::await_service_control(kService, id, kPatience), 0u);
  ASSERT_EQ(wait_state(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(in_order({"Service: SingleService::handleStop(0)",
                        "Service: SingleService::main: Service init function finished with result 1"}));
  EXPECT_TRUE(in_order({"Service: SingleService::main: Service init function finished with result 1",
                        "Service: SingleService::handleStop - initialization finished.", "probe: stop"}));
  // Run still happens even though the stop began during init.
  EXPECT_GE(index("probe: run"), 0) << "run is called after a successful init" << dump();
  // RUNNING is never reported once the stop has begun, and the notifications of a
  // stopping service are not registered any more.
  EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(count("probe: power 32787"), 0);
}

TEST_F(SingleServiceTest, PreshutdownCallsShutdownNeverStop) {
  // The shutdown tool sends the pre-shutdown control (15), so the service takes handleStop(1) and
  // the shutdown callback in place of stop.
  start("--flags 0x20");
  ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  std::string output;
  ASSERT_EQ(run_tool("kqmachine shutdown", &output), 0) << output;
  // The tool has returned by now, so the service must already report STOPPED.
  EXPECT_EQ(machine::query_service(kService)->state, static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_TRUE(in_order({"Service: SingleService::ctrlHandlerEx: Service control: 15", "Service: SingleService::handleStop(1)",
                        "Service: SingleService::handleStop - calling of shutdown function.", "probe: shutdown",
                        "Service: SingleService::handleStop - shutdown function finished."}));
  EXPECT_EQ(index("probe: stop"), -1);
}

TEST_F(SingleServiceTest, AFailedInitStopsTheServiceWithANonZeroExitCode) {
  struct Case {
    const char* init;
    uint32_t exit_code;
    uint32_t specific;
  } cases[] = {{"false", ERROR_SERVICE_SPECIFIC_ERROR, 1}, {"throw", ERROR_EXCEPTION_IN_SERVICE, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init);
    start(std::string("--flags 0x20 --init ") + c.init);
    ASSERT_EQ(wait_state(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(states(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(reports().back().win32_exit_code, c.exit_code);
    EXPECT_EQ(reports().back().specific_exit_code, c.specific);
    // The at-exit action sees START_PENDING, so after a failed init the at-exit actions run before
    // STOPPED is reported.
    EXPECT_TRUE(in_order({"Service: SingleService::main: Service init function finished with result 0",
                          "probe: at-exit state 2"}));
    EXPECT_EQ(index("probe: run"), -1);
    if (c.exit_code == ERROR_EXCEPTION_IN_SERVICE) {
      EXPECT_GE(index("Service: SingleService::main: service init function exception: init broke"), 0) << dump();
    }
    // The log is removed so that the next case's index and in_order checks see only its own lines.
    std::remove(host(L"C:\\KqHost\\probe.log").c_str());
  }

  // With TerminateOnInitFailure the process ends at once with 575.
  start("--flags 0x1 --init false");
  ASSERT_EQ(wait_state(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  // The manager records the process as aborted, and no at-exit line is written.
  EXPECT_EQ(machine::query_service(kService)->exit_code, static_cast<uint32_t>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(index("probe: at-exit state 2"), -1);
}

TEST_F(SingleServiceTest, AServiceNameTheTableLacksStartsNothing) {
  // An own-process service's program gets the service's name whatever its table says.
  start("--name Other", kOwnProcess);
  // With a single row the host logs the mismatch and reports nothing to the manager.
  ASSERT_TRUE(await_line("Service: service KqHostOwn not created, expected service name is Other")) << dump();
  EXPECT_TRUE(reports(kOwnProcess).empty());
  EXPECT_EQ(index("probe: init"), -1);
  // Nothing ends this process or reports a stop, so the test terminates it to bring the service
  // back to STOPPED before the next start.
  HANDLE stuck = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, machine::query_service(kOwnProcess)->pid);
  ASSERT_NE(stuck, nullptr);
  TerminateProcess(stuck, 1);
  WaitForSingleObject(stuck, kPatience);
  CloseHandle(stuck);
  ASSERT_EQ(wait_state(SERVICE_STOPPED, kOwnProcess), static_cast<DWORD>(SERVICE_STOPPED));

  // With two rows it is a fault: the process ends, and the manager sees it gone.
  start("--name Other --rows 2", kOwnProcess);
  ASSERT_EQ(wait_state(SERVICE_STOPPED, kOwnProcess), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(await_line("Service: serviceMain exception: service KqHostOwn not created")) << dump();
  EXPECT_EQ(machine::query_service(kOwnProcess)->exit_code, static_cast<uint32_t>(ERROR_PROCESS_ABORTED));
}

TEST_F(SingleServiceTest, CallbacksComeFromTheNamedLibrary) {
  // With --module the probe sets no callbacks of its own, so everything the service does comes
  // from the library's exports.
  start("--module host_callbacks.dll");
  ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  // The library exports init, run and stop only.
  EXPECT_EQ(reports().at(0).controls_accepted,
            static_cast<uint32_t>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));
  ASSERT_EQ(run_tool("kqmachine service stop KqHostSvc"), 0);
  // Each export records a registry value when called, so all three values must exist after a start
  // and a stop.
  for (const wchar_t* name : {L"ServiceInit", L"ServiceRun", L"ServiceStop"}) {
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqHostCallbacks", name, RRF_RT_REG_DWORD, nullptr, &value,
                           &size),
              ERROR_SUCCESS)
        << kq::text::to_utf8(name);
  }

  // A library that is not there ends the process before anything is reported.
  start("--module missing.dll");
  ASSERT_EQ(wait_state(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(await_line("Service: serviceMain exception: failed to load service module missing.dll")) << dump();
}

TEST_F(SingleServiceTest, TheInitWatchdogRaisesASelfDumpAfterThirtyMinutes) {
  // Init waits on the event, so the host's init watchdog can be brought to its deadline.
  start("--flags 0x40 --init wait");
  ASSERT_TRUE(await_line("probe: init waiting")) << dump();
  ASSERT_TRUE(kq::testing::service_settled(kService));  // the watchdog asleep in its wait
  ASSERT_EQ(run_tool("kqmachine clock advance 1700000"), 0);  // under 30 minutes
  Sleep(300);
  EXPECT_EQ(count("probe: self dump 0x60AA0004 SVC init timeout"), 0);
  ASSERT_TRUE(kq::testing::service_settled(kService));
  // Together the two advances make 1900000 ms, past the 30 minutes (1800000 ms) of initTimeout;
  // the first alone, 1700000 ms, stays under it.
  ASSERT_EQ(run_tool("kqmachine clock advance 200000"), 0);
  EXPECT_TRUE(await_line("probe: self dump 0x60AA0004 SVC init timeout")) << dump();
  release_init();
  ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_EQ(run_tool("kqmachine service stop KqHostSvc"), 0);
  // After init is released and the service is stopped, the self dump has still fired only once.
  EXPECT_EQ(count("probe: self dump 0x60AA0004 SVC init timeout"), 1);
}

TEST_F(SingleServiceTest, ASecondInstanceOfAnExclusiveServiceExitsQuietly) {
  start("--flags 0x80");
  ASSERT_EQ(wait_state(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  // The same arguments without /runasapp and outside the manager, so the second instance meets the
  // mutex held by the running service.
  std::string line = "\"" + kq::text::to_utf8(kProgram) + "\" --flags 0x80";
  std::wstring wide = kq::text::from_utf8(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  // The second process must end on its own; the exit code read next is then 0, not a timeout.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kPatience), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
  EXPECT_GE(index("Service: some instance is running already, exiting"), 0) << dump();
  EXPECT_EQ(index("Service: failed to connect to service controller"), -1) << "no restart in the console";
  ASSERT_EQ(run_tool("kqmachine service stop KqHostSvc"), 0);
}

TEST_F(SingleServiceTest, ConsoleModeRunsTheServiceUntilCtrlC) {
  // /runasapp makes the probe call runAsApplication, so nothing is reported to the manager.
  kq::testing::HostProcess app(host(kProgram), {"/runasapp"});
  ASSERT_TRUE(await_line("probe: run")) << dump();
  // SIGINT is delivered as the console's Ctrl+C, which consoleCtrlHandler turns into a stop of
  // every service.
  app.kill(SIGINT);
  EXPECT_EQ(app.wait(), 0);
  // The at-exit action runs after the service has ended, when the manager sees the service as
  // stopped.
  EXPECT_TRUE(in_order({"probe: init", "probe: run", "probe: stop", "probe: at-exit state 1"}));
  // Nothing went to the manager.
  EXPECT_TRUE(reports().empty());

  // A failed init ends the console application with the service's exit code.
  kq::testing::HostProcess failing(host(kProgram), {"/runasapp", "--init", "false"});
  // Only the low byte of the exit code is compared; ERROR_SERVICE_SPECIFIC_ERROR is 1066 (0x42A),
  // so the expected value is 0x2A, or 42.
  EXPECT_EQ(failing.wait(), ERROR_SERVICE_SPECIFIC_ERROR & 0xFF);
}

TEST_F(SingleServiceTest, CtrlCDuringInitStopsOnceInitHasReturned) {
  kq::testing::HostProcess app(host(kProgram), {"/runasapp", "--init", "wait"});
  ASSERT_TRUE(await_line("probe: init waiting")) << dump();
  // Two Ctrl+C events during init. The second must neither run stop a second time nor end the
  // process early.
  app.kill(SIGINT);
  app.kill(SIGINT);
  // Gives a Ctrl+C that did not wait for init the time to call stop before the check below.
  Sleep(300);
  EXPECT_EQ(index("probe: stop"), -1) << "Ctrl+C waits for init";
  release_init();
  EXPECT_EQ(app.wait(), 0);
  // The stop may overlap run (as under the manager), so only init is ordered before it.
  EXPECT_TRUE(in_order({"probe: init waiting", "probe: init released", "probe: stop"}));
  EXPECT_GE(index("probe: run"), 0) << "run is called after a successful init" << dump();
  EXPECT_EQ(count("probe: stop"), 1) << "a second Ctrl+C does not stop again";
}

}  // namespace
