/*
 * Checks CreateEnvironmentBlock on the desktop machine. make_block walks the returned block and
 * splits it two ways: the entry names in the order the block gives them, and a map from
 * upper-cased name to value, so the tests can look names up without regard to case. The tests
 * compare four blocks: one for the user's token, one that also inherits the caller's variables,
 * the system's block with no token, and the block a child started with it reports. They also check
 * that CreateEnvironmentBlock refuses tokens it cannot query.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <userenv.h>

#include <map>
#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "kq/machine/text.h"

namespace {

using kq::testing::DesktopMachineTest;
using EnvironmentBlockTest = DesktopMachineTest;

// The block's entries in order, and by name.
struct Block {
  // In block order, so the test can check that the names are sorted.
  std::vector<std::wstring> names;
  // Keyed by the upper-cased name, so a lookup ignores case.
  std::map<std::wstring, std::wstring> values;
};

Block make_block(HANDLE token, BOOL inherit) {
  LPVOID env = nullptr;
  EXPECT_TRUE(CreateEnvironmentBlock(&env, token, inherit)) << GetLastError();
  Block b;
  // Each entry ends in a NUL and an empty string ends the block. A null env from a failed call
  // gives an empty Block.
  for (auto* p = static_cast<const wchar_t*>(env); p && *p; p += wcslen(p) + 1) {
    std::wstring e = p;
    // The search starts at index 1 so that a name beginning with '=', as the per-drive entries do,
    // keeps its leading sign.
    size_t eq = e.find(L'=', 1);
    b.names.push_back(e.substr(0, eq));
    b.values[kq::text::upper(e.substr(0, eq))] = e.substr(eq + 1);
  }
  EXPECT_TRUE(DestroyEnvironmentBlock(env));
  return b;
}

TEST_F(EnvironmentBlockTest, TheUsersBlockHasTheProfileAndTheUsersOwnVariables) {
  // Set only in this process, so it reaches the block only when the caller's variables are
  // inherited.
  SetEnvironmentVariableW(L"KQ_ONLY_HERE", L"x");
  HANDLE token = user_token();
  Block b = make_block(token, FALSE);
  CloseHandle(token);
  EXPECT_EQ(b.values[L"USERPROFILE"], L"C:\\Users\\kqUser");
  EXPECT_EQ(b.values[L"USERNAME"], L"kqUser");
  EXPECT_EQ(b.values[L"LOCALAPPDATA"], L"C:\\Users\\kqUser\\AppData\\Local");
  // The user's TEMP (expanded with the user's profile) replaces the system's.
  EXPECT_EQ(b.values[L"TEMP"], L"C:\\Users\\kqUser\\AppData\\Local\\Temp");
  EXPECT_EQ(b.values[L"COMPUTERNAME"], L"KQ-LAPTOP");
  EXPECT_EQ(b.values[L"PATH"].substr(0, 20), L"C:\\Windows\\system32;");
  EXPECT_EQ(b.values.count(L"KQ_ONLY_HERE"), 0u);
  // Names must be in strictly ascending order, ignoring case, which also rules out duplicates.
  for (size_t i = 1; i < b.names.size(); ++i) EXPECT_LT(kq::text::icompare(b.names[i - 1], b.names[i]), 0);
}

TEST_F(EnvironmentBlockTest, InheritingAddsTheCallersVariablesUnderTheUsers) {
  SetEnvironmentVariableW(L"KQ_ONLY_HERE", L"x");
  // The caller's value must lose to the user's profile.
  SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Somewhere");
  HANDLE token = user_token();
  Block b = make_block(token, TRUE);
  CloseHandle(token);
  EXPECT_EQ(b.values[L"KQ_ONLY_HERE"], L"x");
  EXPECT_EQ(b.values[L"USERPROFILE"], L"C:\\Users\\kqUser");
}

TEST_F(EnvironmentBlockTest, WithoutATokenOnlyTheSystemsVariables) {
  Block b = make_block(nullptr, FALSE);
  EXPECT_EQ(b.values.count(L"USERPROFILE"), 0u);
  EXPECT_EQ(b.values[L"USERNAME"], L"SYSTEM");  // the system environment's own
  EXPECT_EQ(b.values[L"COMSPEC"], L"C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(b.values[L"TEMP"], L"C:\\Windows\\TEMP");
}

TEST_F(EnvironmentBlockTest, ATokenThatCannotBeQueriedIsRefused) {
  // Starts non-null so the test can see that the failed call clears it.
  LPVOID env = reinterpret_cast<LPVOID>(1);
  EXPECT_FALSE(CreateEnvironmentBlock(&env, reinterpret_cast<HANDLE>(0x7777), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(env, nullptr);
  HANDLE token = user_token(), blind = nullptr;
  // With only TOKEN_DUPLICATE access the token cannot be queried, so the call is denied.
  ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_DUPLICATE, nullptr, SecurityIdentification, TokenPrimary, &blind));
  EXPECT_FALSE(CreateEnvironmentBlock(&env, blind, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(blind);
  CloseHandle(token);
}

TEST_F(EnvironmentBlockTest, AProgramStartedWithTheBlockSeesIt) {
  HANDLE token = user_token();
  LPVOID env = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&env, token, FALSE));
  Options o;
  o.token = token;
  o.env = env;
  // Needed because the block holds wide strings.
  o.flags = CREATE_UNICODE_ENVIRONMENT;
  // The helper prints the named variable as it sees it.
  Child c = start(L"\"" + std::wstring(kq::testing::kUserHelper) + L"\" env USERPROFILE", o);
  std::string out = read_all(c.out);
  EXPECT_EQ(finish(c), 0u);
  close(c);
  DestroyEnvironmentBlock(env);
  CloseHandle(token);
  EXPECT_EQ(out, "C:\\Users\\kqUser\n");
  // The helper is 32-bit: its view of the program folder is the 32-bit one.
  std::string line;
  ASSERT_EQ(run_helper(L"env ProgramFiles", &line), 0u);
  EXPECT_EQ(line, "C:\\Program Files (x86)");
}

}  // namespace
