// Sessions, tokens and SIDs.
#include <sddl.h>
#include <wtsapi32.h>

#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "kq/testing/environment.h"
#include "proc_fixture.h"

namespace kq::testing {
namespace {

// Checks the session, token and SID calls against the machine's sessions. It covers WTS
// enumeration and queries, session changes made by kqmachine, the user's split token and its
// linked full token, and the process token with privilege adjustment. It also covers
// impersonation, SID parsing and account lookup. Small helpers wrap each call: sessions,
// query_text and query copy WTS buffers out and free them, sid_text and token_user turn SIDs into
// text, and token_info reads fixed-size information classes. is_admin checks Administrators
// membership on an impersonation token or, given null, on the calling thread's token. SessionTest
// reads session changes straight from the machine database's changes table in seq order.
constexpr wchar_t kUserSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";
// -2 is the pseudo-handle that GetCurrentThread returns, so OpenThreadToken with it means the
// calling thread.
const HANDLE kThisThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// The defaulted == compares every field, so whole session lists can be compared with EXPECT_EQ.
struct Session {
  DWORD id;
  std::wstring station;
  WTS_CONNECTSTATE_CLASS state;
  bool operator==(const Session&) const = default;
};

std::vector<Session> sessions() {
  PWTS_SESSION_INFOW info = nullptr;
  DWORD n = 0;
  // WTSEnumerateSessionsW requires Reserved 0 and Version 1.
  EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &n));
  std::vector<Session> out;
  for (DWORD i = 0; i < n; ++i) out.push_back({info[i].SessionId, info[i].pWinStationName, info[i].State});
  WTSFreeMemory(info);
  return out;
}

std::wstring query_text(DWORD session, WTS_INFO_CLASS cls) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  // A failed query returns a marker string instead of stopping, so a comparison against the
  // expected text shows the failure.
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes)) return L"<error>";
  std::wstring s(buf);
  // The byte count includes the terminating null: "kqUser" has 6 WCHARs, so it takes (6 + 1) × 2 =
  // 14 bytes.
  EXPECT_EQ(bytes, (s.size() + 1) * sizeof(WCHAR));
  WTSFreeMemory(buf);
  return s;
}

template <class T>
T query(DWORD session, WTS_INFO_CLASS cls) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  EXPECT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes));
  // Only fixed-size classes fit this helper. The size check catches a class mismatch, and the copy
  // is skipped when no buffer came back.
  EXPECT_EQ(bytes, sizeof(T));
  T v{};
  if (buf) std::memcpy(&v, buf, sizeof v);
  WTSFreeMemory(buf);
  return v;
}

std::wstring sid_text(PSID sid) {
  LPWSTR s = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(sid, &s));
  // If conversion failed, s stays null and the result is an empty string.
  std::wstring out = s ? s : L"";
  LocalFree(s);
  return out;
}

template <class T>
T token_info(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  T v{};
  DWORD len = 0;
  // The buffer is exactly sizeof v, so this works only for classes whose data has a fixed size.
  EXPECT_TRUE(GetTokenInformation(token, cls, &v, sizeof v, &len)) << GetLastError();
  return v;
}

std::wstring token_user(HANDLE token) {
  DWORD len = 0;
  // The first call is only a size probe and must fail with ERROR_INSUFFICIENT_BUFFER, setting len.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buf(len);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), len, &len));
  return sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// CheckTokenMembership requires an impersonation token. With a null token it checks the calling
// thread's effective token, which Impersonation relies on.
bool is_admin(HANDLE impersonation_token) {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  EXPECT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  BOOL member = FALSE;
  EXPECT_TRUE(CheckTokenMembership(impersonation_token, admins, &member));
  return member;
}

class SessionTest : public ProcessMachineTest {
 protected:
  std::vector<std::string> session_changes() {
    std::vector<std::string> out;
    // Each row comes back as "kind detail", for example "session.lock 1", in the order the changes
    // were logged.
    auto& s = machine::db().prepare("SELECT kind, detail FROM changes WHERE kind LIKE 'session.%' ORDER BY seq");
    while (s.step()) out.push_back(s.text(0) + " " + s.text(1));
    s.reset();
    return out;
  }
};

TEST_F(SessionTest, KqmachineEventsChangeWhatWtsAnswers) {
  // Session 0 is the disconnected services session; session 1 is the active console with a user
  // logged on.
  EXPECT_EQ(sessions(), (std::vector<Session>{{0, L"Services", WTSDisconnected}, {1, L"Console", WTSActive}}));
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  EXPECT_EQ(query_text(1, WTSUserName), L"kqUser");
  EXPECT_EQ(query_text(1, WTSDomainName), L"KQ-LAPTOP");
  EXPECT_EQ(query_text(0, WTSUserName), L"");
  EXPECT_EQ(query<DWORD>(1, WTSSessionId), 1u);
  EXPECT_EQ(query<DWORD>(1, WTSConnectState), static_cast<DWORD>(WTSActive));
  // WTS_CURRENT_SESSION means the caller's own session, and the test process runs in session 0.
  EXPECT_EQ(query<DWORD>(WTS_CURRENT_SESSION, WTSSessionId), 0u);  // this process's session

  // Every change is made by another process, kqmachine.
  ASSERT_EQ(run_tool("kqmachine session lock 1"), 0);
  auto ex = query<WTSINFOEXW>(1, WTSSessionInfoEx);
  EXPECT_EQ(ex.Data.WTSInfoExLevel1.SessionFlags, static_cast<LONG>(WTS_SESSIONSTATE_LOCK));
  EXPECT_EQ(std::wstring(ex.Data.WTSInfoExLevel1.UserName), L"kqUser");
  ASSERT_EQ(run_tool("kqmachine session unlock 1"), 0);
  ex = query<WTSINFOEXW>(1, WTSSessionInfoEx);
  EXPECT_EQ(ex.Data.WTSInfoExLevel1.SessionFlags, static_cast<LONG>(WTS_SESSIONSTATE_UNLOCK));

  // Logging off keeps the session but leaves it connected with no user, so it has no user token.
  ASSERT_EQ(run_tool("kqmachine session logoff 1"), 0);
  EXPECT_EQ(query_text(1, WTSUserName), L"");
  EXPECT_EQ(query<DWORD>(1, WTSConnectState), static_cast<DWORD>(WTSConnected));
  HANDLE token = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  // Logging on to a session that does not exist yet creates it, which makes three sessions.
  ASSERT_EQ(run_tool("kqmachine session logon 2"), 0);
  EXPECT_EQ(query_text(2, WTSUserName), L"kqUser");
  EXPECT_EQ(query<DWORD>(2, WTSConnectState), static_cast<DWORD>(WTSActive));
  EXPECT_EQ(sessions().size(), 3u);

  // Only the four changes that were carried out are logged, in the order they were made.
  EXPECT_EQ(session_changes(), (std::vector<std::string>{"session.lock 1", "session.unlock 1", "session.logoff 1",
                                                          "session.logon 2"}));

  // Changes that do not fit the session are refused and change nothing.
  std::string out;
  // These are refused: session 7 does not exist, session 1 is already logged off and session 2
  // already has a user. The non-numeric id exits with 2, not 1.
  EXPECT_EQ(run_tool("kqmachine session lock 7", &out), 1);
  EXPECT_EQ(run_tool("kqmachine session logoff 1", &out), 1);
  EXPECT_EQ(run_tool("kqmachine session logon 2", &out), 1);
  EXPECT_EQ(run_tool("kqmachine session logon x", &out), 2);
  // The refused commands added no rows to the change log.
  EXPECT_EQ(session_changes().size(), 4u);

  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  // An unknown session id gives ERROR_FILE_NOT_FOUND both for the information query and for the
  // token query.
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSUserName, &buf, &bytes));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(WTSQueryUserToken(9, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SessionTest, ConsoleSessionMayBeMissing) {
  // With no session marked as console, the call returns 0xFFFFFFFF, meaning there is no console
  // session.
  machine::db().exec("UPDATE sessions SET console=0");
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
}

TEST_F(SessionTest, UserTokenIsTheLimitedHalfOfASplitToken) {
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(token_user(token), kUserSid);
  EXPECT_EQ(token_info<DWORD>(token, TokenSessionId), 1u);
  // The token is the limited, non-elevated half of the user's split token, and it is a primary
  // token.
  EXPECT_EQ(token_info<DWORD>(token, TokenElevationType), static_cast<DWORD>(TokenElevationTypeLimited));
  EXPECT_EQ(token_info<TOKEN_ELEVATION>(token, TokenElevation).TokenIsElevated, 0u);
  EXPECT_EQ(token_info<DWORD>(token, TokenType), static_cast<DWORD>(TokenPrimary));

  // Membership is checked on an impersonation token; the primary one is refused.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  BOOL member = TRUE;
  // A primary token is refused with ERROR_NO_IMPERSONATION_TOKEN, so it has to be duplicated
  // first.
  EXPECT_FALSE(CheckTokenMembership(token, admins, &member));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
  HANDLE imp = nullptr;
  // An identification-level duplicate is enough for a membership check.
  ASSERT_TRUE(DuplicateToken(token, SecurityIdentification, &imp));
  EXPECT_FALSE(is_admin(imp));  // deny-only in the limited token

  // The linked token is the elevated half of the pair, and there Administrators counts.
  auto linked = token_info<TOKEN_LINKED_TOKEN>(token, TokenLinkedToken);
  ASSERT_NE(linked.LinkedToken, nullptr);
  EXPECT_EQ(token_info<DWORD>(linked.LinkedToken, TokenElevationType), static_cast<DWORD>(TokenElevationTypeFull));
  EXPECT_EQ(token_info<TOKEN_ELEVATION>(linked.LinkedToken, TokenElevation).TokenIsElevated, 1u);
  HANDLE full = nullptr;
  ASSERT_TRUE(DuplicateToken(linked.LinkedToken, SecurityIdentification, &full));
  EXPECT_TRUE(is_admin(full));

  // The system may move a token to another session.
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &copy));
  DWORD session = 3;
  // Setting TokenSessionId changes only the copy, as the next two checks show: the copy reads 3
  // and the original still reads 1.
  EXPECT_TRUE(SetTokenInformation(copy, TokenSessionId, &session, sizeof session));
  EXPECT_EQ(token_info<DWORD>(copy, TokenSessionId), 3u);
  EXPECT_EQ(token_info<DWORD>(token, TokenSessionId), 1u);

  // All five handles are closed, including the linked token handle that GetTokenInformation
  // returned.
  for (HANDLE h : {token, imp, linked.LinkedToken, full, copy}) CloseHandle(h);
}

TEST_F(SessionTest, ProcessStartedAsTheSessionUser) {
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  Options o;
  o.token = token;
  o.flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  // The token decides, whatever the environment the child inherits says.
  Child c;
  {
    // The variables are set only for this scope, so only the child started inside inherits them.
    // It still reports session 1 and the user's SID, which come from the token.
    ScopedEnvironment claims({{"KQ_SESSION", "0"}, {"KQ_ELEVATED", "1"}, {"KQ_USER_SID", "S-1-5-18"}});
    c = start(child(L"argv"), o);
  }
  Json::Value info = json(read_all(c.out));
  EXPECT_EQ(finish(c), 0u);
  EXPECT_EQ(info["session"].asUInt(), 1u);
  EXPECT_EQ(info["user"].asString(), text::to_utf8(kUserSid));
  close(c);

  // There it is not LocalSystem and may not take session tokens.
  c = start(child(L"wtstoken"), o);
  // The child prints the error of its own token request. It runs as the session user, who lacks
  // the needed privilege.
  EXPECT_EQ(read_line(c.out), std::to_string(ERROR_PRIVILEGE_NOT_HELD));
  finish(c);
  close(c);
  CloseHandle(token);
}

TEST_F(SessionTest, ProcessTokenAndPrivileges) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token));
  EXPECT_EQ(token_user(token), L"S-1-5-18");
  // The process token is not split, so its elevation type is Default and there is no linked token
  // to read.
  EXPECT_EQ(token_info<DWORD>(token, TokenElevationType), static_cast<DWORD>(TokenElevationTypeDefault));
  EXPECT_EQ(token_info<TOKEN_ELEVATION>(token, TokenElevation).TokenIsElevated, 1u);
  TOKEN_LINKED_TOKEN linked{};
  DWORD len = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &len));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));

  LUID backup, create_token;
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &backup));
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_CREATE_TOKEN_NAME, &create_token));
  EXPECT_EQ(backup.LowPart, 17u);
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &backup));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

  // The struct has the same layout as TOKEN_PRIVILEGES with room for two entries, so it can be
  // passed through a cast.
  struct {
    DWORD count;
    LUID_AND_ATTRIBUTES p[2];
  } want{2, {{backup, SE_PRIVILEGE_ENABLED}, {create_token, SE_PRIVILEGE_ENABLED}}}, before{};
  DWORD ret = 0;
  // Too small for the previous state: nothing changes.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, reinterpret_cast<PTOKEN_PRIVILEGES>(&want), 4,
                                     reinterpret_cast<PTOKEN_PRIVILEGES>(&before), &ret));
  // The 4-byte length covers only the count field, so the previous state cannot be written and
  // nothing is changed. The later before.count of 1, with backup still listed as disabled,
  // confirms it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The system has no SeCreateTokenPrivilege: done, but not all assigned.
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, reinterpret_cast<PTOKEN_PRIVILEGES>(&want), sizeof before,
                                    reinterpret_cast<PTOKEN_PRIVILEGES>(&before), &ret));
  // The call returns TRUE but still sets ERROR_NOT_ALL_ASSIGNED, so the last error has to be
  // checked even on success.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  // before lists only the privileges that actually changed. Backup was disabled before this call;
  // create_token is missing because the token does not hold it.
  ASSERT_EQ(before.count, 1u);
  EXPECT_EQ(before.p[0].Luid.LowPart, backup.LowPart);
  EXPECT_EQ(before.p[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
  // A second handle sees the same token.
  HANDLE again = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &again));
  len = 0;
  // The return value is ignored because this call only fills in len.
  GetTokenInformation(again, TokenPrivileges, nullptr, 0, &len);
  std::vector<BYTE> buf(len);
  ASSERT_TRUE(GetTokenInformation(again, TokenPrivileges, buf.data(), len, &len));
  auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  bool enabled = false;
  for (DWORD i = 0; i < tp->PrivilegeCount; ++i)
    if (tp->Privileges[i].Luid.LowPart == backup.LowPart) enabled = tp->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
  EXPECT_TRUE(enabled);
  // Restoring from the previous state.
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, reinterpret_cast<PTOKEN_PRIVILEGES>(&before), 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(again);
  CloseHandle(token);
}

TEST_F(SessionTest, Impersonation) {
  HANDLE t = nullptr;
  // Before any impersonation the thread has no token of its own, so the open fails with
  // ERROR_NO_TOKEN.
  EXPECT_FALSE(OpenThreadToken(kThisThread, TOKEN_QUERY, TRUE, &t));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_TRUE(is_admin(nullptr));  // LocalSystem

  HANDLE user = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &user));
  ASSERT_TRUE(ImpersonateLoggedOnUser(user));
  ASSERT_TRUE(OpenThreadToken(kThisThread, TOKEN_QUERY, TRUE, &t));
  EXPECT_EQ(token_user(t), kUserSid);
  EXPECT_FALSE(is_admin(nullptr));  // the check follows the thread's token
  CloseHandle(t);
  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(kThisThread, TOKEN_QUERY, TRUE, &t));
  EXPECT_TRUE(is_admin(nullptr));

  // ImpersonateSelf gives the thread a copy of the process token, still LocalSystem, at the
  // requested level.
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  ASSERT_TRUE(OpenThreadToken(kThisThread, TOKEN_QUERY, TRUE, &t));
  EXPECT_EQ(token_user(t), L"S-1-5-18");
  EXPECT_EQ(token_info<DWORD>(t, TokenImpersonationLevel), static_cast<DWORD>(SecurityImpersonation));
  CloseHandle(t);
  RevertToSelf();
  CloseHandle(user);
}

TEST_F(SessionTest, SidsAndAccounts) {
  struct Case {
    const wchar_t* text;
    const wchar_t* canonical;  // null: invalid
  };
  // Accepted inputs include a lower-case prefix, a hex authority (0x10 becomes 16) and the alias
  // BA. 4294967296 is 2^32, one past the largest DWORD sub-authority, and the 16 sub-authorities
  // in the long case are one more than a SID may hold.
  const Case cases[] = {{L"S-1-5-18", L"S-1-5-18"},
                        {L"S-1-5-21-1-2-3-1001", L"S-1-5-21-1-2-3-1001"},
                        {L"BA", L"S-1-5-32-544"},
                        {L"s-1-1-0", L"S-1-1-0"},
                        {L"S-1-0x10-1", L"S-1-16-1"},
                        {L"S-1", nullptr},
                        {L"S-2-5-18", nullptr},
                        {L"S-1-5-x", nullptr},
                        {L"S-1-5-4294967296", nullptr},
                        {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
                        {L"", nullptr}};
  for (const auto& c : cases) {
    PSID sid = nullptr;
    BOOL ok = ConvertStringSidToSidW(c.text, &sid);
    EXPECT_EQ(ok != FALSE, c.canonical != nullptr) << text::to_utf8(c.text);
    if (!ok) {
      // Every rejected string reports ERROR_INVALID_SID.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
      continue;
    }
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(sid_text(sid), c.canonical);
    LocalFree(sid);
  }

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr, ba = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &admins));
  ASSERT_TRUE(ConvertStringSidToSidW(L"BA", &ba));
  EXPECT_TRUE(EqualSid(admins, ba));
  // Two sub-authorities give 16 bytes: an 8-byte header (revision, count and 6-byte authority)
  // plus 2 × 4 bytes.
  EXPECT_EQ(GetLengthSid(admins), 16u);
  EXPECT_TRUE(IsWellKnownSid(admins, WinBuiltinAdministratorsSid));

  struct Account {
    const wchar_t* sid;
    const wchar_t* name;
    const wchar_t* domain;
    SID_NAME_USE use;
  };
  const Account accounts[] = {{kUserSid, L"kqUser", L"KQ-LAPTOP", SidTypeUser},
                              {L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
                              {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
                              {L"S-1-1-0", L"Everyone", L"", SidTypeWellKnownGroup}};
  for (const auto& a : accounts) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(a.sid, &sid));
    DWORD cn = 0, cd = 0;
    SID_NAME_USE use;
    // The probe with null buffers fails and reports sizes that include the terminator, so cn is
    // the name length plus one.
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid, nullptr, &cn, nullptr, &cd, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(cn, wcslen(a.name) + 1);
    // The strings are sized to the probed counts so the terminator lands inside them. After the
    // call cn excludes it, and c_str cuts the comparison at the first null.
    std::wstring name(cn, L'\0'), domain(cd, L'\0');
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name.data(), &cn, domain.data(), &cd, &use));
    EXPECT_EQ(std::wstring(name.c_str()), a.name);
    EXPECT_EQ(std::wstring(domain.c_str()), a.domain);
    EXPECT_EQ(cn, wcslen(a.name));
    EXPECT_EQ(use, a.use);
    LocalFree(sid);
  }
  PSID unknown = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-9-9-9-500", &unknown));
  DWORD cn = 0, cd = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountSidW(nullptr, unknown, nullptr, &cn, nullptr, &cd, &use));
  // A SID in an unknown domain cannot be mapped to an account and reports ERROR_NONE_MAPPED.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  LocalFree(unknown);
  // ba came from ConvertStringSidToSidW and is freed with LocalFree. admins came from
  // AllocateAndInitializeSid and needs FreeSid.
  LocalFree(ba);
  FreeSid(admins);
}

}  // namespace
}  // namespace kq::testing
