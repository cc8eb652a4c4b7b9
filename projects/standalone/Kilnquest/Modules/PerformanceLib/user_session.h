// Starting a program in the desktop session of the interactive user, as that user, from
// the service in session 0. Any thread; nothing throws.
#pragma once
#include <windows.h>

#include <string>

// The token of the user of the active session (the first active session of this computer,
// else the console's), for a service outside that session. False (no token) when there is
// no such session, when the caller runs in it itself, or when nobody is logged on there.
// The caller closes the token.
bool GetActiveUserToken(HANDLE* token);

// Starts `"executable" arguments` (the arguments alone when the executable is empty) in the
// active user's session with that user's own token and environment, no window, and none of
// the caller's handles; a caller that runs in that session itself starts it as itself.
// Returns the process handle, which the caller waits on and closes; null, with the last
// error set, when nothing was started (nobody logged on included: the program is never
// started under the service's own account).
HANDLE LaunchInActiveUserSession(const std::wstring& executable, const std::wstring& arguments);
