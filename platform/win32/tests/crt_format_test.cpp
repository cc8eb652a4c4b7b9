/*
 * Checks CRT formatting and parsing: the byte precision of wide text written as UTF-8, fields
 * hundreds of characters wide, and how _wtoi and _wtol clamp input outside 32 bits.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <string>

#include "kq/testing/machine_test.h"

namespace {

using CrtFormatTest = kq::testing::MachineTest;

TEST_F(CrtFormatTest, PrecisionOfWideTextInANarrowFormatKeepsWholeCharacters) {
  char buffer[32];
  // "a", the euro sign (3 bytes of UTF-8), "b": 3 or 4 bytes end after "a" or the sign.
  EXPECT_EQ(_snprintf(buffer, sizeof buffer, "[%.3ls]", L"a\u20ACb"), 3);
  EXPECT_STREQ(buffer, "[a]");
  // The result counts bytes: 2 brackets, 1 for a and 3 for the sign make 6.
  EXPECT_EQ(_snprintf(buffer, sizeof buffer, "[%.4ls]", L"a\u20ACb"), 6);
  EXPECT_STREQ(buffer, "[a\xE2\x82\xAC]");
}

TEST_F(CrtFormatTest, WideFieldsAreFormattedWhole) {
  EXPECT_EQ(_scprintf("%700d|%-600.2f|%650p", 1, 2.5, nullptr), 700 + 1 + 600 + 1 + 650);
  std::string out(2000, '\0');
  int n = _snprintf(out.data(), out.size(), "%700d", 42);
  ASSERT_EQ(n, 700);
  // Width 700 minus the 2 digits leaves 698 spaces of padding.
  EXPECT_EQ(out.substr(0, n), std::string(698, ' ') + "42");
}

TEST_F(CrtFormatTest, WideNumbersStopAtTheThirtyTwoBitLimits) {
  struct Case {
    const wchar_t* text;
    int value;
  } cases[] = {
      {L"  120s", 120}, {L"abc", 0}, {L"-7", -7}, {L"2147483647", INT_MAX}, {L"2147483648", INT_MAX},
      {L"4294967356", INT_MAX}, {L"-2147483648", INT_MIN}, {L"-2147483649", INT_MIN},
  };
  for (const auto& c : cases) {
    // Out-of-range values clamp rather than wrap: 4294967356 cut to 32 bits would be 60, yet
    // INT_MAX is expected.
    EXPECT_EQ(_wtoi(c.text), c.value) << c.text;
    EXPECT_EQ(_wtol(c.text), c.value) << c.text;
  }
}

}  // namespace
