/*
 * Checks the shell's path helpers against fixed results. The pure text functions (file name,
 * extension, relativity, blank trimming, adding a backslash) need no machine and run as plain
 * tests. The existence and search checks use the MachineTest fixture: files are written through
 * host() and then queried by their machine paths.
 */
#include <shlwapi.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "kq/testing/machine_test.h"

namespace {

using ShellPaths = kq::testing::MachineTest;

// Each path goes through three functions at once. The cases include a drive-relative "C:file.exe"
// that counts as not relative, a trailing backslash whose file name is "dir\\", and a dot followed
// by a blank that starts no extension.
TEST(ShellPathText, NamesExtensionsAndBlanks) {
  struct Case {
    const wchar_t* path;
    const wchar_t* file_name;
    const wchar_t* extension;
    bool relative;
  } cases[] = {
      {L"C:\\dir\\file.txt", L"file.txt", L".txt", false},
      {L"C:\\dir.d\\file", L"file", L"", false},
      {L"C:\\dir\\archive.tar.gz", L"archive.tar.gz", L".gz", false},
      {L"C:\\dir\\name. with blank", L"name. with blank", L"", false},
      {L"C:\\dir\\", L"dir\\", L"", false},
      {L"C:file.exe", L"file.exe", L".exe", false},
      {L"\\root\\x.dll", L"x.dll", L".dll", false},
      {L"relative/path.ini", L"path.ini", L".ini", true},
      {L"plain", L"plain", L"", true},
      {L"", L"", L"", true},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(PathFindFileNameW(c.path), c.file_name) << c.path;
    EXPECT_STREQ(PathFindExtensionW(c.path), c.extension) << c.path;
    EXPECT_EQ(PathIsRelativeW(c.path) != FALSE, c.relative) << c.path;
  }
  wchar_t blanks[] = L"  C:\\a b\\c   ";
  PathRemoveBlanksW(blanks);
  EXPECT_STREQ(blanks, L"C:\\a b\\c");
}

TEST(ShellPathText, AddBackslashStopsAtMaxPath) {
  wchar_t path[MAX_PATH] = L"C:\\Windows";
  wchar_t* end = PathAddBackslashW(path);
  EXPECT_STREQ(path, L"C:\\Windows\\");
  // "C:\\Windows" is 10 characters, so the backslash lands at index 10 and the returned pointer is
  // the terminator at index 11. A second call adds nothing and returns the same end.
  EXPECT_EQ(end, path + 11);
  EXPECT_EQ(PathAddBackslashW(path), path + 11) << "one backslash is enough";
  std::wstring long_path(MAX_PATH - 1, L'a');
  long_path.copy(path, long_path.size());
  path[long_path.size()] = 0;
  // MAX_PATH-1 letters fill the buffer up to its terminator, so no room is left: nullptr comes
  // back and the length is unchanged.
  EXPECT_EQ(PathAddBackslashW(path), nullptr);
  EXPECT_EQ(wcslen(path), size_t(MAX_PATH - 1));
}

TEST_F(ShellPaths, ExistenceAndSearch) {
  std::ofstream(host(L"C:\\Windows\\System32\\tool.exe")) << "x";
  CreateDirectoryW(L"C:\\Extra", nullptr);
  std::ofstream(host(L"C:\\Extra\\other.exe")) << "x";
  // Existence checks ignore case, and a directory counts as existing.
  EXPECT_TRUE(PathFileExistsW(L"c:\\windows\\system32\\TOOL.exe"));
  EXPECT_TRUE(PathFileExistsW(L"C:\\Extra"));
  EXPECT_FALSE(PathFileExistsW(L"C:\\Extra\\none.exe"));

  wchar_t name[MAX_PATH] = L"tool.exe";
  // With no extra directories tool.exe is found in system32 and is returned in the machine's own
  // spelling. other.exe is found only once C:\Extra is passed, and a failed search leaves the
  // buffer as it was.
  ASSERT_TRUE(PathFindOnPathW(name, nullptr));
  EXPECT_STREQ(name, L"C:\\Windows\\system32\\tool.exe");

  wchar_t other[MAX_PATH] = L"other.exe";
  EXPECT_FALSE(PathFindOnPathW(other, nullptr));
  EXPECT_STREQ(other, L"other.exe");
  PCWSTR dirs[] = {L"C:\\Extra", nullptr};
  ASSERT_TRUE(PathFindOnPathW(other, dirs));
  EXPECT_STREQ(other, L"C:\\Extra\\other.exe");

  wchar_t out[MAX_PATH];
  ASSERT_TRUE(PathSearchAndQualifyW(L"tool.exe", out, MAX_PATH));
  EXPECT_STREQ(out, L"C:\\Windows\\system32\\tool.exe");
  // ".." is resolved in the result, and a buffer of 5 characters is too small, so that call fails.
  ASSERT_TRUE(PathSearchAndQualifyW(L"C:\\Extra\\..\\Extra\\x.exe", out, MAX_PATH));
  EXPECT_STREQ(out, L"C:\\Extra\\x.exe");
  EXPECT_FALSE(PathSearchAndQualifyW(L"C:\\Extra\\x.exe", out, 5));
}

}  // namespace
