#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

using CrtFormatTest = kq::testing::MachineTest;

TEST_F(CrtFormatTest, PrecisionOfWideTextInANarrowFormatKeepsWholeCharacters) {
  char buffer[32];
  // "a", the euro sign (3 bytes of UTF-8), "b": 3 or 4 bytes end after "a" or the sign.
  EXPECT_EQ(_snprintf(buffer, sizeof buffer, "[%.3ls]", L"a\u20ACb"), 3);
  EXPECT_STREQ(buffer, "[a]");
  EXPECT_EQ(_snprintf(buffer, sizeof buffer, "[%.4ls]", L"a\u20ACb"), 6);
  EXPECT_STREQ(buffer, "[a\xE2\x82\xAC]");
}

TEST_F(CrtFormatTest, WideFieldsAreFormattedWhole) {
  EXPECT_EQ(_scprintf("%700d|%-600.2f|%650p", 1, 2.5, nullptr), 700 + 1 + 600 + 1 + 650);
  std::string out(2000, '\0');
  int n = _snprintf(out.data(), out.size(), "%700d", 42);
  ASSERT_EQ(n, 700);
  EXPECT_EQ(out.substr(0, n), std::string(698, ' ') + "42");
}

}  // namespace
