// Private ini files of the settings module: what a read finds, what a write keeps of the
// file around its value, and the leading number of a text.
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <string>

#include "ini_file.h"
#include "kq/machine/text.h"
#include "kq/testing/machine_test.h"

namespace {

namespace ini = tyk::confstore::ini;

class IniFiles : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(CreateDirectoryW(L"C:\\data", nullptr));
  }
  std::string file() const { return host(L"C:\\data\\state.ini"); }
  // The output starts as "(untouched)", so a check can see that a failed read leaves it alone.
  std::wstring read(const wchar_t* section, const wchar_t* key, int32_t expected = 0) const {
    std::wstring value = L"(untouched)";
    EXPECT_EQ(ini::get(file(), section, key, value), expected) << key;
    return value;
  }
};

TEST_F(IniFiles, ReadsWithoutCaseAndMissesAsNotFound) {
  EXPECT_EQ(read(L"Kelvaran", L"TTL", ERROR_FILE_NOT_FOUND), L"(untouched)") << "no file";
  // Holds a comment line, an [Other] section with the same key, a section header with blanks and
  // lower case, a padded key and value, and a value that holds "=".
  write_file(L"C:\\data\\state.ini", "; note\r\n[Other]\r\nTTL=1\r\n[ kelvaran ]\r\n  ttl = 3600 \r\nName=a=b\r\n");
  // Blanks around names and values are dropped and case is ignored; the TTL of [Other] is not
  // taken.
  EXPECT_EQ(read(L"Kelvaran", L"TTL"), L"3600");
  // Only the first "=" splits the key from the value.
  EXPECT_EQ(read(L"KELVARAN", L"name"), L"a=b");
  EXPECT_EQ(read(L"Kelvaran", L"Missing", ERROR_FILE_NOT_FOUND), L"(untouched)");
  // A missing key and a missing section answer like a missing file.
  EXPECT_EQ(read(L"Missing", L"TTL", ERROR_FILE_NOT_FOUND), L"(untouched)");
  std::wstring value;
  // An empty host path, as given for a Windows path that names no place, is ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(ini::get("", L"Kelvaran", L"TTL", value), ERROR_PATH_NOT_FOUND) << "no place of the machine";
}

TEST_F(IniFiles, AWriteKeepsTheRestOfTheFileAndItsEncoding) {
  // UTF-16LE with its mark, as a Windows editor saves it.
  std::string utf16 = "\xFF\xFE" + kq::text::to_utf16le(L"; keep me\r\n[Kelvaran]\r\nTTL=1\r\n\r\n[Other]\r\nX=y\r\n");
  write_file(L"C:\\data\\state.ini", utf16);
  // The matching line takes the writer's spelling, "ttl=7200".
  ASSERT_EQ(ini::set(file(), L"kelvaran", L"ttl", L"7200"), 0);
  ASSERT_EQ(ini::set(file(), L"Kelvaran", L"ConfigName", L"Fr\u00fchling"), 0);
  ASSERT_EQ(ini::set(file(), L"New", L"Key", L""), 0);
  // A new key goes right after the section's last entry, before its blank line; a new section is
  // appended after a blank line; the mark and the UTF-16LE encoding stay.
  EXPECT_EQ(file_content(L"C:\\data\\state.ini"),
            "\xFF\xFE" + kq::text::to_utf16le(L"; keep me\r\n[Kelvaran]\r\nttl=7200\r\nConfigName=Fr\u00fchling\r\n\r\n"
                                              L"[Other]\r\nX=y\r\n\r\n[New]\r\nKey=\r\n"));
  EXPECT_EQ(read(L"Kelvaran", L"ConfigName"), L"Fr\u00fchling");

  for (auto [key, value] : {std::pair{L"A=B", L"1"}, std::pair{L"", L"1"}, std::pair{L"Key", L"two\r\nlines"}})
    EXPECT_EQ(ini::set(file(), L"Kelvaran", key, value), ERROR_INVALID_PARAMETER) << key;
  EXPECT_EQ(read(L"Kelvaran", L"ttl"), L"7200") << "a refused write changes nothing";
}

TEST_F(IniFiles, AWriteMakesTheFileAndItsFolders) {
  const std::string deep = host(L"C:\\data\\a\\b\\state.ini");
  ASSERT_EQ(ini::set(deep, L"Kelvaran", L"NextUpdate", L"5"), 0);
  EXPECT_EQ(file_content(L"C:\\data\\a\\b\\state.ini"), "[Kelvaran]\r\nNextUpdate=5\r\n");
  // No temporary file is left beside the written one.
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\a\\b\\state.ini.tmp"), INVALID_FILE_ATTRIBUTES);
}

TEST(IniLeadingNumber, DigitsAfterBlanksAndASign) {
  struct Case {
    const wchar_t* text;
    int64_t value;
  } cases[] = {
      {L"", 0},
      {L"abc", 0},
      {L"12b", 12},
      {L"  -42 ", -42},
      {L"+7", 7},
      {L"- 7", 0},
      {L"9223372036854775807", LLONG_MAX},
      {L"9223372036854775808", LLONG_MAX},
      {L"-9223372036854775808", LLONG_MIN},
      {L"-9223372036854775809", LLONG_MIN},
      {L"4294967296", 4294967296LL},
  };
  // Blanks are skipped, a sign must touch the digits ("- 7" is 0), reading stops at the first
  // non-digit, and values beyond the 64-bit range saturate.
  for (const auto& c : cases) EXPECT_EQ(ini::leading_number(c.text), c.value) << c.text;
}

}  // namespace
