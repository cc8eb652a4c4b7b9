// The service control manager with real service processes: a test service program
// started by StartServiceW, its status reports, controls, machine events and failures.
#include <windows.h>
#include <dbt.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kq/machine/devices.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/service_control.h"
#include "kq/machine/text.h"
#include "kq/testing/machine_test.h"

namespace {

namespace machine = kq::machine;
using kq::testing::json;

// The AC/DC power-setting GUID, in the lower-case form the service records.
constexpr char kAcDc[] = "5d3e9a59-e9d5-4b00-a6bd-ff34ff516548";
// Must equal the test service's own set, 0x1C5.
constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN |
                            SERVICE_ACCEPT_SESSIONCHANGE | SERVICE_ACCEPT_POWEREVENT;
constexpr wchar_t kProgram[] = L"C:\\Program Files\\KqTest\\kqtestsvc.exe";

class Scm : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    // The program path is served by the scm_test_service target, and one Wi-Fi adapter with a
    // network interface is present. The services are demand-start (3). All run in their own
    // process (16) except KqShared, which is share-process (32). Their image paths add
    // --no-dispatcher or --hang, or point at a missing file.
    return json(R"({
      "programs": [{"path": "C:\\Program Files\\KqTest\\kqtestsvc.exe", "target": "scm_test_service"}],
      "devices": [{"instance_id": "PCI\\VEN_8086&DEV_2723\\4&1a2b", "class_guid": "{4d36e972-e325-11ce-bfc1-08002be10318}",
                   "description": "Wi-Fi adapter", "interfaces": ["{cac88484-7515-4c03-82e6-71a87abac361}"]}],
      "services": [
        {"name": "KqTestSvc", "display_name": "Test service", "type": 16, "start": 3, "simulated": false,
         "image_path": "\"C:\\Program Files\\KqTest\\kqtestsvc.exe\""},
        {"name": "KqNoConnect", "type": 16, "start": 3, "simulated": false,
         "image_path": "\"C:\\Program Files\\KqTest\\kqtestsvc.exe\" --no-dispatcher"},
        {"name": "KqHang", "type": 16, "start": 3, "simulated": false,
         "image_path": "\"C:\\Program Files\\KqTest\\kqtestsvc.exe\" --hang"},
        {"name": "KqShared", "type": 32, "start": 3, "simulated": false,
         "image_path": "\"C:\\Program Files\\KqTest\\kqtestsvc.exe\""},
        {"name": "KqMissing", "type": 16, "start": 3, "simulated": false,
         "image_path": "%ProgramFiles%\\KqTest\\missing.exe"}
      ]})");
  }

  void SetUp() override {
    MachineTest::SetUp();
    // Opened after the base set-up so the machine exists; a failed assertion here skips the test
    // body.
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << GetLastError();
  }

  void TearDown() override {
    // Running services are ended before the manager handle is closed, so no test leaves a service
    // process behind.
    kq::testing::end_running_services();
    CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }

  SC_HANDLE open(const wchar_t* name) {
    SC_HANDLE h = OpenServiceW(scm_, name, SERVICE_ALL_ACCESS);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a helper that returns a value; a
    // null handle is returned as it is.
    EXPECT_NE(h, nullptr) << GetLastError();
    return h;
  }

  static SERVICE_STATUS_PROCESS status(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    // A failed query leaves the zeroed struct, so the caller sees state 0 and process id 0.
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need))
        << GetLastError();
    return st;
  }

  static DWORD state_of(const wchar_t* name, DWORD state, int64_t timeout_ms = 10000) {
    // The wanted state is passed as a one-bit set: SERVICE_RUNNING (4) becomes 0x10. The state
    // actually reached is returned, and the caller compares it with the one it wanted.
    return machine::wait_for_service_state(name, 1u << state, timeout_ms).state;
  }

  // What the test service recorded, in order.
  static std::vector<std::string> controls() {
    std::vector<std::string> out;
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqTestSvc\\Controls", 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
      return out;
    // name_len and size are declared inside the loop because RegEnumValueW overwrites them.
    // Enumeration stops at the first failure: either the end of the values or a name or value
    // longer than its buffer.
    for (DWORD i = 0;; ++i) {
      wchar_t name[32], data[512];
      DWORD name_len = 32, size = sizeof data, type = 0;
      if (RegEnumValueW(k, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
        break;
      // Values are read as wide text and converted to UTF-8 so they can be compared with
      // std::string prefixes.
      out.push_back(kq::text::to_utf8(data));
    }
    RegCloseKey(k);
    return out;
  }

  static size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    // rfind from position 0 can match only at the start, so this counts the lines that begin with
    // prefix.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // Waits (10 s at most) until the service has recorded `times` lines starting with prefix.
  static bool await_control(const std::string& prefix, size_t times = 1) {
    // Each registry value change wakes the wait, which rereads every line and counts again, for at
    // most 10 s.
    return machine::wait_for_machine([](const machine::Change& c) { return c.kind == "reg.value"; },
                                     [&] { return count(controls(), prefix) >= times; }, 10000) ==
           machine::WaitEnd::satisfied;
  }

  // Starts the test service and waits until it runs with its power settings registered
  // (their first notifications recorded).
  SC_HANDLE start_running() {
    SC_HANDLE h = open(L"KqTestSvc");
    EXPECT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    EXPECT_EQ(state_of(L"KqTestSvc", SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
    // Four power-setting lines, one for each setting the service registered, show that
    // registration is done.
    EXPECT_TRUE(await_control("13 32787 ", 4)) << ::testing::PrintToString(controls());
    return h;
  }

  SC_HANDLE scm_ = nullptr;
};

TEST_F(Scm, StartRunsTheProgramAsTheServiceAndStopEndsIt) {
  SC_HANDLE h = open(L"KqTestSvc");
  LPCWSTR args[] = {L"alpha", L"beta"};
  ASSERT_TRUE(StartServiceW(h, 2, args)) << GetLastError();
  // StartServiceW returns once the dispatcher has connected.
  EXPECT_NE(status(h).dwProcessId, 0u);
  ASSERT_EQ(state_of(L"KqTestSvc", SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS_PROCESS st = status(h);
  EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(st.dwControlsAccepted, kAccepted);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  // The program runs as LocalSystem in session 0, as the service's ImagePath.
  auto process = machine::find_process(st.dwProcessId);
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->user_sid, L"S-1-5-18");
  EXPECT_EQ(process->session, 0u);
  EXPECT_EQ(process->image, kProgram);
  // It shares no terminal with its starter: a session and process group of its own.
  EXPECT_EQ(getsid(static_cast<pid_t>(st.dwProcessId)), static_cast<pid_t>(st.dwProcessId));
  EXPECT_EQ(getpgid(static_cast<pid_t>(st.dwProcessId)), static_cast<pid_t>(st.dwProcessId));
  // The first line recorded is main followed by argv: the service's name, then the two start
  // arguments.
  EXPECT_EQ(controls().front(), "main KqTestSvc alpha beta");
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  // Controls as the manager sends them: what the service does not accept is refused,
  // codes only the manager sends are invalid, user controls reach the handler.
  SERVICE_STATUS after{};
  struct Case {
    DWORD code;
    BOOL ok;
    DWORD error;
  } cases[] = {{SERVICE_CONTROL_PAUSE, FALSE, ERROR_INVALID_SERVICE_CONTROL},
               {SERVICE_CONTROL_SHUTDOWN, FALSE, ERROR_INVALID_PARAMETER},
               {SERVICE_CONTROL_POWEREVENT, FALSE, ERROR_INVALID_PARAMETER},
               {201, TRUE, ERROR_SUCCESS},
               {SERVICE_CONTROL_INTERROGATE, TRUE, ERROR_SUCCESS}};
  // PAUSE is refused because the service does not accept it, and SHUTDOWN and POWEREVENT because
  // only the manager sends them. The user control 201 and INTERROGATE succeed.
  for (const auto& c : cases) {
    // Reset so that an unrelated earlier error cannot match.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ControlService(h, c.code, &after), c.ok) << c.code;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error) << c.code;
    }
  }
  // The service stays running through all of these.
  EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // 201 reached the handler once; pause (2) never did.
  EXPECT_EQ(count(controls(), "201 0"), 1u);
  EXPECT_EQ(count(controls(), "2 "), 0u);

  // The handle is opened before the stop, so the exit can be waited on and its code read after the
  // process is gone.
  HANDLE process_handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, st.dwProcessId);
  ASSERT_NE(process_handle, nullptr);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &after)) << GetLastError();
  // ControlService returns while the service is still stopping.
  EXPECT_NE(after.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_EQ(state_of(L"KqTestSvc", SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_EQ(WaitForSingleObject(process_handle, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process_handle, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(process_handle);
  st = status(h);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  // A stopped service has no process id, and a second stop is refused as not active.
  EXPECT_EQ(st.dwProcessId, 0u);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // Every status: the manager's start, then each report of the service.
  struct Entry {
    bool by_manager;
    uint32_t state, accepted, checkpoint, wait_hint;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> got;
  for (const auto& e : machine::service_status_history(L"KqTestSvc"))
    got.push_back({e.by_manager, e.status.state, e.status.controls_accepted, e.status.checkpoint, e.status.wait_hint});
  // The first entry is the manager's own START_PENDING with a 2000 ms hint. The rest are the
  // reports from service_main and the handler, in order.
  std::vector<Entry> want = {{true, SERVICE_START_PENDING, 0, 0, 2000},
                             {false, SERVICE_START_PENDING, kAccepted, 1, 5000},
                             {false, SERVICE_RUNNING, kAccepted, 0, 0},
                             {false, SERVICE_STOP_PENDING, 0, 1, 3000},
                             {false, SERVICE_STOPPED, 0, 0, 0}};
  EXPECT_TRUE(got == want) << got.size() << " entries";
  std::string out;
  ASSERT_EQ(run_tool("kqmachine service history KqTestSvc", &out), 0) << out;
  // One output line per history entry; accepted=0x1c5 is kAccepted written in hex.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
  EXPECT_NE(out.find("service\tRUNNING\ttype=0x10\taccepted=0x1c5"), std::string::npos) << out;
  CloseServiceHandle(h);
}

TEST_F(Scm, MachineEventsAndKqmachineControlsReachTheHandler) {
  SC_HANDLE h = start_running();
  // The present values come right after the registrations: on AC, display on.
  auto lines = controls();
  // These lines carry control 13 (SERVICE_CONTROL_POWEREVENT) and event 32787
  // (PBT_POWERSETTINGCHANGE, 0x8013), each followed by the setting and its value.
  EXPECT_EQ(count(lines, std::string("13 32787 ") + kAcDc + " 0"), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(count(lines, "13 32787 6fe69556-704a-47a0-8f24-c28d936fda47 1"), 1u);
  EXPECT_EQ(count(lines, "13 32787 245d8541-3943-4422-b025-13a784f679b7 381b4222-f694-41f0-9685-ff5bb260df2e"), 1u);

  std::string out;
  ASSERT_EQ(run_tool("kqmachine power ac off", &out), 0) << out;
  // Switching AC off changes the AC/DC value to 1 and also sends a power status change.
  ASSERT_TRUE(await_control(std::string("13 32787 ") + kAcDc + " 1"));
  ASSERT_TRUE(await_control("13 10"));  // PBT_APMPOWERSTATUSCHANGE

  ASSERT_EQ(run_tool("kqmachine session logon 2", &out), 0) << out;
  // 14 is SERVICE_CONTROL_SESSIONCHANGE and 5 is WTS_SESSION_LOGON, followed by session 2.
  ASSERT_TRUE(await_control("14 5 2"));

  // An interface of another class is not for this service; a network adapter is.
  const std::string adapter = "\\\\?\\PCI#VEN_8086&DEV_2723#4&1a2b#{cac88484-7515-4c03-82e6-71a87abac361}";
  ASSERT_EQ(run_tool("kqmachine device arrive '{0850302A-B344-4fda-9BE9-90576B8D46F0}' 'x'", &out), 0) << out;
  // The upper-case class GUID still matches the service's filter, and guid_text records it in
  // lower case.
  ASSERT_EQ(run_tool("kqmachine device arrive '{CAC88484-7515-4C03-82E6-71A87ABAC361}' '" + adapter + "'", &out), 0)
      << out;
  // 11 is SERVICE_CONTROL_DEVICEEVENT, and 32768 is DBT_DEVICEARRIVAL (0x8000).
  ASSERT_TRUE(await_control("11 32768 {cac88484-7515-4c03-82e6-71a87abac361} " + adapter));
  ASSERT_EQ(run_tool("kqmachine device remove '{cac88484-7515-4c03-82e6-71a87abac361}' '" + adapter + "'", &out), 0);
  // 32772 is DBT_DEVICEREMOVECOMPLETE (0x8004).
  ASSERT_TRUE(await_control("11 32772 "));
  // Two device lines in all, so the arrival of the other class was never delivered.
  EXPECT_EQ(count(controls(), "11 "), 2u);
  // The machine's interface of that name went with it.
  auto interfaces = machine::list_device_interfaces(machine::db(), L"{cac88484-7515-4c03-82e6-71a87abac361}");
  ASSERT_EQ(interfaces.size(), 1u);
  // After the removal the adapter's interface is still listed, but disabled.
  EXPECT_FALSE(interfaces[0].enabled);

  // kqmachine delivers any control and prints the handler's answer.
  ASSERT_EQ(run_tool("kqmachine service control KqTestSvc 254", &out), 0) << out;
  EXPECT_EQ(out, "control 254 answered 0\n");
  ASSERT_EQ(run_tool("kqmachine service control KqTestSvc 2", &out), 0) << out;
  // 2 is pause, which the handler answers with ERROR_CALL_NOT_IMPLEMENTED (120). kqmachine still
  // exits 0 because the control was delivered.
  EXPECT_EQ(out, "control 2 answered 120\n");
  EXPECT_EQ(count(controls(), "254 0"), 1u);
  // kqmachine does not deliver a power event code and exits with status 2.
  EXPECT_EQ(run_tool("kqmachine service control KqTestSvc 13", &out), 2) << out;

  ASSERT_EQ(run_tool("kqmachine service stop KqTestSvc", &out), 0) << out;
  // The first line of the stop output shows the service as stopped and demand-start, with its
  // display name.
  EXPECT_EQ(out.substr(0, out.find('\n')), "KqTestSvc\tSTOPPED\tDEMAND_START\tTest service");
  EXPECT_EQ(status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // Stopped, it hears nothing more.
  size_t before = controls().size();
  ASSERT_EQ(run_tool("kqmachine power ac on", &out), 0) << out;
  EXPECT_EQ(run_tool("kqmachine service control KqTestSvc 254", &out), 1);
  // 1062 is ERROR_SERVICE_NOT_ACTIVE, and the service records nothing new.
  EXPECT_NE(out.find("(1062)"), std::string::npos) << out;
  EXPECT_EQ(controls().size(), before);
  CloseServiceHandle(h);
}

TEST_F(Scm, ControlsReachTheDispatcherWhileServiceMainIsBusy) {
  SC_HANDLE h = open(L"KqTestSvc");
  LPCWSTR args[] = {L"hold"};
  ASSERT_TRUE(StartServiceW(h, 1, args)) << GetLastError();
  // ServiceMain waits in its start-up; the service accepts stop already.
  ASSERT_EQ(machine::wait_for_machine([](const machine::Change& c) { return c.kind == "service.status"; },
                                      [&] { return status(h).dwControlsAccepted == kAccepted; }, 10000),
            machine::WaitEnd::satisfied);
  SERVICE_STATUS after{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &after)) << GetLastError();
  // The stop reaches the handler while service_main is still waiting, and the reply shows
  // STOP_PENDING.
  EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  // The manager sends nothing more to a stopping service; kqmachine can (ServiceMain goes on).
  EXPECT_FALSE(ControlService(h, 200, &after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  std::string out;
  // kqmachine delivers 200, which sets g_release. service_main then finds g_stop already set,
  // skips RUNNING and reports STOPPED.
  ASSERT_EQ(run_tool("kqmachine service control KqTestSvc 200", &out), 0) << out;
  ASSERT_EQ(state_of(L"KqTestSvc", SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  // Exactly three lines: the start, the stop (1) and the release (200). The 200 the manager
  // refused left no line.
  EXPECT_EQ(controls(), (std::vector<std::string>{"main KqTestSvc hold", "1 0", "200 0"}));
  CloseServiceHandle(h);
}

TEST_F(Scm, ProgramsThatCannotServeFailTheStart) {
  // Started by hand, the program has no manager to connect to.
  PROCESS_INFORMATION pi{};
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring line = L"\"" + std::wstring(kProgram) + L"\"";
  // Started outside the manager, the program's dispatcher cannot connect, and that error becomes
  // its exit code.
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Neither can this process.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"KqTestSvc"), [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // No handler can be registered for a service this process does not run.
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"KqTestSvc", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_IN_EXE));

  HKEY control;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_SET_VALUE, &control),
            ERROR_SUCCESS);
  // Only the program that never connects waits out a short pipe time-out: the others must
  // not lose a race against it on a loaded machine.
  struct Case {
    const wchar_t* name;
    DWORD error;
    DWORD pipe_ms;
  } cases[] = {{L"KqNoConnect", ERROR_PROCESS_ABORTED, 60000},         // ends before it connects
               {L"KqHang", ERROR_SERVICE_REQUEST_TIMEOUT, 300},        // never connects
               {L"KqShared", ERROR_SERVICE_NOT_IN_EXE, 60000},         // its table has no such service
               {L"KqMissing", ERROR_FILE_NOT_FOUND, 60000}};
  for (const auto& c : cases) {
    // Rewritten before each case so each start uses its own time-out; 4 is the byte size of the
    // DWORD.
    ASSERT_EQ(RegSetValueExW(control, L"ServicesPipeTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.pipe_ms), 4),
              ERROR_SUCCESS);
    SC_HANDLE h = open(c.name);
    // Each start fails with its own error and leaves the service STOPPED, with that error as its
    // exit code.
    EXPECT_FALSE(StartServiceW(h, 0, nullptr)) << kq::text::to_utf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << kq::text::to_utf8(c.name);
    SERVICE_STATUS_PROCESS st = status(h);
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << kq::text::to_utf8(c.name);
    EXPECT_EQ(st.dwWin32ExitCode, c.error) << kq::text::to_utf8(c.name);
    CloseServiceHandle(h);
  }
  RegCloseKey(control);
  // A hung program is ended by the manager.
  for (const auto& p : machine::list_processes()) EXPECT_EQ(p.command_line.find(L"--hang"), std::wstring::npos);

  // A service that fails its start-up stops with its own code; the program then ends.
  SC_HANDLE h = open(L"KqTestSvc");
  LPCWSTR args[] = {L"fail-init"};
  // fail-init makes service_main report STOPPED with ERROR_SERVICE_SPECIFIC_ERROR and code 42.
  ASSERT_TRUE(StartServiceW(h, 1, args)) << GetLastError();
  ASSERT_EQ(state_of(L"KqTestSvc", SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS st = status(h);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, 42u);
  CloseServiceHandle(h);
}

// `kqmachine service start --wait` says by its exit status whether the service came up.
TEST_F(Scm, KqmachineStartAndWaitFailsForAServiceThatStopsWithAnError) {
  std::string out;
  // 1066 is ERROR_SERVICE_SPECIFIC_ERROR, and the service's own 42 is printed beside it.
  EXPECT_EQ(run_tool("kqmachine service start KqTestSvc fail-init --wait", &out), 1) << out;
  EXPECT_NE(out.find("KqTestSvc\tSTOPPED"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=1066\tspecific=42"), std::string::npos) << out;
  // Without fail-init the same command waits for RUNNING and exits 0. The stop that follows leaves
  // the service stopped for later tests.
  ASSERT_EQ(run_tool("kqmachine service start KqTestSvc --wait", &out), 0) << out;
  EXPECT_NE(out.find("KqTestSvc\tRUNNING"), std::string::npos) << out;
  ASSERT_EQ(run_tool("kqmachine service stop KqTestSvc", &out), 0) << out;
}

TEST_F(Scm, AServiceWhoseProcessDiesIsStoppedWithProcessAborted) {
  SC_HANDLE h = start_running();
  DWORD pid = status(h).dwProcessId;
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(p, nullptr);
  // Killed from outside, the service never reports STOPPED itself.
  ASSERT_TRUE(TerminateProcess(p, 9));
  ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
  CloseHandle(p);
  // The manager marks the service stopped with ERROR_PROCESS_ABORTED and no accepted controls, and
  // its own entry is the last one in the history.
  SERVICE_STATUS_PROCESS st = status(h);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(st.dwControlsAccepted, 0u);
  auto history = machine::service_status_history(L"KqTestSvc");
  ASSERT_FALSE(history.empty());
  EXPECT_TRUE(history.back().by_manager);
  EXPECT_EQ(history.back().status.win32_exit_code, static_cast<uint32_t>(ERROR_PROCESS_ABORTED));
  // It can start again.
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  EXPECT_EQ(state_of(L"KqTestSvc", SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS after{};
  EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &after)) << GetLastError();
  EXPECT_EQ(state_of(L"KqTestSvc", SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(h);
}

TEST_F(Scm, ShutdownSendsPreshutdownToTheServicesThatAcceptIt) {
  SC_HANDLE h = start_running();
  std::string out;
  // kqmachine shutdown prints one line for each service it sent preshutdown to, with the handler's
  // answer and the state that followed.
  ASSERT_EQ(run_tool("kqmachine shutdown", &out), 0) << out;
  EXPECT_EQ(out, "KqTestSvc\tPRESHUTDOWN answered 0\tSTOPPED\n");
  EXPECT_EQ(count(controls(), "15 0"), 1u);
  EXPECT_EQ(count(controls(), "5 0"), 0u);  // stopped already when shutdown comes
  EXPECT_EQ(status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(h);
}

TEST_F(Scm, NotificationFunctionsAreFoundByNameAndRefuseOtherRecipients) {
  // Both libraries must export the power-setting functions by name.
  for (const wchar_t* dll : {L"user32.dll", L"powrprof.dll"}) {
    HMODULE m = LoadLibraryW(dll);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(GetProcAddress(m, "RegisterPowerSettingNotification"), nullptr);
    EXPECT_NE(GetProcAddress(m, "UnregisterPowerSettingNotification"), nullptr);
    FreeLibrary(m);
  }
  // Outside a service there is no status handle to register with.
  EXPECT_EQ(RegisterPowerSettingNotification(nullptr, &GUID_ACDC_POWER_SOURCE, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegisterPowerSettingNotification(nullptr, &GUID_ACDC_POWER_SOURCE, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // Device notifications refuse a null service handle in the same way.
  EXPECT_EQ(RegisterDeviceNotificationW(nullptr, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
