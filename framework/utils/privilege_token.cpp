/*
 * Opens the calling thread's token, changes privileges on it and later puts them back. Open sets
 * `token`, and sets `impersonating_self` when it had to impersonate. adjust_privilege fills
 * `previous`. restore_privileges replays `previous`, and close_privilege_token then releases both.
 */
#include "utils/privilege_token.h"

#include "exceptions/exceptions.h"

namespace tyk::systools {

void open_thread_token_for_privileges(privilege_token& t) {
  constexpr DWORD access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
  if (OpenThreadToken(GetCurrentThread(), access, FALSE, &t.token)) return;
  // ERROR_NO_TOKEN only means the thread is not impersonating; any other failure is final.
  if (GetLastError() != ERROR_NO_TOKEN)
    throw tyk::exceptions::error(GetLastError(), "Unable to obtain the thread access token!");
  // The thread gets its own copy of the process token, so later privilege changes land on that
  // copy and not on the process's token.
  if (!ImpersonateSelf(SecurityImpersonation))
    throw tyk::exceptions::error(GetLastError(), "Unable to assign the process impersonation token to the thread!");
  if (!OpenThreadToken(GetCurrentThread(), access, FALSE, &t.token)) {
    DWORD error = GetLastError();
    // The thread does not stay in an impersonation nobody will end.
    RevertToSelf();
    throw tyk::exceptions::error(error, "Unable to obtain the thread access token!");
  }
  // Set only once the token is open, so close ends only an impersonation that this record began.
  t.impersonating_self = true;
}

void adjust_privilege(privilege_token& t, bool enable, const std::wstring& name) {
  LUID luid{};
  if (!LookupPrivilegeValueW(nullptr, name.c_str(), &luid))
    throw tyk::exceptions::error(GetLastError(), L"Unable to lookup privilege '%ls'!", name.c_str());
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Luid = luid;
  wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  TOKEN_PRIVILEGES before{};
  DWORD size = 0;
  if (!AdjustTokenPrivileges(t.token, FALSE, &wanted, sizeof before, &before, &size))
    throw tyk::exceptions::error(GetLastError(), L"Unable to adjust token privilege '%ls'!", name.c_str());
  // The first recorded state wins: enabling and then disabling a name still restores the state it
  // had before the enable.
  if (t.previous.count(name)) return;
  // Windows lists only the privileges it changed: an empty list means the privilege was
  // already in the state asked for, and that is the state to come back to.
  t.previous[name] = before.PrivilegeCount > 0 ? (before.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0 : enable;
}

void restore_privileges(privilege_token& t) {
  // Each name is already in `previous`, so these calls leave the recorded states as they are.
  for (const auto& [name, enabled] : t.previous) adjust_privilege(t, enabled, name);
  t.previous.clear();
  close_privilege_token(t);
}

void close_privilege_token(privilege_token& t) {
  if (t.token) {
    CloseHandle(t.token);
    t.token = nullptr;
  }
  if (t.impersonating_self) {
    // Cleared before the revert, so a later close does not try a failed revert again.
    t.impersonating_self = false;
    if (!RevertToSelf())
      throw tyk::exceptions::error(GetLastError(), "Unable to remove the impersonation token from the thread!");
  }
}

}  // namespace tyk::systools
