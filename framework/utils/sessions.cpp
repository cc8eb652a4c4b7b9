/*
 * Finds the Terminal Services session a user works in and reads facts about it. first_active scans
 * one server's session list for the first WTSActive entry. get_active_session_id and
 * find_user_session both build on it, with the console session as their other source. The token,
 * user name and event lookups take their session id from those two functions.
 */
#include "utils/sessions.h"

#include <wtsapi32.h>

#include "exceptions/exceptions.h"
#include "utils/accounts.h"

namespace tyk::systools {

namespace {

constexpr char kNoActiveSession[] = "Cannot get active session ID.";
// The value WTSGetActiveConsoleSessionId returns when no session is attached to the console; here
// it means "no session" throughout.
constexpr DWORD kNone = 0xFFFFFFFF;

// The first active session of a server; kNone when there is none. False when the list
// cannot be read.
bool first_active(HANDLE server, DWORD* id) {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  // A failed enumeration leaves *id untouched and the Win32 error in GetLastError for the caller.
  if (!WTSEnumerateSessionsW(server, 0, 1, &sessions, &count)) return false;
  *id = kNone;
  for (DWORD i = 0; i < count; ++i)
    if (sessions[i].State == WTSActive) {
      *id = sessions[i].SessionId;
      break;
    }
  WTSFreeMemory(sessions);
  return true;
}

}  // namespace

DWORD get_active_session_id() {
  if (!RunningUnderServiceAccount()) {
    DWORD id = WTSGetActiveConsoleSessionId();
    if (id == kNone) throw tyk::exceptions::error(tyk::exceptions::no_code, kNoActiveSession);
    return id;
  }
  DWORD id = kNone;
  // A failed enumeration reports its Win32 error. A list with no active session has no error to
  // report, so it throws with no_code.
  if (!first_active(WTS_CURRENT_SERVER_HANDLE, &id)) throw tyk::exceptions::error(GetLastError(), kNoActiveSession);
  if (id == kNone) throw tyk::exceptions::error(tyk::exceptions::no_code, kNoActiveSession);
  return id;
}

HANDLE get_interactive_user_token() {
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(get_active_session_id(), &token) || !token)
    throw tyk::exceptions::error(GetLastError(), "failed to get token of user on interactive session");
  return token;
}

std::wstring get_session_user_name(DWORD session_id) {
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSUserName, &name, &bytes) || !name)
    return {};
  std::wstring out = name;
  WTSFreeMemory(name);
  return out;
}

bool find_user_session(DWORD& session_id) {
  wchar_t computer[16];
  DWORD size = 16;
  if (!GetComputerNameW(computer, &size)) return false;
  DWORD id = kNone;
  // A failed enumeration is ignored here and falls through to the console session.
  if (HANDLE server = WTSOpenServerW(computer)) {
    first_active(server, &id);
    WTSCloseServer(server);
  }
  if (id == kNone) id = WTSGetActiveConsoleSessionId();
  // session_id is written even when the function then returns false, possibly as kNone.
  session_id = id;
  // True only for a known session whose user name is not empty; an empty name is taken as no
  // logged-on user.
  return id != kNone && !get_session_user_name(id).empty();
}

bool session_event_exists(const std::wstring& name) {
  DWORD id = 0;
  if (!find_user_session(id)) return false;
  std::wstring full = L"Session\\" + std::to_wstring(id) + L"\\" + name;
  // SYNCHRONIZE is the only access requested, because the handle serves just to test that the
  // event exists. It is closed at once.
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, full.c_str());
  if (!event) return false;
  CloseHandle(event);
  return true;
}

}  // namespace tyk::systools
