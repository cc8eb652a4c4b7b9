// Who the process or thread runs as: token and account checks. Failures throw
// tyk::exceptions::error with the Win32 code and a message naming what failed.
#pragma once
#include <windows.h>

#include <string>

// The thread's token (else the process's) is a member of Administrators. Errors are
// rethrown nested in an error named after the function (code -1).
bool RunningUnderAdminAccount();
// The token's user is LocalSystem, LocalService or NetworkService. Errors as above.
bool RunningUnderServiceAccount();

namespace tyk::systools {

// A SID made with AllocateAndInitializeSid, freed with FreeSid when the holder goes.
class sid_holder {
 public:
  sid_holder() = default;
  explicit sid_holder(PSID sid) : sid_(sid) {}
  ~sid_holder();
  sid_holder(sid_holder&& other) noexcept : sid_(other.sid_) { other.sid_ = nullptr; }
  sid_holder& operator=(sid_holder&& other) noexcept;
  sid_holder(const sid_holder&) = delete;
  sid_holder& operator=(const sid_holder&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// An NT-authority SID with one or two sub-authorities (LocalSystem: 18; Administrators:
// 32, 544); throws with the last error and "AllocateAndInitializeSid".
sid_holder make_nt_sid(DWORD first, DWORD second = 0, BYTE count = 1);

bool is_admin_token(HANDLE token);
// "S-1-5-18", ...
std::wstring get_token_user_sid(HANDLE token);

// "D:P(A;OICI;GA;;;<the process's account>)": nobody but the account reaches what is
// made with it. Empty, with the last error, when the account cannot be told.
std::wstring owner_only_descriptor();

}  // namespace tyk::systools
