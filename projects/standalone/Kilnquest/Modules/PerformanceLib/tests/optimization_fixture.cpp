/*
 * Extends the power fixture with the desktop program installed as a 32-bit app, and gives tests
 * ways to read the machine's services, scheduled tasks, processes and the product's registry
 * records. StartApp keeps each process handle it gets in started_. TearDown ends those first, then
 * any OneDrive.exe still running, and only then runs the power fixture's own teardown. Missing
 * services and tasks read as 0 or false; TaskEnabled and Record also add a non-fatal failure.
 */
#include "optimization_fixture.h"

#include <kq_crt.h>
#include <userenv.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/processes.h"
#include "kq/machine/services.h"
#include "kq/machine/sessions.h"
#include "kq/machine/tasks.h"
#include "kq/machine/text.h"
#include "kq/testing/eventually.h"
#include "utils/registry.h"

namespace optimization_test {

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

}  // namespace

Json::Value OptimizationTest::image_overrides() const {
  Json::Value image = PowerTest::image_overrides();
  image["programs"].append(kq::testing::json(
      R"({"path": "C:\\Users\\kqUser\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe", "target": "desktop_app",
          "wow64": true})"));
  return image;
}

void OptimizationTest::TearDown() {
  for (HANDLE process : started_) {
    TerminateProcess(process, 0);
    CloseHandle(process);
  }
  // Desktop programs the optimisations started again, wherever they were installed.
  for (const auto& p : kq::machine::list_processes())
    if (p.image.size() > 13 && _wcsicmp(p.image.c_str() + p.image.size() - 13, L"\\OneDrive.exe") == 0)
      if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p.pid))) {
        TerminateProcess(h, 0);
        CloseHandle(h);
      }
  PowerTest::TearDown();
}

// Returns the first record of the type. A null target matches any record; otherwise the target
// text must match exactly. With no match, it adds a non-fatal failure and returns a
// value-initialised descriptor.
OptimizationDescriptor OptimizationTest::Record(int32_t type, const wchar_t* target) {
  for (const auto& record : OptimizationDescriptors)
    if (record.type == type && (!target || record.target == target)) return record;
  ADD_FAILURE() << "no record of type " << type;
  return {};
}

std::unique_ptr<IPerformanceOptimization> OptimizationTest::Build(const OptimizationDescriptor& record) {
  return std::unique_ptr<IPerformanceOptimization>(batt::ModeManager::CreateOptimization(record));
}

DWORD OptimizationTest::ServiceState(const wchar_t* name) {
  auto service = kq::machine::query_service(name);
  return service ? service->state : 0;
}

DWORD OptimizationTest::StartType(const wchar_t* name) {
  auto service = kq::machine::query_service(name);
  return service ? service->start_type : 0;
}

void OptimizationTest::SetStartType(const wchar_t* name, DWORD startType) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_CHANGE_CONFIG);
  // SERVICE_NO_CHANGE keeps the service type and error control, so only the start type is
  // rewritten. On failure, the message carries the Windows error code.
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr))
      << GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

bool OptimizationTest::TaskEnabled(const wchar_t* path) {
  auto task = kq::machine::find_task(path);
  // A missing task is a non-fatal failure naming the path, and then reads as disabled.
  EXPECT_TRUE(task.has_value()) << kq::text::to_utf8(path);
  return task && task->enabled;
}

uint32_t OptimizationTest::TaskInstances(const wchar_t* path) {
  auto task = kq::machine::find_task(path);
  return task ? task->instances : 0;
}

std::wstring OptimizationTest::RecordOf(const wchar_t* kind, const wchar_t* name) {
  std::wstring text;
  // Reads value `name` from kRecords\kind in the 64-bit registry view.
  tyk::registry::get_string(HKEY_LOCAL_MACHINE, (std::wstring(kRecords) + L"\\" + kind).c_str(), name, text,
                            KEY_WOW64_64KEY);
  return text;
}

void OptimizationTest::SetBattery(bool onBattery) { kq::machine::power::set_ac_online(!onBattery); }

void OptimizationTest::Logoff(uint32_t session) { kq::machine::session_logoff(session); }

void OptimizationTest::Logon(uint32_t session) { kq::machine::session_logon(session, kUserSid); }

int64_t OptimizationTest::StartApp(const std::wstring& arguments, uint32_t session) {
  // The path is quoted, and the arguments, if any, follow after one space; e.g. arguments x give
  // "<kOneDrive>" x.
  std::wstring line = L"\"" + std::wstring(kOneDrive) + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  BOOL started;
  if (session == 0) {
    // CreateProcessW may write into its command line, so it gets the writable buffer from
    // line.data().
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  } else {
    HANDLE token = nullptr;
    EXPECT_TRUE(WTSQueryUserToken(session, &token)) << GetLastError();
    LPVOID environment = nullptr;
    // The user's environment block is Unicode, which is why CREATE_UNICODE_ENVIRONMENT is passed.
    // The block and the token are released once the process is created.
    CreateEnvironmentBlock(&environment, token, FALSE);
    started = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                   environment, nullptr, &startup, &process);
    DestroyEnvironmentBlock(environment);
    CloseHandle(token);
  }
  EXPECT_TRUE(started) << GetLastError();
  if (!started) return 0;
  // Only the process handle is kept, so TearDown can terminate the process.
  CloseHandle(process.hThread);
  started_.push_back(process.hProcess);
  // WaitForInputIdle returns 0 once the program waits for input, within 30 s.
  EXPECT_EQ(WaitForInputIdle(process.hProcess, 30000), 0u);
  return process.dwProcessId;
}

std::vector<MachineProcess> OptimizationTest::ProcessesOf(const std::wstring& image) {
  std::vector<MachineProcess> out;
  auto& s = kq::machine::db().prepare(
      "SELECT pid, start, session, user_sid, command_line, elevated FROM processes WHERE image = ?1 COLLATE NOCASE "
      "ORDER BY created, rowid");
  s.bind(1, kq::text::to_utf8(image));
  while (s.step()) {
    MachineProcess p;
    p.pid = s.int64(0);
    p.session = static_cast<uint32_t>(s.int64(2));
    p.user = kq::text::from_utf8(s.text(3));
    p.commandLine = kq::text::from_utf8(s.text(4));
    p.elevated = s.int64(5) != 0;
    // A row counts as ended unless a process with this pid and the recorded start is still
    // running.
    p.ended = !kq::machine::process_running(p.pid, s.int64(1));
    out.push_back(p);
  }
  // Resets the shared prepared statement so the next call can bind and step it again.
  s.reset();
  return out;
}

bool OptimizationTest::Running(int64_t pid) { return kq::machine::find_process(pid).has_value(); }

bool OptimizationTest::WaitEnded(int64_t pid) {
  return kq::testing::eventually([&] { return !Running(pid); }, kPatience);
}

}  // namespace optimization_test
