/*
 * Keeps the machine's logon sessions in the database: a sessions row holds who is logged on, and
 * an optional session_flags row per id holds the lock flag and logon time. One LEFT JOIN query
 * reads the two together. Readers use the caller's Connection. The logon, logoff and lock writers
 * each open a transaction on db(), check the current row, write, and finish through commit_event,
 * which logs a change, commits and then pokes the change feed. session_change_codes reads those
 * logged changes back for one session as numeric codes.
 */
#include "kq/machine/sessions.h"

#include <chrono>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

constexpr int64_t kEpochDelta = 116444736000000000LL;

// Counts 100-nanosecond ticks since the Unix epoch and shifts them by kEpochDelta; session_logon
// stores the result as logon_time.
int64_t filetime_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() / 100 + kEpochDelta;
}

SessionInfo read_row(Statement& s) {
  SessionInfo i;
  i.id = static_cast<uint32_t>(s.int64(0));
  // A NULL user_sid reads as an empty string, which the writers below take to mean nobody is
  // logged on.
  i.user_sid = s.is_null(1) ? std::wstring() : text::from_utf8(s.text(1));
  i.state = s.text(2);
  i.console = s.int64(3) != 0;
  i.locked = s.int64(4) != 0;
  i.logon_time = s.int64(5);
  return i;
}

// Through the IFNULLs, a session without a session_flags row reads as unlocked with logon_time 0.
// Callers append their own WHERE or ORDER BY by string concatenation.
#define KQ_SESSION_QUERY                                                                                     \
  "SELECT s.id, s.user_sid, s.state, s.console, IFNULL(f.locked, 0), IFNULL(f.logon_time, 0) FROM sessions s " \
  "LEFT JOIN session_flags f ON f.id = s.id"

SessionInfo require(Connection& c, uint32_t id) {
  auto s = find_session(c, id);
  if (!s) throw session_error("no session " + std::to_string(id));
  return *s;
}

void set_flags(Connection& c, uint32_t id, bool locked, int64_t logon_time) {
  c.prepare("INSERT INTO session_flags(id, locked, logon_time) VALUES(?1, ?2, ?3) "
            "ON CONFLICT(id) DO UPDATE SET locked=excluded.locked, logon_time=excluded.logon_time")
      .bind(1, static_cast<int64_t>(id))
      .bind(2, locked ? 1 : 0)
      .bind(3, logon_time)
      .exec();
}

void commit_event(Transaction& t, Connection& c, const char* kind, uint32_t id) {
  // The session id goes into the detail column, which is what session_change_codes filters on. The
  // poke comes after the commit, so watchers find the row already visible.
  log_change(c, kind, "", std::to_string(id));
  t.commit();
  ChangeFeed::poke();
}

}  // namespace

std::vector<SessionInfo> list_sessions(Connection& c) {
  std::vector<SessionInfo> out;
  auto& s = c.prepare(KQ_SESSION_QUERY " ORDER BY s.id");
  while (s.step()) out.push_back(read_row(s));
  // Resetting the statement the connection handed out leaves it ready for its next use.
  s.reset();
  return out;
}

std::optional<SessionInfo> find_session(Connection& c, uint32_t id) {
  auto& s = c.prepare(KQ_SESSION_QUERY " WHERE s.id=?1");
  s.bind(1, static_cast<int64_t>(id));
  std::optional<SessionInfo> out;
  if (s.step()) out = read_row(s);
  s.reset();
  return out;
}

std::optional<uint32_t> console_session(Connection& c) {
  auto& s = c.prepare("SELECT id FROM sessions WHERE console<>0 ORDER BY id LIMIT 1");
  std::optional<uint32_t> out;
  if (s.step()) out = static_cast<uint32_t>(s.int64(0));
  s.reset();
  return out;
}

std::wstring default_interactive_user(Connection& c) {
  // The first matching users row by rowid wins; the result is empty when none matches.
  auto& s = c.prepare("SELECT sid FROM users WHERE sid LIKE 'S-1-5-21-%' ORDER BY rowid LIMIT 1");
  std::wstring sid = s.step() ? text::from_utf8(s.text(0)) : std::wstring();
  s.reset();
  return sid;
}

void session_logon(uint32_t id, const std::wstring& user_sid) {
  auto& c = db();
  Transaction t(c);
  auto& u = c.prepare("SELECT 1 FROM users WHERE sid=?1");
  u.bind(1, text::to_utf8(user_sid));
  bool known = u.step();
  u.reset();
  if (!known) throw session_error("no user " + text::to_utf8(user_sid) + " on this machine");
  auto s = find_session(c, id);
  // Any user already holding the session refuses the logon, the same user included.
  if (s && !s->user_sid.empty()) throw session_error("a user is logged on to session " + std::to_string(id) + " already");
  // On conflict the console column keeps its stored value; a new row starts with console 0.
  c.prepare("INSERT INTO sessions(id, user_sid, state, console) VALUES(?1, ?2, 'active', 0) "
            "ON CONFLICT(id) DO UPDATE SET user_sid=excluded.user_sid, state='active'")
      .bind(1, static_cast<int64_t>(id))
      .bind(2, text::to_utf8(user_sid))
      .exec();
  set_flags(c, id, false, filetime_now());
  commit_event(t, c, "session.logon", id);
}

void session_logoff(uint32_t id) {
  auto& c = db();
  Transaction t(c);
  SessionInfo s = require(c, id);
  if (s.user_sid.empty()) throw session_error("nobody is logged on to session " + std::to_string(id));
  c.prepare("UPDATE sessions SET user_sid=NULL, state='connected' WHERE id=?1").bind(1, static_cast<int64_t>(id)).exec();
  set_flags(c, id, false, 0);
  commit_event(t, c, "session.logoff", id);
}

void session_lock(uint32_t id, bool locked) {
  auto& c = db();
  Transaction t(c);
  SessionInfo s = require(c, id);
  if (s.user_sid.empty()) throw session_error("nobody is logged on to session " + std::to_string(id));
  // Locking a locked session or unlocking an unlocked one throws, so each lock event logged is a
  // real change.
  if (s.locked == locked)
    throw session_error("session " + std::to_string(id) + (locked ? " is locked already" : " is not locked"));
  set_flags(c, id, locked, s.logon_time);
  commit_event(t, c, locked ? "session.lock" : "session.unlock", id);
}

void set_session_logon_time(uint32_t id, int64_t logon_time) {
  auto& c = db();
  Transaction t(c);
  SessionInfo s = require(c, id);
  set_flags(c, id, s.locked, logon_time);
  // Unlike the other writers, this one logs no change, does not poke the feed and does not require
  // a logged-on user.
  t.commit();
}

std::vector<int> session_change_codes(Connection& c, uint32_t id) {
  auto& s = c.prepare(
      "SELECT kind FROM changes WHERE kind IN ('session.logon', 'session.logoff', 'session.lock', 'session.unlock') "
      "AND detail=?1 ORDER BY seq");
  s.bind(1, std::to_string(id));
  std::vector<int> codes;
  while (s.step()) {
    const std::string kind = s.text(0);
    // The query returns only the four listed kinds, so the fallback 8 stands for session.unlock.
    codes.push_back(kind == "session.logon" ? 5 : kind == "session.logoff" ? 6 : kind == "session.lock" ? 7 : 8);
  }
  s.reset();
  return codes;
}

}  // namespace kq::machine
