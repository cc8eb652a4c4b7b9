// The messaging server's action queue on its own: priority order, arrival order among
// equal priorities, retries, failures and stopping.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "kq/testing/arrivals.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/hold.h"
#include "opm_event_routing/action_queue.h"
#include "opm_fixture.h"

namespace {

using tyk::opm::action_queue;
using tyk::opm::executor;

// Each test gets a fresh queue, built with a null argument and not started. ran_ records action
// names in the order they run.
class ActionQueue : public opm_test::OpmTest {
 protected:
  // An action that notes its name and is done.
  void SetUp() override {
    OpmTest::SetUp();
    queue_ = std::make_unique<action_queue>(nullptr);
  }
  void push(int32_t priority, const std::string& name) {
    // The executor's result decides whether the action is done. This one always returns true.
    queue_->push(std::make_unique<executor>(priority, [this, name] {
      ran_.add(name);
      return true;
    }));
  }
  // Keeps the worker busy until released.
  void block() {
    // While the worker is held inside this action, later pushes pile up in the queue instead of
    // running one by one.
    queue_->push(std::make_unique<executor>(0, [this] {
      entered_.set();
      gate_.hold();
      return true;
    }));
    ASSERT_TRUE(entered_.wait());
  }
  void TearDown() override {
    // The gate is released first so a worker still held can return and the queue's destruction
    // does not stall.
    gate_.release();
    queue_.reset();
    OpmTest::TearDown();
  }

  std::unique_ptr<action_queue> queue_;
  kq::testing::Arrivals<std::string> ran_;
  kq::testing::Event entered_;
  kq::testing::Hold gate_;
};

TEST_F(ActionQueue, HigherPrioritiesFirstAndEqualOnesInArrivalOrder) {
  queue_->start();
  block();
  // Priorities 2 and 1 were pushed in the middle, yet they run ahead of all 80 priority-0 actions;
  // a higher number comes first.
  std::vector<std::string> expected{"dismiss", "definitions"};
  for (int i = 0; i < 40; ++i) {
    // A set and a remove of one cookie, many times over: never swapped.
    push(0, "set " + std::to_string(i));
    push(0, "remove " + std::to_string(i));
    expected.push_back("set " + std::to_string(i));
    expected.push_back("remove " + std::to_string(i));
    if (i == 20) {
      push(2, "dismiss");
      push(1, "definitions");
    }
  }
  gate_.release();
  ASSERT_TRUE(ran_.wait_for(expected.size()));
  EXPECT_EQ(ran_.values(), expected);
}

TEST_F(ActionQueue, AnActionThatIsNotDoneRunsAgainAfterALaterPush) {
  queue_->start();
  auto runs = std::make_shared<std::atomic<int>>(0);
  queue_->push(std::make_unique<executor>(0, [this, runs] {
    ran_.add("retry " + std::to_string(++*runs));
    return *runs == 2;
  }));
  // The first run returns false, so the action stays pending.
  ASSERT_TRUE(ran_.wait_for(1));
  // A push that finds the worker still in its round only wakes it for the next one.
  ASSERT_TRUE(kq::testing::eventually([&] {
    push(0, "next");
    return ran_.has("retry 2");
  }));
  std::vector<std::string> values = ran_.values();
  // After the second run returns true, the action is never run a third time.
  EXPECT_EQ(std::count(values.begin(), values.end(), "retry 2"), 1);
  EXPECT_EQ(std::count(values.begin(), values.end(), "retry 3"), 0);
}

TEST_F(ActionQueue, FailuresAreLoggedAndTheWorkerGoesOn) {
  queue_->start();
  // The four failures are a standard exception, a non-standard throw, an empty function and a null
  // executor.
  queue_->push(std::make_unique<executor>(0, []() -> bool { throw std::runtime_error("boom"); }));
  queue_->push(std::make_unique<executor>(0, []() -> bool { throw 42; }));
  queue_->push(std::make_unique<executor>(0, nullptr));  // empty: bad function call
  queue_->push(nullptr);
  push(0, "after");
  // At equal priority "after" runs last, so once it is seen every failure has been handled.
  ASSERT_TRUE(ran_.wait_for(1));
  EXPECT_TRUE(has_logged("7 act_queue: tyk::opm::action_queue::run exception: boom"));
  EXPECT_TRUE(has_logged("7 act_queue: tyk::opm::action_queue::run BUG: nonstandard exception"));
  EXPECT_TRUE(has_logged("7 act_queue: tyk::opm::action_queue::run exception: bad_function_call"));
  EXPECT_TRUE(has_logged("5 act_queue: Task does not exist!"));
  // A second start changes nothing.
  queue_->start();
  EXPECT_TRUE(has_logged("5 act_queue: The action queue has been already started."));
}

TEST_F(ActionQueue, StopRunsWhatTheHeapHoldsAndDropsWhatCameAfter) {
  queue_->start();
  block();
  push(0, "a");
  push(0, "b");
  // Stop blocks while the worker is held, so it is called from another thread and the gate is
  // opened afterwards.
  std::thread stopper([this] { queue_->stop(); });
  gate_.release();
  stopper.join();
  // Actions already queued when stop began still ran.
  EXPECT_EQ(ran_.values(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(has_logged("0 act_queue: Stop event arrived (stop main thread)."));
  auto dropped = std::make_shared<int>(0);
  queue_->push(std::make_unique<executor>(0, [dropped] { return true; }));
  queue_->clear();
  // The executor pushed after stop never ran, and clear destroyed it, releasing its copy of the
  // pointer.
  EXPECT_EQ(dropped.use_count(), 1);  // gone unrun
  EXPECT_EQ(ran_.size(), 2u);
}

TEST_F(ActionQueue, PushesFromManyThreadsAllRunEachThreadsInItsOrder) {
  queue_->start();
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([this, t] {
      // The threads interleave, so only the order within each thread is checked.
      for (int i = 0; i < kEach; ++i) push(0, std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& pusher : pushers) pusher.join();
  ASSERT_TRUE(ran_.wait_for(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& name : ran_.values()) {
    // The first character is the thread's digit, which is enough while kThreads is below 10.
    const int t = name[0] - '0';
    EXPECT_EQ(name, std::to_string(t) + " " + std::to_string(next[t]++));
  }
}

}  // namespace
