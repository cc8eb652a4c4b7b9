// Terminal Services sessions: which one is active and who is logged on there.
#pragma once
#include <windows.h>

#include <string>

namespace tyk::systools {

// The active session. Outside a service account: the console session. Under one: the
// first active session of the local server. Throws tyk::exceptions::error
// "Cannot get active session ID." when there is none.
DWORD get_active_session_id();
// The token of the active session's user (closed by the caller).
HANDLE get_interactive_user_token();
// Empty when it cannot be read.
std::wstring get_session_user_name(DWORD session_id);
// A session with a logged-on user: the first active one, else the console's.
bool find_user_session(DWORD& session_id);
// The event "Session\<id>\<name>" of the user's session exists.
bool session_event_exists(const std::wstring& name);

}  // namespace tyk::systools
