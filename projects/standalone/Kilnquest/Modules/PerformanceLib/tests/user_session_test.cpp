// Starting a program in the interactive user's session from the service's session: as
// the user's own token, with the user's environment, and never without a user.
#include <windows.h>
#include <wtsapi32.h>

#include "kq/machine/text.h"
#include "optimization_fixture.h"
#include "user_session.h"
#include "utils/accounts.h"

namespace {

using namespace optimization_test;

class UserSessionTest : public OptimizationTest {
 protected:
  // Starts the program and hands back its machine record once it waits for messages.
  MachineProcess Launch(const std::wstring& executable, const std::wstring& arguments) {
    HANDLE process = LaunchInActiveUserSession(executable, arguments);
    EXPECT_NE(process, nullptr) << GetLastError();
    if (!process) return {};
    EXPECT_EQ(WaitForInputIdle(process, 30000), 0u);
    DWORD pid = GetProcessId(process);
    CloseHandle(process);
    for (const auto& p : ProcessesOf(kOneDrive))
      if (p.pid == pid) return p;
    ADD_FAILURE() << "no record of process " << pid;
    return {};
  }
};

TEST_F(UserSessionTest, TheProgramRunsInTheUsersSessionWithTheUsersOwnToken) {
  MachineProcess p = Launch(kOneDrive, L"/background");
  EXPECT_EQ(p.session, 1u);
  EXPECT_EQ(p.user, kUserSid);
  EXPECT_FALSE(p.elevated);
  EXPECT_EQ(p.commandLine, L"\"" + std::wstring(kOneDrive) + L"\" /background");

  // The token handed out is the same user's, not the service's.
  HANDLE token = nullptr;
  ASSERT_TRUE(GetActiveUserToken(&token));
  EXPECT_EQ(tyk::systools::get_token_user_sid(token), kUserSid);
  CloseHandle(token);
}

TEST_F(UserSessionTest, TheCommandLineIsTheQuotedProgramAndTheArguments) {
  // No program: the arguments are the whole command line.
  std::wstring line = L"\"" + std::wstring(kOneDrive) + L"\" --kq-title Two";
  EXPECT_EQ(Launch(L"", line).commandLine, line);
  // No arguments: no command line at all, the program alone.
  MachineProcess bare = Launch(kOneDrive, L"");
  EXPECT_EQ(bare.session, 1u);
  EXPECT_EQ(ProcessesOf(kOneDrive).size(), 2u);
}

TEST_F(UserSessionTest, WithNobodyLoggedOnNothingIsStarted) {
  Logoff(1);
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(GetActiveUserToken(&token));
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(LaunchInActiveUserSession(kOneDrive, L"/background"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_TRUE(ProcessesOf(kOneDrive).empty());
}

}  // namespace
