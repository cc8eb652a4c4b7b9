// The machine database: one SQLite file (WAL) under the machine root, shared by every
// process of the machine. Each thread has its own connection; each call of the Win32
// stand-in is one transaction.
//
// Every entry into SQLite marks its thread as inside the database, and so does an open
// transaction. A fault handler that interrupts a thread so marked must not enter the
// database on that thread again (the interrupted call is half done on the thread's own
// connection, and SQLite would write its log on top of it): from fault_begins() on, any
// entry there fails at once with a db_error. A forked copy of a process that had opened
// the database enters it no more at all: its connections, locks and SQLite's own state are
// the parent's.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kq::machine {

class db_error : public std::runtime_error {
 public:
  db_error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A machine this process may not use (another user's). Said on standard error once per
// process, where it is first refused: whoever catches it has nothing to add.
class machine_refused : public db_error {
 public:
  explicit machine_refused(const std::string& what) : db_error(SQLITE_CANTOPEN, what) {}
};

class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, int64_t v);
  Statement& bind(int i, std::string_view text);
  Statement& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Statement& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Statement& bind_blob(int i, const void* data, size_t size);
  Statement& bind_null(int i);
  // true while a row is available.
  bool step();
  // Runs to completion; the number of rows changed.
  int exec();
  void reset();

  int64_t int64(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  bool is_null(int col) const;

 private:
  sqlite3_stmt* s_;
};

class Connection {
 public:
  // create: the file is made when it does not exist.
  explicit Connection(const std::string& file, bool create = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A cached prepared statement, reset and with its bindings cleared.
  Statement& prepare(const char* sql);
  void exec(const char* sql);
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* raw() const { return db_; }
  bool in_transaction() const { return depth_ > 0; }
  // The transaction under way adds a row to the change log: its commit wakes the
  // machine's change feeds (other commits wake nobody).
  void note_change() { changed_ = true; }
  // How long this connection waits for another writer (see set_busy_timeout).
  void set_busy_timeout(int ms) { busy_ms_ = ms; }

 private:
  friend class Transaction;
  static int after_commit(void* self, sqlite3* db, const char* name, int pages);
  static void after_rollback(void* self);
  static int on_busy(void* self, int count);
  sqlite3* db_ = nullptr;
  int busy_ms_ = 0;
  int depth_ = 0;
  int commit_fd_ = -1;  // <db>-commit, written after each commit that logged a change (change_feed.h)
  bool changed_ = false;
  std::unordered_map<const char*, std::unique_ptr<Statement>> cache_;
};

// BEGIN IMMEDIATE for writers (no lock upgrades, so no deadlocks between processes).
// Nested transactions join the outer one. A writer's commit touches the log file once it
// is visible to readers, so a change feed woken by it reads the committed rows (the log's
// own writes come before the commit is visible).
class Transaction {
 public:
  explicit Transaction(Connection& c, bool write = true);
  ~Transaction();
  void commit();
  Connection& conn() { return c_; }

 private:
  Connection& c_;
  bool outer_;
  bool done_ = false;
};

// This thread's connection to the current machine (see machine.h).
Connection& db();

// How long a connection opened from now on waits for another writer: 30 s unless a
// program that must not wait long (the fault helper, beside a process that may have died
// holding the database) says otherwise.
void set_busy_timeout(int ms);
// From now on no connection of this process waits longer than `ms` for another writer.
void cap_busy_waits(int ms);

// A fault handler begins (ends) on the calling thread. Meanwhile the thread waits for no
// other connection's lock (a busy database fails at once), and when the fault came while
// the thread was inside the database, every entry into it on this thread fails at once.
// Async-signal-safe.
void fault_begins();
void fault_ends();
// Some thread of this process handles a fault now. SQLite's own mutexes (its allocator's,
// a file's, the shared memory's) belong to the whole process, and the faulted thread may
// hold one for good: a thread the fault's handling waits for enters no SQLite meanwhile.
bool faults_under_way();

// While one lives, the calling thread waits for no other connection's lock: a busy
// database fails at once (work that can be done later, after a fault).
class NoWait {
 public:
  NoWait();
  ~NoWait();
  NoWait(const NoWait&) = delete;
  NoWait& operator=(const NoWait&) = delete;

 private:
  bool previous_;
};

}  // namespace kq::machine
