// Terminal Services sessions, read from the machine on every call.
#include <cstdio>
#include <cstring>

#include "kq/machine/machine.h"
#include "kq/machine/sessions.h"
#include "kq/machine/text.h"
#include "security.h"

#include <wtsapi32.h>

namespace machine = kq::machine;
namespace text = kq::text;

namespace kq::win32 {

namespace {

// WTSOpenServerW's answer for this machine: not a kernel handle, only a token.
const HANDLE kLocalServer = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5754));

// Callers reject any server handle other than the current-server pseudo handle or the value
// WTSOpenServerW hands out, failing with ERROR_INVALID_HANDLE before any argument is checked.
bool local_server(HANDLE h) { return h == WTS_CURRENT_SERVER_HANDLE || h == kLocalServer; }

// Maps the stored state text to the WTS enum by exact, case-sensitive comparison; text not in the
// table, such as "Active" or an empty string, falls back to WTSDown.
WTS_CONNECTSTATE_CLASS state_of(const std::string& s) {
  static const std::pair<const char*, WTS_CONNECTSTATE_CLASS> states[] = {
      {"active", WTSActive},   {"connected", WTSConnected}, {"connectquery", WTSConnectQuery},
      {"shadow", WTSShadow},   {"disconnected", WTSDisconnected}, {"idle", WTSIdle},
      {"listen", WTSListen},   {"reset", WTSReset},          {"down", WTSDown},
      {"init", WTSInit}};
  for (auto& [name, state] : states)
    if (s == name) return state;
  return WTSDown;
}

// Session 0 is tested before the console flag, so it is "Services" even when marked as the
// console; a non-console session in the active or connected state gets "RDP-Tcp#" plus its id (id
// 3 gives "RDP-Tcp#3"), and any other state gets an empty name.
std::wstring station_name(const machine::SessionInfo& s) {
  if (s.id == 0) return L"Services";
  if (s.console) return L"Console";
  WTS_CONNECTSTATE_CLASS st = state_of(s.state);
  return st == WTSActive || st == WTSConnected ? L"RDP-Tcp#" + std::to_wstring(s.id) : L"";
}

// Both outputs are cleared first, so a session without a user SID yields two empty strings. A SID
// with no row in users leaves the name empty but still gets a domain.
void user_of(const machine::SessionInfo& s, std::wstring* name, std::wstring* domain) {
  name->clear();
  domain->clear();
  if (s.user_sid.empty()) return;
  // The statement comes back by reference and only its first row is read, so it is reset after the
  // single step to be bound again on the next call.
  auto& q = machine::db().prepare("SELECT name FROM users WHERE sid=?1");
  q.bind(1, text::to_utf8(s.user_sid));
  if (q.step()) *name = text::from_utf8(q.text(0));
  q.reset();
  // The three well-known service SIDs (LocalSystem, LocalService, NetworkService) report NT
  // AUTHORITY; every other user belongs to the machine's computer name, with the default shown
  // when none is stored.
  bool service = s.user_sid == L"S-1-5-18" || s.user_sid == L"S-1-5-19" || s.user_sid == L"S-1-5-20";
  *domain = service ? L"NT AUTHORITY" : text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP"));
}

// Hands a fixed-size value back the way WTSQuerySessionInformationW returns every answer: a fresh
// LocalAlloc block typed as LPWSTR, with bytes set to the value's size (4 for a DWORD, 2 for a
// USHORT, 1 for a BYTE), freed later through WTSFreeMemory.
template <class T>
bool give(const T& value, LPWSTR* out, DWORD* bytes) {
  auto* p = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, sizeof(T)));
  // On allocation failure the result is whatever fail returns, compared against FALSE, and out and
  // bytes stay as the caller left them.
  if (!p) return fail(ERROR_NOT_ENOUGH_MEMORY) != FALSE;
  std::memcpy(p, &value, sizeof(T));
  *out = reinterpret_cast<LPWSTR>(p);
  *bytes = sizeof(T);
  return true;
}

// The byte count includes the terminator, so an empty string still yields a 2-byte block and
// "Console" yields 16 bytes.
bool give_text(const std::wstring& s, LPWSTR* out, DWORD* bytes) {
  size_t n = (s.size() + 1) * sizeof(WCHAR);
  auto* p = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, n));
  if (!p) return fail(ERROR_NOT_ENOUGH_MEMORY) != FALSE;
  std::memcpy(p, s.c_str(), n);
  *out = p;
  *bytes = static_cast<DWORD>(n);
  return true;
}

// Truncates to room - 1 characters and always terminates; a 33-character field keeps at most 32
// characters of the text.
void copy_field(WCHAR* dst, size_t room, const std::wstring& s) {
  size_t n = std::min(s.size(), room - 1);
  std::memcpy(dst, s.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

}  // namespace

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

// No console session in the database, or any std::exception while reading it, gives 0xFFFFFFFF
// rather than a session id.
DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
  try {
    auto id = machine::console_session(machine::db());
    return id ? *id : 0xFFFFFFFF;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "WTSGetActiveConsoleSessionId exception: %s\n", e.what());
    return 0xFFFFFFFF;
  }
}

HANDLE WINAPI WTSOpenServerW(LPWSTR name) {
  std::wstring computer = text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP"));
  // A null or empty name, or one equal to the stored computer name ignoring case, opens this
  // machine; any other name fails with RPC_S_SERVER_UNAVAILABLE and a null handle.
  if (name && *name && !text::iequals(name, computer)) return fail(RPC_S_SERVER_UNAVAILABLE, static_cast<HANDLE>(nullptr));
  return kLocalServer;
}

// The server value is a token, not a kernel handle, so there is nothing to release.
void WINAPI WTSCloseServer(HANDLE) {}

BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* out,
                                  DWORD* count) {
  if (!local_server(server)) return fail(ERROR_INVALID_HANDLE);
  // Only reserved 0 and version 1 are accepted.
  if (reserved != 0 || version != 1 || !out || !count) return fail(ERROR_INVALID_PARAMETER);
  try {
    auto sessions = machine::list_sessions(machine::db());
    std::vector<std::wstring> names;
    // A first pass measures every station name plus its terminator so the array and all strings
    // fit in one LocalAlloc block that a single WTSFreeMemory releases; for session 0 and a
    // console session 1 that is 9 + 8 = 17 characters after two structs.
    size_t chars = 0;
    for (auto& s : sessions) {
      names.push_back(station_name(s));
      chars += names.back().size() + 1;
    }
    size_t head = sessions.size() * sizeof(WTS_SESSION_INFOW);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, head + chars * sizeof(WCHAR) + 1));
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    auto* info = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    auto* strings = reinterpret_cast<WCHAR*>(block + head);
    for (size_t i = 0; i < sessions.size(); ++i) {
      info[i].SessionId = sessions[i].id;
      info[i].State = state_of(sessions[i].state);
      // Each name pointer aims into the same block just past the struct array, so the strings live
      // exactly as long as the array.
      info[i].pWinStationName = strings;
      std::memcpy(strings, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
      strings += names[i].size() + 1;
    }
    *out = info;
    *count = static_cast<DWORD>(sessions.size());
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "WTSEnumerateSessionsW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS cls, LPWSTR* out, DWORD* bytes) {
  if (!local_server(server)) return fail(ERROR_INVALID_HANDLE);
  if (!out || !bytes) return fail(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  *bytes = 0;
  // WTS_CURRENT_SESSION is replaced by the calling identity's session before the lookup; out and
  // bytes were already zeroed, so every failure below leaves them null and 0.
  if (session == WTS_CURRENT_SESSION) session = identity().session;
  try {
    auto s = machine::find_session(machine::db(), session);
    if (!s) return fail(ERROR_FILE_NOT_FOUND);
    std::wstring user, domain;
    user_of(*s, &user, &domain);
    bool ok;
    switch (cls) {
      case WTSSessionId: ok = give(static_cast<DWORD>(s->id), out, bytes); break;
      case WTSUserName: ok = give_text(user, out, bytes); break;
      case WTSDomainName: ok = give_text(domain, out, bytes); break;
      case WTSWinStationName: ok = give_text(station_name(*s), out, bytes); break;
      case WTSConnectState: ok = give(static_cast<DWORD>(state_of(s->state)), out, bytes); break;
      // Console and session 0 report protocol 0; every other session reports 2, and the same split
      // drives WTSIsRemoteSession below.
      case WTSClientProtocolType: ok = give(static_cast<USHORT>(s->console || s->id == 0 ? 0 : 2), out, bytes); break;
      case WTSLogonTime: ok = give(static_cast<LONGLONG>(s->logon_time), out, bytes); break;
      case WTSIsRemoteSession: ok = give(static_cast<BYTE>(!s->console && s->id != 0), out, bytes); break;
      case WTSInitialProgram:
      case WTSApplicationName:
      case WTSWorkingDirectory:
      case WTSClientName:
      case WTSClientDirectory: ok = give_text(L"", out, bytes); break;
      case WTSSessionInfoEx: {
        WTSINFOEXW ex{};
        ex.Level = 1;
        auto& l = ex.Data.WTSInfoExLevel1;
        l.SessionId = s->id;
        l.SessionState = state_of(s->state);
        // A session without a user reports WTS_SESSIONSTATE_UNKNOWN; the cast gives both arms of
        // the conditional a common type. Otherwise the locked flag chooses LOCK or UNLOCK.
        l.SessionFlags = s->user_sid.empty() ? static_cast<LONG>(WTS_SESSIONSTATE_UNKNOWN)
                         : s->locked         ? WTS_SESSIONSTATE_LOCK
                                             : WTS_SESSIONSTATE_UNLOCK;
        // The +1 lets each fixed array take its full length plus a terminator; longer names are
        // cut by copy_field.
        copy_field(l.WinStationName, WINSTATIONNAME_LENGTH + 1, station_name(*s));
        copy_field(l.UserName, USERNAME_LENGTH + 1, user);
        copy_field(l.DomainName, DOMAIN_LENGTH + 1, domain);
        l.LogonTime.QuadPart = s->logon_time;
        ok = give(ex, out, bytes);
        break;
      }
      // Unlisted info classes fail with ERROR_NOT_SUPPORTED and leave out null, so nothing needs
      // freeing.
      default: return fail(ERROR_NOT_SUPPORTED);
    }
    return ok ? TRUE : FALSE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "WTSQuerySessionInformationW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

// Single values and the enumeration block both come from LocalAlloc, so one LocalFree releases
// either.
void WINAPI WTSFreeMemory(PVOID memory) { LocalFree(memory); }

BOOL WINAPI WTSQueryUserToken(ULONG session, PHANDLE out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  // Only LocalSystem, which holds SeTcbPrivilege, may take a session user's token.
  auto me = process_token();
  // The privilege check runs before the session lookup, so an unprivileged caller gets
  // ERROR_PRIVILEGE_NOT_HELD even for a session that does not exist.
  if (!me->is_system() || !me->has_privilege_enabled(7)) return fail(ERROR_PRIVILEGE_NOT_HELD);
  try {
    if (session == WTS_CURRENT_SESSION) session = identity().session;
    auto s = machine::find_session(machine::db(), session);
    if (!s) return fail(ERROR_FILE_NOT_FOUND);
    // A session with no user, such as session 0 here, has no token to give and fails with
    // ERROR_NO_TOKEN.
    if (s->user_sid.empty()) return fail(ERROR_NO_TOKEN);
    // The session's logon token: an administrator gets the limited half, as under UAC.
    *out = handle_insert(Token::make(s->user_sid, s->id, false), TOKEN_ALL_ACCESS);
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "WTSQueryUserToken exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

}  // extern "C"
