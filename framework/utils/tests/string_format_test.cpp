/*
 * Checks string_vformat and wstring_vformat, their variadic forms, and tyk::replace_all. The
 * narrow formatter writes wide arguments as UTF-8 and counts widths and precisions in UTF-8 bytes.
 * Both formatters accept Windows length modifiers, and the wide one reads a plain %s as wide text.
 * fmt and wfmt wrap the va_list versions for the tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kq/testing/machine_test.h"
#include "utils/replace_all.h"
#include "utils/string_format.h"

namespace {

using FormatTest = kq::testing::MachineTest;

// out starts as "stale", so each expectation also proves that the call replaces the string instead
// of appending to it.
std::string fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = "stale";
  string_vformat(out, format, args);
  va_end(args);
  return out;
}

std::wstring wfmt(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = L"stale";
  wstring_vformat(out, format, args);
  va_end(args);
  return out;
}

TEST_F(FormatTest, NarrowFormatTurnsWideArgumentsIntoUtf8) {
  const wchar_t* path = L"C:\\Programme\\K\u00E4se.exe";
  EXPECT_EQ(fmt("Unable to create process '%ls'!", path), "Unable to create process 'C:\\Programme\\K\xC3\xA4se.exe'!");
  EXPECT_EQ(fmt("%ws|%S|%hs|%s", L"w", L"S", "h", "s"), "w|S|h|s");
  EXPECT_EQ(fmt("%lc%C%c", wchar_t(0xE9), wchar_t(0x20AC), 'x'), "\xC3\xA9\xE2\x82\xAC" "x");
  EXPECT_EQ(fmt("%s.%s", "event", "name"), "event.name");
  EXPECT_EQ(fmt("%ls", L"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(fmt("%ls", static_cast<const wchar_t*>(nullptr)), "(null)");
}

// é takes 2 UTF-8 bytes, so "éa" is 3 bytes and gets two spaces for width 5. With precision 3,
// "a€b" keeps only "a", because "a" plus the 3-byte € needs 4.
TEST_F(FormatTest, WidthsAndPrecisionsCountUtf8Bytes) {
  EXPECT_EQ(fmt("[%5ls]", L"ab"), "[   ab]");
  EXPECT_EQ(fmt("[%5ls]", L"\u00E9a"), "[  \xC3\xA9" "a]");  // 3 bytes padded to 5
  EXPECT_EQ(fmt("[%-4ls]", L"\u00E9"), "[\xC3\xA9  ]");
  EXPECT_EQ(fmt("[%.2ls]", L"abc"), "[ab]");
  // A precision never cuts a character in half.
  EXPECT_EQ(fmt("[%.3ls]", L"a\u20ACb"), "[a]");
  EXPECT_EQ(fmt("[%.4ls]", L"a\u20ACb"), "[a\xE2\x82\xAC]");
  EXPECT_EQ(fmt("[%*ls]", 4, L"x"), "[   x]");
}

// %hd and %hhu truncate: 70000 - 65536 = 4464 and 300 - 256 = 44. 1.005 prints as 1.00 because the
// double lies just below it.
TEST_F(FormatTest, FollowsWindowsLengthModifiers) {
  EXPECT_EQ(fmt("%I64d %ls", int64_t(-5000000000), L"x"), "-5000000000 x");
  EXPECT_EQ(fmt("%I64u|%llu|%I32u|%Iu", uint64_t(1) << 40, 7ull, 4000000000u, size_t(9)), "1099511627776|7|4000000000|9");
  EXPECT_EQ(fmt("%ld %lu %lX", -1, 0xFFFFFFFFu, 0xABCDu), "-1 4294967295 ABCD");
  EXPECT_EQ(fmt("%08X %hd %hhu", 0x1F, 70000, 300), "0000001F 4464 44");
  EXPECT_EQ(fmt("%.2f %5.1e", 1.005, 12345.0), "1.00 1.2e+04");
  EXPECT_EQ(fmt("%%ls"), "%ls");  // consumes nothing
  EXPECT_EQ(fmt("100%%"), "100%");
}

TEST_F(FormatTest, EmptyResultsLeaveAnEmptyString) {
  EXPECT_EQ(fmt(""), "");
  EXPECT_EQ(fmt("%s", ""), "");
  EXPECT_EQ(fmt("%ls", L""), "");
  EXPECT_EQ(wfmt(L""), L"");
  EXPECT_EQ(wfmt(L"%s", L""), L"");
}

// Expected size: 3000 narrow bytes, 2000 é at 2 UTF-8 bytes each, two bars and a 600-wide field,
// all in one result.
TEST_F(FormatTest, LongTextsAreFormattedWhole) {
  std::string big(3000, 'x');
  std::wstring wide_big(2000, L'\u00E9');
  std::string out;
  string_format(out, "%s|%ls|%600d", big.c_str(), wide_big.c_str(), 7);
  EXPECT_EQ(out.size(), 3000 + 1 + 4000 + 1 + 600u);
  EXPECT_EQ(out.substr(0, 3001), big + "|");
  EXPECT_EQ(out.substr(out.size() - 3), "  7");
  std::wstring wout;
  wstring_format(wout, L"%s-%hs", wide_big.c_str(), big.c_str());
  EXPECT_EQ(wout, wide_big + L"-" + std::wstring(3000, L'x'));
}

// In the wide format, %hs and %S take narrow text, read as UTF-8, and %hc and %C take a narrow
// character.
TEST_F(FormatTest, WideFormatTakesWideStringsUnlessNarrowIsAsked) {
  EXPECT_EQ(wfmt(L"%s and %ls", L"wide", L"wide too"), L"wide and wide too");
  EXPECT_EQ(wfmt(L"%hs and %S", "narrow \xC3\xA9", "narrow too"), L"narrow \u00E9 and narrow too");
  EXPECT_EQ(wfmt(L"%c%hc%C", L'\u20AC', 'a', 'b'), L"\u20AC" L"ab");
  EXPECT_EQ(wfmt(L"%5s|%-3d|0x%08lX", L"ab", 7, 0xBEEFu), L"   ab|7  |0x0000BEEF");
}

// Cases are copied, so the in-place edit leaves the table intact. Matches are taken left to right
// without overlap ("aaa" with "aa" gives "ba"), and an empty pattern changes nothing.
TEST_F(FormatTest, ReplacesEveryOccurrence) {
  struct Case {
    std::string text, from, to, expected;
  } cases[] = {
      {"a+b+", "+", "%2B", "a%2Bb%2B"},
      {"aaa", "aa", "b", "ba"},
      {"x", "x", "xx", "xx"},  // inserted text is not searched again
      {"abc", "", "z", "abc"},
      {"abc", "d", "zz", "abc"},
      {"a/b=", "/", "%2F", "a%2Fb="},
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.text + " " + c.from + "->" + c.to);
    EXPECT_EQ(tyk::replace_all(c.text, c.from, c.to), c.expected);
    EXPECT_EQ(c.text, c.expected);
  }
  std::wstring w = L"C:/a/b";
  EXPECT_EQ(tyk::replace_all(w, L"/", L"\\"), L"C:\\a\\b");
}

}  // namespace
