// Tasks as program code uses them: running on the task core's processors, failures and
// their log lines, cancellation before and during a run, continuations, the thread's
// description while a task runs, and the performance record of each run.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "exceptions/structured_exceptions.h"
#include "tasklib/task.h"
#include "tasklib/task_container.h"
#include "tasks_fixture.h"
#include "utils/string_conv.h"

namespace {

using namespace tyk::tasklib;
using tasklib_test::Event;
using tasklib_test::Hold;
using tasklib_test::TasksTest;
using tyk::threading::universal_timeout;

// GetThreadDescription allocates the text with LocalAlloc. LocalFree also takes the null left by a
// failed call, and an empty description is returned then.
std::wstring thread_description() {
  PWSTR text = nullptr;
  std::wstring description;
  if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &text)) && text) description = text;
  LocalFree(text);
  return description;
}

// A cancellation_base is used directly, with no task, to show how callback registration behaves on
// its own.
TEST(Cancellation, CallbacksRunOnceInOrderAndOnlyWhileRegistered) {
  cancellation_base source;
  std::vector<std::string> calls;
  std::shared_ptr<keep_registered> second;
  auto first = register_cancellation_callback(&source, [&] {
    calls.push_back("first");
    // Resetting the cookie unregisters the callback, even while the cancel is running its
    // callbacks.
    second.reset();  // unregistered by an earlier callback: not called by this cancel
  });
  second = register_cancellation_callback(&source, [&] { calls.push_back("second"); });
  auto third = register_cancellation_callback(&source, [&] { calls.push_back("third"); });
  auto dropped = register_cancellation_callback(&source, [&] { calls.push_back("dropped"); });
  dropped.reset();
  // Without a source nothing is registered and the cookie is null.
  EXPECT_EQ(register_cancellation_callback(nullptr, [] {}), nullptr);
  EXPECT_EQ(source.query(cancellation_ifc_id), static_cast<cancellation_ifc*>(&source));
  EXPECT_EQ(source.query(versioned_ifc_id), static_cast<cancellation_ifc*>(&source));
  EXPECT_EQ(source.query(wait_guard_ifc_id), nullptr);

  // cancel() returns whether the source was already cancelled: false the first time, true after.
  EXPECT_FALSE(source.cancel());
  EXPECT_TRUE(source.is_canceled());
  EXPECT_TRUE(source.cancel());
  // "dropped" was unregistered before the cancel and "second" during it. The repeated cancel runs
  // nothing again.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "third"}));
}

TEST_F(TasksTest, SubmittedTaskRunsOnceAndGetReturnsItsValue) {
  std::atomic<int> calls{0};
  auto t = make_task("answer", [&] {
    ++calls;
    return 42;
  });
  auto processor = get_default_task_processor();
  processor->submit(t->as_task_ifc(), false);
  // Asked first because get() waits for ever on a task that never ends.
  ASSERT_TRUE(tasklib_test::ended(t));
  EXPECT_EQ(t->get(), 42);
  EXPECT_TRUE(t->is_done());

  // Nobody runs it again: not a second run, not the processor.
  t->run(true);
  // The test expects a done task not to run again, whether run directly or by its processor.
  processor->execute(t->as_task_ifc(), true);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(t->statistics().runs, 1u);
  EXPECT_EQ(t->name(), "answer");
  // A successful run writes nothing to the log.
  EXPECT_TRUE(logged().empty());
}

TEST_F(TasksTest, ManyTasksOnTheDefaultProcessorEachRunOnce) {
  std::vector<task<int>> tasks;
  std::atomic<int> calls{0};
  for (int i = 0; i < 200; ++i)
    tasks.push_back(make_task("many", [&calls, i] {
      ++calls;
      return i;
    }));
  auto processor = get_default_task_processor();
  for (auto& t : tasks) processor->submit(t->as_task_ifc(), false);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tasklib_test::ended(tasks[i])) << i;
    EXPECT_EQ(tasks[i]->get(), i);
  }
  EXPECT_EQ(calls.load(), 200);
}

TEST_F(TasksTest, RunningTaskNamesItsThread) {
  auto processor = get_default_task_processor();
  std::wstring inside;
  auto describe = [&] { inside = thread_description(); };

  // The description is expected to be the task name alone when the thread has none, "<old> -
  // <name>" when it has one, and restored afterwards.
  SetThreadDescription(GetCurrentThread(), L"");
  processor->execute(make_task("named work", describe)->as_task_ifc(), true);
  EXPECT_EQ(inside, L"named work");
  EXPECT_EQ(thread_description(), L"");

  SetThreadDescription(GetCurrentThread(), L"main");
  processor->execute(make_task("named work", describe)->as_task_ifc(), true);
  EXPECT_EQ(inside, L"main - named work");
  EXPECT_EQ(thread_description(), L"main");

  // Without a name a task goes by its class.
  SetThreadDescription(GetCurrentThread(), L"");
  auto unnamed = make_task("", describe);
  processor->execute(unnamed->as_task_ifc(), true);
  // rfind at position 0 is a prefix test: the name starts with the task class.
  EXPECT_EQ(unnamed->name().rfind("class tyk::tasklib::detail::task_with_proc<void", 0), 0u) << unnamed->name();
  EXPECT_EQ(inside, to_wide(unnamed->name()));
}

TEST_F(TasksTest, FailuresAreStoredReportedAndRethrown) {
  auto processor = get_default_task_processor();
  // execute(..., true) is expected to have finished the task by the time it returns; the next
  // lines check is_done with no wait.
  auto run = [&](const auto& t) { processor->execute(t->as_task_ifc(), true); };
  {
    auto failing = make_task("failing", []() -> int { throw std::runtime_error("boom"); });
    run(failing);
    ASSERT_TRUE(failing->is_done());
    EXPECT_THROW(failing->get(), std::runtime_error);
  }
  {
    auto looked_at = make_task("looked at", [] { throw std::logic_error("seen"); });
    run(looked_at);
    EXPECT_TRUE(looked_at->get_exception());
  }
  { run(make_task("unread", [] { throw std::runtime_error("lost"); })); }
  { run(make_task("cancelled inside", [] { throw canceled_exception(); })); }
  // Every failure logs one line. Only the failure read neither by get() nor by get_exception()
  // gets the second line.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "2 tasks: task failing: failed. [e:'boom']",
                          "2 tasks: task looked at: failed. [e:'seen']",
                          "2 tasks: task unread: failed. [e:'lost']",
                          "7 tasks: task unread: failed without a caller check. [e:'lost']",
                      }));
}

TEST_F(TasksTest, CancellingBeforeStartRunsItOnTheCancellingThreadWithoutItsCallable) {
  auto container = make_task_container();
  bool called = false;
  int callbacks = 0;
  DWORD callback_thread = 0;
  auto t = make_task("never", [&] { called = true; });
  // Handed to the container but not run before the cancel below.
  t->submit(container->low_level());
  auto cookie = register_cancellation_callback(t.get(), [&] {
    ++callbacks;
    callback_thread = GetCurrentThreadId();
  });

  EXPECT_FALSE(t->cancel());
  ASSERT_TRUE(t->is_done());
  EXPECT_FALSE(called);
  EXPECT_EQ(callbacks, 1);
  // The callbacks run synchronously inside cancel(), on the cancelling thread.
  EXPECT_EQ(callback_thread, GetCurrentThreadId());
  EXPECT_THROW(t->get(), canceled_exception);

  // Registering after the cancellation is expected not to call the callback, and neither does a
  // second cancel.
  auto late = register_cancellation_callback(t.get(), [&] { ++callbacks; });
  EXPECT_TRUE(t->cancel());
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(logged().empty());
}

TEST_F(TasksTest, CancellingAQueuedTaskTakesItFromItsProcessor) {
  // A processor of its own, with one worker, so the blocker keeps "queued" waiting for as long as
  // the gate holds.
  auto processor = detail::get_tasks_core_module()->create_processor(std::make_shared<tasklib_test::limited_policy>(1),
                                                                      "one thread");
  detail::check_task_processor_version(*processor);
  Hold gate;
  std::atomic<bool> called{false};
  auto blocker = make_task("blocker", [&] { gate.hold(); });
  auto queued = make_task("queued", [&] { called = true; });
  auto after = make_task("after", [] {});
  processor->submit(blocker->as_task_ifc(), false);
  processor->submit(queued->as_task_ifc(), false);
  processor->submit(after->as_task_ifc(), false);

  EXPECT_FALSE(queued->cancel());
  // Kept so get() is called only on an ended task; get() would hang otherwise.
  const bool queued_ended = queued->is_done();
  EXPECT_TRUE(queued_ended);
  gate.release();
  // One worker, first in first out: had it stayed queued it would have run before this.
  ASSERT_TRUE(after->wait(universal_timeout::milliseconds(tasklib_test::kPatience)));
  EXPECT_FALSE(called);
  if (queued_ended) {
    EXPECT_THROW(queued->get(), canceled_exception);
  }
}

TEST_F(TasksTest, CancellingARunningTaskReachesItsBodyAndRestoresItsThreadsPriorities) {
  Event started, noticed, cancel_returned;
  int priority = 99;
  ULONG io_priority = 0, page_priority = 0;
  auto t = make_task("long", [&] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
    ULONG low = 0;
    // Lowers the two values that the test reads back into io_priority and page_priority below.
    NtSetInformationThread(GetCurrentThread(), 22, &low, sizeof(low));
    NtSetInformationThread(GetCurrentThread(), 24, &low, sizeof(low));
    // The callback sets "noticed" from inside cancel(), so the body knows the request has arrived.
    auto cookie = this_task::register_cancellation_callback_without_cancelation_check([&] { noticed.set(); });
    started.set();
    noticed.wait();
    cancel_returned.wait();  // the callbacks run first, the priorities are raised after them
    priority = GetThreadPriority(GetCurrentThread());
    NtQueryInformationThread(GetCurrentThread(), 22, &io_priority, sizeof(io_priority), nullptr);
    NtQueryInformationThread(GetCurrentThread(), 24, &page_priority, sizeof(page_priority), nullptr);
    // The body ends itself with canceled_exception; get() is expected to rethrow it.
    if (this_task::is_cancellation_requested()) throw canceled_exception();
  });
  get_default_task_processor()->submit(t->as_task_ifc(), false);
  ASSERT_TRUE(started.wait());
  EXPECT_FALSE(t->cancel());  // the body goes on until it looks
  cancel_returned.set();
  ASSERT_TRUE(t->wait(universal_timeout::milliseconds(tasklib_test::kPatience)));
  EXPECT_THROW(t->get(), canceled_exception);
  // The body lowered all three values, and they are expected to be back at these after the cancel.
  EXPECT_EQ(priority, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(io_priority, 2u);
  EXPECT_EQ(page_priority, 5u);
}

TEST_F(TasksTest, ContinuationsRunOnTheAntecedentsProcessorOrAreCancelled) {
  auto first = make_task("first", [] { return 20; });
  // The continuation receives the antecedent and reads its value with get(); first has already
  // ended by the time it runs.
  auto second = append_task(first, "second", [](const auto& antecedent) { return antecedent->get() + 1; });
  get_default_task_processor()->submit(first->as_task_ifc(), false);
  ASSERT_TRUE(tasklib_test::ended(second));
  EXPECT_EQ(second->get(), 21);
  EXPECT_FALSE(second->is_canceled());

  // Appended after the end: handed to the same processor at once.
  auto third = append_task(first, "third", [](const auto& antecedent) { return antecedent->get() + 2; });
  ASSERT_TRUE(tasklib_test::ended(third));
  EXPECT_EQ(third->get(), 22);

  // An antecedent that ran without a processor: the continuation is cancelled, which
  // completes it at once on this thread.
  auto lone = make_task("lone", [] {});
  lone->run(true);
  DWORD ran_on = 0;
  // The test expects the callable to have run on this thread, so ran_on is this thread's id rather
  // than 0.
  auto orphan = append_task(lone, "orphan", [&](const auto&) { ran_on = GetCurrentThreadId(); });
  EXPECT_TRUE(orphan->is_canceled());
  EXPECT_TRUE(orphan->is_done());
  EXPECT_EQ(ran_on, GetCurrentThreadId());
}

TEST_F(TasksTest, EndedTaskIsDoneAndHasNothingToReport) {
  auto ended = make_ended_task_void(get_default_task_processor());
  EXPECT_TRUE(ended->is_done());
  // A zero wait only polls the state and is expected to be true for an ended task.
  EXPECT_TRUE(ended->wait(universal_timeout::microseconds(0)));
  EXPECT_NO_THROW(ended->get());
  EXPECT_TRUE(detail::as_void_task(ended));
  // as_void_task gives null for a task with a value.
  EXPECT_FALSE(detail::as_void_task(make_task("int", [] { return 1; })));
}

TEST_F(TasksTest, WaitingWithoutTimeOnATaskNotDoneAnswersAtOnce) {
  Hold gate;
  auto t = make_task("held", [&] { gate.hold(); });
  get_default_task_processor()->submit(t->as_task_ifc(), false);
  // A zero wait is expected to return false at once while the gate keeps the task running.
  EXPECT_FALSE(t->wait(universal_timeout::microseconds(0)));
  EXPECT_FALSE(t->is_done());
  gate.release();
  EXPECT_TRUE(tasklib_test::ended(t));
}

// Written by the handler below and read by the test after it.
std::atomic<int> g_self_dumps{0};
std::string g_self_dump_text;
// Handles only the self-dump code. It records the text from the exception's two parameters, [1] a
// pointer and [0] a length, and resumes the code that raised it.
LONG CALLBACK record_self_dump(PEXCEPTION_POINTERS p) {
  if (p->ExceptionRecord->ExceptionCode != tyk::exceptions::self_dump_code) return EXCEPTION_CONTINUE_SEARCH;
  ++g_self_dumps;
  const auto* info = p->ExceptionRecord->ExceptionInformation;
  g_self_dump_text.assign(reinterpret_cast<const char*>(info[1]), info[0]);
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool impersonating() {
  HANDLE token = nullptr;
  // Fails with no token when the thread is not impersonating; FALSE checks access as the
  // impersonated thread.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) return false;
  CloseHandle(token);
  return true;
}

TEST_F(TasksTest, TaskLeavingItsThreadImpersonatingIsRevertedAndReportedOnce) {
  // The first argument of 1 puts the handler at the front of the chain.
  PVOID handler = AddVectoredExceptionHandler(1, record_self_dump);
  auto processor = get_default_task_processor();
  for (const char* name : {"first::impersonator", "second impersonator"}) {
    auto t = make_task(name, [] { ImpersonateSelf(SecurityImpersonation); });
    processor->execute(t->as_task_ifc(), true);
    // Each task left its thread impersonating, and the test expects that to be reverted after the
    // run.
    EXPECT_FALSE(impersonating()) << name;
  }
  // Impersonating when it began: left alone.
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  processor->execute(make_task("already", [] {})->as_task_ifc(), true);
  EXPECT_TRUE(impersonating());
  RevertToSelf();
  RemoveVectoredExceptionHandler(handler);
  // Both tasks were reverted, but the count and text expect only the first to be reported, with
  // its "::" shown as ".".
  EXPECT_EQ(g_self_dumps.load(), 1);
  EXPECT_EQ(g_self_dump_text, "Still Impersonated-first.impersonator");
}

TEST_F(TasksTest, EachRunIsHandedToThePerformanceLogger) {
  using summary_function = bool (*)(const char*, performance_summary*);
  auto t = make_task("measured run", [] {
    // The volatile variable keeps the loop from being optimised away, so the run uses measurable
    // processor time.
    volatile unsigned long x = 0;
    for (int i = 0; i < 3000000; ++i) x = x + i;
  });
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  get_default_task_processor()->execute(t->as_task_ifc(), true);
  auto summary = reinterpret_cast<summary_function>(
      GetProcAddress(GetModuleHandleW(L"tyktaskrun.dll"), "tyk_taskrun_performance_summary"));
  ASSERT_TRUE(summary);
  performance_summary record{};
  ASSERT_TRUE(summary("measured run", &record));
  EXPECT_EQ(record.runs, 1u);
  EXPECT_EQ(record.last_kind, 2u);
  EXPECT_TRUE(record.last_statistics_valid);
  // The start time is compared in FILETIME units, 100 ns since 1601, against the time read just
  // before the run.
  EXPECT_GE(record.last_start_time, (uint64_t(before.dwHighDateTime) << 32) | before.dwLowDateTime);
  EXPECT_GT(record.last_elapsed_seconds, 0.0);
  EXPECT_TRUE(std::isfinite(record.last_processor_seconds));
  EXPECT_GT(record.last_processor_seconds, 0.0);
  // Processor time may be no more than one and a half times the wall time of the run.
  EXPECT_LE(record.last_processor_seconds, record.last_elapsed_seconds * 1.5);
}

}  // namespace
