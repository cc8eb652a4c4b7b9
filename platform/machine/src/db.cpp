#include "kq/machine/db.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace kq::machine {

namespace {

// What the calling thread has of the database. Plain thread-local data in the static TLS
// block: a fault handler reads and sets it without a call.
struct ThreadMark {
  int inside = 0;        // SQLite calls under way and transactions open
  bool no_wait = false;  // a busy database fails at once
  bool in_fault = false;
  bool refused = false;  // a fault came inside the database: no entry until it is handled
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadMark t_mark;

// A connection was ever opened in this process; a forked copy of such a process (its
// SQLite state, locks and connections the parent's) enters the database no more.
std::atomic<bool> g_opened{false};
bool g_forked_copy = false;

// Threads of this process handling a fault now.
std::atomic<int> g_faults{0};

void forget_parent_database() {
  if (g_opened.load(std::memory_order_relaxed)) g_forked_copy = true;
  g_faults.store(0, std::memory_order_relaxed);
  // The forking thread is the copy's only one; what it was doing is the parent's.
  t_mark = ThreadMark{};
}

const bool g_database_fork_watched = [] {
  pthread_atfork(nullptr, nullptr, forget_parent_database);
  return true;
}();

[[noreturn]] void refuse_entry() {
  if (g_forked_copy) throw db_error(SQLITE_MISUSE, "machine database: a forked copy of a process does not enter it");
  throw db_error(SQLITE_LOCKED,
                 "machine database: not entered again from a fault that interrupted this thread inside it");
}

bool entry_refused() { return t_mark.refused || g_forked_copy; }

// One entry into SQLite: the thread is inside the database meanwhile. An entry that must
// not happen fails before SQLite is called.
class SqliteEntry {
 public:
  SqliteEntry() {
    if (entry_refused()) refuse_entry();
    ++t_mark.inside;
  }
  ~SqliteEntry() { --t_mark.inside; }
  SqliteEntry(const SqliteEntry&) = delete;
  SqliteEntry& operator=(const SqliteEntry&) = delete;
};

[[noreturn]] void fail(sqlite3* db, int rc, const char* what) {
  std::string msg = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  throw db_error(rc, msg);
}

}  // namespace

void fault_begins() {
  if (!t_mark.in_fault) g_faults.fetch_add(1, std::memory_order_acq_rel);
  t_mark.in_fault = true;
  if (t_mark.inside > 0) t_mark.refused = true;
}

void fault_ends() {
  if (t_mark.in_fault) g_faults.fetch_sub(1, std::memory_order_acq_rel);
  t_mark.in_fault = false;
  t_mark.refused = false;
}

bool faults_under_way() { return g_faults.load(std::memory_order_acquire) > 0; }

NoWait::NoWait() : previous_(t_mark.no_wait) { t_mark.no_wait = true; }
NoWait::~NoWait() { t_mark.no_wait = previous_; }

Statement::~Statement() {
  // Left as it is where it must not be touched: the connection goes with the process.
  if (entry_refused()) return;
  SqliteEntry entry;
  sqlite3_finalize(s_);
}

Statement& Statement::bind(int i, int64_t v) {
  SqliteEntry entry;
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  SqliteEntry entry;
  // An empty view may have no storage; it is still text, not NULL.
  sqlite3_bind_text(s_, i, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_blob(int i, const void* data, size_t size) {
  SqliteEntry entry;
  // A zero-length blob stays a blob, not NULL.
  static const char empty = 0;
  sqlite3_bind_blob(s_, i, size ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int i) {
  SqliteEntry entry;
  sqlite3_bind_null(s_, i);
  return *this;
}

bool Statement::step() {
  SqliteEntry entry;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(s_);
  std::string msg = std::string("sqlite step: ") + sqlite3_errmsg(db);
  sqlite3_reset(s_);
  throw db_error(rc, msg);
}

int Statement::exec() {
  while (step()) {
  }
  return sqlite3_changes(sqlite3_db_handle(s_));
}

void Statement::reset() {
  SqliteEntry entry;
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int64_t Statement::int64(int col) const {
  SqliteEntry entry;
  return sqlite3_column_int64(s_, col);
}

bool Statement::is_null(int col) const {
  SqliteEntry entry;
  return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

std::string Statement::text(int col) const {
  SqliteEntry entry;
  const unsigned char* t = sqlite3_column_text(s_, col);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s_, col)) : std::string();
}

std::string Statement::blob(int col) const {
  SqliteEntry entry;
  const void* b = sqlite3_column_blob(s_, col);
  return b ? std::string(static_cast<const char*>(b), sqlite3_column_bytes(s_, col)) : std::string();
}

// The WAL file is written before a commit becomes visible, so a watcher woken by that
// write may read the database too early and miss the commit. A commit that logged a
// change therefore also writes one byte to <db>-commit once it is visible; watchers wake
// on that, and only on that: a write that logs no change (a record kept for tests, say)
// wakes no process. Replacing SQLite's own WAL hook takes over its automatic checkpoint
// (1000 pages).
int Connection::after_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Connection*>(self);
  if (c->changed_ && c->commit_fd_ >= 0) (void)!::pwrite(c->commit_fd_, "c", 1, 0);
  c->changed_ = false;
  if (pages >= 1000) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void Connection::after_rollback(void* self) { static_cast<Connection*>(self)->changed_ = false; }

namespace {
std::atomic<int> g_busy_timeout_ms{30000};
std::atomic<int> g_busy_cap_ms{INT_MAX};
}  // namespace

void set_busy_timeout(int ms) { g_busy_timeout_ms.store(ms, std::memory_order_relaxed); }
void cap_busy_waits(int ms) { g_busy_cap_ms.store(ms, std::memory_order_relaxed); }

// SQLite's own schedule of waits for a busy database, up to the connection's time-out;
// none at all for a thread that must not wait (handling a fault).
int Connection::on_busy(void* self, int count) {
  if (t_mark.no_wait || t_mark.in_fault) return 0;
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
  const int limit = std::min(static_cast<Connection*>(self)->busy_ms_, g_busy_cap_ms.load(std::memory_order_relaxed));
  int delay = count < kSteps ? kDelays[count] : kDelays[kSteps - 1];
  const int prior = count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + (count - (kSteps - 1)) * delay;
  if (prior + delay > limit) delay = limit - prior;
  if (delay <= 0) return 0;
  ::usleep(static_cast<useconds_t>(delay) * 1000);
  return 1;
}

Connection::Connection(const std::string& file, bool create) {
  SqliteEntry entry;
  g_opened.store(true, std::memory_order_relaxed);
  int rc = sqlite3_open_v2(file.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw db_error(rc, msg);
  }
  // Writers of other processes hold the lock for microseconds; wait rather than fail.
  busy_ms_ = g_busy_timeout_ms.load(std::memory_order_relaxed);
  sqlite3_busy_handler(db_, on_busy, this);
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=OFF");
  commit_fd_ = ::open((file + "-commit").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  sqlite3_wal_hook(db_, after_commit, this);
  sqlite3_rollback_hook(db_, after_rollback, this);
}

Connection::~Connection() {
  if (commit_fd_ >= 0) ::close(commit_fd_);
  // Where the database must not be entered the connection is left as it is, open: a
  // forked copy would close the parent's (and may not even hold its locks).
  if (entry_refused()) {
    for (auto& [sql, statement] : cache_) (void)statement.release();
    return;
  }
  cache_.clear();
  SqliteEntry entry;
  if (db_) sqlite3_close_v2(db_);
}

Statement& Connection::prepare(const char* sql) {
  SqliteEntry entry;
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    it->second->reset();
    return *it->second;
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, sql);
  auto& slot = cache_[sql];
  slot = std::make_unique<Statement>(s);
  return *slot;
}

void Connection::exec(const char* sql) {
  SqliteEntry entry;
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string(sql) + ": " + (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw db_error(rc, msg);
  }
}

Transaction::Transaction(Connection& c, bool write) : c_(c), outer_(c.depth_ == 0) {
  if (outer_) {
    c_.prepare(write ? "BEGIN IMMEDIATE" : "BEGIN").exec();
    ++t_mark.inside;  // until it ends
  }
  ++c_.depth_;
}

Transaction::~Transaction() {
  --c_.depth_;
  if (!outer_) return;
  if (!done_) {
    try {
      c_.prepare("ROLLBACK").exec();
    } catch (...) {
    }
  }
  --t_mark.inside;
}

void Transaction::commit() {
  if (outer_ && !done_) c_.prepare("COMMIT").exec();
  done_ = true;
}

}  // namespace kq::machine
