// The service control manager over the machine's services.
#include <windows.h>
#include <wtsapi32.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"

namespace {

namespace machine = kq::machine;
using kq::testing::json;

// Runs service control manager calls against the services described in image_overrides. It covers
// start and stop with their pending states, dependency ordering, the error codes of refusals,
// configuration kept in the registry, what a plain user may do, and the kqmachine tool. SetUp
// opens the manager with full access and subscribes to the machine change feed. Every
// service.state change is kept under mu_ as a "<path> <detail>" row, and cv_ is woken. The detail
// is the numeric state, so "KqSim 4" means SERVICE_RUNNING and "KqSim 1" means SERVICE_STOPPED.
// The manager commits final states when due, so tests wait on a row with await before reading the
// settled status.
class Services : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    // KqSim lists its dependency as "kqbase" in lower case. Later, configuration returns that text
    // unchanged, yet KqSim is still found among KqBase's dependents, so names are matched without
    // regard to case. KqSim's 2000 ms start keeps it in START_PENDING long enough for the next
    // look to see it.
    return json(R"({"services": [
      {"name": "KqBase", "type": 32, "start": 2, "state": "running", "start_ms": 20, "stop_ms": 20},
      {"name": "KqDep", "type": 16, "start": 3, "state": "stopped", "start_ms": 20, "stop_ms": 20},
      {"name": "KqSim", "display_name": "Simulated service", "type": 16, "start": 3, "state": "stopped",
       "image_path": "%SystemRoot%\\system32\\kqsim.exe -k", "depend_on": ["KqDep", "kqbase"],
       "start_ms": 2000, "stop_ms": 30},
      {"name": "KqOff", "type": 16, "start": 4, "state": "stopped"},
      {"name": "KqNeedsOff", "type": 16, "start": 3, "state": "stopped", "depend_on": ["KqOff"]},
      {"name": "KqFixed", "type": 32, "start": 2, "state": "running", "accepts_stop": false},
      {"name": "KqUser", "type": 32, "start": 2, "state": "running", "depend_on": ["KqBase"]}
    ]})");
  }

  void SetUp() override {
    MachineTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << GetLastError();
    // Only service.state rows are kept. The lock and notify pair with await and seen, which read
    // seen_ under the same mutex.
    feed_ = machine::ChangeFeed::subscribe([this](const machine::Change& c) {
      if (c.kind != "service.state") return;
      std::lock_guard lock(mu_);
      seen_.push_back(c.path + " " + c.detail);
      cv_.notify_all();
    });
  }
  // The feed is unsubscribed before the manager handle is closed.
  void TearDown() override {
    machine::ChangeFeed::unsubscribe(feed_);
    CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }

  // A failed open is reported as a test failure but still returns null, so the test can go on to
  // its later checks.
  SC_HANDLE open(const wchar_t* name, DWORD access = SERVICE_ALL_ACCESS) {
    SC_HANDLE h = OpenServiceW(scm_, name, access);
    EXPECT_NE(h, nullptr) << GetLastError();
    return h;
  }
  // If the query fails, the zeroed status is returned with the failure recorded.
  static SERVICE_STATUS status(SC_HANDLE h) {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(h, &st)) << GetLastError();
    return st;
  }
  // Waits for the change-log row "<name> <state>" (the manager commits it when due).
  bool await(const std::string& row) {
    std::unique_lock lock(mu_);
    // The predicate looks for the row anywhere in seen_, not at its end. After 10 s it returns
    // false, so ASSERT_TRUE fails instead of the test hanging.
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::find(seen_.begin(), seen_.end(), row) != seen_.end(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  SC_HANDLE scm_ = nullptr;
  uint64_t feed_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST_F(Services, StartAndStopPassThroughPendingStatesAndStartDependenciesFirst) {
  SC_HANDLE sim = open(L"KqSim");
  SERVICE_STATUS st = status(sim);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // A service that has never run reports ERROR_SERVICE_NEVER_STARTED as its exit code, not zero.
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  // Its start takes 2 s (a time the test's next look fits in however busy the machine).
  ASSERT_TRUE(StartServiceW(sim, 0, nullptr)) << GetLastError();
  // Just after the start call the service is still pending. It accepts no controls yet, and the
  // checkpoint is already above zero to show progress.
  st = status(sim);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(st.dwControlsAccepted, 0u);
  EXPECT_GT(st.dwCheckPoint, 0u);
  // A second start while the service is pending counts as already running.
  EXPECT_FALSE(StartServiceW(sim, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  ASSERT_TRUE(await("KqSim 4"));
  st = status(sim);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  // Its stopped dependency was started before it and is running too.
  SC_HANDLE dep = open(L"KqDep");
  // KqDep was stopped and demand-start, so starting KqSim had to start it too. KqBase was already
  // running and needed no start.
  EXPECT_EQ(status(dep).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  // The dependency cannot stop while the service that needs it runs.
  SERVICE_STATUS after{};
  EXPECT_FALSE(ControlService(dep, SERVICE_CONTROL_STOP, &after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEPENDENT_SERVICES_RUNNING));

  // The stop returns right away with the pending state in after, because the final stop is only
  // committed after KqSim's 30 ms stop time.
  ASSERT_TRUE(ControlService(sim, SERVICE_CONTROL_STOP, &after)) << GetLastError();
  EXPECT_EQ(after.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  ASSERT_TRUE(await("KqSim 1"));
  EXPECT_EQ(status(sim).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(ControlService(sim, SERVICE_CONTROL_STOP, &after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  auto rows = seen();
  // Both start-pending rows come before either running row, and the dependency comes first in each
  // pair. KqBase leaves no row because it never changed state.
  EXPECT_EQ(rows, (std::vector<std::string>{"KqDep 2", "KqSim 2", "KqDep 4", "KqSim 4", "KqSim 3", "KqSim 1"}));
  CloseServiceHandle(dep);
  CloseServiceHandle(sim);
}

TEST_F(Services, RefusalsCarryTheErrorsWindowsGives) {
  SERVICE_STATUS st{};
  EXPECT_EQ(OpenServiceW(scm_, L"NoSuchService", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  struct Case {
    const wchar_t* name;
    bool start;  // else stop
    DWORD error;
  } cases[] = {
      {L"KqOff", true, ERROR_SERVICE_DISABLED},
      {L"KqNeedsOff", true, ERROR_SERVICE_DEPENDENCY_FAIL},
      {L"KqFixed", false, ERROR_INVALID_SERVICE_CONTROL},
      {L"KqBase", false, ERROR_DEPENDENT_SERVICES_RUNNING},
      {L"KqBase", true, ERROR_SERVICE_ALREADY_RUNNING},
      {L"KqDep", false, ERROR_SERVICE_NOT_ACTIVE},
  };
  // Each case opens with full access, so any refusal comes from the service's state or
  // configuration, not from access rights. KqBase cannot stop because the running KqUser depends
  // on it, and KqDep cannot stop because it is not running.
  for (const auto& c : cases) {
    SC_HANDLE h = open(c.name);
    BOOL ok = c.start ? StartServiceW(h, 0, nullptr) : ControlService(h, SERVICE_CONTROL_STOP, &st);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    CloseServiceHandle(h);
  }
  // The manager reads a service's key when it starts it.
  HKEY services;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS, &services),
            ERROR_SUCCESS);
  // The manager already knows KqDep, so the open below still succeeds. Only the start, which reads
  // the key again, sees that it is gone.
  ASSERT_EQ(RegDeleteTreeW(services, L"KqDep"), ERROR_SUCCESS);
  RegCloseKey(services);
  SC_HANDLE dep = open(L"KqDep");
  EXPECT_FALSE(StartServiceW(dep, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The failed start leaves the service stopped, and no pending state is left behind.
  EXPECT_EQ(status(dep).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(dep);
  // None of the refusals above, including the start whose key was deleted, committed a state
  // change.
  EXPECT_TRUE(seen().empty());
}

TEST_F(Services, ConfigurationIsTheRegistrysAndChangesReachIt) {
  SC_HANDLE sim = open(L"KqSim");
  DWORD need = 0;
  // The size probe with no buffer fails and reports the number of bytes needed in need.
  EXPECT_FALSE(QueryServiceConfigW(sim, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(sim, cfg, need, &need)) << GetLastError();
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), L"%SystemRoot%\\system32\\kqsim.exe -k");
  EXPECT_EQ(std::wstring(cfg->lpDisplayName), L"Simulated service");
  EXPECT_EQ(std::wstring(cfg->lpDependencies), L"KqDep");
  // lpDependencies is a double-null-terminated list: "KqDep" plus its terminator takes 6 WCHARs,
  // so the second name starts at offset 6.
  EXPECT_EQ(std::wstring(cfg->lpDependencies + 6), L"kqbase");

  // Only the start type changes; each SERVICE_NO_CHANGE or null argument leaves its field as it
  // was.
  ASSERT_TRUE(ChangeServiceConfigW(sim, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr))
      << GetLastError();
  DWORD start = 0, size = sizeof start;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\KqSim", L"Start", RRF_RT_REG_DWORD,
                         nullptr, &start, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(start, static_cast<DWORD>(SERVICE_DISABLED));
  // The earlier buffer is reused. Only the DWORD start type changed, so the strings still fit in
  // need bytes.
  ASSERT_TRUE(QueryServiceConfigW(sim, cfg, need, &need));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_DISABLED));
  EXPECT_EQ(std::wstring(cfg->lpBinaryPathName), L"%SystemRoot%\\system32\\kqsim.exe -k");
  EXPECT_FALSE(StartServiceW(sim, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
  // Boot and system start are for drivers.
  EXPECT_FALSE(ChangeServiceConfigW(sim, SERVICE_NO_CHANGE, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Everything that depends on KqBase, running or not.
  SC_HANDLE base = open(L"KqBase");
  DWORD count = 0;
  // SERVICE_STATE_ALL lists dependents whether running or not. The probe without a buffer fails
  // with ERROR_MORE_DATA and sets need.
  EXPECT_FALSE(EnumDependentServicesW(base, SERVICE_STATE_ALL, nullptr, 0, &need, &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  std::vector<BYTE> list(need);
  auto* deps = reinterpret_cast<ENUM_SERVICE_STATUSW*>(list.data());
  ASSERT_TRUE(EnumDependentServicesW(base, SERVICE_STATE_ALL, deps, need, &need, &count));
  std::vector<std::wstring> names;
  for (DWORD i = 0; i < count; ++i) names.push_back(deps[i].lpServiceName);
  // KqSim is stopped and KqUser is running, and both are listed. Services that do not name KqBase
  // are left out.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"KqSim", L"KqUser"}));
  CloseServiceHandle(base);
  CloseServiceHandle(sim);
}

TEST_F(Services, UsersMayQueryButNotControl) {
  HANDLE user = nullptr;
  // The token of session 1's user. Impersonating it makes the manager's access checks below run as
  // that user, not as the test process.
  ASSERT_TRUE(WTSQueryUserToken(1, &user));
  ASSERT_TRUE(ImpersonateLoggedOnUser(user));
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(OpenServiceW(scm, L"KqDep", SERVICE_START), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // GENERIC_READ is enough to query status, but it does not include SERVICE_START.
  SC_HANDLE dep = OpenServiceW(scm, L"KqDep", GENERIC_READ);
  ASSERT_NE(dep, nullptr);
  EXPECT_EQ(status(dep).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(StartServiceW(dep, 0, nullptr));  // the handle lacks SERVICE_START
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(dep);
  CloseServiceHandle(scm);
  // The thread reverts before the token is closed, so it gets its own identity back.
  RevertToSelf();
  CloseHandle(user);
}

TEST_F(Services, KqmachineVerbsActOnTheSameServices) {
  std::string out;
  // With --wait the tool returns only once the service is running, so its status line already says
  // RUNNING.
  ASSERT_EQ(run_tool("kqmachine service start KqDep --wait", &out), 0) << out;
  EXPECT_EQ(out, "KqDep\tRUNNING\tDEMAND_START\tKqDep\n");
  SC_HANDLE dep = open(L"KqDep");
  EXPECT_EQ(status(dep).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Without --wait the stop is only begun. The stopped state is committed later, hence the await.
  ASSERT_EQ(run_tool("kqmachine service stop KqDep", &out), 0) << out;
  ASSERT_TRUE(await("KqDep 1"));  // completed by whoever looks at it when due
  EXPECT_EQ(status(dep).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(run_tool("kqmachine service status NoSuch", &out), 1);
  EXPECT_EQ(run_tool("kqmachine service stop KqFixed", &out), 1);
  // The tool reports KqFixed's refusal with the Win32 code in parentheses. 1052 is
  // ERROR_INVALID_SERVICE_CONTROL, the same error the direct ControlService case gets.
  EXPECT_NE(out.find("(1052)"), std::string::npos) << out;
  CloseServiceHandle(dep);
}

}  // namespace
