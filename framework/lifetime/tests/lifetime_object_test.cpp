/*
 * Tests lifetime_object, the at-exit node list, the shared critical section and process_singleton.
 * Manual-reset events hold racing threads inside a creation that is still running. Each test then
 * calls run_at_exit_nodes with its own order range, so it destroys only its own objects, and
 * checks which objects ended and in what order.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/machine_test.h"
#include "lifetime/lifetime_object.h"
#include "lifetime/process_singleton.h"
#include "lifetime/shared_critical_section.h"

namespace {

using tyk::lifetime::lifetime_object;
using tyk::lifetime::impl::run_at_exit_nodes;

// Each test destroys its objects with its own range of orders, far above the program's,
// so running the nodes of that range touches nothing else.
constexpr uint32_t kRaceOrders = 0xE0000000, kFailOrders = 0xE1000000, kOrderOrders = 0xE2000000,
                   kMinimumOrders = 0xE3000000, kThrowOrders = 0xE4000000, kConcurrentOrders = 0xE5000000;

using LifetimeObjectTest = kq::testing::MachineTest;

// Appends its name to the log, when one is given, as it is destroyed, so a test reads the
// destruction order from the vector.
struct Named {
  explicit Named(std::string n, std::vector<std::string>* log = nullptr) : name(std::move(n)), log(log) {}
  ~Named() {
    if (log) log->push_back(name);
  }
  std::string name;
  std::vector<std::string>* log;
};

class Event {
 public:
  // The event is manual-reset and starts unset: once set, every current and later wait returns at
  // once.
  Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(h_); }
  void set() { SetEvent(h_); }
  // Returns true only when the event is signalled within the timeout, ten seconds by default, so a
  // hung test fails instead of blocking.
  bool wait(DWORD ms = 10000) { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

TEST_F(LifetimeObjectTest, ConcurrentCallersShareOneCreation) {
  static lifetime_object<Named> object;
  std::atomic<int> creations{0};
  Event creating, release;
  auto create = [&] {
    ++creations;
    creating.set();
    release.wait();
    return new Named("only");
  };
  std::vector<Named*> seen(8);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { seen[0] = object.get(create, [](Named* n) { delete n; }, kRaceOrders); });
  // The first thread is already inside create before the others start, so they find a creation in
  // progress rather than an empty object.
  ASSERT_TRUE(creating.wait());
  for (int i = 1; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = object.get(create, [](Named* n) { delete n; }, kRaceOrders); });
  Sleep(20);  // let the others reach the wait; the result is the same if they come later
  release.set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(creations, 1);
  for (Named* n : seen) EXPECT_EQ(n, seen[0]);
  EXPECT_EQ(seen[0]->name, "only");
  // Destroys the shared Named through its node in this test's range.
  run_at_exit_nodes(kRaceOrders);
}

TEST_F(LifetimeObjectTest, AFailedCreationIsRethrownToEveryCaller) {
  static lifetime_object<Named> object;
  std::atomic<int> creations{0}, destroyed{0};
  Event creating, release;
  auto create = [&]() -> Named* {
    ++creations;
    creating.set();
    release.wait();
    // Creation never returns an object, so there is no object and no node, and every caller has to
    // receive the stored failure.
    throw std::runtime_error("creation failed");
  };
  auto destroy = [&](Named* n) {
    ++destroyed;
    delete n;
  };
  auto message_of = [&] {
    try {
      object.get(create, destroy, kFailOrders);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("other exception");
    }
    return std::string("no exception");
  };
  std::string first, waiter;
  std::thread creator([&] { first = message_of(); });
  ASSERT_TRUE(creating.wait());
  std::thread waiting([&] { waiter = message_of(); });
  Sleep(20);
  release.set();
  creator.join();
  waiting.join();
  EXPECT_EQ(first, "creation failed");
  EXPECT_EQ(waiter, "creation failed");
  // A later call gets the same message while creations stays 1: the failure is kept, and creation
  // is not tried again.
  EXPECT_EQ(message_of(), "creation failed");
  EXPECT_EQ(creations, 1);
  // No node was left for the failed object.
  run_at_exit_nodes(kFailOrders);
  EXPECT_EQ(destroyed, 0);
}

TEST_F(LifetimeObjectTest, DestroysHighestOrderFirstAndNewestAmongEquals) {
  static lifetime_object<Named> low, high, equal_older, equal_newer;
  std::vector<std::string> log;
  auto make = [&](const char* name) { return [&log, name] { return new Named(name, &log); }; };
  // Registered in this sequence with offsets +1, +2, +3 and +2, the run is expected to give high
  // (+3), then equal newer before equal older (both +2), then low (+1).
  low.get(make("low"), kOrderOrders + 1);
  equal_older.get(make("equal older"), kOrderOrders + 2);
  high.get(make("high"), kOrderOrders + 3);
  equal_newer.get(make("equal newer"), kOrderOrders + 2);
  run_at_exit_nodes(kOrderOrders);
  EXPECT_EQ(log, (std::vector<std::string>{"high", "equal newer", "equal older", "low"}));
  // After its destruction get throws object_already_destroyed instead of making a new object.
  EXPECT_THROW(high.get(make("again")), tyk::lifetime::object_already_destroyed);
  try {
    low.get(make("again"));
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Object was already destroyed");
  }
}

TEST_F(LifetimeObjectTest, RunsOnlyNodesAtOrAboveTheMinimum) {
  static lifetime_object<Named> below, above;
  std::vector<std::string> log;
  // below sits one order under the minimum passed to the first run, so only above is destroyed by
  // that run.
  below.get([&] { return new Named("below", &log); }, kMinimumOrders + 99999);
  above.get([&] { return new Named("above", &log); }, kMinimumOrders + 100000);
  run_at_exit_nodes(kMinimumOrders + 100000);
  EXPECT_EQ(log, std::vector<std::string>{"above"});
  // The object that was not destroyed still returns its first instance from get, and the new
  // creator is not called.
  EXPECT_EQ(below.get([] { return new Named("other"); })->name, "below");
  run_at_exit_nodes(kMinimumOrders);
  EXPECT_EQ(log, (std::vector<std::string>{"above", "below"}));
}

// Its destructor throws, to check that a failing destroy does not stop the other nodes.
struct ThrowsOnDestroy {
  ~ThrowsOnDestroy() noexcept(false) { throw std::runtime_error("destroy failed"); }
};

LONG CALLBACK count_at_exit_failures(EXCEPTION_POINTERS* p);
std::atomic<int> g_at_exit_failures{0};
LONG CALLBACK count_at_exit_failures(EXCEPTION_POINTERS* p) {
  // Counts raised exceptions with this code and three parameters, then lets the search continue,
  // so normal handling is unchanged.
  if (p->ExceptionRecord->ExceptionCode == 0x60AA0004 && p->ExceptionRecord->NumberParameters == 3) ++g_at_exit_failures;
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(LifetimeObjectTest, AThrowingDestroyIsReportedAndTheOthersStillRun) {
  static lifetime_object<ThrowsOnDestroy> throwing;
  static lifetime_object<Named> after;
  std::vector<std::string> log;
  after.get([&] { return new Named("after", &log); }, kThrowOrders);
  throwing.get([] { return new ThrowsOnDestroy; }, [](ThrowsOnDestroy* p) { delete p; }, kThrowOrders + 1);
  // Registered first in the chain, the handler sees the exception when it is raised, before any
  // catch clause runs.
  PVOID handler = AddVectoredExceptionHandler(1, count_at_exit_failures);
  g_at_exit_failures = 0;
  run_at_exit_nodes(kThrowOrders);
  RemoveVectoredExceptionHandler(handler);
  // The throwing destroy is reported once, and the lower-order Named is still destroyed after it.
  EXPECT_EQ(g_at_exit_failures, 1);
  EXPECT_EQ(log, std::vector<std::string>{"after"});
}

// A bare at-exit node that only counts its runs, to test the node list without lifetime_object.
class CountingNode : public tyk::lifetime::at_exit_action_node_base {
 public:
  CountingNode(uint32_t order, std::atomic<int>* runs) : order_(order), runs_(runs) {}
  uint32_t order() const override { return order_; }
  void run() override { ++*runs_; }

 private:
  uint32_t order_;
  std::atomic<int>* runs_;
};

TEST_F(LifetimeObjectTest, NodesPushedWhileRunningAreNeitherLostNorRunTwice) {
  constexpr int kNodes = 3000;
  std::vector<std::atomic<int>> runs(kNodes);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    for (int i = 0; i < kNodes; ++i)
      tyk::lifetime::impl::register_at_exit_node(new CountingNode(kConcurrentOrders + uint32_t(i % 7), &runs[i]));
    pushed = true;
  });
  while (!pushed) run_at_exit_nodes(kConcurrentOrders);
  pusher.join();
  run_at_exit_nodes(kConcurrentOrders);
  // Each node ran exactly once: none was lost in the race, and none ran twice.
  for (int i = 0; i < kNodes; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

TEST_F(LifetimeObjectTest, SharedCriticalSectionIsOneUsableLock) {
  CRITICAL_SECTION& cs = tyk::lifetime::shared_critical_section();
  EXPECT_EQ(&cs, &tyk::lifetime::shared_critical_section());
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
}

// Counts live instances, so a test can see when the singleton's object is actually destroyed.
struct Instance {
  static std::atomic<int> alive;
  Instance() { ++alive; }
  ~Instance() { --alive; }
};
std::atomic<int> Instance::alive{0};

TEST_F(LifetimeObjectTest, ProcessSingletonRefusesAccessAfterTeardown) {
  static tyk::process_singleton<Instance> singleton;
  std::shared_ptr<Instance> a = singleton.get();
  EXPECT_EQ(a, singleton.get());
  EXPECT_EQ(Instance::alive, 1);
  singleton.teardown();
  // A copy taken before stays valid until released.
  EXPECT_EQ(Instance::alive, 1);
  a.reset();
  EXPECT_EQ(Instance::alive, 0);
  try {
    singleton.get();
    FAIL() << "no exception";
  } catch (const tyk::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Singleton already destroyed");
    EXPECT_EQ(e.code(), 0xC0000005u);
  }
}

TEST_F(LifetimeObjectTest, ProcessSingletonCreatesOnceUnderARace) {
  static tyk::process_singleton<Instance> singleton;
  std::vector<std::shared_ptr<Instance>> seen(8);
  std::vector<std::thread> threads;
  // Eight threads call get at once, and the lock taken inside get lets only one of them create the
  // instance.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = singleton.get(); });
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);
  // Every copy is released first, so after the teardown no instance is left alive.
  seen.clear();
  singleton.teardown();
  EXPECT_EQ(Instance::alive, 0);
}

}  // namespace
