/*
 * Tests the tyk::files helpers against a machine image. It covers path text joining and splitting,
 * creating and removing directories, temp, known and program files folder lookup with their
 * registry and environment fallbacks, and NT to DOS path mapping. It also covers module versions,
 * whole-file reads and writes, and directory enumeration. The library gets image paths such as
 * "C:\\Data", while checks through std::filesystem wrap them in host(). The thrown helper turns
 * each tyk error into its code and message so failures compare as values.
 */
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "utils/files.h"
#include "utils/registry.h"

namespace {

namespace fs = std::filesystem;
namespace files = tyk::files;
using tyk::exceptions::error;

// The code and message of the error a call throws; code 0 and "no exception" otherwise.
template <class F>
std::pair<unsigned, std::string> thrown(F f) {
  // Only tyk errors are caught. Any other exception leaves the test.
  try {
    f();
  } catch (const error& e) {
    return {e.code(), e.what()};
  }
  return {0, "no exception"};
}

// path_combine drops one separator when both sides carry one and adds a backslash only when
// neither does. path_combine_trimmed keeps both separators. It also strips blanks and tabs and a
// pair of quotes around the first part, then quotes the joined result again. An empty quoted part
// vanishes, while a lone quote is kept as text.
TEST(PathText, JoinsAndSplits) {
  struct Join {
    const wchar_t *first, *second, *combined, *trimmed;
  } joins[] = {
      {L"C:\\a", L"b.txt", L"C:\\a\\b.txt", L"C:\\a\\b.txt"},
      {L"C:\\a\\", L"\\b.txt", L"C:\\a\\b.txt", L"C:\\a\\\\b.txt"},
      {L"C:\\a/", L"b", L"C:\\a/b", L"C:\\a/b"},
      {L"C:\\a", L"/b", L"C:\\a/b", L"C:\\a/b"},
      {L"", L"b", L"b", L"b"},
      {L"C:\\a", L"", L"C:\\a", L"C:\\a"},
      {L" \t\"C:\\Program Files\" ", L"x.exe", L" \t\"C:\\Program Files\" \\x.exe", L"\"C:\\Program Files\\x.exe\""},
      {L"  C:\\a  ", L"b", L"  C:\\a  \\b", L"C:\\a\\b"},
      {L"\"\"", L"b", L"\"\"\\b", L"b"},
      {L"\"", L"b", L"\"\\b", L"\"\\b"},
  };
  for (const auto& j : joins) {
    EXPECT_EQ(files::path_combine(j.first, j.second), j.combined) << j.first << L" + " << j.second;
    EXPECT_EQ(files::path_combine_trimmed(j.first, j.second), j.trimmed) << j.first << L" + " << j.second;
  }
  // A trailing separator gives an empty name and is dropped from the parent, so "C:\\a\\b\\" has
  // parent "C:\\a". A bare "C:" counts as a name, and a root has no parent.
  struct Split {
    const wchar_t *path, *name, *parent;
  } splits[] = {
      {L"C:\\a\\b.txt", L"b.txt", L"C:\\a"},
      {L"C:\\a\\b\\", L"", L"C:\\a"},
      {L"C:/a/b", L"b", L"C:/a"},
      {L"C:\\", L"", L""},
      {L"C:", L"C:", L""},
      {L"file.txt", L"file.txt", L""},
      {L"\\file.txt", L"file.txt", L""},
      {L"", L"", L""},
  };
  for (const auto& s : splits) {
    EXPECT_EQ(files::get_file_name(s.path), s.name) << s.path;
    EXPECT_EQ(files::get_parent_folder(s.path), s.parent) << s.path;
  }
}

class Files : public kq::testing::MachineTest {
 protected:
  // Creates the parent folders on the host and writes the content as raw bytes.
  void make_file(const std::wstring& path, const std::string& content = "x") {
    fs::create_directories(fs::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::binary) << content;
  }
  bool is_dir(const std::wstring& path) { return fs::is_directory(host(path)); }
  bool present(const std::wstring& path) { return fs::exists(host(path)); }
  // A null value deletes the variable from this process's environment.
  static void unset(const wchar_t* name) { SetEnvironmentVariableW(name, nullptr); }
};

TEST_F(Files, DirectoriesAndDeletion) {
  // Mixed backslash and slash separators are both accepted.
  EXPECT_TRUE(files::create_directory_chain(L"C:\\Data\\one\\two/three"));
  EXPECT_TRUE(is_dir(L"C:\\Data\\one\\two\\three"));
  EXPECT_TRUE(files::create_directory_chain(L"C:\\Data\\one")) << "an existing directory is success";
  make_file(L"C:\\Data\\file");
  // A file standing where a directory should be fails, whether it is the target itself or a folder
  // above it.
  EXPECT_FALSE(files::create_directory_chain(L"C:\\Data\\file"));
  EXPECT_FALSE(files::create_directory_chain(L"C:\\Data\\file\\below"));

  make_file(L"C:\\Data\\one\\ro.txt");
  SetFileAttributesW(L"C:\\Data\\one\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  make_file(L"C:\\Data\\one\\two\\deep.txt");
  // The read-only directory and the read-only hidden file must not stop remove_directory_tree
  // below.
  SetFileAttributesW(L"C:\\Data\\one\\two", FILE_ATTRIBUTE_READONLY);

  // delete_file refuses a directory and reports a missing file as false.
  EXPECT_FALSE(files::delete_file(L"C:\\Data\\one")) << "a directory is no file";
  EXPECT_FALSE(files::delete_file(L"C:\\Data\\missing"));
  EXPECT_TRUE(files::delete_file(L"C:\\Data\\file"));
  EXPECT_FALSE(present(L"C:\\Data\\file"));

  EXPECT_FALSE(files::remove_directory_tree(L""));
  EXPECT_TRUE(present(L"C:\\Data\\one\\ro.txt"));
  EXPECT_TRUE(files::remove_directory_tree(L"C:\\Data\\one"));
  EXPECT_FALSE(present(L"C:\\Data\\one"));
  EXPECT_TRUE(is_dir(L"C:\\Data"));
  // Success means nothing is left there, so a directory that never existed also counts.
  EXPECT_TRUE(files::remove_directory_tree(L"C:\\Data\\never")) << "no directory afterwards";
}

// The steps run in order and their environment changes accumulate. Each expected folder must exist
// afterwards, so a missing one is created.
TEST_F(Files, TempFolderSourcesInOrder) {
  make_file(L"C:\\NotAFolder");
  struct Step {
    const char* what;
    std::function<void()> change;
    const wchar_t* expected;
  } steps[] = {
      {"%TMP% as the image sets it", [] {}, L"C:\\Windows\\TEMP"},
      {"%TMP% created when missing", [] { SetEnvironmentVariableW(L"TMP", L"C:\\Tmp\\Mine"); }, L"C:\\Tmp\\Mine"},
      {"%TMP% naming a file: %TEMP%",
       [] {
         // %TMP% naming a file is skipped in favour of %TEMP%.
         SetEnvironmentVariableW(L"TMP", L"C:\\NotAFolder");
         SetEnvironmentVariableW(L"TEMP", L"C:\\Temp2");
       },
       L"C:\\Temp2"},
      {"no variables: the Windows folder's Temp",
       [] {
         unset(L"TMP");
         unset(L"TEMP");
       },
       L"C:\\Windows\\Temp"},
      {"Windows\\Temp is a file: the system drive's Temp",
       [this] {
         // With both variables gone, replacing Windows\\Temp with a file forces the last source,
         // the system drive's Temp.
         fs::remove_all(host(L"C:\\Windows\\Temp"));
         make_file(L"C:\\Windows\\Temp");
       },
       L"C:\\Temp"},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(files::get_temp_folder(), s.expected) << s.what;
    EXPECT_TRUE(is_dir(s.expected)) << s.what;
  }
  // No folder literally named "%TMP%" may appear, as it would if the unexpanded text were used as
  // a path.
  EXPECT_FALSE(present(L"C:\\Windows\\system32\\%TMP%")) << "an undefined variable names no folder";
  fs::remove_all(host(L"C:\\Temp"));
  // With C:\\Temp also a file, every source fails and the error names the last path tried.
  make_file(L"C:\\Temp");
  auto [code, message] = thrown([] { files::get_temp_folder(); });
  EXPECT_NE(code, 0u);
  EXPECT_EQ(message, "Unable to create directory 'C:\\Temp'!");
}

TEST_F(Files, KnownFoldersFallBackToRegistryAndEnvironment) {
  EXPECT_EQ(files::get_known_folder(CSIDL_COMMON_APPDATA), L"C:\\ProgramData");
  // CSIDL_FLAG_CREATE in the argument still resolves the same folder.
  EXPECT_EQ(files::get_known_folder(CSIDL_WINDOWS | CSIDL_FLAG_CREATE), L"C:\\Windows");

  // Without the variables the shell has nothing; the registry and the environment step in.
  unset(L"ProgramData");
  unset(L"APPDATA");
  unset(L"ProgramFiles");
  EXPECT_EQ(files::get_known_folder(CSIDL_COMMON_APPDATA), L"C:\\ProgramData");
  EXPECT_EQ(files::get_known_folder(CSIDL_APPDATA | CSIDL_FLAG_CREATE),
            L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
  // The 32-bit folder is returned for CSIDL_PROGRAM_FILES.
  EXPECT_EQ(files::get_known_folder(CSIDL_PROGRAM_FILES), L"C:\\Program Files (x86)") << "the 32-bit programs' folder";

  const wchar_t* user_shell = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  // Without the user's AppData value and the variable, no source remains. The message carries the
  // CSIDL number, 26.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, user_shell, L"AppData");
  auto [code, message] = thrown([] { files::get_known_folder(CSIDL_APPDATA); });
  EXPECT_EQ(code, DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(message, "Unable to retrieve a path of the known folder (26)!");

  // A registry value longer than a path may be is a failure, not a cut path.
  tyk::registry::set_string(HKEY_CURRENT_USER, user_shell, L"Local AppData", std::wstring(300, L'x'), REG_SZ);
  unset(L"LOCALAPPDATA");
  std::tie(code, message) = thrown([] { files::get_known_folder(CSIDL_LOCAL_APPDATA); });
  EXPECT_EQ(code, DWORD(ERROR_PATH_NOT_FOUND));

  // No fallback: the shell's own error.
  unset(L"USERPROFILE");
  std::tie(code, message) = thrown([] { files::get_known_folder(CSIDL_PROFILE); });
  EXPECT_EQ(code, unsigned(E_FAIL));
  EXPECT_EQ(message, "Unable to retrieve a path of the known folder (40)!");
}

TEST_F(Files, ProgramFilesFolders) {
  EXPECT_EQ(files::get_program_files_folder(), L"C:\\Program Files (x86)");
  struct Case {
    int platform;
    const wchar_t* expected;
  } cases[] = {
      {1, L"C:\\Program Files (x86)\\Common Files"},
      {2, L"C:\\Program Files\\Common Files"},  // this process is no WOW64 one
      {5, L"C:\\Program Files\\Common Files"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::get_common_program_files_folder(c.platform), c.expected) << c.platform;

  // With the x86 variables unset, the folders come from the registry.
  unset(L"ProgramFiles(x86)");
  unset(L"CommonProgramFiles(x86)");
  EXPECT_EQ(files::get_program_files_folder(), L"C:\\Program Files (x86)") << "from the registry";
  EXPECT_EQ(files::get_common_program_files_folder(1), L"C:\\Program Files (x86)\\Common Files");
  // Platform 4 fails with ERROR_FILE_NOT_FOUND and the registry message.
  auto [code, message] = thrown([] { files::get_common_program_files_folder(4); });
  EXPECT_EQ(code, DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(message, "Unable to query registry for \"Program Files\\Common Files\" directory!");
  // Deleting the registry value leaves the Program Files lookup with no source.
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir (x86)");
  std::tie(code, message) = thrown([] { files::get_program_files_folder(); });
  EXPECT_EQ(code, DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(message, "Unable to query registry for \"Program Files\" directory!");
}

TEST_F(Files, NtPathsBecomeDosPaths) {
  wchar_t name[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", name, 64));
  std::wstring recovery;  // the volume without a drive letter
  HANDLE find = FindFirstVolumeW(name, 64);
  do {
    wchar_t device[MAX_PATH];
    std::wstring v(name);
    // A volume GUID path is "\\\\?\\" plus the name plus a trailing backslash. QueryDosDeviceW
    // wants the bare name, so the first 4 characters and the last one are cut.
    QueryDosDeviceW(v.substr(4, v.size() - 5).c_str(), device, MAX_PATH);
    // HarddiskVolume1 has no drive letter, so its paths map to its volume GUID path.
    if (std::wstring(device) == L"\\Device\\HarddiskVolume1") recovery = v;
  } while (FindNextVolumeW(find, name, 64));
  FindVolumeClose(find);
  ASSERT_FALSE(recovery.empty());

  // The device match ignores case. A device that maps to no mounted volume gets the
  // "\\\\.\\GLOBALROOT" prefix, redirector devices become UNC paths, and \\SystemRoot becomes the
  // Windows folder.
  struct Case {
    std::wstring nt, dos;
  } cases[] = {
      {L"\\Device\\HarddiskVolume3\\Program Files\\x.exe", L"C:\\Program Files\\x.exe"},
      {L"\\device\\harddiskvolume3\\x", L"C:\\x"},
      {L"\\Device\\HarddiskVolume1\\Recovery\\x", recovery + L"Recovery\\x"},
      {L"\\Device\\HarddiskVolume30\\x", L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume30\\x"},
      {L"\\Device\\Floppy0\\x", L"\\\\.\\GLOBALROOT\\Device\\Floppy0\\x"},
      {L"\\Device\\Mup\\server\\share\\f.dll", L"\\\\server\\share\\f.dll"},
      {L"\\Device\\LanmanRedirector\\server\\share\\f", L"\\\\server\\share\\f"},
      {L"\\SystemRoot\\System32\\drivers\\x.sys", L"C:\\Windows\\System32\\drivers\\x.sys"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::nt_path_to_dos_path(c.nt), c.dos) << c.nt;
  // An empty NT path is rejected with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(thrown([] { files::nt_path_to_dos_path(L""); }).first, DWORD(ERROR_INVALID_PARAMETER));
  // The volume GUID conversion has no GLOBALROOT fallback, so a floppy path fails.
  auto [code, message] = thrown([] { files::nt_path_to_volume_guid_path(L"\\Device\\Floppy0\\x"); });
  EXPECT_EQ(code, DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(message, "Unable to convert NT path '\\Device\\Floppy0\\x' to a volume GUID path!");
}

TEST_F(Files, ModulePathIsTheExecutablesOwn) {
  wchar_t expected[MAX_PATH];
  GetModuleFileNameW(nullptr, expected, MAX_PATH);
  EXPECT_EQ(files::get_module_path(), expected);
}

TEST_F(Files, VersionOfAModule) {
  fs::create_directories(host(L"C:\\Tools"));
  // The probe binary carries version 2.7.18.28. The test binary has no version resource, which the
  // error below shows.
  fs::copy_file(bin_dir() + "/fw_utils_probe", host(L"C:\\Tools\\probe.exe"));
  fs::copy_file(bin_dir() + "/framework_utils_tests", host(L"C:\\Tools\\plain.exe"));
  tyk::files::file_version v = get_version(L"C:\\Tools\\probe.exe");
  EXPECT_EQ(std::vector<int>({v.major, v.minor, v.build, v.revision}), std::vector<int>({2, 7, 18, 28}));

  try {
    get_version(L"C:\\Tools\\plain.exe");
    ADD_FAILURE() << "no exception";
  } catch (const error& e) {
    // The outer error has code 0xFFFFFFFF and names the file. The system error is nested inside it
    // with the failing call's name.
    EXPECT_EQ(e.code(), 0xFFFFFFFFu);
    EXPECT_STREQ(e.what(), "get_version: 'C:\\Tools\\plain.exe'");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "nothing nested";
    } catch (const error& inner) {
      EXPECT_EQ(inner.code(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
      EXPECT_STREQ(inner.what(), "GetFileVersionInfoSizeW");
    }
  }
}

TEST_F(Files, WholeFileContent) {
  // The shorter second write must truncate the file, or "short" would be followed by the rest of
  // the first content.
  set_file_content(L"C:\\New\\Folders\\data.bin", "longer content", 14);
  set_file_content(L"C:\\New\\Folders\\data.bin", "short", 5);
  HANDLE h = CreateFileW(L"C:\\New\\Folders\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The file pointer is moved, yet get_file_content reads from the start to the end.
  SetFilePointer(h, 3, nullptr, FILE_BEGIN);
  std::vector<BYTE> content = get_file_content(h);
  CloseHandle(h);
  EXPECT_EQ(std::string(content.begin(), content.end()), "short") << "read from the start, to the end";

  // A null buffer with a zero length creates an empty file.
  set_file_content(L"C:\\New\\empty.bin", nullptr, 0);
  h = CreateFileW(L"C:\\New\\empty.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(get_file_content(h).empty());
  CloseHandle(h);

  // Writing to a directory path fails with ERROR_ACCESS_DENIED.
  auto [code, message] = thrown([] { set_file_content(L"C:\\New", "x", 1); });
  EXPECT_EQ(code, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(message, "set_file_content 'C:\\New'");
}

TEST_F(Files, WalkingADirectory) {
  make_file(L"C:\\Walk\\a.ini");
  make_file(L"C:\\Walk\\b.txt");
  make_file(L"C:\\Walk\\sub\\c.ini");
  // The listing is not recursive but includes the subdirectory itself. Its order is not fixed,
  // hence the sort.
  std::vector<std::wstring> all = files::enum_directory(L"C:\\Walk", L"*");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::wstring>{L"C:\\Walk\\a.ini", L"C:\\Walk\\b.txt", L"C:\\Walk\\sub"}));
  EXPECT_EQ(files::enum_directory(L"C:\\Walk", L"*.ini"), std::vector<std::wstring>{L"C:\\Walk\\a.ini"});
  int calls = 0;
  // A pattern that matches nothing calls the callback no times and raises no error.
  files::walk_directory(L"C:\\Walk", L"*.none", [&](const std::wstring&, const WIN32_FIND_DATAW&) { ++calls; });
  EXPECT_EQ(calls, 0);
  // The error message shows the directory joined with the pattern.
  auto [code, message] = thrown([] { files::enum_directory(L"C:\\Missing", L"*"); });
  EXPECT_EQ(code, DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(message, "Unable to enumerate directory 'C:\\Missing\\*'!");
}

}  // namespace
