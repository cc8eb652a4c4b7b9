#include "kq/machine/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kq::machine {

namespace {
[[noreturn]] void fail(sqlite3* db, int rc, const char* what) {
  std::string msg = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  throw db_error(rc, msg);
}
}  // namespace

Statement& Statement::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  // An empty view may have no storage; it is still text, not NULL.
  sqlite3_bind_text(s_, i, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_blob(int i, const void* data, size_t size) {
  // A zero-length blob stays a blob, not NULL.
  static const char empty = 0;
  sqlite3_bind_blob(s_, i, size ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

bool Statement::step() {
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
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string Statement::text(int col) const {
  const unsigned char* t = sqlite3_column_text(s_, col);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s_, col)) : std::string();
}

std::string Statement::blob(int col) const {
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
}  // namespace

void set_busy_timeout(int ms) { g_busy_timeout_ms.store(ms, std::memory_order_relaxed); }

Connection::Connection(const std::string& file) {
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw db_error(rc, msg);
  }
  // Writers of other processes hold the lock for microseconds; wait rather than fail.
  sqlite3_busy_timeout(db_, g_busy_timeout_ms.load(std::memory_order_relaxed));
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=OFF");
  commit_fd_ = ::open((file + "-commit").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  sqlite3_wal_hook(db_, after_commit, this);
  sqlite3_rollback_hook(db_, after_rollback, this);
}

Connection::~Connection() {
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  if (commit_fd_ >= 0) ::close(commit_fd_);
}

Statement& Connection::prepare(const char* sql) {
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
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = std::string(sql) + ": " + (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw db_error(rc, msg);
  }
}

Transaction::Transaction(Connection& c, bool write) : c_(c), outer_(c.depth_ == 0) {
  if (outer_) c_.prepare(write ? "BEGIN IMMEDIATE" : "BEGIN").exec();
  ++c_.depth_;
}

Transaction::~Transaction() {
  --c_.depth_;
  if (outer_ && !done_) {
    try {
      c_.prepare("ROLLBACK").exec();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  if (outer_ && !done_) c_.prepare("COMMIT").exec();
  done_ = true;
}

}  // namespace kq::machine
