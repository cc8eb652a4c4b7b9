// The product's folders as a process sees them: from the product key's values, read
// once, with bare names when the values are missing.
#include <filesystem>

#include "standalone_fixture.h"

namespace {

using namespace standalone_test;

// What follows the product's folders: the account's roaming folder (the probe, run by
// hand, is the console session's user) and the key.
const std::string kAccountAndKey =
    "known=C:\\Users\\kqUser\\AppData\\Roaming\nkey=Software\\Zentu Software\\Kilnquest\n";

class PathsTest : public StandaloneTest {
 protected:
  // Sets a value of the product key (this program's view is the service's), or deletes it.
  static void set_folder(const wchar_t* name, const wchar_t* folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    if (folder)
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                     static_cast<DWORD>((wcslen(folder) + 1) * sizeof(wchar_t)));
    else
      RegDeleteValueW(key, name);
    RegCloseKey(key);
  }
};

TEST_F(PathsTest, FoldersFollowTheProductKey) {
  struct Case {
    const wchar_t* data;
    const wchar_t* program;
    const char* expected;
  } cases[] = {
      {L"C:\\Data", L"C:\\Prog",
       "program=C:\\Prog\ndata=C:\\Data\nlog=C:\\Data\\log\nsetup=C:\\Prog\\Setup\nbackups=C:\\Data\\Backups\n"},
      {L"C:\\Data\\", L"C:\\Prog\\",
       "program=C:\\Prog\\\ndata=C:\\Data\\\nlog=C:\\Data\\log\nsetup=C:\\Prog\\Setup\nbackups=C:\\Data\\Backups\n"},
      {nullptr, nullptr, "program=\ndata=\nlog=log\nsetup=Setup\nbackups=Backups\n"},
  };
  for (const auto& c : cases) {
    set_folder(L"DataFolder", c.data);
    set_folder(L"ProgramFolder", c.program);
    EXPECT_EQ(probe("paths"), c.expected + kAccountAndKey);
  }
  EXPECT_TRUE(std::filesystem::is_directory(host_file(L"C:\\Prog\\Setup"))) << "the first call makes the folder";
}

TEST_F(PathsTest, TheFirstReadHolds) {
  const std::string folders =
      "program=C:\\Program Files (x86)\\Zentu Software\\Kilnquest\n"
      "data=C:\\ProgramData\\Zentu Software\\Kilnquest\n"
      "log=C:\\ProgramData\\Zentu Software\\Kilnquest\\log\n"
      "setup=C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\Setup\n"
      "backups=C:\\ProgramData\\Zentu Software\\Kilnquest\\Backups\n" + kAccountAndKey;
  EXPECT_EQ(probe("paths change"), folders + folders) << "a changed value and a new object change nothing";
}

}  // namespace
