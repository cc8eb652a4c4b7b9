// Events, mutexes, semaphores and waits, in one process and across processes of the
// machine; critical sections, slim reader/writer locks, condition variables, init-once.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/machine_test.h"

// posix_spawn is handed this process's environment, so every helper runs with the same variables
// as the tests.
extern char** environ;

namespace {

using kq::testing::MachineTest;

// Long enough never to expire on a slow machine; the tests wait for events, not time.
constexpr DWORD kPatience = 20000;

// Owns one HANDLE and closes it on destruction. Copying is deleted, so each handle is closed at
// most once. Tests that close a handle early set h to nullptr so the destructor skips it. It
// converts to HANDLE for direct API calls.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator HANDLE() const { return h; }
};

// A manual-reset event stays signalled until ResetEvent; an auto-reset event is cleared by the one
// wait it satisfies.
HANDLE manual_event(bool set = false, LPCWSTR name = nullptr) { return CreateEventW(nullptr, TRUE, set, name); }
HANDLE auto_event(bool set = false, LPCWSTR name = nullptr) { return CreateEventW(nullptr, FALSE, set, name); }

// Probes with a zero timeout. On an auto-reset event a successful probe also consumes the signal,
// so is_set clears such an event.
bool is_set(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// A thread of the test that runs `fn` and reports its result through an atomic.
class Worker {
 public:
  // thread_ is declared last, so result_ and done_ are built before the lambda can touch them.
  // result_ keeps its initial value until fn returns.
  template <class F>
  explicit Worker(F fn) : thread_([this, fn] { result_.store(fn()); done_.store(true); }) {}
  // Joins here so the thread never outlives the test's locals that fn captured by reference.
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  // Blocks until fn has returned, then reads its result; done() only peeks and never blocks.
  DWORD result() {
    if (thread_.joinable()) thread_.join();
    return result_.load();
  }

 private:
  std::atomic<DWORD> result_{0xDEAD};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class SyncTest : public MachineTest {};

// A wait-any returns the lowest index among the signalled objects and consumes only that one. With
// the manual event first and both set, index 0 is the manual event, so the auto event stays set.
// With the auto event first but unset, the set manual event answers as index 1.
TEST_F(SyncTest, WaitAnyReturnsTheFirstSignalledIndexAndConsumesOnlyThatAutoResetEvent) {
  struct Case {
    bool auto_first;
    bool auto_set;
    bool manual_set;
    DWORD expected;
  };
  for (const Case& c : {Case{true, true, true, 0}, Case{false, true, true, 0}, Case{true, true, false, 0},
                        Case{false, true, false, 1}, Case{true, false, true, 1}, Case{true, false, false, WAIT_TIMEOUT}}) {
    SCOPED_TRACE(testing::Message() << c.auto_first << c.auto_set << c.manual_set);
    Handle a(auto_event(c.auto_set)), m(manual_event(c.manual_set));
    HANDLE hs[2] = {c.auto_first ? a.h : m.h, c.auto_first ? m.h : a.h};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), c.expected);
    // The auto event was consumed only when its own index was the one returned.
    bool auto_taken = c.expected != WAIT_TIMEOUT && hs[c.expected] == a.h;
    EXPECT_EQ(is_set(a), c.auto_set && !auto_taken);
    EXPECT_EQ(is_set(m), c.manual_set);
  }
}

TEST_F(SyncTest, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  Handle a(auto_event()), m(manual_event()), never(manual_event());
  Worker w([&] {
    HANDLE hs[2] = {a.h, m.h};
    return WaitForMultipleObjects(2, hs, TRUE, kPatience);
  });
  // Only one of the two is set, so the wait-all must keep blocking without taking the auto event.
  SetEvent(a);
  // The auto-reset event stays set while the wait-all lacks the other one.
  EXPECT_EQ(WaitForSingleObject(never, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(w.done());
  SetEvent(m);
  EXPECT_EQ(w.result(), WAIT_OBJECT_0);
  // Once both are set, the wait-all takes the auto event and leaves the manual one set.
  EXPECT_FALSE(is_set(a));
  EXPECT_TRUE(is_set(m));
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSet) {
  Handle e(auto_event());
  std::atomic<int> woken{0};
  Handle progress(auto_event());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, kPatience) == WAIT_OBJECT_0) ++woken;
      SetEvent(progress);
    });
  for (int i = 1; i <= 3; ++i) {
    SetEvent(e);
    // progress is auto-reset, so each wait here matches one waiter's signal. The count must then
    // equal the number of sets so far, one release per set.
    ASSERT_EQ(WaitForSingleObject(progress, kPatience), WAIT_OBJECT_0);
    EXPECT_EQ(woken.load(), i);
  }
  for (auto& t : waiters) t.join();
  // Three sets were each taken by one waiter, so none is left.
  EXPECT_FALSE(is_set(e));
}

TEST_F(SyncTest, WaitTimesOutAndRejectsBadArguments) {
  Handle e(manual_event());
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
  HANDLE twice[2] = {e.h, e.h};
  // The same handle twice in a wait-all is refused, as is a count of zero; both give
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A value that names no object this process holds, so the wait fails with ERROR_INVALID_HANDLE.
  HANDLE bogus = reinterpret_cast<HANDLE>(0x7ffc);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, PulseEventReleasesCurrentWaitersAndLeavesTheEventReset) {
  Handle e(manual_event()), started(manual_event());
  Worker w([&] {
    SetEvent(started);
    return WaitForSingleObject(e, kPatience);
  });
  // started only narrows the gap before the worker's wait. A pulse that comes before the wait
  // releases no one and is lost.
  WaitForSingleObject(started, kPatience);
  // Pulse until the worker has reached its wait and been released by one.
  while (!w.done()) {
    PulseEvent(e);
    Sleep(1);
  }
  EXPECT_EQ(w.result(), WAIT_OBJECT_0);
  // A pulse never leaves the event set.
  EXPECT_FALSE(is_set(e));
}

TEST_F(SyncTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  // bInitialOwner TRUE makes this thread owner at depth one, and the wait below makes it depth
  // two.
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second level
  Worker other([&] {
    DWORD r = WaitForSingleObject(m, 0);
    BOOL released = ReleaseMutex(m);
    // Returns 1 only if the other thread could neither take the mutex nor release it.
    return r == WAIT_TIMEOUT && !released && GetLastError() == ERROR_NOT_OWNER ? 1u : 0u;
  });
  EXPECT_EQ(other.result(), 1u);
  // The first release leaves depth one, so another thread still cannot take it. The second frees
  // it, and a third fails with ERROR_NOT_OWNER.
  EXPECT_TRUE(ReleaseMutex(m));
  Worker still_owned([&] { return WaitForSingleObject(m, 0); });
  EXPECT_EQ(still_owned.result(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  Worker free_now([&] {
    DWORD r = WaitForSingleObject(m, 0);
    ReleaseMutex(m);
    return r;
  });
  EXPECT_EQ(free_now.result(), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(SyncTest, MutexOfAThreadThatEndedIsAbandonedToTheNextWaiter) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    Handle m(CreateMutexW(nullptr, FALSE, named ? L"Global\\kq-abandon" : nullptr));
    // The thread takes the mutex and ends without releasing it. The next wait then gets
    // WAIT_ABANDONED_0 together with ownership.
    std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    // The abandoned mutex is now owned normally.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  }
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesToPassItsMaximum) {
  // Starts at count 1 with maximum 3. Releasing 2 reaches 3 and reports 1 as the previous count.
  // One more would pass the maximum, so that release fails and the count stays 3.
  Handle s(CreateSemaphoreW(nullptr, 1, 3, nullptr));
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // A release of 0 is refused, and so is an initial count above the maximum.
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SyncTest, NamedObjectsAreFoundByNameInTheirNamespace) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, L"Global\\kq-ns"));
  ASSERT_TRUE(a.h);
  // ERROR_SUCCESS here means no object of that name existed yet.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // This process runs in session 0, whose namespace is the global one.
  for (LPCWSTR same : {L"Global\\kq-ns", L"Local\\kq-ns", L"kq-ns", L"Session\\0\\kq-ns"}) {
    SCOPED_TRACE(testing::Message() << same);
    // CreateEventW on an existing name returns that object and ignores the new type and state
    // arguments. So b is the unset manual event, and setting it through b sets a.
    Handle b(CreateEventW(nullptr, FALSE, TRUE, same));  // the existing event: its state is kept
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(is_set(b));
    SetEvent(b);
    EXPECT_TRUE(is_set(a));
    // Resets the event so that each alias starts from an unset state.
    ResetEvent(a);
  }
  // Another session, a different case and a longer name each fail to find the event, so lookup
  // compares names exactly.
  for (LPCWSTR other : {L"Session\\1\\kq-ns", L"Global\\KQ-NS", L"Global\\kq-ns2"}) {
    SCOPED_TRACE(testing::Message() << other);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, other), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  struct Bad {
    LPCWSTR name;
    DWORD error;
  };
  // An unknown session name and an extra path level give ERROR_PATH_NOT_FOUND; an empty name after
  // the prefix gives ERROR_INVALID_NAME.
  for (const Bad& b : {Bad{L"Session\\x\\kq", ERROR_PATH_NOT_FOUND}, Bad{L"Global\\a\\b", ERROR_PATH_NOT_FOUND},
                       Bad{L"Global\\", ERROR_INVALID_NAME}}) {
    SCOPED_TRACE(testing::Message() << b.name);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, b.name), nullptr);
    EXPECT_EQ(GetLastError(), b.error);
  }
  // One namespace for every kind: the name is taken by an event.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Global\\kq-ns"), nullptr);
  // The name belongs to an event, so creating a mutex or opening a semaphore under it fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, L"Global\\kq-ns"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, NamedObjectGoesAwayWithItsLastHandle) {
  HANDLE a = CreateMutexW(nullptr, TRUE, L"kq-transient");
  // b is the same mutex, and this thread already owns it, so waiting through b succeeds at depth
  // two. The two releases balance the two levels.
  HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, L"kq-transient");
  ASSERT_TRUE(b);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(a));
  EXPECT_TRUE(ReleaseMutex(b));
  CloseHandle(a);
  // a is closed, yet the name still opens because b keeps the object alive.
  Handle c(OpenMutexW(SYNCHRONIZE, FALSE, L"kq-transient"));
  EXPECT_TRUE(c.h);
  CloseHandle(b);
  CloseHandle(c.h);
  // c.h is cleared so the destructor does not close it a second time.
  c.h = nullptr;
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"kq-transient"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SyncTest, OpenedHandleHasOnlyTheAccessAskedFor) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, L"kq-access"));
  Handle sync_only(OpenEventW(SYNCHRONIZE, FALSE, L"kq-access"));
  // A handle opened with SYNCHRONIZE alone can wait but cannot set the event; one with
  // EVENT_MODIFY_STATE can.
  EXPECT_FALSE(SetEvent(sync_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Handle modify(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"kq-access"));
  EXPECT_TRUE(SetEvent(modify));
  EXPECT_EQ(WaitForSingleObject(sync_only, 0), WAIT_OBJECT_0);
  Handle s(CreateSemaphoreW(nullptr, 0, 5, L"kq-sem"));
  Handle s2(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, L"kq-sem"));
  LONG previous = -1;
  // Both handles reach one count: releasing 2 through s2 reports 0 as the previous count, two
  // waits through either handle take both, and a third wait times out.
  EXPECT_TRUE(ReleaseSemaphore(s2, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s2, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, WaitMixesNamedAndUnnamedObjects) {
  Handle local(auto_event()), named(auto_event(false, L"Global\\kq-mixed"));
  HANDLE hs[2] = {local.h, named.h};
  // The named event is set through a third handle opened by name. The wait-any returns index 1 and
  // consumes that event.
  Worker any([&] { return WaitForMultipleObjects(2, hs, FALSE, kPatience); });
  Handle other(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Global\\kq-mixed"));
  SetEvent(other);
  EXPECT_EQ(any.result(), WAIT_OBJECT_0 + 1u);
  EXPECT_FALSE(is_set(named));
  // The wait-all needs both events set, and it consumes both.
  Worker all([&] { return WaitForMultipleObjects(2, hs, TRUE, kPatience); });
  SetEvent(other);
  SetEvent(local);
  EXPECT_EQ(all.result(), WAIT_OBJECT_0);
  EXPECT_FALSE(is_set(local));
  EXPECT_FALSE(is_set(named));
}

// --- across processes ------------------------------------------------------------------

class CrossProcessTest : public MachineTest {
 protected:
  // Runs kq_sync_helper from bin_dir() with args after the program name. argv points into args,
  // which lives until posix_spawn returns. The pid is recorded so TearDown can kill a helper left
  // running.
  pid_t spawn(std::vector<std::string> args) {
    std::string exe = bin_dir() + "/kq_sync_helper";
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    children_.push_back(pid);
    return pid;
  }
  // Blocks until the child ends and forgets it, so TearDown will not signal a reaped pid. It
  // returns the raw wait status; callers read the code with WEXITSTATUS.
  int reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    return status;
  }
  // Waits for a helper's signal; a failure tells how the helper ended.
  ::testing::AssertionResult signalled(HANDLE ready, pid_t pid) {
    if (WaitForSingleObject(ready, kPatience) == WAIT_OBJECT_0) return ::testing::AssertionSuccess();
    int status = 0;
    // WNOHANG checks without blocking whether the helper has already ended, for example exiting
    // with 3 after a failed call. If so it is reaped and its status reported.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
      return ::testing::AssertionFailure() << "the helper ended first, wait status " << status;
    }
    return ::testing::AssertionFailure() << "the helper did not signal";
  }
  // Kills and reaps any helper still running, so one test's processes cannot keep named objects
  // alive into the next test.
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    MachineTest::TearDown();
  }

 private:
  std::vector<pid_t> children_;
};

TEST_F(CrossProcessTest, NamedEventsWakeWaitersInAnotherProcess) {
  Handle go(manual_event(false, L"Global\\kq-go")), done(manual_event(false, L"Global\\kq-done"));
  // The helper waits on kq-go and then sets kq-done; both events already exist here before it
  // starts.
  pid_t pid = spawn({"relay", "Global\\kq-go", "Global\\kq-done"});
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(WEXITSTATUS(reap(pid)), 0);
}

TEST_F(CrossProcessTest, NamedMutexExcludesAcrossProcessesAndPassesOnRelease) {
  Handle ready(manual_event(false, L"Global\\kq-ready")), release(manual_event(false, L"Global\\kq-release"));
  pid_t pid = spawn({"hold-mutex", "Global\\kq-mutex", "Global\\kq-ready", "Global\\kq-release"});
  ASSERT_TRUE(signalled(ready, pid));
  // The helper owns the mutex, so this open finds it existing and a zero-timeout wait cannot take
  // it. Setting release makes the helper release it normally, so the blocked worker gets
  // WAIT_OBJECT_0 rather than an abandoned result.
  Handle m(CreateMutexW(nullptr, FALSE, L"Global\\kq-mutex"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  Worker waiter([&] { return WaitForSingleObject(m, kPatience); });
  SetEvent(release);
  EXPECT_EQ(waiter.result(), WAIT_OBJECT_0);
  EXPECT_EQ(WEXITSTATUS(reap(pid)), 0);
}

TEST_F(CrossProcessTest, KilledOwnerAbandonsTheMutexToABlockedWaiter) {
  Handle ready(manual_event(false, L"Global\\kq-ready"));
  // kq-never is never set, so the helper holds the mutex until it is killed.
  pid_t pid = spawn({"hold-mutex", "Global\\kq-mutex", "Global\\kq-ready", "Global\\kq-never"});
  ASSERT_TRUE(signalled(ready, pid));
  Handle m(OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\kq-mutex"));
  ASSERT_TRUE(m.h);
  Handle blocked(manual_event());
  Worker waiter([&] {
    SetEvent(blocked);
    DWORD r = WaitForSingleObject(m, kPatience);
    // An abandoned wait still makes the worker owner, so it releases the mutex before returning.
    if (r == WAIT_ABANDONED_0) ReleaseMutex(m);
    return r;
  });
  // blocked only shows that the worker is about to wait. The kill may come before or during its
  // wait.
  WaitForSingleObject(blocked, kPatience);
  kill(pid, SIGKILL);
  EXPECT_EQ(waiter.result(), static_cast<DWORD>(WAIT_ABANDONED_0));
  reap(pid);
}

TEST_F(CrossProcessTest, DeadOwnerIsSeenByAWaitThatDoesNotBlock) {
  for (const char* how : {"killed", "exited"}) {
    SCOPED_TRACE(how);
    bool killed = std::string(how) == "killed";
    // Held here too, so the mutex outlives the helper.
    Handle m(CreateMutexW(nullptr, FALSE, L"Global\\kq-mutex"));
    Handle ready(manual_event(false, L"Global\\kq-ready"));
    // Creating an existing name keeps that object's state, so ready is reset before the helper can
    // set it.
    ResetEvent(ready);
    pid_t pid = killed ? spawn({"hold-mutex", "Global\\kq-mutex", "Global\\kq-ready", "Global\\kq-never"})
                       : spawn({"exit-owning", "Global\\kq-mutex", "Global\\kq-ready"});
    ASSERT_TRUE(signalled(ready, pid));
    if (killed) kill(pid, SIGKILL);
    // Not reaped yet: the ended process is a zombie, and its mutex is abandoned already.
    siginfo_t info{};
    // WNOWAIT waits until the helper has ended without reaping it, so the zombie still exists when
    // the mutex is checked.
    waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    reap(pid);
  }
}

TEST_F(CrossProcessTest, ObjectsHeldOnlyByAKilledProcessAreGone) {
  Handle ready(manual_event(false, L"Global\\kq-ready"));
  pid_t pid = spawn({"create-event", "Global\\kq-orphan", "Global\\kq-ready"});
  ASSERT_TRUE(signalled(ready, pid));
  Handle seen(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\kq-orphan"));
  EXPECT_TRUE(seen.h);
  // This process's handle is closed first, so only the helper holds the event. Once it is killed
  // and reaped the name no longer resolves.
  CloseHandle(seen.h);
  seen.h = nullptr;
  kill(pid, SIGKILL);
  reap(pid);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\kq-orphan"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// --- locks of the caller's memory ------------------------------------------------------

TEST_F(SyncTest, CriticalSectionIsReentrantAndExcludes) {
  CRITICAL_SECTION cs;
  InitializeCriticalSectionAndSpinCount(&cs, 100);
  EnterCriticalSection(&cs);
  // The owner may enter again recursively, while another thread's try fails. The two leaves match
  // the two enters.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  bool other_got_it = true;
  std::thread([&] { other_got_it = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other_got_it);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // Each step enters twice and leaves twice. Four threads of 20000 steps give 80000 only if
      // every increment was excluded from the others.
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  DeleteCriticalSection(&cs);
}

TEST_F(SyncTest, SrwLockSharesReadersAndExcludesWriters) {
  SRWLOCK l = SRWLOCK_INIT;
  AcquireSRWLockShared(&l);
  // Two shared holders can coexist. An exclusive acquire is refused while shared access is held,
  // and the reverse holds too.
  EXPECT_TRUE(TryAcquireSRWLockShared(&l));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&l));
  ReleaseSRWLockShared(&l);
  ReleaseSRWLockShared(&l);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&l));
  EXPECT_FALSE(TryAcquireSRWLockShared(&l));
  ReleaseSRWLockExclusive(&l);

  long value = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AcquireSRWLockExclusive(&l);
        // Writers add 1 twice under the lock, so value is odd only in the middle of an update. A
        // reader seeing an odd value would mean shared and exclusive holders overlapped. Two
        // writers × 20000 × 2 = 80000.
        value += 1;
        value += 1;
        ReleaseSRWLockExclusive(&l);
      }
    });
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AcquireSRWLockShared(&l);
        if (value % 2) torn = true;
        ReleaseSRWLockShared(&l);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(value, 80000);
  EXPECT_FALSE(torn.load());
}

TEST_F(SyncTest, ConditionVariableHandsItemsOverAndTimesOut) {
  SRWLOCK l = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  std::vector<int> queue;
  long sum = 0;
  std::thread consumer([&] {
    AcquireSRWLockExclusive(&l);
    for (int got = 0; got < 1000;) {
      while (queue.empty()) SleepConditionVariableSRW(&cv, &l, INFINITE, 0);
      sum += queue.back();
      queue.pop_back();
      ++got;
    }
    ReleaseSRWLockExclusive(&l);
  });
  for (int i = 1; i <= 1000; ++i) {
    AcquireSRWLockExclusive(&l);
    queue.push_back(i);
    ReleaseSRWLockExclusive(&l);
    // The wake comes after the lock is released. The consumer tests queue.empty() under the lock
    // before sleeping, so a wake it misses cannot strand an item.
    WakeConditionVariable(&cv);
  }
  consumer.join();
  // Items come off in any order, but their sum is 1+…+1000 = 1000·1001/2 = 500500.
  EXPECT_EQ(sum, 500500);

  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The section is held at depth two. The 10 ms sleep times out, returns FALSE with ERROR_TIMEOUT,
  // and the section is held again at the same depth.
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 10));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // Held again, to the same depth.
  LeaveCriticalSection(&cs);
  bool other_got_it = true;
  std::thread([&] { other_got_it = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other_got_it);
  LeaveCriticalSection(&cs);
}

TEST_F(SyncTest, InitOnceRunsOnceAndRetriesAfterAFailure) {
  // The callback is a lambda without captures, turned into a function pointer, so it can reach
  // only statics. They are reset because statics keep their values across test runs in one
  // process.
  static std::atomic<int> runs{0};
  static std::atomic<bool> succeed{false};
  runs = 0;
  succeed = false;
  INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  auto fn = [](PINIT_ONCE, PVOID param, PVOID* ctx) -> BOOL {
    ++runs;
    if (!succeed) return FALSE;
    *ctx = param;
    return TRUE;
  };
  static int token;
  PVOID ctx = nullptr;
  // The failing first call runs fn once (runs is 1), stores no context, and leaves once
  // uninitialised so it can be tried again.
  EXPECT_FALSE(InitOnceExecuteOnce(&once, fn, &token, &ctx));
  succeed = true;
  std::vector<std::thread> ts;
  std::atomic<int> right_context{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      PVOID c = nullptr;
      if (InitOnceExecuteOnce(&once, fn, &token, &c) && c == &token) ++right_context;
    });
  for (auto& t : ts) t.join();
  // Of the eight threads exactly one runs fn again, which makes runs 2. The rest wait for it, and
  // all eight receive &token as the context.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(right_context.load(), 8);
}

}  // namespace
