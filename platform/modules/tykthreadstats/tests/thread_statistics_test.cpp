/*
 * Tests the thread statistics library through its two exports: a snapshot of the calling thread
 * taken before and after some work and yielding shows counters that never fall and voluntary
 * switches that grow, another live thread of the process gives a valid record, and ids with no
 * thread give records marked not valid that still carry the asked id.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "kq/testing/machine_test.h"
#include "tyk/threadstats.h"

namespace {

// Loads the library from the machine image and resolves both exports; every test needs both.
class ThreadStatisticsTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykthreadstats"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    library_ = LoadLibraryW(L"tykthreadstats.dll");
    ASSERT_NE(library_, nullptr);
    begin_ = reinterpret_cast<decltype(&::tyk_threadstats_begin_thread_statistics)>(
        GetProcAddress(library_, "tyk_threadstats_begin_thread_statistics"));
    end_ = reinterpret_cast<decltype(&::tyk_threadstats_end_thread_statistics)>(
        GetProcAddress(library_, "tyk_threadstats_end_thread_statistics"));
    ASSERT_TRUE(begin_ && end_);
  }
  void TearDown() override {
    FreeLibrary(library_);
    MachineTest::TearDown();
  }
  HMODULE library_ = nullptr;
  decltype(&::tyk_threadstats_begin_thread_statistics) begin_ = nullptr;
  decltype(&::tyk_threadstats_end_thread_statistics) end_ = nullptr;
};

TEST_F(ThreadStatisticsTest, CountersOfAThreadOnlyGrow) {
  auto begin = begin_(GetCurrentThreadId());
  ASSERT_TRUE(begin.valid);
  EXPECT_EQ(begin.thread_id, GetCurrentThreadId());
  // Work and yield, so both processor time and switches may move.
  volatile uint64_t sink = 0;
  for (int round = 0; round < 20; ++round) {
    // volatile keeps the loop from being optimised away, so processor time is spent.
    for (int i = 0; i < 200000; ++i) sink = sink + i;
    Sleep(1);
  }
  auto end = end_(GetCurrentThreadId());
  ASSERT_TRUE(end.valid);
  EXPECT_GE(end.taken_at, begin.taken_at);
  EXPECT_GE(end.user_time, begin.user_time);
  EXPECT_GE(end.kernel_time, begin.kernel_time);
  EXPECT_GT(end.voluntary_switches, begin.voluntary_switches);  // each Sleep gives the processor up
  EXPECT_GE(end.involuntary_switches, begin.involuntary_switches);
}

TEST_F(ThreadStatisticsTest, OtherThreadsOfTheProcessToo) {
  DWORD id = 0;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    id = GetCurrentThreadId();
    SetEvent(ready);
    WaitForSingleObject(done, INFINITE);
  });
  WaitForSingleObject(ready, INFINITE);
  // Queried while the other thread is still alive, waiting on done.
  EXPECT_TRUE(begin_(id).valid);
  SetEvent(done);
  other.join();
  CloseHandle(ready);
  CloseHandle(done);
}

TEST_F(ThreadStatisticsTest, UnknownThreadIsNotValid) {
  // Id 0 is never valid, and the returned thread_id echoes the id asked for even then.
  for (uint32_t id : {0u, 0x7FFFFFF0u}) {
    auto data = begin_(id);
    EXPECT_FALSE(data.valid) << id;
    EXPECT_EQ(data.thread_id, id);
  }
}

}  // namespace
