// Locale data.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

class Locale : public kq::testing::MachineTest {};

// A success count includes the terminator, which is dropped. A failure yields the last error
// number in angle brackets, so failures can sit in the same table as values.
std::wstring info(LCID lcid, LCTYPE type) {
  wchar_t buf[LOCALE_NAME_MAX_LENGTH];
  int n = GetLocaleInfoW(lcid, type, buf, LOCALE_NAME_MAX_LENGTH);
  return n > 0 ? std::wstring(buf, n - 1) : L"<" + std::to_wstring(GetLastError()) + L">";
}

TEST_F(Locale, InfoByIdentifier) {
  struct Case {
    LCID lcid;
    LCTYPE type;
    const wchar_t* want;
  } cases[] = {
      {0x0409, LOCALE_SISO639LANGNAME, L"en"},
      {0x0409, LOCALE_SISO3166CTRYNAME, L"US"},
      {0x0407, LOCALE_SISO3166CTRYNAME, L"DE"},
      {0x0804, LOCALE_SNAME, L"zh-CN"},
      {0x0415, LOCALE_IDEFAULTANSICODEPAGE, L"1250"},
      {0x0409, LOCALE_ILANGUAGE, L"0409"},
      {0x0409, LOCALE_SENGLISHCOUNTRYNAME, L"United States"},
      {LOCALE_USER_DEFAULT, LOCALE_SNAME, L"en-US"},  // the machine's user locale
      {0x0009, LOCALE_SISO639LANGNAME, L"en"},         // neutral: no country
      {0x0009, LOCALE_SISO3166CTRYNAME, L""},
      {LOCALE_INVARIANT, LOCALE_SISO639LANGNAME, L"iv"},
      {0x0999, LOCALE_SNAME, L"<87>"},
      {0x0409, 0x7777, L"<1004>"},
  };
  for (const auto& c : cases) EXPECT_EQ(info(c.lcid, c.type), c.want) << std::hex << c.lcid << " " << c.type;

  EXPECT_EQ(GetLocaleInfoW(0x0409, LOCALE_SENGLISHLANGUAGENAME, nullptr, 0), 8);  // "English" and its terminator
  wchar_t small[3];
  // Three characters cannot hold "English" and its terminator, so the call returns 0 with
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(GetLocaleInfoW(0x0409, LOCALE_SENGLISHLANGUAGENAME, small, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  DWORD cp = 0;
  // LOCALE_RETURN_NUMBER writes a DWORD. Its size is given and returned in WCHARs, 4 / 2 = 2.
  EXPECT_EQ(GetLocaleInfoW(0x0411, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&cp),
                           sizeof cp / sizeof(WCHAR)),
            static_cast<int>(sizeof cp / sizeof(WCHAR)));
  EXPECT_EQ(cp, 932u);
}

TEST_F(Locale, NamesAndIdentifiers) {
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  // The return value 6 counts "es-ES" and its terminator.
  ASSERT_EQ(LCIDToLocaleName(0x0c0a, name, LOCALE_NAME_MAX_LENGTH, 0), 6);
  EXPECT_STREQ(name, L"es-ES");
  EXPECT_EQ(LocaleNameToLCID(L"pt-br", 0), 0x0416u);
  EXPECT_EQ(LocaleNameToLCID(L"xx-YY", 0), 0u);
  // The neutral name "de" maps to 0 unless LOCALE_ALLOW_NEUTRAL_NAMES is passed.
  EXPECT_EQ(LocaleNameToLCID(L"de", 0), 0u);
  EXPECT_EQ(LocaleNameToLCID(L"de", LOCALE_ALLOW_NEUTRAL_NAMES), 0x0007u);
  EXPECT_EQ(GetLocaleInfoEx(L"fr-CA", LOCALE_SISO3166CTRYNAME, name, LOCALE_NAME_MAX_LENGTH), 3);
  EXPECT_STREQ(name, L"CA");
}

}  // namespace
