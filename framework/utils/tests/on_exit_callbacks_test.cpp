/*
 * Tests a store of exit callbacks that are registered with a module address and a priority.
 * run_all runs them in order, a cookie removes one, and run_all's handling of a module lookup
 * failure and of a callback that throws is checked. The process-wide store is reached through
 * register_on_exit_callback, whose returned wrapper unregisters its callback when it is dropped.
 * Each test gets a fresh store of its own from the fixture, apart from the tests that use the
 * process-wide one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "utils/on_exit_callbacks.h"

namespace {

using tyk::storage::detail::on_exit_callback_store;

class OnExitCallbacksTest : public kq::testing::MachineTest {
 protected:
  // Any address inside this program identifies it as the registering module.
  const void* self() const { return reinterpret_cast<const void*>(&OnExitCallbacksTest::self_tag); }
  static void self_tag() {}

  std::shared_ptr<on_exit_callback_store> store = std::make_shared<on_exit_callback_store>();
  std::vector<std::string> ran;
  std::function<void()> note(const std::string& what) {
    // The callback captures this and records its label in ran, which the tests compare against the
    // expected running order.
    return [this, what] { ran.push_back(what); };
  }
};

TEST_F(OnExitCallbacksTest, RunsHighestPriorityFirstAndNewestAmongEquals) {
  store->add(note("5 first"), self(), 5);
  store->add(note("1013"), self(), 1013);
  store->add(note("5 second"), self(), 5);
  store->add(note("0"), self(), 0);
  store->run_all();
  // Callbacks run from the highest priority to the lowest, and the later one runs first when
  // priorities are equal.
  EXPECT_EQ(ran, (std::vector<std::string>{"1013", "5 second", "5 first", "0"}));
  store->run_all();  // each callback runs once
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(OnExitCallbacksTest, UnregisteredCallbacksDoNotRunAndAreReleased) {
  auto token = std::make_shared<int>(0);
  auto cookie = store->add([token] {}, self(), 7);
  auto cancelled = store->add(note("cancelled"), self(), 9);
  store->unregister(cancelled);
  // Unregistering resets the cookie itself: its id becomes 0 and its weak store pointer is
  // emptied.
  EXPECT_EQ(cancelled.id, 0u);
  EXPECT_TRUE(cancelled.store.expired());
  store->run_all();
  EXPECT_TRUE(ran.empty());
  // A run callback is kept until its registration goes.
  EXPECT_EQ(token.use_count(), 2);
  store->unregister(cookie);
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(OnExitCallbacksTest, AFailureStopsTheRunAndLeavesTheRestPending) {
  auto gone_module = std::make_unique<int>(0);  // an address inside no module
  store->add(note("first"), self(), 30);
  store->add(note("orphan"), gone_module.get(), 20);
  store->add([] { throw std::runtime_error("callback failed"); }, self(), 15);
  store->add(note("last"), self(), 10);
  try {
    store->run_all();
    FAIL() << "no exception";
  } catch (const tyk::exceptions::error& e) {
    // "first" ran before the orphan's module check threw. The second run throws the callback's own
    // error without retrying the orphan, and the third reaches "last", so each failed entry is
    // used up.
    EXPECT_STREQ(e.what(), "Provided module is invalid or already unloaded");
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  EXPECT_THROW(store->run_all(), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  store->run_all();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
}

TEST_F(OnExitCallbacksTest, RegistersThroughTheExecutableConnector) {
  auto process_store = tyk::storage::get_on_exit_callback_store();
  ASSERT_TRUE(process_store);
  // Each call returns the same store.
  EXPECT_EQ(process_store, tyk::storage::get_on_exit_callback_store());

  auto token = std::make_shared<int>(0);
  auto wrapper = tyk::storage::register_on_exit_callback(self(), 3, [token] {});
  ASSERT_TRUE(wrapper);
  EXPECT_GT(token.use_count(), 1);
  // Dropping the registration unregisters it and releases the function.
  wrapper.reset();
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(OnExitCallbacksTest, NothingRegistersBeforeStaticInitialisationIsDone) {
  uint64_t saved = tyk::storage::process_start_tick;
  // A start tick of 0 makes both the registration and the store lookup give nothing. The tick is
  // restored before any check runs.
  tyk::storage::process_start_tick = 0;
  auto wrapper = tyk::storage::register_on_exit_callback(self(), 3, [] {});
  auto process_store = tyk::storage::get_on_exit_callback_store();
  tyk::storage::process_start_tick = saved;
  EXPECT_FALSE(wrapper);
  EXPECT_FALSE(process_store);
}

TEST_F(OnExitCallbacksTest, AHolderOutlivingItsStoreIsHarmless) {
  tyk::storage::callback_cookie_holder_ifc* holder =
      new tyk::storage::callback_cookie_holder(store->add(note("x"), self(), 1));
  EXPECT_NE(holder->id(), 0u);
  store.reset();
  holder->release();
}

}  // namespace
