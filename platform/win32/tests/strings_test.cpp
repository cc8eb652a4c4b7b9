// CompareStringW and the code-page conversions as the framework's text helpers call them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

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
    SCOPED_TRACE(std::wstring(c.left) + L" / " + c.right);
    EXPECT_EQ(CompareStringW(LOCALE_INVARIANT, c.flags, c.left, c.left_count, c.right, c.right_count), c.expected);
  }
  SetLastError(0);
  EXPECT_EQ(CompareStringW(LOCALE_INVARIANT, 0, nullptr, -1, L"a", -1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CompareStringOrdinal(L"a", -1, L"B", -1, FALSE), CSTR_GREATER_THAN);  // code units
  EXPECT_EQ(CompareStringOrdinal(L"a", -1, L"A", -1, TRUE), CSTR_EQUAL);
}

TEST(Strings, ConversionsMeasureThenFill) {
  const char utf8[] = "gr\xC3\xBC\xC3\x9F";  // 4 characters
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  ASSERT_EQ(n, 5);  // with the terminator
  std::wstring wide(static_cast<size_t>(n), L'\0');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), n), n);
  EXPECT_EQ(wide, std::wstring(L"gr\u00FC\u00DF", 5));
  wchar_t small[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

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
  EXPECT_EQ(WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, L"a\u4E2D", 2, out, 3, nullptr, &used), 2);
  EXPECT_EQ(std::string(out, 2), "a?");
  EXPECT_TRUE(used);
}

}  // namespace
