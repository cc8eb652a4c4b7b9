// Asynchronous procedure calls: queued to a thread, run only in its alertable waits and
// sleeps (oldest first), which then return WAIT_IO_COMPLETION; non-alertable waits leave
// them queued.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kq/testing/event.h"

namespace {

struct Calls {
  std::vector<int> order;
  std::vector<DWORD> threads;
};
Calls* g_calls = nullptr;

VOID WINAPI note(ULONG_PTR value) {
  g_calls->order.push_back(static_cast<int>(value));
  g_calls->threads.push_back(GetCurrentThreadId());
}

TEST(ApcTest, RunOnlyInAlertableWaitsOfTheirThread) {
  Calls calls;
  g_calls = &calls;
  kq::testing::Event event;
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(QueueUserAPC(&note, self, 1), 1u);
  ASSERT_EQ(QueueUserAPC(&note, self, 2), 1u);
  // Not alertable: nothing runs.
  EXPECT_EQ(WaitForSingleObject(event.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(SleepEx(0, FALSE), 0u);
  EXPECT_TRUE(calls.order.empty());
  // Alertable, with the event set too: the calls first, all of them, in order.
  event.set();
  HANDLE handles[] = {event.handle()};
  EXPECT_EQ(WaitForMultipleObjectsEx(1, handles, FALSE, INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(calls.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(WaitForSingleObjectEx(event.handle(), INFINITE, TRUE), WAIT_OBJECT_0);
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  CloseHandle(self);
  g_calls = nullptr;
}

TEST(ApcTest, WakesAnAlertableSleepOfAnotherThread) {
  Calls calls;
  g_calls = &calls;
  kq::testing::Event asleep;
  DWORD result = 0, sleeper_id = 0;
  HANDLE h = nullptr;
  std::thread sleeper([&] {
    sleeper_id = GetCurrentThreadId();
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, THREAD_SET_CONTEXT, FALSE, 0);
    asleep.set();
    result = SleepEx(INFINITE, TRUE);
  });
  ASSERT_TRUE(asleep.wait());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(QueueUserAPC(&note, h, 7), 1u);
  sleeper.join();
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_IO_COMPLETION));
  EXPECT_EQ(calls.order, (std::vector<int>{7}));
  EXPECT_EQ(calls.threads, (std::vector<DWORD>{sleeper_id}));
  // The thread has ended: nothing is queued any more.
  EXPECT_EQ(QueueUserAPC(&note, h, 8), 0u);
  CloseHandle(h);
  g_calls = nullptr;
}

}  // namespace
