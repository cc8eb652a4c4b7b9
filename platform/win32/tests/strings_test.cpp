// CompareStringW and the code-page conversions as the framework's text helpers call them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace {

// CompareStringW returns CSTR_LESS_THAN (1), CSTR_EQUAL (2) or CSTR_GREATER_THAN (3), not a signed
// difference. In the cases a prefix sorts first ("ab" before "ABC"), and counts of zero compare
// two empty strings, which are equal.
TEST(Strings, CompareStringFollowsTheWindowsResults) {
  struct Case {
    const wchar_t* left;
    int left_count;
    const wchar_t* right;
    int right_count;
    DWORD flags;
    int expected;
  } cases[] = {
      {L"abc", -1, L"ABD", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
      {L"Hello", -1, L"hELLO", -1, NORM_IGNORECASE, CSTR_EQUAL},
      {L"\u00E4rger", -1, L"\u00C4RGER", -1, NORM_IGNORECASE, CSTR_EQUAL},
      {L"ab", -1, L"ABC", -1, NORM_IGNORECASE, CSTR_LESS_THAN},
      {L"abX", 2, L"ABY", 2, NORM_IGNORECASE, CSTR_EQUAL},  // counts, not terminators
      {L"b", -1, L"A", -1, 0, CSTR_GREATER_THAN},           // letters before case
      {L"a", -1, L"A", -1, 0, CSTR_LESS_THAN},              // lower case first at a tie
      {L"a", -1, L"a", -1, 0, CSTR_EQUAL},
      {L"", -1, L"", -1, NORM_IGNORECASE, CSTR_EQUAL},
      {L"x", 0, L"y", 0, 0, CSTR_EQUAL},
  };
  for (const auto& c : cases) {
    // The trace labels any failure with the pair being compared.
    SCOPED_TRACE(std::wstring(c.left) + L" / " + c.right);
    EXPECT_EQ(CompareStringW(LOCALE_INVARIANT, c.flags, c.left, c.left_count, c.right, c.right_count), c.expected);
  }
  SetLastError(0);
  // A null string with length -1 gives 0, the failure result, and sets ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CompareStringW(LOCALE_INVARIANT, 0, nullptr, -1, L"a", -1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Ordinal comparison with case kept compares code units: 'a' (0x61) is above 'B' (0x42),
  // although a linguistic comparison puts a before b.
  EXPECT_EQ(CompareStringOrdinal(L"a", -1, L"B", -1, FALSE), CSTR_GREATER_THAN);  // code units
  EXPECT_EQ(CompareStringOrdinal(L"a", -1, L"A", -1, TRUE), CSTR_EQUAL);
}

TEST(Strings, ConversionsMeasureThenFill) {
  const char utf8[] = "gr\xC3\xBC\xC3\x9F";  // 4 characters
  // With a length of -1 the terminator is converted too. The null-buffer call only measures: "gr"
  // plus two two-byte characters gives 4 units, plus the terminator makes 5.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  ASSERT_EQ(n, 5);  // with the terminator
  std::wstring wide(static_cast<size_t>(n), L'\0');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), n), n);
  EXPECT_EQ(wide, std::wstring(L"gr\u00FC\u00DF", 5));
  wchar_t small[2];
  SetLastError(0);
  // A 2-unit buffer cannot hold the 5 units needed, so the whole call returns 0 with
  // ERROR_INSUFFICIENT_BUFFER rather than a partial count.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // With an explicit length of 1 no terminator is counted. U+20AC takes three bytes in UTF-8, so
  // the result is 3.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", 1, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(bytes, 3);
  char out[3];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", 1, out, 3, nullptr, nullptr), 3);
  EXPECT_EQ(std::string(out, 3), "\xE2\x82\xAC");
  // UTF-8 takes no best-fit flag and no default character.
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, L"a", 1, out, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  // A character a single-byte code page lacks becomes its default character.
  BOOL used = FALSE;
  // Code page 1252 keeps 'a' and has no U+4E2D, so that character becomes '?' and used is set. Two
  // units give two bytes.
  EXPECT_EQ(WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, L"a\u4E2D", 2, out, 3, nullptr, &used), 2);
  EXPECT_EQ(std::string(out, 2), "a?");
  EXPECT_TRUE(used);
}

// Wide text is UTF-16 code units, as on Windows: a character above U+FFFF is two of them.
std::wstring units(std::initializer_list<unsigned> list) {
  std::wstring s;
  // Each value is narrowed to wchar_t. Every value in these tables is at most 0xFFFF, so none of
  // them changes.
  for (unsigned u : list) s.push_back(static_cast<wchar_t>(u));
  return s;
}

// A truncated but otherwise valid sequence yields one U+FFFD for all its bytes: E2 82 followed by
// 'x' gives FFFD, 'x'. Other invalid input can yield several, for example two for the three bytes
// ED A0 80 of an encoded surrogate. The table gives the exact counts expected.
TEST(Strings, Utf8DecodesToWindowsUnitsAndReplacementCounts) {
  struct Case {
    const char* bytes;
    std::wstring expected;
  } cases[] = {
      {"a\xF0\x9F\x98\x80z", units({'a', 0xD83D, 0xDE00, 'z'})},
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})},              // the last character
      {"\xF4\x90\x80\x80", units({0xFFFD, 0xFFFD, 0xFFFD})},      // beyond U+10FFFF
      {"\xE2\x82x", units({0xFFFD, 'x'})},                        // truncated: one for the lot
      {"\xF0\x9F\x98x", units({0xFFFD, 'x'})},
      {"a\xF0\x9F", units({'a', 0xFFFD})},
      {"\xED\xA0\x80x", units({0xFFFD, 0xFFFD, 'x'})},            // an encoded surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"\xC0\xAFx", units({0xFFFD, 0xFFFD, 'x'})},                // overlong
      {"\xE0\x80\xAFx", units({0xFFFD, 0xFFFD, 'x'})},
      {"\x80\x80x", units({0xFFFD, 0xFFFD, 'x'})},
      {"\xF8\x88\x80\x80\x80x", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 'x'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Lengths are passed without the terminator, so the counts hold none. The measuring call and
    // the filling call must both give the expected size.
    int n = static_cast<int>(strlen(c.bytes));
    wchar_t out[16];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes, n, nullptr, 0), static_cast<int>(c.expected.size()));
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes, n, out, 16), static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::wstring(out, c.expected.size()), c.expected);
  }
  wchar_t out[4];
  // With MB_ERR_INVALID_CHARS a valid four-byte character still converts to its pair of 2 units.
  // An encoded surrogate fails with ERROR_NO_UNICODE_TRANSLATION instead of being replaced.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xF0\x9F\x98\x80", 4, out, 4), 2);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", 3, out, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  SetLastError(0);
  // A one-unit buffer cannot hold half of a surrogate pair, so the whole conversion fails.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, out, 1), 0) << "a pair needs two units";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// A proper surrogate pair becomes one four-byte sequence. A lone high or low surrogate, at the
// start, middle or end, becomes EF BF BD, the UTF-8 form of U+FFFD. A low unit followed by a high
// one counts as two lone units.
TEST(Strings, Utf8EncodesPairsAndReplacesLoneSurrogates) {
  struct Case {
    std::wstring text;
    std::string expected;
  } cases[] = {
      {units({'a', 0xD83D, 0xDE00, 'z'}), "a\xF0\x9F\x98\x80z"},
      {units({'a', 0xD83D, 'z'}), "a\xEF\xBF\xBDz"},
      {units({0xDE00, 'z'}), "\xEF\xBF\xBDz"},
      {units({'a', 0xD83D}), "a\xEF\xBF\xBD"},
      {units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    char out[16];
    int n = WideCharToMultiByte(CP_UTF8, 0, c.text.data(), static_cast<int>(c.text.size()), out, 16, nullptr, nullptr);
    // A failed call returns 0, so the compared string is then empty.
    EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.expected);
  }
  char out[8];
  std::wstring pair = units({0xD83D, 0xDE00});
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pair.data(), 2, out, 8, nullptr, nullptr), 4);
  SetLastError(0);
  // Given only the high half of the pair, WC_ERR_INVALID_CHARS makes the call fail instead of
  // writing a replacement.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pair.data(), 1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

// Folds a comparison result of any size to -1, 0 or 1 so it can be matched against the table.
int sign(int r) { return r < 0 ? -1 : r > 0 ? 1 : 0; }

// Letters decide first, then accents, then case, with hyphens and apostrophes only breaking a full
// tie. So "a-b" follows "ab", while "co-op" precedes "cop" because 'o' against 'p' is decided
// before the hyphen counts.
TEST(Strings, LinguisticOrderSortsSymbolsDigitsLettersThenAccentsCaseAndHyphens) {
  struct Case {
    const wchar_t* left;
    const wchar_t* right;
    int ignoring_case;
    int with_case;
  } cases[] = {
      {L"a_", L"aB", -1, -1},            // punctuation before letters
      {L"a1", L"aa", -1, -1},            // digits before letters
      {L"a~", L"a+", -1, -1},            // Windows's own order of symbols
      {L"a-b", L"ab", 1, 1},             // the hyphen weighs only when all else ties
      {L"co-op", L"cop", -1, -1},
      {L"a'b", L"ab", 1, 1},
      {L"\u00E9", L"e", 1, 1},           // accents after letters...
      {L"\u00E9", L"f", -1, -1},
      {L"\u00E9", L"E", 1, 1},           // ...and before case
      {L"\u00E4", L"az", -1, -1},
      {L"ss", L"\u00DF", 0, 0},
      {L"a", L"a\u00AD", 0, 0},          // the soft hyphen weighs nothing
      {L"Task", L"TASK", 0, -1},         // lower case first
      {L"\u03A3", L"\u03C3", 0, 1},
      {L"x.exe", L"X.EXE", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.left) + L" / " + c.right);
    EXPECT_EQ(sign(lstrcmpiW(c.left, c.right)), c.ignoring_case);
    EXPECT_EQ(sign(lstrcmpW(c.left, c.right)), c.with_case);
    // CompareStringW returns 1 to 3, so subtracting CSTR_EQUAL maps it onto the table's -1, 0 and
    // 1.
    EXPECT_EQ(CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, c.left, -1, c.right, -1) - CSTR_EQUAL, c.ignoring_case);
  }
  // Ordinal means code units, after upper-casing when case is ignored.
  EXPECT_EQ(CompareStringOrdinal(L"a_", -1, L"aB", -1, TRUE), CSTR_GREATER_THAN);
  // U+00E9 is above 'f' (0x66) as a code unit, although linguistically it sorts before f.
  EXPECT_EQ(CompareStringOrdinal(L"\u00E9", -1, L"f", -1, FALSE), CSTR_GREATER_THAN);
}

TEST(Strings, LCMapStringMapsCaseMeasuresAndRefusesMixedMaps) {
  wchar_t out[8];
  // A length of -1 makes the terminator part of the count (4 for three letters), while an explicit
  // count of 3 returns 3. A null buffer with size 0 only measures.
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, L"ab\u00E9", -1, out, 8), 4);
  EXPECT_STREQ(out, L"AB\u00C9");
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, L"AB\u00C9", 3, out, 8), 3);
  EXPECT_EQ(std::wstring(out, 3), L"ab\u00E9");
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, L"abc", -1, nullptr, 0), 4);
  SetLastError(0);
  // "abcdef" needs 7 units including the terminator, so a 3-unit buffer fails. Asking for upper
  // and lower case together is refused with ERROR_INVALID_FLAGS.
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, L"abcdef", -1, out, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0);
  EXPECT_EQ(LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE | LCMAP_LOWERCASE, L"abc", -1, out, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

}  // namespace
