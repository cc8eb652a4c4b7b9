// Privileges of the thread token and their restore.
#include <windows.h>

#include <thread>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "utils/privilege_token.h"

namespace {

namespace systools = tyk::systools;

// Whether the privilege is enabled in the token (the LUID of its name).
bool enabled(HANDLE token, const wchar_t* name) {
  LUID luid{};
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenPrivileges, buf.data(), size, &size));
  auto* p = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  for (DWORD i = 0; i < p->PrivilegeCount; ++i)
    if (p->Privileges[i].Luid.LowPart == luid.LowPart) return p->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
  return false;
}

HANDLE thread_token() {
  HANDLE t = nullptr;
  EXPECT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &t));
  return t;
}

class Privileges : public kq::testing::MachineTest {};

TEST_F(Privileges, RestoreReturnsEveryPrivilegeToItsOriginalState) {
  systools::privilege_token pt;
  systools::open_thread_token_for_privileges(pt);
  EXPECT_TRUE(pt.impersonating_self);  // the thread had no token
  HANDLE view = thread_token();        // the same token, kept to look at it afterwards
  // LocalSystem holds SeBackupPrivilege disabled and SeTcbPrivilege enabled.
  ASSERT_FALSE(enabled(view, SE_BACKUP_NAME));
  ASSERT_TRUE(enabled(view, SE_TCB_NAME));

  systools::adjust_privilege(pt, true, SE_BACKUP_NAME);
  EXPECT_TRUE(enabled(view, SE_BACKUP_NAME));
  systools::adjust_privilege(pt, true, SE_BACKUP_NAME);   // the first state stays recorded
  systools::adjust_privilege(pt, false, SE_BACKUP_NAME);  // changed again: still "disabled before"
  systools::adjust_privilege(pt, true, SE_BACKUP_NAME);
  // Enabling what is enabled changes nothing; the state to come back to is enabled.
  systools::adjust_privilege(pt, true, SE_TCB_NAME);
  systools::adjust_privilege(pt, false, SE_TCB_NAME);
  EXPECT_FALSE(enabled(view, SE_TCB_NAME));

  systools::restore_privileges(pt);
  EXPECT_FALSE(enabled(view, SE_BACKUP_NAME));
  EXPECT_TRUE(enabled(view, SE_TCB_NAME));
  EXPECT_TRUE(pt.previous.empty());
  EXPECT_EQ(pt.token, nullptr);
  CloseHandle(view);
  // The self-impersonation has ended.
  HANDLE none = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &none));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST_F(Privileges, UnknownPrivilegesAreErrors) {
  systools::privilege_token pt;
  systools::open_thread_token_for_privileges(pt);
  try {
    systools::adjust_privilege(pt, true, L"SeNoSuchPrivilege");
    ADD_FAILURE();
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Unable to lookup privilege 'SeNoSuchPrivilege'!");
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_NO_SUCH_PRIVILEGE));
  }
  systools::close_privilege_token(pt);
  EXPECT_FALSE(pt.impersonating_self);
}

}  // namespace
