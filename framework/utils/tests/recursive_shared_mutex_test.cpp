// The recursive shared mutex.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "exceptions/exceptions.h"
#include "utils/recursive_shared_mutex.h"

namespace {

using tyk::threading::recursive_shared_mutex;

constexpr DWORD kOtherThread = 0x7FFF0001;

// Whether a new reader on another thread would be let in now (it leaves again at once).
bool new_reader_admitted(recursive_shared_mutex& m) {
  bool admitted = false;
  std::thread([&] {
    HANDLE wait = nullptr;
    admitted = m.try_lock_shared(GetCurrentThreadId(), &wait);
    if (admitted) m.unlock_shared();
  }).join();
  return admitted;
}

// Until a writer on another thread has taken the owner's place (and waits for readers).
void await_pending_writer(recursive_shared_mutex& m) {
  while (new_reader_admitted(m)) std::this_thread::yield();
}

TEST(RecursiveSharedMutex, WriterRecursesAndReadsOthersWaitForTheLastUnlock) {
  recursive_shared_mutex m;
  m.lock();
  m.lock();
  m.lock();
  m.lock_shared();  // the writer may read while it writes
  m.unlock_shared();
  EXPECT_FALSE(new_reader_admitted(m));
  m.unlock();
  m.unlock();
  EXPECT_FALSE(new_reader_admitted(m));
  m.unlock();

  std::atomic<bool> read{false};
  std::thread([&] {
    std::shared_lock lock(m);
    read = true;
  }).join();
  EXPECT_TRUE(read);
}

TEST(RecursiveSharedMutex, AReaderCannotBecomeAWriter) {
  recursive_shared_mutex m;
  m.lock_shared();
  EXPECT_THROW(m.lock(), tyk::exceptions::error);
  // Its shared hold is intact: a writer on another thread is kept out.
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock lock(m);
    wrote = true;
  });
  await_pending_writer(m);
  EXPECT_FALSE(wrote);
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(RecursiveSharedMutex, NestedReadsPassAWaitingWriterNewReadsDoNot) {
  recursive_shared_mutex m;
  const DWORD reader = 0x7FFF0002, writer = 0x7FFF0003;
  HANDLE wait = nullptr;
  ASSERT_TRUE(m.try_lock_shared(reader, &wait));
  ASSERT_TRUE(m.try_set_exclusive_mode(writer, &wait));  // owner now, still waiting for the reader
  EXPECT_TRUE(m.try_lock_shared(reader, &wait));
  EXPECT_FALSE(m.try_lock_shared(kOtherThread, &wait));
  EXPECT_EQ(WaitForSingleObject(wait, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // writer-released is reset
  EXPECT_FALSE(m.try_set_exclusive_mode(kOtherThread, &wait));
}

TEST(RecursiveSharedMutex, WriterWaitsForEveryReader) {
  recursive_shared_mutex m;
  std::mutex step;
  std::condition_variable cv;
  int holding = 0, released = 0;
  auto reader = [&](int order) {
    std::shared_lock lock(m);
    std::unique_lock s(step);
    ++holding;
    cv.notify_all();
    cv.wait(s, [&] { return released >= order; });
  };
  std::thread r1(reader, 1), r2(reader, 2);
  {
    std::unique_lock s(step);
    cv.wait(s, [&] { return holding == 2; });
  }
  std::atomic<bool> wrote{false};
  std::thread w([&] {
    std::unique_lock lock(m);
    wrote = true;
  });
  await_pending_writer(m);
  {
    std::lock_guard s(step);
    released = 1;
    cv.notify_all();
  }
  r1.join();
  EXPECT_FALSE(wrote);  // the second reader still holds it
  {
    std::lock_guard s(step);
    released = 2;
    cv.notify_all();
  }
  r2.join();
  w.join();
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(tyk::threading::is_dll_shutdown_in_progress());
}

TEST(RecursiveSharedMutex, TheDeleterTakesNullAndUnfinishedImplementations) {
  tyk::threading::delete_recursive_shared_mutex(nullptr);
  // As a construction leaves it when no event could be made.
  auto* unfinished = new tyk::threading::recursive_shared_mutex::custom_impl;
  InitializeCriticalSection(&unfinished->lock);
  unfinished->readers_gone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(unfinished->readers_gone, nullptr);
  tyk::threading::delete_recursive_shared_mutex(unfinished);
}

}  // namespace
