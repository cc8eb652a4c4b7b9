// A thread that handles a fault waits for no other writer of the database; once its fault
// is handled it waits again as any thread does. Two connections to one file: one holds the
// write lock while another thread writes.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "kq/machine/db.h"
#include "kq/testing/eventually.h"

namespace {

using kq::machine::Connection;
using kq::machine::Transaction;

// The thread of this process sleeps in the kernel (between the busy handler's tries).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

struct MarkCase {
  const char* thread;
  void (*mark)();
  bool waits;  // for the writer that holds the lock; else fails at once, busy
};

TEST(DatabaseFaultMark, AThreadInAFaultWaitsForNoWriterAndOneWhoseFaultEndedWaitsAgain) {
  const MarkCase cases[] = {
      {"unmarked", [] {}, true},
      {"in a fault", [] { kq::machine::fault_begins(); }, false},
      {"after a fault it handled and continued",
       [] {
         kq::machine::fault_begins();
         kq::machine::fault_ends();
       },
       true},
  };
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kq-db-mark-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "test.db").string();
  {
    Connection holder(file, true);
    holder.exec("CREATE TABLE t(x INTEGER)");
    for (const MarkCase& c : cases) {
      SCOPED_TRACE(c.thread);
      std::optional<Transaction> held(std::in_place, holder);
      std::atomic<pid_t> tid{0};
      std::atomic<bool> done{false};
      int error = 0;  // SQLite's code of the failed write; 0: written
      std::thread writer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
          Connection mine(file);
          c.mark();
          Transaction t(mine);
          mine.prepare("INSERT INTO t VALUES (1)").exec();
          t.commit();
        } catch (const kq::machine::db_error& e) {
          error = e.code();
        }
        kq::machine::fault_ends();
        done = true;
      });
      // Until it has failed or waits between its tries.
      EXPECT_TRUE(kq::testing::eventually([&] { return done || (tid && sleeping(tid)); }));
      const bool failed_at_once = done;
      held.reset();  // the lock let go
      writer.join();
      if (c.waits) {
        EXPECT_FALSE(failed_at_once) << "SQLite code " << error;
        EXPECT_EQ(error, 0);
      } else {
        EXPECT_TRUE(failed_at_once) << "it waited";
        EXPECT_EQ(error, SQLITE_BUSY);
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
