// ShellExecuteExW starts programs of the machine and hands out their process; a program
// file written by a program of the machine (as a downloaded installer is) runs too.
#include <shellapi.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "proc_fixture.h"

namespace kq::testing {
namespace {

using ShellExecuteTest = ProcessMachineTest;

// Builds an "open" request with a hidden window; callers then override fields such as lpVerb. The
// struct keeps only the string pointers, so those strings must outlive the ShellExecuteExW call.
SHELLEXECUTEINFOW info_for(LPCWSTR file, LPCWSTR parameters, ULONG mask) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = mask;
  info.lpVerb = L"open";
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = SW_HIDE;
  return info;
}

// Waits up to ten seconds for the process to end, then reads its exit code. If either step fails,
// the expectation records it and the function still returns a code, 0 when GetExitCodeProcess did
// not fill it.
DWORD exit_code_of(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  return code;
}

TEST_F(ShellExecuteTest, HandsOutTheProcessWhenAskedFor) {
  // SEE_MASK_NOCLOSEPROCESS is what asks ShellExecuteExW to fill hProcess. The caller then owns
  // that handle and closes it after reading the exit code.
  SHELLEXECUTEINFOW info = info_for(kChild, L"exit 2A", SEE_MASK_NOCLOSEPROCESS);
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  // By ShellExecute's convention a hInstApp above 32 means success; values at or below 32 are the
  // SE_ERR codes checked in the next test.
  EXPECT_GT(reinterpret_cast<INT_PTR>(info.hInstApp), 32);
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(exit_code_of(info.hProcess), 0x2Au);
  CloseHandle(info.hProcess);

  // Without the mask the process runs and no handle comes back.
  info = info_for(kChild, L"exit 0", SEE_MASK_DEFAULT);
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(info.hProcess, nullptr);
}

TEST_F(ShellExecuteTest, FailuresComeBackAsTheShellsCodes) {
  struct Case {
    LPCWSTR file;
    LPCWSTR verb;
    DWORD error;
    INT_PTR inst;
  } cases[] = {
      {L"C:\\Program Files\\KqTest\\missing.exe", L"open", ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {L"C:\\Windows\\win.ini", L"open", 1155, SE_ERR_NOASSOC},
      {kChild, L"print", 1155, SE_ERR_NOASSOC},
  };
  // Each failure is seen through both channels, GetLastError and the SE_ERR code in hInstApp. No
  // process handle comes back even though NOCLOSEPROCESS was asked for.
  for (const auto& c : cases) {
    SHELLEXECUTEINFOW info = info_for(c.file, nullptr, SEE_MASK_NOCLOSEPROCESS);
    info.lpVerb = c.verb;
    // The last error is cleared first, so the check proves that the failing call set it.
    SetLastError(0);
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(reinterpret_cast<INT_PTR>(info.hInstApp), c.inst);
    EXPECT_EQ(info.hProcess, nullptr);
  }
  SHELLEXECUTEINFOW wrong = info_for(kChild, nullptr, 0);
  // A cbSize other than sizeof the struct is refused with ERROR_INVALID_PARAMETER before anything
  // runs.
  wrong.cbSize = 60;
  EXPECT_FALSE(ShellExecuteExW(&wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ShellExecuteTest, AProgramWrittenByAProgramOfTheMachineRuns) {
  // The child's bytes, written as a new file through the file API: no execute bit.
  std::ifstream source(host(kChild), std::ios::binary);
  // host(kChild) names the child's file by a path the test's std::ifstream can open, and the whole
  // file is read as bytes.
  std::vector<char> bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  // An empty read would leave nothing to copy, and the run below would then test nothing.
  ASSERT_FALSE(bytes.empty());
  const wchar_t copy[] = L"C:\\ProgramData\\copied.exe";
  HANDLE file = CreateFileW(copy, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  // The handle is closed before launching, so the write is complete and the file is no longer held
  // open by this process.
  CloseHandle(file);

  SHELLEXECUTEINFOW info = info_for(copy, L"exit 7", SEE_MASK_NOCLOSEPROCESS);
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  EXPECT_EQ(exit_code_of(info.hProcess), 7u);
  CloseHandle(info.hProcess);

  // A file that is no program is still refused.
  const wchar_t text[] = L"C:\\ProgramData\\notes.exe";
  file = CreateFileW(text, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Five bytes of text under an .exe name: the refusal depends on the content, not the extension.
  ASSERT_TRUE(WriteFile(file, "hello", 5, &written, nullptr));
  CloseHandle(file);
  info = info_for(text, nullptr, SEE_MASK_NOCLOSEPROCESS);
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

}  // namespace
}  // namespace kq::testing
