// Threads: creation (suspended or not), exit codes, identity, handles, priority,
// description, CPU times, thread-local storage, cancelling a blocked pipe transfer.
#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::testing::MachineTest;

constexpr DWORD kPatience = 20000;

class ThreadsTest : public MachineTest {};

struct Gate {
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> tid{0};
  ~Gate() {
    CloseHandle(started);
    CloseHandle(release);
  }
};

DWORD WINAPI gated(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  g->tid = GetCurrentThreadId();
  SetEvent(g->started);
  WaitForSingleObject(g->release, INFINITE);
  return 42;
}

unsigned __stdcall runtime_gated(void* p) { return gated(p) + 1; }

TEST_F(ThreadsTest, RuntimeThreadsAreThreadHandlesWithTheirIdAndExitCode) {
  Gate g;
  unsigned id = 0;
  uintptr_t started = _beginthreadex(nullptr, 0, runtime_gated, &g, CREATE_SUSPENDED, &id);
  ASSERT_NE(started, 0u);
  HANDLE h = reinterpret_cast<HANDLE>(started);
  EXPECT_EQ(WaitForSingleObject(g.started, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ResumeThread(h), 1u);
  ASSERT_EQ(WaitForSingleObject(g.started, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(g.tid.load(), id);
  SetEvent(g.release);
  ASSERT_EQ(WaitForSingleObject(h, kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 43u);
  EXPECT_TRUE(CloseHandle(h));

  errno = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(ThreadsTest, SuspendedThreadRunsOnlyAfterResumeAndReportsItsExitCode) {
  Gate g;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, gated, &g, CREATE_SUSPENDED, &id);
  ASSERT_TRUE(t);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  EXPECT_EQ(WaitForSingleObject(g.started, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(g.started, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(g.tid.load(), id);
  EXPECT_EQ(ResumeThread(t), 0u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  SetEvent(g.release);
  EXPECT_EQ(WaitForSingleObject(t, kPatience), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(t);
}

void leave_early() { ExitThread(7); }

TEST_F(ThreadsTest, ExitThreadEndsTheThreadWithItsCode) {
  HANDLE t = CreateThread(
      nullptr, 64 * 1024,
      [](LPVOID) -> DWORD {
        leave_early();
        return 1;
      },
      nullptr, 0, nullptr);
  ASSERT_TRUE(t);
  ASSERT_EQ(WaitForSingleObject(t, kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
}

TEST_F(ThreadsTest, CurrentThreadPseudoHandleAndOpenThread) {
  EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)));
  EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));

  // A thread the stand-in did not create gets a handle too; it is signalled at its end.
  Gate g;
  HANDLE dup = nullptr, opened = nullptr;
  std::thread th([&] {
    DuplicateHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), GetCurrentThread(),
                    reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
    gated(&g);
  });
  ASSERT_EQ(WaitForSingleObject(g.started, kPatience), WAIT_OBJECT_0);
  ASSERT_TRUE(dup);
  EXPECT_EQ(GetThreadId(dup), g.tid.load());
  opened = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, g.tid);
  ASSERT_TRUE(opened);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
  SetEvent(g.release);
  th.join();
  EXPECT_EQ(WaitForSingleObject(dup, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(opened, kPatience), WAIT_OBJECT_0);
  CloseHandle(dup);
  CloseHandle(opened);

  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, g.tid), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ThreadsTest, PriorityAndDescriptionAreKept) {
  Gate g;
  HANDLE t = CreateThread(nullptr, 0, gated, &g, 0, nullptr);
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL}) {
    EXPECT_TRUE(SetThreadPriority(t, p));
    EXPECT_EQ(GetThreadPriority(t), p);
  }
  EXPECT_FALSE(SetThreadPriority(t, 5));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetThreadPriority(t, THREAD_MODE_BACKGROUND_BEGIN));  // only for the calling thread
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));

  HANDLE limited = OpenThread(SYNCHRONIZE, FALSE, GetThreadId(t));
  EXPECT_FALSE(SetThreadPriority(limited, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(limited);

  // ntdll's page and I/O priorities (classes 24 and 22), as the task library restores them.
  for (ULONG klass : {22u, 24u}) {
    ULONG v = 1, back = 0, size = 0;
    EXPECT_EQ(NtSetInformationThread(t, klass, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(NtQueryInformationThread(t, klass, &back, sizeof back, &size), STATUS_SUCCESS);
    EXPECT_EQ(back, 1u);
  }
  ULONG v = 0;
  EXPECT_NE(NtSetInformationThread(t, 1, &v, sizeof v), STATUS_SUCCESS);

  EXPECT_EQ(SetThreadDescription(t, L"kq worker \u00e9"), S_OK);
  PWSTR d = nullptr;
  EXPECT_EQ(GetThreadDescription(t, &d), S_OK);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::wstring(d), L"kq worker \u00e9");
  LocalFree(d);
  SetEvent(g.release);
  WaitForSingleObject(t, kPatience);
  CloseHandle(t);

  // The calling thread's description is its host name too (ps, debuggers); an empty one
  // gives it back the name it had before.
  char before[16] = {}, during[16] = {}, after[16] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  EXPECT_EQ(SetThreadDescription(GetCurrentThread(), L"described thread"), S_OK);
  pthread_getname_np(pthread_self(), during, sizeof during);
  EXPECT_STREQ(during, "described threa");
  EXPECT_EQ(SetThreadDescription(GetCurrentThread(), L""), S_OK);
  pthread_getname_np(pthread_self(), after, sizeof after);
  EXPECT_STREQ(after, before);
}

TEST_F(ThreadsTest, ThreadTimesComeFromTheThreadsCpuClock) {
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        // Burn some CPU time, measured by the thread's own clock.
        FILETIME c, e, k, u;
        volatile unsigned long x = 0;
        for (;;) {
          for (int i = 0; i < 100000; ++i) x = x + i;
          GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u);
          if (((ULONGLONG(u.dwHighDateTime) << 32) | u.dwLowDateTime) >= 20 * 10000) return 0;
        }
      },
      nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kPatience), WAIT_OBJECT_0);
  FILETIME c, e, k, u;
  ASSERT_TRUE(GetThreadTimes(t, &c, &e, &k, &u));
  auto v = [](FILETIME f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  EXPECT_GE(v(u), 20u * 10000);
  EXPECT_GE(v(e), v(c));
  EXPECT_GT(v(c), 0u);
  CloseHandle(t);
}

TEST_F(ThreadsTest, CycleTimeIsCpuTimeAtTheRatedClock) {
  // The default image rates processor 0 at 1600 MHz: 1.6 cycles per nanosecond.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        ULONG64 cycles = 0;
        volatile unsigned long x = 0;
        while (QueryThreadCycleTime(GetCurrentThread(), &cycles) && cycles < 32000000ULL)  // 20 ms
          for (int i = 0; i < 100000; ++i) x = x + i;
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kPatience), WAIT_OBJECT_0);
  ULONG64 cycles = 0;
  ASSERT_TRUE(QueryThreadCycleTime(t, &cycles));
  FILETIME c, e, k, u;
  ASSERT_TRUE(GetThreadTimes(t, &c, &e, &k, &u));
  auto v = [](FILETIME f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  EXPECT_GE(cycles, 32000000ULL);
  EXPECT_EQ(cycles, (v(k) + v(u)) * 160);  // 100 ns at 1600 MHz
  CloseHandle(t);

  ULONG64 before = 0, after = 0;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &before));
  volatile unsigned long x = 0;
  for (int i = 0; i < 1000000; ++i) x = x + i;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &after));
  EXPECT_GT(after, before);
  EXPECT_FALSE(QueryThreadCycleTime(reinterpret_cast<HANDLE>(0x7777), &after));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ThreadsTest, TlsSlotsArePerThreadAndClearedByFree) {
  std::vector<DWORD> taken;  // so the slots below lie past the first 64
  for (int i = 0; i < 70; ++i) taken.push_back(TlsAlloc());
  DWORD slots[2] = {TlsAlloc(), TlsAlloc()};
  for (DWORD i : slots) {
    ASSERT_NE(i, TLS_OUT_OF_INDEXES);
    SetLastError(5);
    EXPECT_EQ(TlsGetValue(i), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    int mine = 1, theirs = 2;
    EXPECT_TRUE(TlsSetValue(i, &mine));
    std::thread([&] {
      EXPECT_EQ(TlsGetValue(i), nullptr);
      TlsSetValue(i, &theirs);
      EXPECT_EQ(TlsGetValue(i), &theirs);
    }).join();
    EXPECT_EQ(TlsGetValue(i), &mine);
    EXPECT_TRUE(TlsFree(i));
    EXPECT_FALSE(TlsFree(i));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TlsAlloc(), i);  // the freed slot comes back empty
    EXPECT_EQ(TlsGetValue(i), nullptr);
  }
  EXPECT_EQ(TlsGetValue(5000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (DWORD i : slots) TlsFree(i);
  for (DWORD i : taken) TlsFree(i);
}

// A pipe transfer on a thread of its own, for CancelSynchronousIo. With `go_again`, the
// thread then makes a second call of two bytes ("ok") on the same pipe once that is set,
// having set `first_done`.
struct Transfer {
  HANDLE pipe;
  bool write;
  DWORD size;
  BOOL ok = TRUE;
  DWORD error = 0, done = 0;
  HANDLE first_done = nullptr, go_again = nullptr;
  BOOL again_ok = FALSE;
  DWORD again_error = 0;
  std::string again{};  // what the second call read or wrote
  static DWORD WINAPI run(LPVOID p) {
    auto* t = static_cast<Transfer*>(p);
    std::vector<char> buf(t->size, 'x');
    t->ok = t->write ? WriteFile(t->pipe, buf.data(), t->size, &t->done, nullptr)
                     : ReadFile(t->pipe, buf.data(), t->size, &t->done, nullptr);
    t->error = GetLastError();
    if (!t->go_again) return 0;
    SetEvent(t->first_done);
    WaitForSingleObject(t->go_again, INFINITE);
    char two[2] = {'o', 'k'};
    DWORD n = 0;
    t->again_ok = t->write ? WriteFile(t->pipe, two, 2, &n, nullptr) : ReadFile(t->pipe, two, 2, &n, nullptr);
    t->again_error = GetLastError();
    t->again.assign(two, t->again_ok ? n : 0);
    return 0;
  }
};

TEST_F(ThreadsTest, CancelSynchronousIoEndsABlockedPipeReadOrWrite) {
  struct Case {
    bool write;
    DWORD size;  // a read of an empty pipe, a write of more than the pipe holds
  } cases[] = {{false, 16}, {true, 1 << 20}};
  for (const auto& c : cases) {
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    Transfer t{c.write ? w : r, c.write, c.size};
    t.first_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    t.go_again = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, &Transfer::run, &t, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Not found until the thread is in its call.
    EXPECT_TRUE(kq::testing::eventually([&] { return CancelSynchronousIo(thread) != FALSE; })) << c.write;
    ASSERT_EQ(WaitForSingleObject(t.first_done, kPatience), WAIT_OBJECT_0);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_LT(t.done, c.size);  // what went out before the cancel counts: read back below
    EXPECT_FALSE(CancelSynchronousIo(thread)) << "between its calls the thread has none to cancel";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // The pipe still carries data afterwards, and the cancel that ended the call ends
    // neither the next call of the same thread nor one of another thread.
    std::string got;
    char buf[65536];
    DWORD n = 0;
    while (got.size() < (c.write ? t.done : 0) && ReadFile(r, buf, sizeof buf, &n, nullptr)) got.append(buf, n);
    EXPECT_EQ(got, std::string(c.write ? t.done : 0, 'x'));
    if (!c.write) {
      ASSERT_TRUE(WriteFile(w, "ok", 2, &n, nullptr));  // for the thread's next read
    }
    SetEvent(t.go_again);
    ASSERT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
    EXPECT_TRUE(t.again_ok) << "the thread's next call failed with " << t.again_error;
    EXPECT_EQ(t.again, "ok");
    if (c.write && t.again_ok) {
      ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(std::string(buf, n), "ok");
    }
    EXPECT_FALSE(CancelSynchronousIo(thread)) << "the thread is gone";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    CloseHandle(thread);
    CloseHandle(t.first_done);
    CloseHandle(t.go_again);
    ASSERT_TRUE(WriteFile(w, "ok", 2, &n, nullptr));
    ASSERT_TRUE(ReadFile(r, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "ok");
    CloseHandle(r);
    CloseHandle(w);
  }
  EXPECT_FALSE(CancelSynchronousIo(GetCurrentThread()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

// A write the pipe has room for never has to wait, so each of its waits finds the pipe
// ready: a cancel accepted while two or more of its chunks are still to go ends it all
// the same. (One accepted as its last chunk goes out may let it finish, as on Windows.)
// The pipe is looked at just after the cancel is accepted: what it holds then is at least
// what had gone out, so a round counts only when two chunks were surely still to go.
TEST_F(ThreadsTest, ACancelDuringAWriteThePipeHasRoomForEndsIt) {
  constexpr DWORD kWrite = 65536;  // the least a pipe holds
  constexpr DWORD kChunk = 4096;   // PIPE_BUF: the write goes out in such pieces, a wait before each
  int counted = 0;
  for (int round = 0; round < 2000 && counted < 50; ++round) {
    SCOPED_TRACE(round);
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    Transfer t{w, true, kWrite};
    HANDLE thread = CreateThread(nullptr, 0, &Transfer::run, &t, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    bool cancelled = false;
    while (!cancelled && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) cancelled = CancelSynchronousIo(thread) != FALSE;
    DWORD held = kWrite;
    if (cancelled) {
      ASSERT_TRUE(PeekNamedPipe(r, nullptr, 0, nullptr, &held, nullptr));
    }
    ASSERT_EQ(WaitForSingleObject(thread, kPatience), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(w);
    std::string got;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(r, buf, sizeof buf, &n, nullptr)) got.append(buf, n);
    CloseHandle(r);
    EXPECT_EQ(got.size(), t.done) << "the pipe holds what the write reports";
    if (kWrite - held < 2 * kChunk) continue;
    ++counted;
    EXPECT_FALSE(t.ok) << "a cancel accepted with " << kWrite - held << " bytes still to go: " << t.done << " sent";
    EXPECT_EQ(t.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    if (HasFailure()) break;
  }
  EXPECT_GT(counted, 0) << "no cancel was accepted early enough in a write to tell";
}

// A cancel aims at the whole call: landed at any point of a write of many chunks (the pipe
// with room, or between two chunks) or of a read, it ends the call. The write can never
// finish, since its reader stops early, so only the cancel ends it; the pipe then holds
// exactly what the call reports as sent, and a read gives up nothing it did not report.
TEST_F(ThreadsTest, ACancelLandedAnywhereInAPipeTransferEndsIt) {
  constexpr DWORD kWrite = 1 << 20;
  constexpr size_t kDrained = 192 * 1024;  // the reader's share; the pipe holds 64 KiB more
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const bool write = round % 3 != 2;
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    std::string got;
    const auto byte_after = std::chrono::microseconds(rng() % 1500);
    std::thread other([&] {
      char buf[16384];
      DWORD n = 0;
      if (write) {
        while (got.size() < kDrained && ReadFile(r, buf, sizeof buf, &n, nullptr)) got.append(buf, n);
      } else {
        std::this_thread::sleep_for(byte_after);
        WriteFile(w, "x", 1, &n, nullptr);  // may come before the cancel, with it or after it
      }
    });
    Transfer t{write ? w : r, write, write ? kWrite : 16};
    HANDLE thread = CreateThread(nullptr, 0, &Transfer::run, &t, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    bool cancelled = false;
    while (!cancelled && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) cancelled = CancelSynchronousIo(thread) != FALSE;
    const DWORD ended = WaitForSingleObject(thread, 10000);
    if (ended != WAIT_OBJECT_0) {
      // The cancel was lost: free the transfer so the test can report it.
      char buf[65536];
      DWORD n = 0;
      if (write) {
        // Only what is there: a read that waits could outlast the writer.
        while (WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) {
          DWORD avail = 0;
          if (PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr) && avail)
            ReadFile(r, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr);
        }
        CloseHandle(w);
        w = nullptr;
        other.join();
      } else {
        WriteFile(w, "y", 1, &n, nullptr);
        other.join();
      }
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
      CloseHandle(r);
      if (w) CloseHandle(w);
      FAIL() << "a cancel accepted during the " << (write ? "write" : "read") << " did not end it";
    }
    CloseHandle(thread);
    if (write) {
      CloseHandle(w);  // the reader may still wait for its share: it ends at the pipe's end
      other.join();
      ASSERT_TRUE(cancelled) << "the write cannot finish by itself";
      EXPECT_FALSE(t.ok);
      EXPECT_EQ(t.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
      char buf[65536];
      DWORD n = 0;
      while (ReadFile(r, buf, sizeof buf, &n, nullptr)) got.append(buf, n);
      EXPECT_EQ(got.size(), t.done) << "the pipe holds what the write reports, no more, no less";
      CloseHandle(r);
    } else {
      other.join();
      // Either the byte came first and was read, or the read was aborted and left it.
      if (t.ok) {
        EXPECT_EQ(t.done, 1u);
      } else {
        EXPECT_EQ(t.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(t.done, 0u);
        EXPECT_TRUE(cancelled);
        char c = 0;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(r, &c, 1, &n, nullptr)) << "the byte the aborted read left is still there";
        EXPECT_EQ(c, 'x');
      }
      CloseHandle(r);
      CloseHandle(w);
    }
  }
}

}  // namespace
