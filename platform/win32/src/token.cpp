// Access tokens: the process's, impersonation, groups and privileges.
#include <cstdio>
#include <cstddef>
#include <cstring>

#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "process.h"
#include "security.h"

namespace text = kq::text;

namespace kq::win32 {

namespace {

// The only thread handle OpenThreadToken and SetThreadToken accept; any other handle fails with
// ERROR_INVALID_HANDLE, so only the calling thread's impersonation can be read or set.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Privilege names and their LUIDs (the low part; the high part is 0), as on Windows.
struct PrivilegeName {
  // Looked up by LookupPrivilegeValueW without regard to case.
  const wchar_t* name;
  DWORD luid;
};
// The single table that both privilege lookups scan in order; the Held tables below name their
// privileges only by these LUIDs.
const PrivilegeName kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},           {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},            {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeMachineAccountPrivilege", 6},        {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},              {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},           {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},           {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14}, {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16},      {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},              {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},                {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22},    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},       {L"SeUndockPrivilege", 25},
    {L"SeSyncAgentPrivilege", 26},            {L"SeEnableDelegationPrivilege", 27},
    {L"SeManageVolumePrivilege", 28},         {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},         {L"SeTrustedCredManAccessPrivilege", 31},
    {L"SeRelabelPrivilege", 32},              {L"SeIncreaseWorkingSetPrivilege", 33},
    {L"SeTimeZonePrivilege", 34},             {L"SeCreateSymbolicLinkPrivilege", 35},
    {L"SeDelegateSessionUserImpersonatePrivilege", 36}};

// Attributes of a privilege that is on now and was on from the start; 0 in the tables below means
// held but off.
constexpr DWORD kOn = SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT;
// The LUID of SeTcbPrivilege in kPrivileges; linked tokens and SetTokenInformation check it with
// has_privilege_enabled.
constexpr DWORD kTcb = 7;

struct Held {
  DWORD luid;
  DWORD attributes;
};
// What each kind of account holds, as a Windows 10 token shows it.
const Held kSystemPrivileges[] = {
    {3, 0},   {4, kOn}, {5, 0},   {7, kOn},  {8, 0},   {9, 0},   {10, 0},  {11, kOn}, {12, 0},  {13, kOn},
    {14, kOn}, {15, kOn}, {16, kOn}, {17, 0}, {18, 0},  {19, 0},  {20, kOn}, {21, kOn}, {22, 0},  {23, kOn},
    {25, 0},  {28, 0},  {29, kOn}, {30, kOn}, {33, kOn}, {34, kOn}, {35, kOn}, {36, kOn}};
// Given by Token::make to the two user SIDs it treats as services; groups() gives the same two
// SIDs a different logon group.
const Held kServicePrivileges[] = {{3, 0}, {5, 0}, {19, 0}, {21, kOn}, {23, kOn}, {25, 0},
                                   {29, kOn}, {30, kOn}, {33, 0}, {34, 0}};
// Used only for elevated admin users. A non-elevated admin falls through to kUserPrivileges, so
// enabling these needs an elevated token, not just admin membership.
const Held kAdminPrivileges[] = {{5, 0},  {8, 0},   {9, 0},   {10, 0}, {11, 0}, {12, 0},  {13, 0},  {14, 0},
                                 {15, 0}, {17, 0},  {18, 0},  {19, 0}, {20, 0}, {22, 0},  {23, kOn}, {24, 0},
                                 {25, 0}, {28, 0},  {29, kOn}, {30, kOn}, {33, 0}, {34, 0}, {35, 0},  {36, 0}};
const Held kUserPrivileges[] = {{19, 0}, {23, kOn}, {25, 0}, {33, 0}, {34, 0}};

// The calling thread's impersonation token; null means none, and effective_token then falls back
// to the process token. Each thread has its own, so one thread's impersonation never affects
// another.
thread_local std::shared_ptr<Token> t_impersonation;

// Maps generic rights to the token's own rights and strips the generic bits. For example,
// GENERIC_READ | TOKEN_ADJUST_DEFAULT becomes TOKEN_READ | TOKEN_ADJUST_DEFAULT, and
// MAXIMUM_ALLOWED becomes TOKEN_ALL_ACCESS.
DWORD token_access(DWORD a) {
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= TOKEN_ALL_ACCESS;
  if (a & GENERIC_READ) a |= TOKEN_READ;
  if (a & GENERIC_WRITE) a |= TOKEN_WRITE;
  if (a & GENERIC_EXECUTE) a |= TOKEN_EXECUTE;
  return a & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

// Serialises a token query into the caller's buffer: fixed part first, SIDs after it.
class Out {
 public:
  // `fixed` is the byte size of the structure that goes before the SIDs, including any array of
  // SID_AND_ATTRIBUTES.
  explicit Out(size_t fixed) : fixed_(fixed) {}
  // Returns the SID's byte offset from the start of the caller's buffer, so the caller can set a
  // pointer to buf + offset. With fixed 16, a first SID of 10 bytes lands at 16, gets 2 padding
  // bytes, and the next one starts at 28.
  size_t add_sid(const std::wstring& s) {
    Sid sid = sid_from_string(s);
    size_t at = fixed_ + sids_.size();
    sids_.insert(sids_.end(), sid.begin(), sid.end());
    // Keep the next SID aligned.
    while (sids_.size() % 4) sids_.push_back(0);
    return at;
  }
  // The total the caller must allow. It is final only after every add_sid, so callers add all SIDs
  // before checking the buffer length.
  size_t size() const { return fixed_ + sids_.size(); }
  // Writes only the SID area; the caller fills the fixed part itself and must already have checked
  // that the buffer holds size() bytes.
  void copy_sids(BYTE* buffer) const { std::memcpy(buffer + fixed_, sids_.data(), sids_.size()); }

 private:
  size_t fixed_;
  std::vector<BYTE> sids_;
};

// Three distinct integrity SIDs: the local system gets its own, elevated tokens the next, and
// every other token the last. The result feeds TokenIntegrityLevel and the last entry of groups().
std::wstring integrity_of(const Token& t) {
  if (t.is_system()) return L"S-1-16-16384";
  return t.elevated() ? L"S-1-16-12288" : L"S-1-16-8192";
}

}  // namespace

// Builds a fresh token on each call, with no state shared with earlier tokens of the same user. A
// failing database call may throw, and OpenProcessToken catches that as ERROR_GEN_FAILURE.
std::shared_ptr<Token> Token::make(const std::wstring& user_sid, DWORD session, bool elevated) {
  auto t = std::shared_ptr<Token>(new Token);
  t->user_sid_ = user_sid;
  t->session_ = session;
  bool system = user_sid == kLocalSystemSid;
  bool admin = system;
  if (!system) {
    // A user with no row reads as not admin, because step() is then false.
    auto& s = kq::machine::db().prepare("SELECT admin FROM users WHERE sid=?1");
    s.bind(1, text::to_utf8(user_sid));
    admin = s.step() && s.int64(0) != 0;
    // The statement comes back by reference from the database, so it is reset to leave it ready
    // for the next make.
    s.reset();
  }
  t->admin_user_ = admin;
  // Elevation is only granted, never invented. The system is always elevated, an admin only when
  // the caller asks, and a plain user never is, whatever `elevated` says.
  t->elevated_ = system || (admin && elevated);
  t->type_ = TokenPrimary;
  auto give = [&](const Held* held, size_t n) {
    for (size_t i = 0; i < n; ++i) t->privileges_.push_back(LUID_AND_ATTRIBUTES{LUID{held[i].luid, 0}, held[i].attributes});
  };
  if (system) give(kSystemPrivileges, std::size(kSystemPrivileges));
  else if (user_sid == L"S-1-5-19" || user_sid == L"S-1-5-20") give(kServicePrivileges, std::size(kServicePrivileges));
  else if (t->elevated_) give(kAdminPrivileges, std::size(kAdminPrivileges));
  else give(kUserPrivileges, std::size(kUserPrivileges));
  return t;
}

// Copies every field under the source's lock, so a concurrent AdjustTokenPrivileges on the source
// is seen either wholly or not at all. Privilege changes to the copy never reach the source.
std::shared_ptr<Token> Token::duplicate(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) const {
  auto t = std::shared_ptr<Token>(new Token);
  std::lock_guard lock(mu_);
  t->user_sid_ = user_sid_;
  t->admin_user_ = admin_user_;
  t->elevated_ = elevated_;
  t->type_ = type;
  // A primary copy carries SecurityAnonymous, so a level read back only means something on
  // impersonation tokens.
  t->level_ = type == TokenImpersonation ? level : SecurityAnonymous;
  t->session_ = session_;
  t->privileges_ = privileges_;
  return t;
}

// For an admin user it returns a newly made token of the opposite elevation; system and non-admin
// tokens have none (null), which GetTokenInformation reports as ERROR_NO_SUCH_LOGON_SESSION.
std::shared_ptr<Token> Token::linked() const {
  if (!admin_user_ || is_system()) return nullptr;
  auto other = make(user_sid_, session(), !elevated_);
  // Only a caller with SeTcbPrivilege gets a linked token it can start processes with.
  if (!process_token()->has_privilege_enabled(kTcb)) {
    other->type_ = TokenImpersonation;
    other->level_ = SecurityIdentification;
  }
  return other;
}

// Default for the system and for users outside the administrators; otherwise Full or Limited,
// following elevated_.
TOKEN_ELEVATION_TYPE Token::elevation_type() const {
  if (is_system() || !admin_user_) return TokenElevationTypeDefault;
  return elevated_ ? TokenElevationTypeFull : TokenElevationTypeLimited;
}

DWORD Token::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

void Token::set_session(DWORD s) {
  std::lock_guard lock(mu_);
  session_ = s;
}

// Rebuilt on each call from the user, admin and elevation flags; nothing is stored. The integrity
// group always comes last.
std::vector<Token::Group> Token::groups() const {
  constexpr DWORD kOnGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  std::vector<Group> g;
  if (is_system()) {
    g.push_back({kAdministratorsSid, DWORD(SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER)});
    g.push_back({L"S-1-1-0", kOnGroup});
    g.push_back({L"S-1-5-11", kOnGroup});
  } else {
    g.push_back({L"S-1-1-0", kOnGroup});
    if (admin_user_)
      g.push_back({kAdministratorsSid, elevated_ ? DWORD(kOnGroup | SE_GROUP_OWNER) : DWORD(SE_GROUP_USE_FOR_DENY_ONLY)});
    g.push_back({L"S-1-5-32-545", kOnGroup});
    bool service = user_sid_ == L"S-1-5-19" || user_sid_ == L"S-1-5-20";
    g.push_back({service ? L"S-1-5-6" : L"S-1-5-4", kOnGroup});
    if (!service) g.push_back({L"S-1-2-1", kOnGroup});
    g.push_back({L"S-1-5-11", kOnGroup});
    g.push_back({L"S-1-5-15", kOnGroup});
    g.push_back({L"S-1-2-0", kOnGroup});
  }
  g.push_back({integrity_of(*this), SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED});
  return g;
}

// The user SID matches at once. Otherwise the first group with that SID decides, and it counts
// only when enabled and not deny-only. For example, a limited admin asking about
// kAdministratorsSid gets false.
bool Token::is_member(const std::wstring& sid) const {
  if (sid == user_sid_) return true;
  for (const auto& g : groups())
    if (g.sid == sid) return (g.attributes & SE_GROUP_ENABLED) && !(g.attributes & SE_GROUP_USE_FOR_DENY_ONLY);
  return false;
}

std::vector<LUID_AND_ATTRIBUTES> Token::privileges() const {
  std::lock_guard lock(mu_);
  return privileges_;
}

// False both for a privilege the token lacks and for one it holds disabled.
bool Token::has_privilege_enabled(DWORD luid) const {
  std::lock_guard lock(mu_);
  for (const auto& p : privileges_)
    if (p.Luid.LowPart == luid && p.Luid.HighPart == 0) return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  return false;
}

// Built once, on first call, from identity(). The shared_ptr is heap-allocated and never freed, so
// it survives static destruction. Every caller shares this one Token, so privileges adjusted
// through any handle to it change it for the whole process.
std::shared_ptr<Token> process_token() {
  static std::shared_ptr<Token>* t = [] {
    const Identity& me = identity();
    return new std::shared_ptr<Token>(Token::make(me.user_sid, me.session, me.elevated));
  }();
  return *t;
}

std::shared_ptr<Token> thread_token() { return t_impersonation; }

std::shared_ptr<Token> effective_token() { return t_impersonation ? t_impersonation : process_token(); }

// Fails with ERROR_INVALID_HANDLE when the handle holds no Token, and with ERROR_ACCESS_DENIED
// when any bit of `need` is missing from the handle's granted access.
std::shared_ptr<Token> token_from_handle(HANDLE h, DWORD need) {
  auto t = handle_get_as<Token>(h);
  if (!t) return fail(ERROR_INVALID_HANDLE, std::shared_ptr<Token>());
  if (need & ~handle_access(h)) return fail(ERROR_ACCESS_DENIED, std::shared_ptr<Token>());
  return t;
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  try {
    auto p = process_from_handle(process, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!p) return FALSE;
    std::shared_ptr<Token> t;
    // The own process shares the process token itself; any other process gets a new token made
    // from its recorded identity.
    if (p->is_self()) {
      t = process_token();
    } else {
      ProcessIdentity who;
      if (!process_identity(*p, &who)) return FALSE;
      // Another user's token is for administrators and the system to open.
      const Identity& me = identity();
      if (who.user_sid != me.user_sid && !me.admin) return fail(ERROR_ACCESS_DENIED);
      t = Token::make(who.user_sid, who.session, who.elevated);
    }
    *out = handle_insert(t, token_access(access));
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "OpenProcessToken exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

// The open-as-self flag is ignored. *out is nulled first, so every failure leaves it null.
BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD access, BOOL, PHANDLE out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  if (thread != kCurrentThread) return fail(ERROR_INVALID_HANDLE);
  auto t = thread_token();
  if (!t) return fail(ERROR_NO_TOKEN);
  // Thread tokens are always impersonation tokens, but duplicate can give them level
  // SecurityAnonymous, and those cannot be opened.
  if (t->level() == SecurityAnonymous) return fail(ERROR_CANT_OPEN_ANONYMOUS);
  *out = handle_insert(t, token_access(access));
  return TRUE;
}

BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token) {
  // A null pointer means the calling thread, just as the current-thread pseudo-handle does.
  if (thread && *thread != kCurrentThread) return fail(ERROR_INVALID_HANDLE);
  if (!token) {
    t_impersonation.reset();
    return TRUE;
  }
  auto t = token_from_handle(token, TOKEN_IMPERSONATE);
  if (!t) return FALSE;
  // Only an impersonation token can be set on a thread; a primary token first needs
  // DuplicateTokenEx.
  if (t->type() != TokenImpersonation) return fail(ERROR_BAD_TOKEN_TYPE);
  t_impersonation = t;
  return TRUE;
}

BOOL WINAPI ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  // A private copy, so AdjustTokenPrivileges on the thread's token never changes the shared
  // process token.
  t_impersonation = process_token()->duplicate(TokenImpersonation, level);
  return TRUE;
}

BOOL WINAPI ImpersonateLoggedOnUser(HANDLE token) {
  // TOKEN_QUERY is always needed; the second right depends on the kind of token.
  auto t = token_from_handle(token, TOKEN_QUERY);
  if (!t) return FALSE;
  if (t->type() == TokenPrimary) {
    if (!(handle_access(token) & TOKEN_DUPLICATE)) return fail(ERROR_ACCESS_DENIED);
    // A primary token is copied at SecurityImpersonation, while an impersonation token is shared
    // as is.
    t_impersonation = t->duplicate(TokenImpersonation, SecurityImpersonation);
  } else {
    if (!(handle_access(token) & TOKEN_IMPERSONATE)) return fail(ERROR_ACCESS_DENIED);
    t_impersonation = t;
  }
  return TRUE;
}

BOOL WINAPI RevertToSelf(void) {
  t_impersonation.reset();
  return TRUE;
}

// `level` is checked even for a primary result, although duplicate then drops it.
BOOL WINAPI DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES sa,
                             SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE out) {
  if (!out || level < SecurityAnonymous || level > SecurityDelegation ||
      (type != TokenPrimary && type != TokenImpersonation))
    return fail(ERROR_INVALID_PARAMETER);
  auto t = token_from_handle(existing, TOKEN_DUPLICATE);
  if (!t) return FALSE;
  // An impersonation token cannot be raised to a higher level or made primary from a
  // level below impersonation.
  if (t->type() == TokenImpersonation && (level > t->level() || (type == TokenPrimary && t->level() < SecurityImpersonation)))
    return fail(ERROR_BAD_IMPERSONATION_LEVEL);
  *out = handle_insert(t->duplicate(type, level), token_access(access ? access : handle_access(existing)),
                       sa && sa->bInheritHandle);
  return TRUE;
}

BOOL WINAPI DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE out) {
  return DuplicateTokenEx(existing, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation, out);
}

// A null token checks the caller's effective token (its impersonation or the process's). An
// explicit one must be an impersonation token.
BOOL WINAPI CheckTokenMembership(HANDLE token, PSID sid, PBOOL member) {
  if (!member || !sid_valid(sid)) return fail(ERROR_INVALID_PARAMETER);
  *member = FALSE;
  std::shared_ptr<Token> t;
  if (token) {
    t = token_from_handle(token, TOKEN_QUERY);
    if (!t) return FALSE;
    if (t->type() != TokenImpersonation) return fail(ERROR_NO_IMPERSONATION_TOKEN);
  } else {
    t = effective_token();
  }
  *member = t->is_member(sid_to_string(sid)) ? TRUE : FALSE;
  return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD len, PDWORD ret) {
  if (!ret) return fail(ERROR_INVALID_PARAMETER);
  auto t = token_from_handle(token, TOKEN_QUERY);
  if (!t) return FALSE;
  auto* buf = static_cast<BYTE*>(info);
  // Fixed-size answers: too small a buffer is ERROR_BAD_LENGTH.
  auto fixed = [&](const void* data, DWORD n) {
    *ret = n;
    if (!info || len < n) return fail(ERROR_BAD_LENGTH);
    std::memcpy(info, data, n);
    return TRUE;
  };
  // Variable-size answers set *ret to the full need before deciding. True means the buffer is null
  // or short, with ERROR_INSUFFICIENT_BUFFER set, so a caller can ask with len 0 and retry.
  auto too_small = [&](size_t need) {
    *ret = static_cast<DWORD>(need);
    if (info && len >= need) return false;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return true;
  };
  try {
    switch (cls) {
      case TokenUser:
      case TokenOwner:
      case TokenIntegrityLevel: {
        Out out(sizeof(SID_AND_ATTRIBUTES));
        // The owner is the administrators SID for elevated tokens and the user otherwise.
        std::wstring sid = cls == TokenUser ? t->user_sid() : cls == TokenIntegrityLevel ? integrity_of(*t)
                           : t->elevated()  ? std::wstring(kAdministratorsSid)
                                            : t->user_sid();
        size_t at = out.add_sid(sid);
        if (too_small(out.size())) return FALSE;
        auto* sa = reinterpret_cast<SID_AND_ATTRIBUTES*>(buf);
        sa->Sid = buf + at;
        sa->Attributes = cls == TokenIntegrityLevel ? SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED : 0;
        out.copy_sids(buf);
        return TRUE;
      }
      case TokenGroups: {
        auto groups = t->groups();
        // The fixed part covers the count and the whole array, so every SID follows the array, and
        // each Groups[i].Sid points into the same buffer.
        Out out(offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES));
        std::vector<size_t> at;
        for (auto& g : groups) at.push_back(out.add_sid(g.sid));
        if (too_small(out.size())) return FALSE;
        auto* tg = reinterpret_cast<TOKEN_GROUPS*>(buf);
        tg->GroupCount = static_cast<DWORD>(groups.size());
        for (size_t i = 0; i < groups.size(); ++i) tg->Groups[i] = SID_AND_ATTRIBUTES{buf + at[i], groups[i].attributes};
        out.copy_sids(buf);
        return TRUE;
      }
      case TokenPrivileges: {
        auto privs = t->privileges();
        // Privileges carry no SIDs, so the needed size is just the header plus one entry per
        // privilege.
        size_t need = offsetof(TOKEN_PRIVILEGES, Privileges) + privs.size() * sizeof(LUID_AND_ATTRIBUTES);
        if (too_small(need)) return FALSE;
        auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf);
        tp->PrivilegeCount = static_cast<DWORD>(privs.size());
        for (size_t i = 0; i < privs.size(); ++i) tp->Privileges[i] = privs[i];
        return TRUE;
      }
      case TokenType: {
        DWORD v = t->type();
        return fixed(&v, sizeof v);
      }
      case TokenImpersonationLevel: {
        // A primary token has no meaningful level; see Token::duplicate.
        if (t->type() != TokenImpersonation) return fail(ERROR_INVALID_PARAMETER);
        DWORD v = t->level();
        return fixed(&v, sizeof v);
      }
      case TokenSessionId: {
        DWORD v = t->session();
        return fixed(&v, sizeof v);
      }
      case TokenElevationType: {
        DWORD v = t->elevation_type();
        return fixed(&v, sizeof v);
      }
      case TokenElevation: {
        TOKEN_ELEVATION v{t->elevated() ? 1u : 0u};
        return fixed(&v, sizeof v);
      }
      case TokenLinkedToken: {
        *ret = sizeof(TOKEN_LINKED_TOKEN);
        // The length is checked before the linked token is made, so a short buffer creates no
        // handle. Each successful call inserts a new handle with full access, which the caller
        // owns.
        if (!info || len < sizeof(TOKEN_LINKED_TOKEN)) return fail(ERROR_BAD_LENGTH);
        auto linked = t->linked();
        if (!linked) return fail(ERROR_NO_SUCH_LOGON_SESSION);
        reinterpret_cast<TOKEN_LINKED_TOKEN*>(info)->LinkedToken = handle_insert(linked, TOKEN_ALL_ACCESS);
        return TRUE;
      }
      default: return fail(ERROR_INVALID_PARAMETER);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GetTokenInformation exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD len) {
  // Only the session can be set. TCB is checked on the caller's effective token, not on the
  // target, so the target's own privileges do not matter.
  if (cls != TokenSessionId) return fail(ERROR_INVALID_PARAMETER);
  auto t = token_from_handle(token, TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID);
  if (!t) return FALSE;
  if (!info || len < sizeof(DWORD)) return fail(ERROR_BAD_LENGTH);
  if (!effective_token()->has_privilege_enabled(kTcb)) return fail(ERROR_PRIVILEGE_NOT_HELD);
  t->set_session(*static_cast<DWORD*>(info));
  return TRUE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD buffer_len,
                                  PTOKEN_PRIVILEGES previous, PDWORD ret) {
  // With disable_all, `state` is ignored and may be null.
  if (!disable_all && !state) return fail(ERROR_INVALID_PARAMETER);
  auto t = token_from_handle(token, TOKEN_ADJUST_PRIVILEGES | (previous ? TOKEN_QUERY : 0));
  if (!t) return FALSE;
  // Held for the whole call, so the changes and the previous-state snapshot are one consistent
  // step.
  std::lock_guard lock(t->privilege_lock());
  auto& held = t->privileges_locked();
  // First work out every change, then apply them only if the previous state fits.
  std::vector<std::pair<size_t, DWORD>> changes;  // index, new attributes
  bool not_all = false;
  if (disable_all) {
    for (size_t i = 0; i < held.size(); ++i)
      if (held[i].Attributes & SE_PRIVILEGE_ENABLED) changes.emplace_back(i, held[i].Attributes & ~SE_PRIVILEGE_ENABLED);
  } else {
    for (DWORD k = 0; k < state->PrivilegeCount; ++k) {
      const auto& want = state->Privileges[k];
      size_t i = 0;
      while (i < held.size() && !(held[i].Luid.LowPart == want.Luid.LowPart && held[i].Luid.HighPart == want.Luid.HighPart))
        ++i;
      if (i == held.size()) {
        not_all = true;
        continue;
      }
      // A removal takes precedence. Otherwise only the enabled bit is replaced and others such as
      // enabled-by-default are kept: held kOn asked for 0 becomes SE_PRIVILEGE_ENABLED_BY_DEFAULT.
      DWORD attrs = want.Attributes & SE_PRIVILEGE_REMOVED
                        ? SE_PRIVILEGE_REMOVED
                        : (held[i].Attributes & ~SE_PRIVILEGE_ENABLED) | (want.Attributes & SE_PRIVILEGE_ENABLED);
      // Requests that change nothing are left out, so `previous` lists only privileges that really
      // change.
      if (attrs != held[i].Attributes) changes.emplace_back(i, attrs);
    }
  }
  DWORD need = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + changes.size() * sizeof(LUID_AND_ATTRIBUTES));
  // The buffer is checked before anything is applied, so ERROR_INSUFFICIENT_BUFFER leaves the
  // token untouched. *ret is written only when `previous` is given.
  if (previous) {
    if (ret) *ret = need;
    if (buffer_len < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    previous->PrivilegeCount = static_cast<DWORD>(changes.size());
    for (size_t k = 0; k < changes.size(); ++k) previous->Privileges[k] = held[changes[k].first];
  }
  std::vector<size_t> removed;
  for (auto& [i, attrs] : changes) {
    if (attrs == SE_PRIVILEGE_REMOVED) removed.push_back(i);
    else held[i].Attributes = attrs;
  }
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) held.erase(held.begin() + static_cast<long>(*it));
  // Privileges the token lacks still return TRUE, with ERROR_NOT_ALL_ASSIGNED, and the ones found
  // are applied all the same.
  SetLastError(not_all ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
  // Only the local machine is served; any non-empty system name fails.
  if (system && *system) return fail(RPC_S_SERVER_UNAVAILABLE);
  if (!name || !luid) return fail(ERROR_INVALID_PARAMETER);
  for (const auto& p : kPrivileges)
    if (text::iequals(name, p.name)) {
      *luid = LUID{p.luid, 0};
      return TRUE;
    }
  return fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL WINAPI LookupPrivilegeNameW(LPCWSTR system, PLUID luid, LPWSTR name, LPDWORD cch) {
  if (system && *system) return fail(RPC_S_SERVER_UNAVAILABLE);
  if (!luid || !cch) return fail(ERROR_INVALID_PARAMETER);
  for (const auto& p : kPrivileges)
    if (luid->HighPart == 0 && luid->LowPart == p.luid) {
      std::wstring_view n(p.name);
      // On failure *cch is the need including the terminator. For "SeTcbPrivilege" (14
      // characters), cch 14 fails and reports 15, while cch 15 succeeds.
      if (!name || *cch <= n.size()) {
        *cch = static_cast<DWORD>(n.size() + 1);
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      *cch = copy_out(n, name, *cch);
      return TRUE;
    }
  return fail(ERROR_NO_SUCH_PRIVILEGE);
}

}  // extern "C"
