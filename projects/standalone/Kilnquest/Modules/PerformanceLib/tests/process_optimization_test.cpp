// The process optimisation on the machine's desktop: the console user's instances of the
// program are asked to close by a saving profile and started again as that user by
// profile 0; instances of other sessions and users are left alone, and nothing is ever
// started without the user.
#include <windows.h>
#include <wtsapi32.h>

#include <algorithm>
#include <fstream>

#include "kq/machine/sessions.h"
#include "kq/machine/text.h"
#include "optimization_fixture.h"
#include "optimization_records.h"
#include "restore_recorded.h"

namespace {

using namespace optimization_test;

constexpr wchar_t kOtherUser[] = L"S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr wchar_t kSpacedCopy[] = L"C:\\Program Files (x86)\\Sync App\\OneDrive.exe";

class ProcessOptimizationTest : public OptimizationTest {
 protected:
  // A second user, and the program once more in a folder whose name has blanks.
  Json::Value image_overrides() const override {
    Json::Value image = OptimizationTest::image_overrides();
    image["programs"].append(kq::testing::json(
        R"({"path": "C:\\Program Files (x86)\\Sync App\\OneDrive.exe", "target": "desktop_app", "wow64": true})"));
    Json::Value users = kq::testing::json(R"([
      {"sid": "S-1-5-18", "name": "SYSTEM", "domain": "NT AUTHORITY", "admin": true,
       "profile": "C:\\Windows\\system32\\config\\systemprofile"},
      {"sid": "S-1-5-21-1004336348-1177238915-682003330-1001", "name": "kqUser", "domain": "KQ-LAPTOP", "admin": true,
       "profile": "C:\\Users\\kqUser"},
      {"sid": "S-1-5-21-1004336348-1177238915-682003330-1002", "name": "kqOther", "domain": "KQ-LAPTOP",
       "admin": false, "profile": "C:\\Users\\kqOther"}])");
    image["users"] = users;
    return image;
  }

  std::unique_ptr<IPerformanceOptimization> Table() { return Build(Record(OptimizationTypeProcess)); }

  // Instances of an image running now.
  static std::vector<MachineProcess> RunningOf(const std::wstring& image) {
    std::vector<MachineProcess> out;
    for (const auto& p : ProcessesOf(image))
      if (!p.ended) out.push_back(p);
    return out;
  }

  // After a restore: `expected` copies of the program run in the user's session and no
  // record is left. Then every copy is ended, for the next case.
  static void ExpectCopiesThenEndThem(int expected) {
    int inSession = 0;
    for (const auto& p : RunningOf(kOneDrive)) inSession += p.session == 1;
    EXPECT_EQ(inSession, expected);
    EXPECT_TRUE(batt::records::Names(batt::records::kProcesses).empty());
    for (const auto& p : RunningOf(kOneDrive)) {
      HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p.pid));
      TerminateProcess(h, 0);
      CloseHandle(h);
      EXPECT_TRUE(WaitEnded(p.pid));
    }
  }

  // Text of the desktop program's event lines that contain `what`.
  std::vector<std::string> AppEvents(const std::string& what) const {
    std::ifstream in(host(L"C:\\ProgramData\\KqDesktopApp\\events.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_F(ProcessOptimizationTest, TheConsoleUsersInstancesAreClosedAndStartedAgainAsThatUser) {
  int64_t first = StartApp(L"/background");
  int64_t second = StartApp();
  int64_t serviceSession = StartApp(L"", 0);
  auto process = Table();
  EXPECT_EQ(process->GetName(), L"PROC_2onedrive.exe");
  EXPECT_EQ(process->GetGroup(), 2u);

  EXPECT_TRUE(process->Apply(1));
  EXPECT_TRUE(WaitEnded(first));
  EXPECT_TRUE(WaitEnded(second));
  EXPECT_TRUE(Running(serviceSession));
  EXPECT_EQ(AppEvents("\"close\"").size(), 2u);

  EXPECT_TRUE(process->Apply(0));
  auto running = RunningOf(kOneDrive);
  ASSERT_EQ(running.size(), 3u);  // the one of session 0 and the two started again
  std::vector<std::wstring> lines;
  for (const auto& p : running) {
    if (p.pid == serviceSession) continue;
    EXPECT_EQ(p.session, 1u);
    EXPECT_EQ(p.user, kUserSid);
    EXPECT_FALSE(p.elevated);  // the user's own token, not the linked administrator's
    lines.push_back(p.commandLine);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::wstring>{kOneDrive, std::wstring(kOneDrive) + L" /background"}));
  // Nothing is left to restore.
  EXPECT_TRUE(process->Apply(0));
  EXPECT_EQ(RunningOf(kOneDrive).size(), 3u);
}

// A program is on record before it is asked to close: the optimisation of a later start
// (after a crash) starts it again under profile 0, and so does the uninstall command.
TEST_F(ProcessOptimizationTest, AClosedProgramIsStartedAgainAfterALostProcessOrByTheUninstallCommand) {
  for (const auto& restorer : kRestorers) {
    SCOPED_TRACE(restorer.name);
    int64_t pid = StartApp(L"/background");
    Table()->Apply(1);  // the object goes as with a killed process: no revert
    EXPECT_TRUE(WaitEnded(pid));
    EXPECT_EQ(batt::records::Names(batt::records::kProcesses).size(), 1u);
    if (restorer.uninstall)
      RestoreRecordedOptimizations();
    else
      EXPECT_TRUE(Table()->Apply(0));
    auto running = RunningOf(kOneDrive);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].commandLine, std::wstring(kOneDrive) + L" /background");
    EXPECT_EQ(running[0].user, kUserSid);
    EXPECT_TRUE(batt::records::Names(batt::records::kProcesses).empty());
    HANDLE started = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(running[0].pid));
    TerminateProcess(started, 0);
    CloseHandle(started);
    EXPECT_TRUE(WaitEnded(running[0].pid));
  }
}

// Each record stands for one closed instance: what already runs again in the user's
// session (the user started it, or a kill came before it was asked to close) is not
// started a second time by a restore; an instance of another session does not count.
TEST_F(ProcessOptimizationTest, ARestoreStartsNoSecondCopyOfAProgramThatRunsAgain) {
  struct Case {
    int closed, restartedByUser, inServiceSession, expectedInSession;
  } cases[] = {{1, 1, 0, 1}, {2, 1, 0, 2}, {1, 0, 1, 1}, {2, 2, 0, 2}};
  for (const auto& restorer : kRestorers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(restorer.name) + " " + std::to_string(c.closed) + " closed, " +
                   std::to_string(c.restartedByUser) + " started by the user");
      std::vector<int64_t> closed;
      for (int i = 0; i < c.closed; ++i) closed.push_back(StartApp(L"/background"));
      Table()->Apply(1);  // the object goes as with a killed process: no revert
      for (int64_t pid : closed) ASSERT_TRUE(WaitEnded(pid));
      ASSERT_EQ(batt::records::Names(batt::records::kProcesses).size(), static_cast<size_t>(c.closed));
      for (int i = 0; i < c.restartedByUser; ++i) StartApp();
      for (int i = 0; i < c.inServiceSession; ++i) StartApp(L"", 0);
      if (restorer.uninstall)
        RestoreRecordedOptimizations();
      else
        EXPECT_TRUE(Table()->Apply(0));
      ExpectCopiesThenEndThem(c.expectedInSession);
    }
  }
}

// Copies the user starts again while a saving profile holds count against what profile 0
// starts, for the programs this object closed as for those an earlier object (a killed
// process) closed: only the missing copies are started. A copy the close left alone (no
// titled window) was never closed and counts for nothing.
TEST_F(ProcessOptimizationTest, ProfileZeroStartsOnlyTheCopiesTheUserHasNotStartedAgain) {
  struct Case {
    int closed, untitled, restartedByUser;
    bool afterAKill;  // profile 0 by an object made after the close, before the user's start
    int expectedInSession;
  } cases[] = {{2, 0, 1, false, 2}, {2, 0, 1, true, 2}, {2, 0, 0, false, 2}, {1, 0, 2, false, 2},
               {1, 0, 2, true, 2},  {1, 1, 0, false, 2}, {1, 1, 1, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.closed) + " closed, " + std::to_string(c.untitled) + " untitled, " +
                 std::to_string(c.restartedByUser) + " started by the user" + (c.afterAKill ? ", after a kill" : ""));
    std::vector<int64_t> closed;
    for (int i = 0; i < c.closed; ++i) closed.push_back(StartApp(L"/background"));
    for (int i = 0; i < c.untitled; ++i) StartApp(L"--kq-title \"\"");
    auto process = Table();
    ASSERT_TRUE(process->Apply(1));
    for (int64_t pid : closed) ASSERT_TRUE(WaitEnded(pid));
    if (c.afterAKill) process = Table();
    for (int i = 0; i < c.restartedByUser; ++i) StartApp();
    EXPECT_TRUE(process->Apply(0));
    ExpectCopiesThenEndThem(c.expectedInSession);
  }
}

// A switch from one saving profile to the other counts the copies the user started under
// the first against what is recorded, as profile 0 would, before the second closes them:
// profile 0 starts as many as ran before, whichever profile came first and whether or not
// an earlier object (a killed process) made the records.
TEST_F(ProcessOptimizationTest, ACopyTheUserStartsUnderOneSavingProfileAndTheOtherClosesIsNoExtraCopy) {
  struct Case {
    int closed, restartedByUser, first, second;
    bool afterAKill;  // the second profile applied by an object made after the first
  } cases[] = {{2, 1, 1, 2, false}, {2, 1, 2, 1, false}, {2, 1, 1, 2, true},
               {2, 1, 2, 1, true},  {1, 2, 1, 2, false}, {2, 0, 1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.closed) + " closed, " + std::to_string(c.restartedByUser) +
                 " started by the user, profiles " + std::to_string(c.first) + " and " + std::to_string(c.second) +
                 (c.afterAKill ? ", after a kill" : ""));
    std::vector<int64_t> closed;
    for (int i = 0; i < c.closed; ++i) closed.push_back(StartApp(L"/background"));
    auto process = Table();
    ASSERT_TRUE(process->Apply(c.first));
    for (int64_t pid : closed) ASSERT_TRUE(WaitEnded(pid));
    if (c.afterAKill) process = Table();
    std::vector<int64_t> started;
    for (int i = 0; i < c.restartedByUser; ++i) started.push_back(StartApp());
    EXPECT_EQ(process->Apply(c.second), c.restartedByUser > 0);
    for (int64_t pid : started) ASSERT_TRUE(WaitEnded(pid));
    EXPECT_TRUE(process->Apply(0));
    ExpectCopiesThenEndThem(std::max(c.closed, c.restartedByUser));
  }
}

TEST_F(ProcessOptimizationTest, TheMessageGoesToTheTopOfTheOwnerChainAndAPathWithBlanksIsStartedQuoted) {
  int64_t pid = StartApp(L"--kq-owned");
  int64_t spaced = 0;
  {
    std::wstring line = L"\"" + std::wstring(kSpacedCopy) + L"\" /background";
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &startup, &info));
    CloseHandle(token);
    WaitForInputIdle(info.hProcess, 30000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    spaced = info.dwProcessId;
  }
  auto process = Table();
  EXPECT_TRUE(process->Apply(1));
  EXPECT_TRUE(WaitEnded(pid));
  EXPECT_TRUE(WaitEnded(spaced));
  // The titled window is owned: the program ends only when its untitled owner is closed.
  auto closes = AppEvents("\"close\",\"pid\":" + std::to_string(pid));
  ASSERT_EQ(closes.size(), 1u);

  EXPECT_TRUE(process->Apply(0));
  auto restarted = RunningOf(kSpacedCopy);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].commandLine, L"\"" + std::wstring(kSpacedCopy) + L"\" /background");
  EXPECT_EQ(RunningOf(kOneDrive).size(), 1u);
}

TEST_F(ProcessOptimizationTest, NothingIsStartedWhenTheUserHasLoggedOff) {
  int64_t pid = StartApp();
  auto process = Table();
  ASSERT_TRUE(process->Apply(1));
  ASSERT_TRUE(WaitEnded(pid));
  Logoff(1);
  EXPECT_TRUE(process->Apply(0));  // a revert always ends with nothing recorded
  EXPECT_TRUE(RunningOf(kOneDrive).empty());
  Logon(1);
  EXPECT_TRUE(process->Apply(0));
  EXPECT_TRUE(RunningOf(kOneDrive).empty());
}

TEST_F(ProcessOptimizationTest, AnotherUserOnTheConsoleIsLeftAlone) {
  auto process = Table();  // made while kqUser has the console
  Logoff(1);
  kq::machine::session_logon(1, kOtherUser);
  int64_t pid = StartApp();
  EXPECT_FALSE(process->Apply(1));
  EXPECT_TRUE(Running(pid));
  // A new optimisation acts for the new console user.
  auto current = Table();
  EXPECT_TRUE(current->Apply(1));
  EXPECT_TRUE(WaitEnded(pid));
  EXPECT_TRUE(current->Apply(0));
  auto running = RunningOf(kOneDrive);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].user, kOtherUser);
}

TEST_F(ProcessOptimizationTest, AnotherUsersProgramInTheConsoleSessionIsLeftAlone) {
  // kqOther's program, placed in the console session (as a service with the TCB right can).
  kq::machine::session_logon(2, kOtherUser);
  HANDLE own = nullptr, other = nullptr, token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &own));
  TOKEN_PRIVILEGES tcb{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_TCB_NAME, &tcb.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(own, FALSE, &tcb, 0, nullptr, nullptr));
  ASSERT_TRUE(WTSQueryUserToken(2, &other));
  ASSERT_TRUE(DuplicateTokenEx(other, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &token));
  DWORD console = 1;
  ASSERT_TRUE(SetTokenInformation(token, TokenSessionId, &console, sizeof console)) << GetLastError();
  std::wstring line = L"\"" + std::wstring(kOneDrive) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &info));
  WaitForInputIdle(info.hProcess, 30000);
  for (HANDLE h : {own, other, token, info.hThread, info.hProcess}) CloseHandle(h);
  auto running = RunningOf(kOneDrive);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(running[0].session, 1u);

  EXPECT_FALSE(Table()->Apply(1));
  EXPECT_EQ(RunningOf(kOneDrive).size(), 1u);
  EXPECT_TRUE(AppEvents("\"close\"").empty());
}

TEST_F(ProcessOptimizationTest, WithoutATitledWindowOrAnInstanceNothingIsClosed) {
  auto process = Table();
  EXPECT_FALSE(process->Apply(1));  // nothing runs
  int64_t pid = StartApp(L"--kq-title \"\"");
  EXPECT_FALSE(process->Apply(1));
  EXPECT_TRUE(Running(pid));
}

TEST_F(ProcessOptimizationTest, TheTargetNamesTheProgramAndItsArguments) {
  struct Case {
    const wchar_t* target;
    int32_t group;
    const wchar_t* name;
  } cases[] = {
      {L"onedrive.exe", 2, L"PROC_2onedrive.exe"},
      {L"sync.exe:-quiet", 2, L"PROC_2sync.exe-quiet"},
      {L"sync.exe::-quiet", 1, L"PROC_1sync.exe"},
      {L"sync.exe:", 2, L"PROC_2sync.exe"},
      {L"", 7, L"PROC_7"},
  };
  for (const auto& c : cases) {
    OptimizationDescriptor record = Record(OptimizationTypeProcess);
    record.target = c.target;
    record.group = c.group;
    auto process = Build(record);
    EXPECT_EQ(process->GetName(), c.name);
  }
  // A mode that is neither start nor close does nothing.
  OptimizationDescriptor record = Record(OptimizationTypeProcess);
  record.group = 7;
  StartApp();
  EXPECT_FALSE(Build(record)->Apply(1));
  EXPECT_EQ(RunningOf(kOneDrive).size(), 1u);
}

}  // namespace
