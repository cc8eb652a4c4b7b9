/*
 * Starts programs in the interactive user's desktop session from a service. SessionUserToken picks
 * the token: the caller's own when it already runs in the found session, otherwise the session
 * user's token from WTSQueryUserToken. GetActiveUserToken hands out only a token of another
 * session. LaunchInActiveUserSession builds that user's environment and starts the process on the
 * interactive desktop.
 */
#include "user_session.h"

#include <userenv.h>
#include <wtsapi32.h>

#include "utils/sessions.h"

namespace {

// The token a program of the active user's session is started with: that user's own
// (never the linked elevated one), or the caller's own when it runs in that session.
// Null, with the last error set, when nobody is logged on there.
HANDLE SessionUserToken(bool* ownSession) {
  *ownSession = false;
  DWORD session = 0;
  if (!tyk::systools::find_user_session(session)) {
    SetLastError(ERROR_NO_TOKEN);
    return nullptr;
  }
  DWORD own = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own)) return nullptr;
  HANDLE token = nullptr;
  // Opened with the rights that CreateProcessAsUserW needs of its token.
  if (own == session) {
    *ownSession = true;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &token))
      return nullptr;
    return token;
  }
  if (!WTSQueryUserToken(session, &token)) return nullptr;
  return token;
}

}  // namespace

bool GetActiveUserToken(HANDLE* token) {
  *token = nullptr;
  bool ownSession = false;
  HANDLE found = SessionUserToken(&ownSession);
  // A token of the caller's own session is closed and reported as none.
  if (found && ownSession) {
    CloseHandle(found);
    return false;
  }
  *token = found;
  return found != nullptr;
}

HANDLE LaunchInActiveUserSession(const std::wstring& executable, const std::wstring& arguments) {
  bool ownSession = false;
  HANDLE token = SessionUserToken(&ownSession);
  if (!token) return nullptr;
  LPVOID environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return nullptr;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  wchar_t desktop[] = L"WinSta0\\Default";
  startup.lpDesktop = desktop;
  // For example, executable C:\a.exe with arguments /q 5 gives "C:\a.exe" /q 5.
  // CreateProcessAsUserW may write to this buffer, hence data().
  std::wstring commandLine = executable.empty() ? arguments : L"\"" + executable + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessAsUserW(token, executable.empty() ? nullptr : executable.c_str(),
                                      arguments.empty() ? nullptr : commandLine.data(), nullptr, nullptr, FALSE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment, nullptr, &startup,
                                      &process);
  // Saved before the cleanup calls can overwrite the last error.
  DWORD error = GetLastError();
  DestroyEnvironmentBlock(environment);
  CloseHandle(token);
  if (!started) {
    SetLastError(error);
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}
