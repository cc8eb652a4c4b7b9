// The test kit's holds: a Hold's holders and an Event's wait_until_set() stay held however
// long the step takes (the machine's test clock moved an hour on, which ends every bounded
// wait), until released; a Hold also when it leaves scope.
#include <gtest/gtest.h>
#include <windows.h>
#include <kq_clock.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/hold.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"

namespace {

using kq::testing::eventually;
using kq::testing::Hold;

class HoldTest : public kq::testing::MachineTest {};

TEST_F(HoldTest, HoldersStayHeldPastEveryBoundUntilReleased) {
  Hold held;
  kq::testing::Event bounded, gate;
  std::atomic<bool> bounded_gave_up{false}, gate_passed{false};
  std::vector<std::thread> holders;
  for (int i = 0; i < 3; ++i) holders.emplace_back([&] { held.hold(); });
  std::thread waiter([&] { bounded_gave_up = !bounded.wait(); });
  std::thread gated([&] {
    gate.wait_until_set();
    gate_passed = true;
  });
  ASSERT_TRUE(eventually([&] { return held.holding() == 3; }));
  ASSERT_TRUE(kq::testing::settled());  // every one asleep in its wait

  kq_clock_advance(3600 * 1000);
  // The advance reached this process's waits: a bounded one gave up.
  waiter.join();
  EXPECT_TRUE(bounded_gave_up);
  EXPECT_TRUE(kq::testing::settled());  // the holders woke by the advance are asleep again
  EXPECT_EQ(held.holding(), 3u);
  EXPECT_FALSE(gate_passed.load());

  gate.set();
  gated.join();
  EXPECT_TRUE(gate_passed.load());
  held.release();
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(held.holding(), 0u);
  EXPECT_EQ(held.held(), 3u);
  held.hold();  // released: returns at once
  EXPECT_EQ(held.held(), 4u);
}

TEST_F(HoldTest, LeavingScopeLetsGoAndWaitsForTheHoldersToLeave) {
  auto held = std::make_unique<Hold>();
  std::atomic<int> left{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] {
    held->hold();
    ++left;
  });
  ASSERT_TRUE(eventually([&] { return held->holding() == 2; }));
  held.reset();
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(left.load(), 2);
}

}  // namespace
