// The engine's reader/writer lock between real threads: recursive holds, a writer that
// waits for the last release, readers that re-enter while it waits and new ones that queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "journal_fixture.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "tyk/framework/nevo/rw_recursive_mutex.h"

namespace nevo_test {
namespace {

using kq::testing::Event;
using kq::testing::eventually;
using tyk::nevo::rw_recursive_mutex;

// A bound within which a thread that could go on would have (a passing test waits it out
// only where nothing may happen).
constexpr std::chrono::milliseconds kStaysBlocked(100);

// A thread that runs steps one at a time when told and reports each as done.
class Actor {
 public:
  Actor() : thread_([this] { loop(); }) {}
  ~Actor() {
    post(nullptr);
    thread_.join();
  }
  // Hands a step over without waiting for it.
  void post(std::function<void()> step) {
    std::lock_guard<std::mutex> hold(lock_);
    step_ = std::move(step);
    posted_ = true;
    done_ = false;
    wake_.notify_all();
  }
  bool done() {
    std::lock_guard<std::mutex> hold(lock_);
    return done_;
  }
  // Runs a step and waits for it (a bound a passing test never reaches).
  void run(std::function<void()> step) {
    post(std::move(step));
    ASSERT_TRUE(eventually([this] { return done(); }));
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return posted_; });
        posted_ = false;
        step = std::move(step_);
      }
      if (!step) return;
      step();
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::function<void()> step_;
  bool posted_ = false;
  bool done_ = false;
  std::thread thread_;
};

TEST(RwRecursiveMutexTest, WriterWaitsForTheLastOfThreeSharedHolds) {
  rw_recursive_mutex m;
  Actor reader, writer;
  for (int i = 0; i < 3; ++i) reader.run([&] { m.lock_shared(); });
  writer.post([&] { m.lock(); });
  ASSERT_TRUE(eventually([&] { return m.writer_entered(); }));
  for (int i = 0; i < 2; ++i) {
    reader.run([&] { m.unlock_shared(); });
    EXPECT_FALSE(eventually([&] { return writer.done(); }, kStaysBlocked)) << "after release " << i + 1;
  }
  reader.run([&] { m.unlock_shared(); });
  EXPECT_TRUE(eventually([&] { return writer.done(); }));
  writer.run([&] { m.unlock(); });
  EXPECT_FALSE(m.writer_entered());
}

TEST(RwRecursiveMutexTest, ReleaseThatLeavesAnotherReaderWakesNobody) {
  rw_recursive_mutex m;
  Actor first, second, writer;
  first.run([&] { m.lock_shared(); });
  second.run([&] { m.lock_shared(); });
  writer.post([&] { m.lock(); });
  ASSERT_TRUE(eventually([&] { return m.writer_entered(); }));
  first.run([&] { m.unlock_shared(); });
  EXPECT_FALSE(eventually([&] { return writer.done(); }, kStaysBlocked));
  second.run([&] { m.unlock_shared(); });
  EXPECT_TRUE(eventually([&] { return writer.done(); }));
  writer.run([&] { m.unlock(); });
}

TEST(RwRecursiveMutexTest, ReaderReentersWhileAWriterWaitsAndNewReadersQueue) {
  rw_recursive_mutex m;
  Actor reader, writer, newcomer;
  reader.run([&] { m.lock_shared(); });
  writer.post([&] { m.lock(); });
  ASSERT_TRUE(eventually([&] { return m.writer_entered(); }));
  newcomer.post([&] { m.lock_shared(); });
  // The reader's further holds go through at once, and its releases too.
  reader.run([&] {
    m.lock_shared();
    m.lock_shared();
    m.unlock_shared();
    m.unlock_shared();
  });
  EXPECT_FALSE(eventually([&] { return newcomer.done() || writer.done(); }, kStaysBlocked));
  reader.run([&] { m.unlock_shared(); });
  ASSERT_TRUE(eventually([&] { return writer.done(); }));
  EXPECT_FALSE(newcomer.done());  // behind the writer
  writer.run([&] { m.unlock(); });
  EXPECT_TRUE(eventually([&] { return newcomer.done(); }));
  newcomer.run([&] { m.unlock_shared(); });
}

TEST(RwRecursiveMutexTest, WriterHoldIsRecursive) {
  rw_recursive_mutex m;
  Actor writer, reader;
  writer.run([&] {
    m.lock();
    m.lock();
  });
  reader.post([&] { m.lock_shared(); });
  writer.run([&] { m.unlock(); });
  EXPECT_FALSE(eventually([&] { return reader.done(); }, kStaysBlocked));
  writer.run([&] { m.unlock(); });
  EXPECT_TRUE(eventually([&] { return reader.done(); }));
  reader.run([&] { m.unlock_shared(); });
}

TEST(RwRecursiveMutexTest, ScopedHoldsLeftByAnExceptionFreeTheWriter) {
  rw_recursive_mutex m;
  Actor reader, writer;
  const auto value = std::make_shared<int>(5);
  std::function<void()> leave_by_exception[] = {
      [&] {
        m.lock_shared();  // taken for the caller, as the notifier's getters do
        tyk::nevo::basic_shared_lock_ptr<int> held(value, m, std::adopt_lock);
        EXPECT_EQ(*held, 5);
        throw std::runtime_error("while reading");
      },
      [&] {
        std::shared_lock<rw_recursive_mutex> held(m);
        throw std::runtime_error("while reading");
      },
  };
  for (auto& body : leave_by_exception) {
    reader.run([&] {
      m.lock_shared();  // an outer hold keeps the writer waiting until the end
      try {
        body();
      } catch (const std::runtime_error&) {
      }
    });
    writer.post([&] { m.lock(); });
    ASSERT_TRUE(eventually([&] { return m.writer_entered(); }));
    reader.run([&] { m.unlock_shared(); });
    EXPECT_TRUE(eventually([&] { return writer.done(); }));
    writer.run([&] { m.unlock(); });
  }
  // A null pointer comes without a hold and releases none.
  tyk::nevo::basic_shared_lock_ptr<int> none(nullptr, m, std::adopt_lock);
  EXPECT_FALSE(none.owns_lock());
}

class RwRecursiveMutexLogTest : public JournalTest {};

TEST_F(RwRecursiveMutexLogTest, ReleaseWithoutAHoldChangesNothing) {
  rw_recursive_mutex m;
  Actor owner, stranger, reader;
  owner.run([&] { m.lock(); });
  stranger.run([&] {
    m.unlock();
    m.unlock_shared();
  });
  // The owner still holds the lock.
  reader.post([&] { m.lock_shared(); });
  EXPECT_FALSE(eventually([&] { return reader.done(); }, kStaysBlocked));
  owner.run([&] { m.unlock(); });
  EXPECT_TRUE(eventually([&] { return reader.done(); }));
  reader.run([&] {
    m.unlock_shared();
    m.unlock_shared();  // one more than it took
  });
  owner.run([&] {
    m.lock();
    m.unlock();
  });
  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("7 nevo: rw_recursive_mutex.unlock.fail the calling thread holds no such hold [thread:", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("7 nevo: rw_recursive_mutex.unlock_shared.fail", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("7 nevo: rw_recursive_mutex.unlock_shared.fail", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace nevo_test
