// Eight readers and two writers on one lock for a bounded number of rounds, with recursive
// holds on both sides. Writers change two values that readers check are equal; the lock
// is the only synchronisation between them, so a race shows under ThreadSanitizer (this
// file also builds into a program instrumented with it).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tyk/framework/nevo/rw_recursive_mutex.h"

namespace {

TEST(RwRecursiveMutexStressTest, ReadersAndWritersKeepTheirRules) {
  constexpr int kReaders = 8, kWriters = 2, kReaderRounds = 1500, kWriterRounds = 400;
  tyk::nevo::rw_recursive_mutex m;
  long first = 0, second = 0;  // plain: guarded by the lock alone
  // Relaxed: the counters must not order the threads themselves.
  constexpr auto relaxed = std::memory_order_relaxed;
  std::atomic<int> readers_inside{0}, writers_inside{0};
  std::atomic<int> broken{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kReaderRounds; ++i) {
        m.lock_shared();
        const bool nested = (i + r) % 3 == 0;
        if (nested) m.lock_shared();
        readers_inside.fetch_add(1, relaxed);
        for (int k = 0; k < 16; ++k)  // a while inside, so that a broken lock lets a writer meet it
          if (writers_inside.load(relaxed) != 0 || first != second) broken.fetch_add(1, relaxed);
        readers_inside.fetch_sub(1, relaxed);
        if (nested) m.unlock_shared();
        m.unlock_shared();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWriterRounds; ++i) {
        m.lock();
        if (i % 2) m.lock();
        if (writers_inside.fetch_add(1, relaxed) != 0 || readers_inside.load(relaxed) != 0) broken.fetch_add(1, relaxed);
        for (int k = 0; k < 16; ++k) {
          ++first;
          ++second;
        }
        writers_inside.fetch_sub(1, relaxed);
        if (i % 2) m.unlock();
        m.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(first, 16 * kWriters * kWriterRounds);
  EXPECT_EQ(second, first);
}

}  // namespace
