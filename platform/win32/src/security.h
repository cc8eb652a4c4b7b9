// SIDs and access tokens of the stand-in.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace kq::win32 {

// A SID in its binary Windows layout.
using Sid = std::vector<BYTE>;

// "S-1-5-18" or an SDDL alias ("SY", "BA", ...); empty when malformed.
Sid sid_from_string(std::wstring_view text);
std::wstring sid_to_string(const void* sid);
// Checks the layout within `max` bytes.
bool sid_valid(const void* sid, size_t max = 8 + 4 * SID_MAX_SUB_AUTHORITIES);
size_t sid_length(const void* sid);

constexpr wchar_t kLocalSystemSid[] = L"S-1-5-18";
constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";

// An access token. The user, session and elevation are those of a process of the machine
// (or of a session's user); the groups and privileges follow from them as on Windows.
class Token : public Object {
 public:
  struct Group {
    std::wstring sid;
    DWORD attributes;
  };

  // A primary token for the user; admin_user from the machine's users table.
  static std::shared_ptr<Token> make(const std::wstring& user_sid, DWORD session, bool elevated);
  std::shared_ptr<Token> duplicate(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) const;
  // The other half of an administrator's split token; null for any other token.
  std::shared_ptr<Token> linked() const;

  const std::wstring& user_sid() const { return user_sid_; }
  bool is_system() const { return user_sid_ == kLocalSystemSid; }
  bool elevated() const { return elevated_; }
  TOKEN_TYPE type() const { return type_; }
  SECURITY_IMPERSONATION_LEVEL level() const { return level_; }
  TOKEN_ELEVATION_TYPE elevation_type() const;
  DWORD session() const;
  void set_session(DWORD session);
  std::vector<Group> groups() const;
  // Enabled group (not deny-only) or the user itself.
  bool is_member(const std::wstring& sid) const;

  std::vector<LUID_AND_ATTRIBUTES> privileges() const;
  bool has_privilege_enabled(DWORD luid_low) const;
  std::mutex& privilege_lock() const { return mu_; }
  // Under privilege_lock().
  std::vector<LUID_AND_ATTRIBUTES>& privileges_locked() { return privileges_; }

 private:
  Token() = default;

  std::wstring user_sid_;
  bool admin_user_ = false;
  bool elevated_ = false;
  TOKEN_TYPE type_ = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level_ = SecurityAnonymous;
  mutable std::mutex mu_;
  DWORD session_ = 0;
  std::vector<LUID_AND_ATTRIBUTES> privileges_;
};

// Gives a file or folder just created the descriptor of `security` (owner, group and DACL
// as present in it); ERROR_SUCCESS without attributes or descriptor. The caller removes
// the new object again when this fails.
DWORD apply_creation_security(const std::wstring& full_path, const SECURITY_ATTRIBUTES* security);
// The host mode a file or folder is created with under `security`: the owner's alone (0600,
// 0700) for a descriptor that lets only the system, administrators and the owner in, so
// that nobody else can open it in the moment before its descriptor is stored; else the
// usual 0644 or 0755.
unsigned creation_mode(const SECURITY_ATTRIBUTES* security, bool directory);

// This process's primary token (one object: a change through one handle shows in all).
std::shared_ptr<Token> process_token();
// The calling thread's impersonation token, null when it does not impersonate.
std::shared_ptr<Token> thread_token();
// The token a check is made against: the thread's if it impersonates, else the process's.
std::shared_ptr<Token> effective_token();
// The token behind a handle; null with ERROR_INVALID_HANDLE, or ERROR_ACCESS_DENIED
// when the handle lacks rights in `need`.
std::shared_ptr<Token> token_from_handle(HANDLE h, DWORD need);

}  // namespace kq::win32
