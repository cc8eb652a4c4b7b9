/*
 * Checks GetPrivateProfileStringW and WritePrivateProfileStringW against a single INI file under
 * C:\ProgramData. Each test writes the file's raw bytes through the fixture and reads raw bytes
 * back, so both parsing and the exact layout written are checked. The read helper passes the API a
 * size apart from its fixed 256-character buffer, so truncation can be forced.
 */
#include <windows.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

class ProfileStrings : public kq::testing::MachineTest {
 protected:
  static constexpr wchar_t kFile[] = L"C:\\ProgramData\\profile.ini";
  void write_file(const std::string& bytes) const { MachineTest::write_file(kFile, bytes); }
  std::string file_bytes() const { return file_content(kFile); }
  // Returns exactly the n characters the call reports, so the embedded nulls of key and section
  // lists survive. size is what the API is told and must stay at most 256, the real buffer. When
  // count is given it receives n.
  std::wstring read(const wchar_t* section, const wchar_t* key, const wchar_t* fallback = L"dflt", DWORD size = 64,
                    DWORD* count = nullptr) {
    wchar_t buffer[256];
    DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer, size, kFile);
    if (count) *count = n;
    return std::wstring(buffer, n);
  }
};

TEST_F(ProfileStrings, ReadsValuesAsWindowsDoes) {
  write_file(
      "[Common]\r\nGUID=5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3\r\n  Spaced  =  some value  \r\nQuoted=\"in quotes\"\r\n"
      "Single='x'\r\nHalf=\"open\r\nEmpty=\r\n\r\n[ other section ]\nkey=second\n[common]\nGUID=shadowed\n");
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* expected;
  } cases[] = {
      {L"Common", L"GUID", L"5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3"},
      {L"COMMON", L"guid", L"5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3"},  // names without case, first section wins
      {L"Common", L"Spaced", L"some value"},
      {L"Common", L"Quoted", L"in quotes"},
      {L"Common", L"Single", L"x"},
      {L"Common", L"Half", L"\"open"},
      {L"Common", L"Empty", L""},
      {L"other section", L"key", L"second"},
      {L"Common", L"Missing", L"dflt"},
      {L"Nowhere", L"GUID", L"dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.section, c.key), c.expected) << c.section << "/" << c.key;

  DWORD count = 0;
  // A size of 20 leaves room for 19 characters plus the terminator, so the 36-character GUID is
  // cut to its first 19 and the count is 19.
  EXPECT_EQ(read(L"Common", L"GUID", L"", 20, &count), L"5c0d9a4e-7b21-4f3a-");
  EXPECT_EQ(count, 19u) << "a cut value keeps room for its terminator";
  EXPECT_EQ(read(L"Common", L"Missing", L"fallback  \t"), L"fallback") << "the default loses its trailing blanks";
  EXPECT_EQ(read(L"Common", L"Missing", nullptr), L"");
  // With a null key the result lists every key name in the section, each followed by a null, and
  // the count includes those nulls: "key" gives 4.
  EXPECT_EQ(read(L"other section", nullptr, L"", 64), std::wstring(L"key\0", 4));
  // Section names come back in file order with no merging by case, so "common" appears again after
  // "Common", and "other section" has lost its surrounding blanks: 7 + 14 + 7 = 28 characters.
  EXPECT_EQ(read(nullptr, nullptr, L"", 64), std::wstring(L"Common\0other section\0common\0", 28));
}

// No file is written here. SetLastError(0) first means ERROR_FILE_NOT_FOUND can only come from the
// read.
TEST_F(ProfileStrings, MissingFileGivesTheDefault) {
  SetLastError(0);
  EXPECT_EQ(read(L"Common", L"GUID", L"none"), L"none");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The expected bytes show several things. A replaced key takes the writer's case ("cookie"), a new
// key goes after its section's last key and a new section goes at the end. A null value deletes
// one key, a null key deletes the whole section, and the comment line stays.
TEST_F(ProfileStrings, WritesKeepTheRestOfTheFile) {
  write_file("; comment\r\n[Common]\r\nGUID=1\r\nCookie=c\r\n\r\n[Other]\r\nx=1\r\n");
  ASSERT_TRUE(WritePrivateProfileStringW(L"common", L"cookie", L"new", kFile));
  ASSERT_TRUE(WritePrivateProfileStringW(L"Common", L"SetupAction", L"update", kFile));
  ASSERT_TRUE(WritePrivateProfileStringW(L"Added", L"k", L"v", kFile));
  ASSERT_TRUE(WritePrivateProfileStringW(L"Common", L"GUID", nullptr, kFile));
  ASSERT_TRUE(WritePrivateProfileStringW(L"Other", nullptr, nullptr, kFile));
  EXPECT_EQ(file_bytes(),
            "; comment\r\n[Common]\r\ncookie=new\r\nSetupAction=update\r\n\r\n[Added]\r\nk=v\r\n");
  EXPECT_EQ(read(L"Common", L"Cookie"), L"new");
}

// A new file written with a wide value is stored as single-byte text, so U+00E9 becomes the byte
// 0xE9. A file that begins with the UTF-16LE mark FF FE keeps that encoding on write, so U+0416 is
// stored as bytes 16 04.
TEST_F(ProfileStrings, NewFilesAreAnsiAndUnicodeFilesStayUnicode) {
  ASSERT_TRUE(WritePrivateProfileStringW(L"S", L"k", L"caf\u00e9", kFile));
  EXPECT_EQ(file_bytes(), "[S]\r\nk=caf\xe9\r\n");
  EXPECT_EQ(read(L"S", L"k"), L"caf\u00e9");

  // 12 bytes: the two-byte mark and "[S]\r\n" as five two-byte units; the explicit length keeps
  // the embedded nulls.
  write_file(std::string("\xFF\xFE[\0S\0]\0\r\0\n\0", 12));
  ASSERT_TRUE(WritePrivateProfileStringW(L"S", L"k", L"\u0416", kFile));
  // 22 bytes: the original 12, then "k=" (4), the one character (2) and "\r\n" (4).
  EXPECT_EQ(file_bytes(), std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0\x16\x04\r\0\n\0", 22));
  EXPECT_EQ(read(L"S", L"k"), L"\u0416");
}

TEST_F(ProfileStrings, WriteIntoAMissingFolderFails) {
  SetLastError(0);
  // The folder does not exist, so the write fails; the last error is cleared first so
  // ERROR_PATH_NOT_FOUND can only come from this call.
  EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"k", L"v", L"C:\\NoSuchFolder\\x.ini"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
