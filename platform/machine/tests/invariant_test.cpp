// The rules the code states with KQ_INVARIANT and checked_mutex::assert_held hold in the
// build the tests run (the one that ships, NDEBUG defined): a broken one ends the process
// at once, naming the file, the line and the condition.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "kq/checked_mutex.h"
#include "kq/invariant.h"

namespace {

class Invariant : public ::testing::Test {
 protected:
  // Each dying statement runs in a fresh run of this program: a fork would not carry the
  // other thread that holds a lock.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Invariant, AFailedRuleAbortsWithItsFileLineAndCondition) {
  int queued = 3, limit = 2;
  EXPECT_EXIT(KQ_INVARIANT(queued <= limit), ::testing::KilledBySignal(SIGABRT),
              "invariant_test\\.cpp:[0-9]+: invariant failed: queued <= limit");
  KQ_INVARIANT(queued > limit);  // one that holds goes on
}

// What must run under the lock says so: called where the lock is not held by the caller
// (nobody holds it, another thread does, it was let go), it aborts; under the lock it
// goes on.
TEST_F(Invariant, AnUnheldCheckedMutexAbortsWhereItsHolderIsAsserted) {
  const auto abort_text = "checked_mutex\\.h:[0-9]+: invariant failed: owner_";
  {
    kq::checked_mutex free_one;
    EXPECT_EXIT(free_one.assert_held(), ::testing::KilledBySignal(SIGABRT), abort_text) << "held by nobody";
  }
  {
    kq::checked_mutex theirs;
    std::promise<void> holding, done;
    std::thread holder([&] {
      std::lock_guard<kq::checked_mutex> held(theirs);
      holding.set_value();
      done.get_future().wait();
    });
    holding.get_future().wait();
    EXPECT_EXIT(theirs.assert_held(), ::testing::KilledBySignal(SIGABRT), abort_text) << "held by another thread";
    done.set_value();
    holder.join();
  }
  {
    kq::checked_mutex let_go;
    { std::lock_guard<kq::checked_mutex> held(let_go); }
    EXPECT_EXIT(let_go.assert_held(), ::testing::KilledBySignal(SIGABRT), abort_text) << "let go";
  }
  kq::checked_mutex mine;
  std::unique_lock<kq::checked_mutex> held(mine);
  mine.assert_held();
  held.unlock();
  ASSERT_TRUE(mine.try_lock());
  mine.assert_held();
  mine.unlock();
}

}  // namespace
