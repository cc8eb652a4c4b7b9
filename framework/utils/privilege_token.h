// Enabling privileges on the calling thread's token and putting them back. A record
// belongs to the thread that opened it; restore and close must run there.
#pragma once
#include <windows.h>

#include <map>
#include <string>

namespace tyk::systools {

struct privilege_token {
  HANDLE token = nullptr;
  bool impersonating_self = false;  // the thread had no token of its own
  // Privilege name -> whether it was enabled before this record first changed it.
  std::map<std::wstring, bool> previous;
};

// Opens the thread token for privilege changes, impersonating the process when the
// thread has none.
void open_thread_token_for_privileges(privilege_token& token);
// Enables or disables a privilege; the state before the first change of that name is
// kept, so the restore returns to it.
void adjust_privilege(privilege_token& token, bool enable, const std::wstring& name);
// Puts every recorded privilege back, then closes the token.
void restore_privileges(privilege_token& token);
// Closes the token and ends the self-impersonation.
void close_privilege_token(privilege_token& token);

}  // namespace tyk::systools
