/*
 * Keeps one process-wide table of terminal-services sessions and decides which of them a routed
 * notification goes to. refresh rebuilds the session and active lists from an enumeration, and
 * session_change applies each session event through the add, remove and activate methods.
 * target_sessions reads the table to pick recipients by notification kind and by the
 * target_session parameter. Every read and write of the table runs under its critical section. The
 * active list keeps the most recently activated session last, and last_active remembers one after
 * that list empties.
 */
#include "standalone/ui_sessions.h"

#include <algorithm>

#include "exceptions/exceptions.h"
#include "log/line_prefix.h"
#include "utils/critical_section_lock.h"
#include "utils/os_version.h"

namespace tyk::event_routing::rpc {

namespace {

const tyk::log::area_tag g_tag("sessions");

// Marks the absence of a session: one() turns it into an empty list and all_sessions strips it
// out.
constexpr uint32_t kNoSession = 0xFFFFFFFF;
constexpr char kTargetSession[] = "target_session";
constexpr char kResend[] = "resend_to_other_connected_endpoints";

// The process's one table.
struct session_table {
  session_table() { InitializeCriticalSection(&lock); }
  ~session_table() { DeleteCriticalSection(&lock); }
  session_table(const session_table&) = delete;
  session_table& operator=(const session_table&) = delete;

  CRITICAL_SECTION lock;
  // Every known session. AddSession adds each only once, and refresh rebuilds the list from the
  // enumeration.
  std::vector<uint32_t> sessions;
  // Sessions currently in front, with the most recently activated one last.
  std::vector<uint32_t> active;
  // The session most recently made active. It stays set after the session leaves the active list,
  // so a request still has a target, and it is cleared only when that session is removed.
  uint32_t last_active = kNoSession;
};

session_table g_table;

// Only the first match is removed; with no match nothing changes.
void erase_first(std::vector<uint32_t>& list, uint32_t session) {
  auto found = std::find(list.begin(), list.end(), session);
  if (found != list.end()) list.erase(found);
}

// Callers hold the lock.
void make_active_locked(uint32_t session) {
  // Erasing before pushing keeps a session at most once in the list and moves it to the end.
  erase_first(g_table.active, session);
  g_table.active.push_back(session);
  g_table.last_active = session;
}

std::vector<uint32_t> one(uint32_t session) {
  return session == kNoSession ? std::vector<uint32_t>{} : std::vector<uint32_t>{session};
}

std::vector<uint32_t> active_session() {
  tyk::critical_section_lock hold(&g_table.lock);
  // Example: active [3,5] gives {5}. An empty active list with last_active 3 gives {3}. With
  // last_active kNoSession the result is empty.
  return one(g_table.active.empty() ? g_table.last_active : g_table.active.back());
}

std::vector<uint32_t> all_sessions() {
  std::vector<uint32_t> copy;
  {
    tyk::critical_section_lock hold(&g_table.lock);
    copy = g_table.sessions;
  }
  // Filtering runs on the copy, after the lock is released.
  copy.erase(std::remove(copy.begin(), copy.end(), kNoSession), copy.end());
  return copy;
}

// Connect: whether the session is in front now; a failed query counts as not.
bool is_connected_active(uint32_t session) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  bool active = false;
  // The state is read only when the query succeeds and returns at least a DWORD.
  if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSConnectState, &buffer, &bytes) &&
      buffer && bytes >= sizeof(DWORD))
    active = *reinterpret_cast<const DWORD*>(buffer) == static_cast<DWORD>(WTSActive);
  if (buffer) WTSFreeMemory(buffer);
  return active;
}

}  // namespace

bool ui_sessions::refresh() {
  // Asked before the lock: nothing but the enumeration runs under it.
  bool vista = tyk::environment::os_version::is_windows_vista_or_greater();
  tyk::critical_section_lock hold(&g_table.lock);
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  // Reserved 0 and version 1 are the values the Win32 call requires. On failure the table keeps
  // its old contents.
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
    DWORD error = GetLastError();
    TYK_LOG(7, &g_tag, L"tyk::event_routing::rpc::ui_sessions::refresh: WTSEnumerateSessions failed with error %u (0x%x).",
            error, error);
    return false;
  }
  // Both lists are replaced, not merged; last_active is left as it was.
  g_table.sessions.clear();
  g_table.active.clear();
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].State == WTSActive) g_table.active.push_back(info[i].SessionId);
    // On Vista or later, session 0 is kept out of the session list, though it can still enter the
    // active list. On earlier systems every session is listed.
    if (info[i].SessionId != 0 || !vista) g_table.sessions.push_back(info[i].SessionId);
  }
  WTSFreeMemory(info);
  return true;
}

void ui_sessions::session_change(uint32_t event, uint32_t session) {
  TYK_LOG(0, &g_tag, L"session_change(%u,%u)", event, session);
  switch (event) {
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      // A connect makes the session active only if it is in front at that moment.
      AddSession(session, is_connected_active(session));
      break;
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
    case WTS_SESSION_LOCK:
      // Lock and disconnect take the session off the active list but keep it known.
      SetInactiveSession(session);
      break;
    case WTS_SESSION_LOGON:
      AddSession(session, true);
      break;
    case WTS_SESSION_LOGOFF:
      RemoveSession(session);
      break;
    case WTS_SESSION_UNLOCK:
      SetActiveSession(session);
      break;
    default:
      break;
  }
}

void ui_sessions::AddSession(uint32_t session, bool active) {
  TYK_LOG(0, &g_tag, L"tyk::event_routing::rpc::ui_sessions::AddSession(%u,%d)", session, active ? 1 : 0);
  tyk::critical_section_lock hold(&g_table.lock);
  if (std::find(g_table.sessions.begin(), g_table.sessions.end(), session) == g_table.sessions.end())
    g_table.sessions.push_back(session);
  if (active) make_active_locked(session);
}

void ui_sessions::RemoveSession(uint32_t session) {
  TYK_LOG(0, &g_tag, L"tyk::event_routing::rpc::ui_sessions::RemoveSession(%u)", session);
  tyk::critical_section_lock hold(&g_table.lock);
  auto& sessions = g_table.sessions;
  sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
  if (g_table.last_active == session) g_table.last_active = kNoSession;
  erase_first(g_table.active, session);
}

void ui_sessions::SetActiveSession(uint32_t session) {
  TYK_LOG(0, &g_tag, L"tyk::event_routing::rpc::ui_sessions::SetActiveSession(%u)", session);
  tyk::critical_section_lock hold(&g_table.lock);
  make_active_locked(session);
}

void ui_sessions::SetInactiveSession(uint32_t session) {
  TYK_LOG(0, &g_tag, L"tyk::event_routing::rpc::ui_sessions::SetInactiveSession(%u)", session);
  tyk::critical_section_lock hold(&g_table.lock);
  erase_first(g_table.active, session);
}

std::vector<uint32_t> ui_sessions::target_sessions(notification_type kind, const std::string&,
                                                   const routing_parameters& parameters) {
  // A notification addressed to one receiver endpoint goes to no session, unless it asks to be
  // resent to the other connected endpoints.
  if (parameters.count(receiver_endpoint_parameter) && !parameters.count(kResend)) return {};
  auto target = parameters.find(kTargetSession);
  bool given = target != parameters.end();
  // -1 selects the active session and -2 selects all sessions. A missing parameter reads as 0, but
  // given tells it apart.
  int64_t t = given ? target->second.number : 0;
  // Example: an event with -2 gets all_sessions, a request with -2 throws, either kind with 5 gets
  // {5}, and either kind with -3 gets nothing.
  switch (kind) {
    case request_notification:
      if (!given || t == -1) return active_session();
      if (t == -2) throw tyk::exceptions::error(tyk::exceptions::no_code, "Request cannot be sent to all sessions.");
      break;
    case event_notification:
    case snowball_notification:
      if (!given || t == -2) return all_sessions();
      if (t == -1) return active_session();
      break;
    default:
      return {};
  }
  if (t < 0) return {};
  // A value of 4294967295 equals kNoSession after the cast, so it also yields an empty list.
  return one(static_cast<uint32_t>(t));
}

}  // namespace tyk::event_routing::rpc

namespace tyk::standalone {

void EventRoutingSessionChange(uint32_t event, const WTSSESSION_NOTIFICATION* notification) {
  try {
    // A null notification becomes an exception, so it is logged through the same handler.
    if (!notification) throw std::invalid_argument("no session notification");
    tyk::event_routing::rpc::ui_sessions::session_change(event, notification->dwSessionId);
  } catch (const std::exception& e) {
    TYK_LOG(7, &tyk::event_routing::rpc::g_tag, L"tyk::standalone::EventRoutingSessionChange exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &tyk::event_routing::rpc::g_tag, L"tyk::standalone::EventRoutingSessionChange BUG: nonstandard exception");
  }
}

}  // namespace tyk::standalone
