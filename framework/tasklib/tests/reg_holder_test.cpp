// Callback registration lists: the token decides how long a callback is registered, a
// release waits for a running invocation, and a failing callback ends the invocation.
#include "tasklib/reg_holder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tasks_fixture.h"

namespace {

using tasklib_test::Event;
using tasklib_test::Hold;

// One invoke calls each live callback in registration order; a token unregisters its callback at
// most once, by release or by its destructor, and runs the optional unregister function that
// single time.
TEST(RegHolder, CallsLiveCallbacksInOrderAndEachTokenUnregistersOnce) {
  tyk::reg_holder<void, const std::wstring&> holder;
  holder.invoke(L"nobody");  // nothing registered: nothing happens
  std::vector<std::wstring> calls;
  int unregistered = 0;
  auto first = holder.register_callback([&](const std::wstring& s) { calls.push_back(L"1:" + s); },
                                        [&] { ++unregistered; });
  auto second = holder.register_callback([&](const std::wstring& s) { calls.push_back(L"2:" + s); });
  holder.invoke(L"a");
  first->release();
  // The second release is a no-op: the count stays at 1.
  first->release();
  EXPECT_EQ(unregistered, 1);
  holder.invoke(L"b");
  first.reset();  // a released token's destructor does nothing more
  EXPECT_EQ(unregistered, 1);
  second.reset();  // destroyed without a release: unregistered all the same
  holder.invoke(L"c");
  // "b" reaches only the second callback, and "c" reaches none.
  EXPECT_EQ(calls, (std::vector<std::wstring>{L"1:a", L"2:a", L"2:b"}));
}

TEST(RegHolder, EveryCallbackGetsItsOwnArgumentsMadeFromTheGivenOnes) {
  tyk::reg_holder<void, const std::string&, std::optional<std::string>&&> holder;
  std::vector<std::string> seen;
  auto take = [&](const std::string& name, std::optional<std::string>&& payload) {
    std::optional<std::string> mine = std::move(payload);
    seen.push_back(name + "=" + mine.value_or("none"));
  };
  auto a = holder.register_callback(take);
  auto b = holder.register_callback(take);
  // Both callbacks move the payload out, yet both see "data": each gets its own argument built
  // from the given one, so the first move cannot empty the second's.
  holder.invoke("event", std::optional<std::string>("data"));
  EXPECT_EQ(seen, (std::vector<std::string>{"event=data", "event=data"}));
}

TEST(RegHolder, FailingCallbackEndsTheInvocationAndReachesTheCaller) {
  tyk::reg_holder<void, int> holder;
  std::vector<int> calls;
  auto a = holder.register_callback([&](int v) { calls.push_back(v); });
  auto b = holder.register_callback([](int) { throw std::runtime_error("callback failed"); });
  auto c = holder.register_callback([&](int v) { calls.push_back(v * 10); });
  // The throw from b stops the invocation before c and passes out of invoke.
  EXPECT_THROW(holder.invoke(1), std::runtime_error);
  EXPECT_EQ(calls, std::vector<int>{1});
  // Both locks were let go: the next registration and invocation work.
  b.reset();
  // With b's token gone, the same holder reaches a then c: 2 and 20.
  holder.invoke(2);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 20}));

  // A null callback is accepted at registration; calling it throws std::bad_function_call.
  auto empty = holder.register_callback(nullptr);
  EXPECT_THROW(holder.invoke(3), std::bad_function_call);
}

TEST(RegHolder, ReleaseWaitsForTheRunningInvocationAndTheCallbackNeverRunsAgain) {
  tyk::reg_holder<void> holder;
  Event in_first, released;
  Hold first_gate;
  int second_calls = 0;
  auto first = holder.register_callback([&] {
    in_first.set();
    first_gate.hold();
  });
  auto second = holder.register_callback([&] { ++second_calls; });
  std::thread invoker([&] { holder.invoke(); });
  ASSERT_TRUE(in_first.wait());
  std::thread releaser([&] {
    second->release();
    released.set();
  });
  // Releasing second blocks while any invocation runs, even though the running callback is
  // first's.
  EXPECT_FALSE(released.wait(100));
  first_gate.release();
  EXPECT_TRUE(released.wait());
  invoker.join();
  releaser.join();
  EXPECT_LE(second_calls, 1);  // the running invocation may have reached it first
  int before = second_calls;
  // Once release has returned, no later invocation calls the released callback.
  holder.invoke();
  EXPECT_EQ(second_calls, before);
}

TEST(RegHolder, CallbackRegisteredDuringAnInvocationIsCalledByTheNextOne) {
  tyk::reg_holder<void> holder;
  int late_calls = 0;
  std::unique_ptr<tyk::registrator_intf> late;
  auto first = holder.register_callback([&] {
    // Registered while an invocation runs: that invocation does not call it, the next one does.
    if (!late) late = holder.register_callback([&] { ++late_calls; });
  });
  holder.invoke();
  EXPECT_EQ(late_calls, 0);
  holder.invoke();
  EXPECT_EQ(late_calls, 1);
}

TEST(RegHolder, RegistrationPrunesEntriesWhoseTokensAreGone) {
  tyk::reg_holder<void> holder;
  // register_callback prunes entries whose tokens are gone, so 100 dropped tokens leave only kept;
  // a token held through shared_ptr still counts as live.
  for (int i = 0; i < 100; ++i) holder.register_callback([] {});  // tokens dropped at once
  auto kept = holder.register_callback([] {});
  EXPECT_EQ(holder.entry_count(), 1u);
  std::shared_ptr<tyk::registrator_intf> shared = holder.register_callback([] {});
  EXPECT_EQ(holder.entry_count(), 2u);
}

}  // namespace

namespace {

TEST(RegHolder, ACallbackMayReleaseTokensOfItsOwnHolderAndInvokeItAgain) {
  tyk::reg_holder<void, int> holder;
  std::vector<std::string> calls;
  std::unique_ptr<tyk::registrator_intf> first, second, third;
  first = holder.register_callback([&](int depth) {
    calls.push_back("1:" + std::to_string(depth));
    if (depth == 0) {
      // Releasing a token from inside the running invocation does not wait on that invocation, and
      // the nested invoke below sees the list without first and third.
      first->release();  // its own: goes through at once
      third->release();  // one the running invocation has not reached: skipped
      holder.invoke(1);
    }
  });
  second = holder.register_callback([&](int depth) { calls.push_back("2:" + std::to_string(depth)); });
  third = holder.register_callback([&](int depth) { calls.push_back("3:" + std::to_string(depth)); });
  holder.invoke(0);
  holder.invoke(2);
  // The outer invocation gives 1:0, the nested one 2:1, then the outer goes on with 2:0 and skips
  // the released third; invoke(2) reaches only second.
  EXPECT_EQ(calls, (std::vector<std::string>{"1:0", "2:1", "2:0", "2:2"}));
}

}  // namespace
