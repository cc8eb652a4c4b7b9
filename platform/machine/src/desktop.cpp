/*
 * Keeps the desktop's windows, the messages posted to them and per-session desktop parameters as
 * rows of the machine database, always through a caller's Connection. A window's handle is derived
 * from its row id and checked for shape before any lookup. Readers (find_window, list_windows)
 * check whether each owning process still runs, hide the windows of ended ones and, outside any
 * caller transaction, delete them with their queued messages. Creating, destroying, retitling,
 * restyling and posting each call log_change with a kind and the handle or pid.
 */
#include "kq/machine/desktop.h"

#include <set>

#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

constexpr uint64_t kHandleBase = 0x10000;

// Ids map to even handles above kHandleBase: id 1 gives 0x10002 and id 5 gives 0x1000A; id_of
// undoes it, (0x1000A - 0x10000) / 2 = 5.
uint64_t handle_of(int64_t id) { return kHandleBase + static_cast<uint64_t>(id) * 2; }
int64_t id_of(uint64_t hwnd) { return static_cast<int64_t>((hwnd - kHandleBase) / 2); }

#define KQ_WINDOW_COLUMNS \
  "id, pid, pstart, tid, session, class, title, style, exstyle, owner, parent, message_only"

// Column indexes follow the order of KQ_WINDOW_COLUMNS, so both must change together; class and
// title are stored as UTF-8 and widened here.
WindowRecord read_row(Statement& s) {
  WindowRecord w;
  w.hwnd = handle_of(s.int64(0));
  w.pid = s.int64(1);
  w.pstart = s.int64(2);
  w.tid = static_cast<uint32_t>(s.int64(3));
  w.session = static_cast<uint32_t>(s.int64(4));
  w.class_name = text::from_utf8(s.text(5));
  w.title = text::from_utf8(s.text(6));
  w.style = static_cast<uint32_t>(s.int64(7));
  w.exstyle = static_cast<uint32_t>(s.int64(8));
  w.owner = static_cast<uint64_t>(s.int64(9));
  w.parent = static_cast<uint64_t>(s.int64(10));
  w.message_only = s.int64(11) != 0;
  return w;
}

// Windows of processes that ended without destroying them go, with what was posted to
// them; a reader that cannot write now leaves them to the next one.
void drop_dead(Connection& c, const std::set<std::pair<int64_t, int64_t>>& dead) {
  // Skipped inside a caller's transaction so these deletions never join or roll back with the
  // caller's work; a db_error, such as a busy database, is swallowed and leaves the rows for a
  // later reader.
  if (dead.empty() || c.in_transaction()) return;
  try {
    Transaction t(c);
    for (auto& [pid, start] : dead) remove_process_windows(c, pid, start);
    t.commit();
  } catch (const db_error&) {
  }
}

}  // namespace

// Accepts only what handle_of produces: even, above the base (so the base itself, id 0, is
// refused) and below 2^40.
bool window_handle_valid(uint64_t hwnd) { return hwnd > kHandleBase && hwnd % 2 == 0 && hwnd < (1ull << 40); }

void insert_window(Connection& c, WindowRecord& w) {
  c.prepare("INSERT INTO windows(pid, pstart, tid, session, class, title, style, exstyle, owner, parent, message_only) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
      .bind(1, w.pid)
      .bind(2, w.pstart)
      .bind(3, static_cast<int64_t>(w.tid))
      .bind(4, static_cast<int64_t>(w.session))
      .bind(5, text::to_utf8(w.class_name))
      .bind(6, text::to_utf8(w.title))
      .bind(7, static_cast<int64_t>(w.style))
      .bind(8, static_cast<int64_t>(w.exstyle))
      .bind(9, static_cast<int64_t>(w.owner))
      .bind(10, static_cast<int64_t>(w.parent))
      .bind(11, w.message_only ? 1 : 0)
      .exec();
  // The handle comes from the new row's id and is written back into the caller's record.
  w.hwnd = handle_of(c.last_insert_rowid());
  log_change(c, "window.create", std::to_string(w.hwnd), std::to_string(w.pid));
}

void remove_windows(Connection& c, const std::vector<uint64_t>& hwnds) {
  for (uint64_t h : hwnds) {
    if (!window_handle_valid(h)) continue;
    // The owner pid is read only so the destroy log can name it; an unknown id is skipped, with
    // nothing deleted or logged.
    auto& q = c.prepare("SELECT pid FROM windows WHERE id=?1");
    q.bind(1, id_of(h));
    bool found = q.step();
    int64_t pid = found ? q.int64(0) : 0;
    q.reset();
    if (!found) continue;
    c.prepare("DELETE FROM windows WHERE id=?1").bind(1, id_of(h)).exec();
    // Messages queued to the window are keyed by its handle, not its row id.
    c.prepare("DELETE FROM window_messages WHERE hwnd=?1").bind(1, static_cast<int64_t>(h)).exec();
    log_change(c, "window.destroy", std::to_string(h), std::to_string(pid));
  }
}

void remove_process_windows(Connection& c, int64_t pid, int64_t pstart) {
  std::vector<uint64_t> mine;
  auto& q = c.prepare("SELECT id FROM windows WHERE pid=?1 AND pstart=?2");
  q.bind(1, pid).bind(2, pstart);
  while (q.step()) mine.push_back(handle_of(q.int64(0)));
  q.reset();
  remove_windows(c, mine);
  // Then drops any message still queued for the process, whatever window it names.
  c.prepare("DELETE FROM window_messages WHERE pid=?1 AND pstart=?2").bind(1, pid).bind(2, pstart).exec();
}

std::optional<WindowRecord> find_window(Connection& c, uint64_t hwnd) {
  if (!window_handle_valid(hwnd)) return std::nullopt;
  auto& s = c.prepare("SELECT " KQ_WINDOW_COLUMNS " FROM windows WHERE id=?1");
  s.bind(1, id_of(hwnd));
  std::optional<WindowRecord> w;
  if (s.step()) w = read_row(s);
  s.reset();
  // A window whose owner has ended reads as absent, and that owner's windows are cleared on the
  // way.
  if (w && !process_running(w->pid, w->pstart)) {
    drop_dead(c, {{w->pid, w->pstart}});
    return std::nullopt;
  }
  return w;
}

std::vector<WindowRecord> list_windows(Connection& c) {
  std::vector<WindowRecord> out;
  std::set<std::pair<int64_t, int64_t>> alive, dead;
  auto& s = c.prepare("SELECT " KQ_WINDOW_COLUMNS " FROM windows ORDER BY id DESC");
  while (s.step()) {
    WindowRecord w = read_row(s);
    auto who = std::make_pair(w.pid, w.pstart);
    // Rows come newest first; process_running is asked once per (pid, start) pair, and later rows
    // reuse the answer kept in alive or dead.
    if (!alive.count(who) && !dead.count(who)) (process_running(w.pid, w.pstart) ? alive : dead).insert(who);
    if (alive.count(who)) out.push_back(std::move(w));
  }
  s.reset();
  drop_dead(c, dead);
  return out;
}

void set_window_title(Connection& c, uint64_t hwnd, const std::wstring& title) {
  c.prepare("UPDATE windows SET title=?2 WHERE id=?1").bind(1, id_of(hwnd)).bind(2, text::to_utf8(title)).exec();
  log_change(c, "window.text", std::to_string(hwnd));
}

void set_window_style(Connection& c, uint64_t hwnd, uint32_t style) {
  c.prepare("UPDATE windows SET style=?2 WHERE id=?1").bind(1, id_of(hwnd)).bind(2, static_cast<int64_t>(style)).exec();
  // The log's third field is "1" when bit 0x10000000 of the new style is set, else "0".
  log_change(c, "window.show", std::to_string(hwnd), (style & 0x10000000) ? "1" : "0");
}

// Queued under the target window's owning process, so take_window_messages finds it by that pid
// and start; m.hwnd is stored as given.
void post_window_message(Connection& c, const WindowRecord& target, const PostedMessage& m) {
  c.prepare("INSERT INTO window_messages(pid, pstart, hwnd, msg, wparam, lparam, time) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, target.pid)
      .bind(2, target.pstart)
      .bind(3, static_cast<int64_t>(m.hwnd))
      .bind(4, static_cast<int64_t>(m.msg))
      .bind(5, static_cast<int64_t>(m.wparam))
      .bind(6, m.lparam)
      .bind(7, static_cast<int64_t>(m.time))
      .exec();
  log_change(c, "window.message", std::to_string(target.pid), std::to_string(m.hwnd));
}

// Returns the process's messages in seq order and then deletes them all, so each is handed out
// once; the delete is skipped when none were read.
std::vector<PostedMessage> take_window_messages(Connection& c, int64_t pid, int64_t pstart) {
  std::vector<PostedMessage> out;
  auto& s = c.prepare("SELECT hwnd, msg, wparam, lparam, time FROM window_messages WHERE pid=?1 AND pstart=?2 ORDER BY seq");
  s.bind(1, pid).bind(2, pstart);
  while (s.step())
    out.push_back(PostedMessage{static_cast<uint64_t>(s.int64(0)), static_cast<uint32_t>(s.int64(1)),
                                static_cast<uint64_t>(s.int64(2)), s.int64(3), static_cast<uint32_t>(s.int64(4))});
  s.reset();
  if (!out.empty()) c.prepare("DELETE FROM window_messages WHERE pid=?1 AND pstart=?2").bind(1, pid).bind(2, pstart).exec();
  return out;
}

std::optional<int64_t> desktop_parameter(Connection& c, uint32_t session, const std::wstring& user_sid,
                                         const std::string& name) {
  // Yields nullopt when no row matches the session, the user SID (stored as UTF-8) and the name.
  auto& s = c.prepare("SELECT value FROM desktop_parameters WHERE session=?1 AND user_sid=?2 AND name=?3");
  s.bind(1, static_cast<int64_t>(session)).bind(2, text::to_utf8(user_sid)).bind(3, name);
  std::optional<int64_t> v;
  if (s.step()) v = s.int64(0);
  s.reset();
  return v;
}

void set_desktop_parameter(Connection& c, uint32_t session, const std::wstring& user_sid, const std::string& name,
                           int64_t value) {
  c.prepare("INSERT OR REPLACE INTO desktop_parameters(session, user_sid, name, value) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, static_cast<int64_t>(session))
      .bind(2, text::to_utf8(user_sid))
      .bind(3, name)
      .bind(4, value)
      .exec();
}

void clear_desktop_parameter(Connection& c, uint32_t session, const std::wstring& user_sid, const std::string& name) {
  c.prepare("DELETE FROM desktop_parameters WHERE session=?1 AND user_sid=?2 AND name=?3")
      .bind(1, static_cast<int64_t>(session))
      .bind(2, text::to_utf8(user_sid))
      .bind(3, name)
      .exec();
}

}  // namespace kq::machine
