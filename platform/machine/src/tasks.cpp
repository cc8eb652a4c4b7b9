/*
 * Keeps the machine's scheduled tasks, their folders and their running instances in the database,
 * keyed by upper-cased UTF-8 paths so lookups ignore case. Each public entry point normalizes its
 * path first, and an empty result means an invalid path. Timed instances carry a due time on
 * service_clock_ms and are ended lazily: readers call settle, writers call settle_locked inside
 * their own transaction, and run_task also starts a detached thread that ends the instance when it
 * is due. State changes are logged through log_change, committed, then announced with
 * ChangeFeed::poke. populate_tasks fills the tables from the image.
 */
#include "kq/machine/tasks.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

constexpr int32_t kNotFound = static_cast<int32_t>(0x80070002);  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr int32_t kTaskDisabledError = static_cast<int32_t>(0x80041326);  // SCHED_E_TASK_DISABLED
constexpr int32_t kTerminated = 0x41306;                                  // SCHED_S_TASK_TERMINATED
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Counts 100-nanosecond units since the Unix epoch, shifted by kEpochDelta. Used for started and
// last_run, while due times use service_clock_ms.
int64_t filetime_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() / 100 + kEpochDelta;
}

// Upper-casing before the UTF-8 conversion makes "\Foo" and "\FOO" the same key.
std::string key_of(std::wstring_view path) { return text::to_utf8(text::upper(path)); }

std::wstring parent_of(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  // "\A\B" gives "\A". A path whose only slash is in front, or that has no slash at all, gives the
  // root.
  return slash == 0 || slash == std::wstring::npos ? L"\\" : path.substr(0, slash);
}

std::wstring new_guid() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != sizeof b) throw std::runtime_error("no random bytes for an instance GUID");
  b[7] = static_cast<unsigned char>((b[7] & 0x0F) | 0x40);  // version 4: the high nibble of Data3
  // Sets the top two bits of byte 8 to 10.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char s[40];
  // Prints the first four bytes reversed and the next two pairs swapped, in upper-case hex. That
  // is why stop_task_instance and task_instance_running upper-case a caller's GUID before matching
  // it.
  std::snprintf(s, sizeof s, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text::from_utf8(s);
}

// The last column counts a task's instances. read_row reads the columns by position, so the two
// must change together.
#define KQ_TASK_COLUMNS                                                                                  \
  "t.path, t.name, t.enabled, t.hidden, t.author, t.description, t.command, t.arguments, t.run_ms, "   \
  "t.last_run, t.last_result, (SELECT COUNT(*) FROM task_instances i WHERE i.utask = t.upath)"

TaskRecord read_row(Statement& s) {
  TaskRecord r;
  r.path = text::from_utf8(s.text(0));
  // folder is derived from the path, not read from a column.
  r.folder = parent_of(r.path);
  r.name = text::from_utf8(s.text(1));
  r.enabled = s.int64(2) != 0;
  r.hidden = s.int64(3) != 0;
  r.author = text::from_utf8(s.text(4));
  r.description = text::from_utf8(s.text(5));
  r.command = text::from_utf8(s.text(6));
  r.arguments = text::from_utf8(s.text(7));
  r.run_ms = s.int64(8);
  r.last_run = s.int64(9);
  r.last_result = static_cast<int32_t>(s.int64(10));
  r.instances = static_cast<uint32_t>(s.int64(11));
  return r;
}

std::optional<TaskRecord> load(Connection& c, const std::string& key) {
  auto& s = c.prepare("SELECT " KQ_TASK_COLUMNS " FROM tasks t WHERE t.upath=?1");
  s.bind(1, key);
  std::optional<TaskRecord> r;
  if (s.step()) r = read_row(s);
  s.reset();
  return r;
}

void log_state(Connection& c, const std::string& key) {
  // Nothing is logged for a task that is no longer present.
  if (auto r = load(c, key)) log_change(c, "task.state", text::to_utf8(r->path), std::to_string(r->state()));
}

// Ends the instances whose time is up, inside the caller's write transaction.
bool settle_locked(Connection& c) {
  int64_t now = service_clock_ms();
  std::vector<std::string> tasks;
  // Instances with due 0 have no deadline and never end here.
  auto& q = c.prepare("SELECT DISTINCT utask FROM task_instances WHERE due > 0 AND due <= ?1");
  q.bind(1, now);
  while (q.step()) tasks.push_back(q.text(0));
  q.reset();
  // Returns false without writing when nothing is due, so callers can skip the commit.
  if (tasks.empty()) return false;
  c.prepare("DELETE FROM task_instances WHERE due > 0 AND due <= ?1").bind(1, now).exec();
  for (const auto& t : tasks) {
    // An instance that ran its time out leaves result 0.
    c.prepare("UPDATE tasks SET last_result=0 WHERE upath=?1").bind(1, t).exec();
    log_state(c, t);
  }
  return true;
}

// Readers end what is due in their own transaction first.
void settle(Connection& c) {
  // This check runs outside any write transaction, so the common case opens none. settle_locked
  // checks again inside the transaction; if another connection ended the instances first, it finds
  // nothing and no commit follows.
  auto& q = c.prepare("SELECT 1 FROM task_instances WHERE due > 0 AND due <= ?1 LIMIT 1");
  q.bind(1, service_clock_ms());
  bool due = q.step();
  q.reset();
  if (!due) return;
  Transaction t(c);
  if (settle_locked(c)) {
    t.commit();
    ChangeFeed::poke();
  }
}

// The end of a timed instance is committed by the process that started it, so watchers
// hear of it without anybody asking; the machine may be gone by then.
void complete_later(const std::string& db_file, int64_t due) {
  // The thread is detached and outlives this call, so it captures both values by copy and opens
  // its own Connection on db_file.
  std::thread([db_file, due] {
    int64_t wait = due - service_clock_ms();
    // A due time already past settles at once.
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    try {
      Connection c(db_file);
      Transaction t(c);
      if (settle_locked(c)) {
        t.commit();
        ChangeFeed::poke();
      }
    } catch (const std::exception&) {
      // The machine is gone; its next reader would have ended the instance anyway.
    }
  }).detach();
}

TaskRecord require(Connection& c, std::wstring_view path) {
  std::wstring norm = normalize_task_path(path);
  // An invalid path and an unknown one both throw with kNotFound.
  auto r = norm.empty() ? std::nullopt : load(c, key_of(norm));
  if (!r) throw task_error(kNotFound, "no task " + text::to_utf8(path));
  return *r;
}

void add_folder(Connection& c, const std::wstring& path) {
  if (path == L"\\") {
    // The root's parent key is the empty string.
    c.prepare("INSERT OR IGNORE INTO task_folders(upath, path, uparent) VALUES('\\', '\\', '')").exec();
    return;
  }
  // Parents go in first, recursively: "\A\B" inserts "\", then "\A", then "\A\B". INSERT OR IGNORE
  // makes folders already present harmless.
  add_folder(c, parent_of(path));
  c.prepare("INSERT OR IGNORE INTO task_folders(upath, path, uparent) VALUES(?1, ?2, ?3)")
      .bind(1, key_of(path))
      .bind(2, text::to_utf8(path))
      .bind(3, key_of(parent_of(path)))
      .exec();
}

}  // namespace

std::wstring normalize_task_path(std::wstring_view path) {
  std::wstring out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(L'\\', i);
    if (j == std::wstring_view::npos) j = path.size();
    std::wstring_view part = path.substr(i, j - i);
    // Empty parts from doubled or edge backslashes are dropped, so "Foo\\Bar\" becomes "\Foo\Bar",
    // and "" or "\" becomes the root.
    if (!part.empty()) {
      // A dot part, a dot-dot part or a forbidden character makes the whole path invalid, returned
      // as empty.
      if (part == L"." || part == L".." || part.find_first_of(L"/:*?\"<>|") != std::wstring_view::npos) return {};
      out += L'\\';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? L"\\" : out;
}

std::optional<TaskRecord> find_task(std::wstring_view path) {
  std::wstring norm = normalize_task_path(path);
  // The root is a folder, never a task.
  if (norm.empty() || norm == L"\\") return std::nullopt;
  auto& c = db();
  // Settling first means instances past their due time no longer count, and their task's
  // last_result reads 0.
  settle(c);
  return load(c, key_of(norm));
}

std::optional<std::wstring> find_task_folder(std::wstring_view path) {
  std::wstring norm = normalize_task_path(path);
  if (norm.empty()) return std::nullopt;
  auto& s = db().prepare("SELECT path FROM task_folders WHERE upath=?1");
  s.bind(1, key_of(norm));
  std::optional<std::wstring> found;
  if (s.step()) found = text::from_utf8(s.text(0));
  s.reset();
  // The root always exists, also on a machine whose image has no tasks.
  if (!found && norm == L"\\") found = L"\\";
  return found;
}

std::vector<TaskRecord> list_tasks(std::wstring_view folder, bool include_hidden) {
  std::vector<TaskRecord> out;
  std::wstring norm = normalize_task_path(folder);
  if (norm.empty()) return out;
  auto& c = db();
  settle(c);
  auto& s = c.prepare("SELECT " KQ_TASK_COLUMNS " FROM tasks t WHERE t.ufolder=?1");
  s.bind(1, key_of(norm));
  while (s.step()) {
    TaskRecord r = read_row(s);
    // Hidden tasks are dropped after the query, then the rest are sorted by name ignoring case.
    if (include_hidden || !r.hidden) out.push_back(std::move(r));
  }
  s.reset();
  std::sort(out.begin(), out.end(), [](const TaskRecord& a, const TaskRecord& b) { return text::icompare(a.name, b.name) < 0; });
  return out;
}

std::vector<std::wstring> list_task_folders(std::wstring_view folder) {
  std::vector<std::wstring> out;
  std::wstring norm = normalize_task_path(folder);
  if (norm.empty()) return out;
  // Returns only direct children: rows whose parent key is the folder's key.
  auto& s = db().prepare("SELECT path FROM task_folders WHERE uparent=?1");
  s.bind(1, key_of(norm));
  while (s.step()) out.push_back(text::from_utf8(s.text(0)));
  s.reset();
  std::sort(out.begin(), out.end(), [](const std::wstring& a, const std::wstring& b) { return text::icompare(a, b) < 0; });
  return out;
}

void set_task_enabled(std::wstring_view path, bool enabled) {
  auto& c = db();
  Transaction t(c);
  // Ending due instances inside this transaction keeps the state logged below current.
  settle_locked(c);
  TaskRecord r = require(c, path);
  // Setting the current value returns without logging or committing.
  if (r.enabled == enabled) return;
  std::string key = key_of(r.path);
  c.prepare("UPDATE tasks SET enabled=?2 WHERE upath=?1").bind(1, key).bind(2, enabled ? 1 : 0).exec();
  log_change(c, "task.config", text::to_utf8(r.path), enabled ? "enabled" : "disabled");
  log_state(c, key);
  t.commit();
  ChangeFeed::poke();
}

TaskInstance run_task(std::wstring_view path) {
  auto& c = db();
  Transaction t(c);
  settle_locked(c);
  TaskRecord r = require(c, path);
  std::string key = key_of(r.path);
  if (!r.enabled) throw task_error(kTaskDisabledError, "task " + text::to_utf8(r.path) + " is disabled");
  // A new instance is not started while one runs (the default policy, IgnoreNew).
  auto& q = c.prepare("SELECT guid, started FROM task_instances WHERE utask=?1");
  q.bind(1, key);
  std::optional<TaskInstance> running;
  if (q.step()) running = TaskInstance{text::from_utf8(q.text(0)), r.path, q.int64(1)};
  q.reset();
  // The running instance is returned instead, with its own GUID and start time, and nothing is
  // written.
  if (running) return *running;
  TaskInstance inst{new_guid(), r.path, filetime_now()};
  // run_ms 0 gives due 0, an instance that runs until stopped; run_ms 5000 at clock 1000 gives due
  // 6000.
  int64_t due = r.run_ms > 0 ? service_clock_ms() + r.run_ms : 0;
  c.prepare("INSERT INTO task_instances(guid, utask, started, due) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, text::to_utf8(inst.guid))
      .bind(2, key)
      .bind(3, inst.started)
      .bind(4, due)
      .exec();
  c.prepare("UPDATE tasks SET last_run=?2, last_result=?3 WHERE upath=?1")
      .bind(1, key)
      .bind(2, inst.started)
      .bind(3, 0x41301)  // SCHED_S_TASK_RUNNING
      .exec();
  log_state(c, key);
  t.commit();
  ChangeFeed::poke();
  // Started after the commit so that the thread's own connection can see the instance.
  if (due) complete_later(db_path(), due);
  return inst;
}

int stop_task(std::wstring_view path) {
  auto& c = db();
  Transaction t(c);
  settle_locked(c);
  TaskRecord r = require(c, path);
  std::string key = key_of(r.path);
  // n counts the instances deleted. With none, nothing is logged and no poke follows, though the
  // transaction still commits.
  int n = c.prepare("DELETE FROM task_instances WHERE utask=?1").bind(1, key).exec();
  if (n) {
    c.prepare("UPDATE tasks SET last_result=?2 WHERE upath=?1").bind(1, key).bind(2, kTerminated).exec();
    log_state(c, key);
  }
  t.commit();
  if (n) ChangeFeed::poke();
  return n;
}

bool stop_task_instance(std::wstring_view guid) {
  auto& c = db();
  Transaction t(c);
  settle_locked(c);
  auto& q = c.prepare("SELECT utask FROM task_instances WHERE guid=?1");
  q.bind(1, text::to_utf8(text::upper(guid)));
  std::string key;
  if (q.step()) key = q.text(0);
  q.reset();
  // An unknown GUID returns false with nothing written.
  if (key.empty()) return false;
  c.prepare("DELETE FROM task_instances WHERE guid=?1").bind(1, text::to_utf8(text::upper(guid))).exec();
  c.prepare("UPDATE tasks SET last_result=?2 WHERE upath=?1").bind(1, key).bind(2, kTerminated).exec();
  log_state(c, key);
  t.commit();
  ChangeFeed::poke();
  return true;
}

std::vector<TaskInstance> task_instances(std::wstring_view path) {
  std::vector<TaskInstance> out;
  auto& c = db();
  settle(c);
  std::string key;
  // An empty path selects every task's instances through the ?1 = '' branch; an invalid path
  // returns none.
  if (!path.empty()) {
    std::wstring norm = normalize_task_path(path);
    if (norm.empty()) return out;
    key = key_of(norm);
  }
  auto& s = c.prepare("SELECT i.guid, t.path, i.started FROM task_instances i JOIN tasks t ON t.upath = i.utask "
                      "WHERE ?1 = '' OR i.utask = ?1 ORDER BY i.started, i.guid");
  s.bind(1, key);
  while (s.step()) out.push_back(TaskInstance{text::from_utf8(s.text(0)), text::from_utf8(s.text(1)), s.int64(2)});
  s.reset();
  return out;
}

bool task_instance_running(std::wstring_view guid) {
  auto& c = db();
  // Settling first makes an instance whose time is up read as not running.
  settle(c);
  auto& s = c.prepare("SELECT 1 FROM task_instances WHERE guid=?1");
  s.bind(1, text::to_utf8(text::upper(guid)));
  bool found = s.step();
  s.reset();
  return found;
}

void populate_tasks(Connection& c, const Json::Value& image) {
  // The root is added even for an image with no tasks or folders.
  add_folder(c, L"\\");
  for (const auto& f : image["task_folders"]) {
    std::wstring norm = normalize_task_path(text::from_utf8(f.asString()));
    if (norm.empty()) throw std::runtime_error("image task folder with a bad path: " + f.asString());
    add_folder(c, norm);
  }
  for (const auto& task : image["tasks"]) {
    std::wstring path = normalize_task_path(text::from_utf8(task["path"].asString()));
    // A task path must name something below the root; a bad one aborts the whole population by
    // throwing.
    if (path.empty() || path == L"\\") throw std::runtime_error("image task with a bad path: " + task["path"].asString());
    add_folder(c, parent_of(path));
    std::string key = key_of(path);
    // The stored name is the last path segment, and fields missing from the image get the defaults
    // shown.
    c.prepare("INSERT OR REPLACE INTO tasks(upath, path, ufolder, name, enabled, hidden, author, description, command, "
              "arguments, run_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        .bind(1, key)
        .bind(2, text::to_utf8(path))
        .bind(3, key_of(parent_of(path)))
        .bind(4, text::to_utf8(path.substr(path.rfind(L'\\') + 1)))
        .bind(5, task.get("enabled", true).asBool() ? 1 : 0)
        .bind(6, task.get("hidden", false).asBool() ? 1 : 0)
        .bind(7, task.get("author", "").asString())
        .bind(8, task.get("description", "").asString())
        .bind(9, task.get("command", "").asString())
        .bind(10, task.get("arguments", "").asString())
        .bind(11, task.get("run_ms", 0).asInt64())
        .exec();
    // An image task marked running gets an instance with due 0 and the running result, as run_task
    // would leave it.
    if (task.get("state", "ready").asString() == "running") {
      int64_t now = filetime_now();
      // An instance the image starts runs until it is stopped.
      c.prepare("INSERT INTO task_instances(guid, utask, started, due) VALUES(?1, ?2, ?3, 0)")
          .bind(1, text::to_utf8(new_guid()))
          .bind(2, key)
          .bind(3, now)
          .exec();
      c.prepare("UPDATE tasks SET last_run=?2, last_result=?3 WHERE upath=?1").bind(1, key).bind(2, now).bind(3, 0x41301).exec();
    }
  }
}

}  // namespace kq::machine
