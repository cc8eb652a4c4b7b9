// Terminal Services sessions of the machine (table sessions, from the image) and the
// session events that kqmachine raises. Each change logs "session.logon",
// "session.logoff", "session.lock" or "session.unlock" with the session id as detail,
// in the transaction that makes it.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine {

struct SessionInfo {
  uint32_t id = 0;
  std::wstring user_sid;  // empty: nobody logged on
  std::string state;      // "active", "connected", "disconnected", "idle", "listen", "down"
  bool console = false;
  bool locked = false;
  int64_t logon_time = 0;  // FILETIME ticks, 0 when unknown
};

std::vector<SessionInfo> list_sessions(Connection& c);
std::optional<SessionInfo> find_session(Connection& c, uint32_t id);
// The session attached to the physical console, if any.
std::optional<uint32_t> console_session(Connection& c);

// Thrown for a change that does not fit the session's state (logon to a session that
// has a user, lock of a session nobody is logged on to, ...).
class session_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A user logs on to session id (created when missing): it becomes active.
void session_logon(uint32_t id, const std::wstring& user_sid);
// The user logs off: the session stays, without user, "connected" (the logon screen).
void session_logoff(uint32_t id);
void session_lock(uint32_t id, bool locked);

// Sets the logon time (FILETIME ticks) of a session that exists (tests of programs that
// look at how long ago the user logged on).
void set_session_logon_time(uint32_t id, int64_t logon_time);
// The session's changes the change log still holds, oldest first, as the session-change
// codes of Windows: 5 logon, 6 logoff, 7 lock, 8 unlock.
std::vector<int> session_change_codes(Connection& c, uint32_t id);

// The interactive user of the image (the first user that is not a service account).
std::wstring default_interactive_user(Connection& c);

}  // namespace kq::machine
