/*
 * Checks the text helpers on the test machine: to_wide and to_narrow between UTF-8, UTF-16 and
 * code pages, nocase::compare, hex decoding and encoding, and split_to and split. Most tests run a
 * table of cases through a helper and compare the results. Conversions take a length of -1 for
 * zero-terminated text or an explicit count, plus optional code pages. Bad arguments throw
 * std::invalid_argument, and a failing Windows conversion call throws std::runtime_error.
 */
#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>

#include "kq/testing/machine_test.h"
#include "utils/hex.h"
#include "utils/split.h"
#include "utils/string_conv.h"

namespace {

using TextHelpersTest = kq::testing::MachineTest;

// A length of -1 reads up to the zero, and a null pointer gives an empty result with -1 or 0. A
// count keeps an embedded zero, and the four-byte UTF-8 sequence becomes a surrogate pair.
TEST_F(TextHelpersTest, ConvertsBetweenUtf8AndWide) {
  struct Case {
    const char* narrow;
    int length;
    std::wstring wide;
  } cases[] = {
      {"abc", -1, L"abc"},
      {"abc", 2, L"ab"},  // a counted text need not end at its zero
      {"", -1, L""},
      {nullptr, -1, L""},
      {nullptr, 0, L""},
      {"abc", 0, L""},
      {"Gr\xC3\xB6\xC3\x9F" "e", -1, L"Gr\u00F6\u00DFe"},
      {"\xE2\x82\xAC 5", -1, L"\u20AC 5"},
      {"\xF0\x9F\x98\x80", -1, L"\xD83D\xDE00"},
      {"a\0b", 3, std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.narrow ? c.narrow : "(null)");
    EXPECT_EQ(to_wide<char>(c.narrow, c.length), c.wide);
  }
  // Only the non-null, zero-terminated cases are converted back, because the counted ones can't
  // round-trip to the same text.
  for (const auto& c : cases) {
    if (!c.narrow || c.length != -1) continue;
    EXPECT_EQ(to_narrow<wchar_t>(c.wide.c_str(), -1), c.narrow);
    EXPECT_EQ(to_narrow(c.wide), c.narrow);
    EXPECT_EQ(to_wide(std::string(c.narrow)), c.wide);
  }
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(to_wide<char>("a\xFF" "b"), L"a\uFFFD" "b");
  EXPECT_EQ(to_wide<wchar_t>(L"a\0b", 3), std::wstring(L"a\0b", 3));
  EXPECT_EQ(to_wide<wchar_t>(static_cast<const wchar_t*>(nullptr), -1), L"");
}

// Code page 1252 maps é and € to the single bytes 0xE9 and 0x80. to_narrow<char> takes a source
// page and a target page, and equal pages copy the bytes unchanged, even invalid UTF-8.
TEST_F(TextHelpersTest, RecodesBetweenCodePages) {
  EXPECT_EQ(to_narrow<wchar_t>(L"\u00E9\u20AC", -1, 1252), "\xE9\x80");
  EXPECT_EQ(to_wide<char>("\xE9\x80", -1, 1252), L"\u00E9\u20AC");
  EXPECT_EQ(to_narrow<char>("\xE9\x80", -1, 1252, 65001), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(to_narrow<char>("x\xFFy", 3, 65001, 65001), "x\xFFy");  // same page: a copy
  EXPECT_EQ(to_narrow<char>(nullptr, -1, 1252, 1252), "");
  // Characters the code page lacks become its default character.
  EXPECT_EQ(to_narrow<wchar_t>(L"a\u4E2D", -1, 1252), "a?");
}

// message names the exception type it caught. A null pointer with a nonzero count is an
// invalid_argument, while an unknown code page fails inside the Windows call and gives a
// runtime_error that names that call.
TEST_F(TextHelpersTest, ConversionFailuresThrowWithFixedMessages) {
  auto message = [](auto f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("runtime_error: ") + e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message([] { to_wide<char>(nullptr, 3); }), "invalid_argument: to_wide<char> invalid arguments");
  EXPECT_EQ(message([] { to_narrow<wchar_t>(nullptr, 3); }), "invalid_argument: to_narrow<wchar_t> invalid arguments");
  EXPECT_EQ(message([] { to_wide<wchar_t>(nullptr, 1); }), "invalid_argument: to_wide<wchar_t> invalid arguments");
  EXPECT_EQ(message([] { to_narrow<char>(nullptr, 2, 1252, 1252); }),
            "invalid_argument: to_narrow<char> invalid arguments");
  EXPECT_EQ(message([] { to_wide<char>("abc", -1, 12345); }), "runtime_error: to_wide<char>::MultiByteToWideChar");
  EXPECT_EQ(message([] { to_narrow<wchar_t>(L"abc", -1, 12345); }),
            "runtime_error: to_narrow<wchar_t>::WideCharToMultiByte");
}

// compare returns -1, 0 or 1, and max_count caps the characters compared: "ab" equals "ABC" over 2
// but sorts first over 3 because it ends sooner. Each case runs on both narrow and wide text.
TEST_F(TextHelpersTest, ComparesWithoutCase) {
  constexpr size_t all = nocase::npos;
  struct Case {
    const char* left;
    const char* right;
    size_t max_count;
    int expected;
  } cases[] = {
      {"abc", "ABD", all, -1},
      {"abd", "ABC", all, 1},
      {"Hello", "hELLO", all, 0},
      {"ab", "ABC", all, -1},
      {"ABC", "ab", all, 1},
      {"ab", "ABC", 2, 0},  // a prefix compare over its whole count
      {"ab", "ABC", 3, -1},
      {"", "", all, 0},
      {"", "a", all, -1},
      {"a_b", "A_B", all, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
    EXPECT_EQ(nocase::compare(c.left, c.right, nocase::npos, nocase::npos, c.max_count), c.expected);
    std::wstring l = to_wide(std::string(c.left)), r = to_wide(std::string(c.right));
    EXPECT_EQ(nocase::compare(l.c_str(), r.c_str(), nocase::npos, nocase::npos, c.max_count), c.expected);
  }
  // Narrow bytes compare as signed: 0xC4 sorts before "a" in the classic locale.
  EXPECT_EQ(nocase::compare("\xC4", "a"), -1);
  // Only ASCII letters fold in the narrow classic compare; the wide one folds all.
  EXPECT_NE(nocase::compare("\xC3\xA4", "\xC3\x84"), 0);
  EXPECT_EQ(nocase::compare(L"\u00E4rger", L"\u00C4RGER"), 0);
  // Counted texts.
  EXPECT_EQ(nocase::compare("abcX", "ABCY", 3, 3), 0);
  EXPECT_EQ(nocase::compare(L"abcX", L"ABC", 3, nocase::npos), 0);
  EXPECT_THROW(nocase::compare(static_cast<const char*>(nullptr), "a"), std::invalid_argument);
  EXPECT_THROW(nocase::compare(L"a", static_cast<const wchar_t*>(nullptr)), std::invalid_argument);
}

// Plain ctype facets on top of the classic locale still fold ASCII case in both widths.
TEST_F(TextHelpersTest, ComparesWithAnotherLocale) {
  // A locale other than the classic one folds through its ctype facet.
  std::locale other(std::locale::classic(), new std::ctype<wchar_t>());
  EXPECT_EQ(nocase::compare(L"ABC", L"abd", nocase::npos, nocase::npos, nocase::npos, other), -1);
  EXPECT_EQ(nocase::compare(L"ABC", L"abc", nocase::npos, nocase::npos, nocase::npos, other), 0);
  std::locale narrow_other(std::locale::classic(), new std::ctype<char>());
  EXPECT_EQ(nocase::compare("XY", "xy", nocase::npos, nocase::npos, nocase::npos, narrow_other), 0);
}

// An odd digit count gives an empty vector instead of throwing, but a non-hex digit throws. The
// narrow hex_char_value returns 255 for a non-hex letter, while the wide one throws on a non-ASCII
// character. The flag to to_hex picks lower case.
TEST_F(TextHelpersTest, DecodesAndEncodesHex) {
  EXPECT_EQ(hex_to_bytes<wchar_t>(L"0aFF"), (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(hex_to_bytes<wchar_t>(L""), std::vector<uint8_t>{});
  EXPECT_EQ(hex_to_bytes<wchar_t>(L"abc"), std::vector<uint8_t>{});
  EXPECT_THROW(hex_to_bytes<wchar_t>(L"0g"), std::invalid_argument);
  EXPECT_THROW(hex_char_value<wchar_t>(L'\u0660'), std::invalid_argument);
  EXPECT_EQ(hex_char_value('b'), 11);
  EXPECT_EQ(hex_char_value('z'), 255);
  const uint8_t bytes[] = {0x12, 0xAB, 0x00, 0xFF};
  EXPECT_EQ(to_hex(bytes, false), L"12AB00FF");
  EXPECT_EQ(to_hex(bytes, true), L"12ab00ff");
}

// The enclose character shields delimiters up to its next occurrence, or to the end. keep_empty
// keeps empty pieces, unique drops repeats, surrounding spaces are kept, and both ',' and ';'
// split.
TEST_F(TextHelpersTest, SplitsAtDelimitersOutsideEnclosedRuns) {
  using V = std::vector<std::wstring>;
  struct Case {
    std::wstring text;
    bool keep_empty;
    bool unique;
    wchar_t enclose;
    V expected;
  } cases[] = {
      {L"a,Qb,cQ,,d", false, false, L'Q', V{L"a", L"Qb,cQ", L"d"}},
      {L"a,Qb,cQ,,d", true, false, L'Q', V{L"a", L"Qb,cQ", L"", L"d"}},
      {L"a,b,", false, false, 0, V{L"a", L"b"}},
      {L"a,b,", true, false, 0, V{L"a", L"b", L""}},
      {L"a;b,a,b", false, true, 0, V{L"a", L"b"}},
      {L"a,Qb,c", false, false, L'Q', V{L"a", L"Qb,c"}},  // an unclosed run goes to the end
      {L"", false, false, 0, V{}},
      {L"", true, false, 0, V{L""}},
      {L" a , b ", false, false, 0, V{L" a ", L" b "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_narrow(c.text));
    V out;
    split_to(c.text, out, c.keep_empty, c.unique, c.enclose, L",;");
    EXPECT_EQ(out, c.expected);
  }
  EXPECT_EQ(split(L"x|y||x", L"|", false, true), (V{L"x", L"y"}));
  V out;
  // An enclose character that is also a delimiter is rejected.
  EXPECT_THROW(split_to(L"a,b", out, false, false, L',', L","), std::invalid_argument);
}

}  // namespace
