/*
 * Checks who the current thread or process runs as. CheckToken picks the token: the thread's while
 * it impersonates, else the process's. The Administrators and service-account checks read that
 * token through sid_holder SIDs. Win32 failures become tyk::exceptions::error. The two exported
 * checks rethrow any failure nested in an error naming the function.
 */
#include "utils/accounts.h"

#include <sddl.h>

#include <exception>
#include <vector>

#include "exceptions/exceptions.h"

namespace tyk::systools {

namespace {

// The thread's token, else the process's, for checks (closed by the holder).
class CheckToken {
 public:
  CheckToken() {
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, FALSE, &token_)) {
      // ERROR_NO_TOKEN only means the thread is not impersonating, so the process token stands in;
      // any other failure is real.
      if (GetLastError() != ERROR_NO_TOKEN)
        throw tyk::exceptions::error(GetLastError(), "Unable to open current thread token!");
      if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token_))
        throw tyk::exceptions::error(GetLastError(), "Unable to open default process token!");
    }
  }
  ~CheckToken() { CloseHandle(token_); }
  CheckToken(const CheckToken&) = delete;
  CheckToken& operator=(const CheckToken&) = delete;
  HANDLE get() const { return token_; }

 private:
  HANDLE token_ = nullptr;
};

// The TOKEN_USER of a token, in a buffer of the size it asks for.
std::vector<BYTE> token_user(HANDLE token, const char* size_failure, const char* read_failure) {
  DWORD size = 0;
  // The first call, with no buffer, is expected to fail with ERROR_INSUFFICIENT_BUFFER and report
  // the size; any other error is a real failure.
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    throw tyk::exceptions::error(GetLastError(), size_failure);
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    throw tyk::exceptions::error(GetLastError(), read_failure);
  return buffer;
}

}  // namespace

sid_holder::~sid_holder() {
  if (sid_) FreeSid(sid_);
}

sid_holder& sid_holder::operator=(sid_holder&& other) noexcept {
  if (this != &other) {
    // Frees the SID it already holds before taking the other's. The self check keeps a self-move
    // from freeing the SID it would then keep.
    if (sid_) FreeSid(sid_);
    sid_ = other.sid_;
    other.sid_ = nullptr;
  }
  return *this;
}

sid_holder make_nt_sid(DWORD first, DWORD second, BYTE count) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  // Only the first `count` sub-authorities are used; the rest are passed as zero.
  if (!AllocateAndInitializeSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, &sid))
    throw tyk::exceptions::error(GetLastError(), "AllocateAndInitializeSid");
  return sid_holder(sid);
}

bool is_admin_token(HANDLE token) {
  sid_holder admins = make_nt_sid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2);
  HANDLE duplicate = nullptr;
  // CheckTokenMembership needs an impersonation token, so a primary process token is duplicated at
  // identification level first. This is why CheckToken opens with TOKEN_DUPLICATE.
  if (!DuplicateToken(token, SecurityIdentification, &duplicate))
    throw tyk::exceptions::error(GetLastError(), "Unable to duplicate the access token!");
  BOOL member = FALSE;
  BOOL ok = CheckTokenMembership(duplicate, admins.get(), &member);
  // Read before CloseHandle, which could overwrite the last error.
  DWORD error = GetLastError();
  CloseHandle(duplicate);
  if (!ok) throw tyk::exceptions::error(error, "Unable to check token membership!");
  return member != FALSE;
}

std::wstring get_token_user_sid(HANDLE token) {
  std::vector<BYTE> user = token_user(token, "Cannot get the size of TOKEN_USER.", "Cannot get TOKEN_USER.");
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text))
    throw tyk::exceptions::error(GetLastError(), "Cannot convert SID to string.");
  std::wstring out = text;
  // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is released with LocalFree
  // once copied.
  LocalFree(text);
  return out;
}

std::wstring owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring sid;
  DWORD failure = ERROR_SUCCESS;
  try {
    sid = get_token_user_sid(token);
  } catch (const tyk::exceptions::error& e) {
    // The error is kept rather than thrown. The caller reads it through GetLastError, which is set
    // after CloseHandle so that call cannot overwrite it. ERROR_SUCCESS is left there on success.
    failure = e.code();
  }
  CloseHandle(token);
  SetLastError(failure);
  // A protected DACL ("P") with one allow ACE granting generic all to the process account,
  // inherited by child objects and containers ("OICI").
  return sid.empty() ? std::wstring() : L"D:P(A;OICI;GA;;;" + sid + L")";
}

}  // namespace tyk::systools

bool RunningUnderAdminAccount() {
  try {
    // Declared inside the try, so the token is closed before the catch runs.
    tyk::systools::CheckToken token;
    return tyk::systools::is_admin_token(token.get());
  } catch (...) {
    // The original exception stays reachable as the nested one.
    std::throw_with_nested(tyk::exceptions::error(tyk::exceptions::no_code, "RunningUnderAdminAccount"));
  }
}

bool RunningUnderServiceAccount() {
  try {
    tyk::systools::CheckToken token;
    std::vector<BYTE> user = tyk::systools::token_user(token.get(), "Unable to retrieve the size of user SID!",
                                                       "Unable to retrieve the user SID!");
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    for (DWORD rid : {SECURITY_LOCAL_SYSTEM_RID, SECURITY_LOCAL_SERVICE_RID, SECURITY_NETWORK_SERVICE_RID}) {
      // The SID made for each RID lives until the end of the full expression, so it is freed only
      // after EqualSid has read it.
      if (EqualSid(sid, tyk::systools::make_nt_sid(rid).get())) return true;
    }
    return false;
  } catch (...) {
    std::throw_with_nested(tyk::exceptions::error(tyk::exceptions::no_code, "RunningUnderServiceAccount"));
  }
}
