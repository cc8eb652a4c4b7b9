// Random numbers and GUIDs.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "kq/testing/machine_test.h"
#include "utils/random.h"

namespace {

// Fixture only; the tests need nothing beyond MachineTest.
class Random : public kq::testing::MachineTest {};

// 2000 GUIDs, each with version 4 in the top nibble of Data3 and variant bits 10 in Data4[0]. No
// two may be equal, comparing all 16 bytes.
TEST_F(Random, GuidsCarryVersionFourAndTheVariant) {
  std::set<std::tuple<uint32_t, uint16_t, uint16_t, uint64_t>> seen;
  for (int i = 0; i < 2000; ++i) {
    GUID g = tyk::crypto::random_guid();
    EXPECT_EQ(g.Data3 >> 12, 4);                // first digit of the third group
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);         // 8, 9, A or B in the fourth
    uint64_t tail;
    // Data4's 8 bytes are copied into one 64-bit value so the whole GUID fits the tuple key.
    std::memcpy(&tail, g.Data4, 8);
    EXPECT_TRUE(seen.emplace(g.Data1, g.Data2, g.Data3, tail).second);
  }
}

TEST_F(Random, DrawsDifferAcrossThreads) {
  EXPECT_NE(tyk::crypto::random_u64(), tyk::crypto::random_u64());
  std::vector<std::vector<uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn)
    threads.emplace_back([&d] {
      for (int i = 0; i < 500; ++i) d.push_back(tyk::crypto::random_u64());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  // 4 threads of 500 draws; 2000 distinct values means no draw repeated, within a thread or across
  // threads.
  EXPECT_EQ(all.size(), 2000u);
}

TEST_F(Random, SeedsDifferFromCallToCall) { EXPECT_NE(tyk::crypto::random_seed(), tyk::crypto::random_seed()); }

}  // namespace
