#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "kq/machine/text.h"

namespace {

using kq::testing::DesktopMachineTest;
using ToolhelpTest = DesktopMachineTest;

const std::wstring kAppLine = L"\"" + std::wstring(kq::testing::kOneDrive) + L"\" /background";

// Every id, the buffer grown until they fit (the needed size is what was written).
std::vector<DWORD> all_ids() {
  std::vector<DWORD> ids(1);
  for (;;) {
    DWORD bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD)), needed = 0;
    EXPECT_TRUE(K32EnumProcesses(ids.data(), bytes, &needed));
    EXPECT_EQ(needed % sizeof(DWORD), 0u);
    if (needed < bytes) {
      ids.resize(needed / sizeof(DWORD));
      return ids;
    }
    ids.resize(ids.size() * 2);
  }
}

TEST_F(ToolhelpTest, EnumProcessesFillsWhatFitsAndSaysHowMuchItWrote) {
  DWORD pid = 0;
  start_app(L"/background", 1, &pid);
  DWORD one = 0, needed = 0;
  ASSERT_TRUE(K32EnumProcesses(&one, sizeof one, &needed));
  EXPECT_EQ(needed, sizeof one);  // full: the caller must try a larger buffer
  auto ids = all_ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), pid), ids.end());
  DWORD session = 9;
  ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
  EXPECT_EQ(session, 1u);
}

TEST_F(ToolhelpTest, SnapshotsListProcessesAndTheirMainImage) {
  DWORD pid = 0;
  start_app(L"/background", 1, &pid);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  EXPECT_FALSE(Process32FirstW(snap, &e));  // dwSize not set
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  e.dwSize = sizeof e;
  bool found = false;
  size_t count = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    ++count;
    if (e.th32ProcessID != pid) continue;
    found = true;
    EXPECT_STREQ(e.szExeFile, L"OneDrive.exe");
    EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    EXPECT_GE(e.cntThreads, 1u);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(found);
  EXPECT_EQ(count, all_ids().size());
  CloseHandle(snap);

  snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  MODULEENTRY32W m{};
  m.dwSize = sizeof m;
  ASSERT_TRUE(Module32FirstW(snap, &m));
  EXPECT_STREQ(m.szModule, L"OneDrive.exe");
  EXPECT_STREQ(m.szExePath, kq::testing::kOneDrive);
  EXPECT_EQ(m.th32ProcessID, pid);
  EXPECT_FALSE(Module32NextW(snap, &m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(snap);

  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0x7FFFFFF0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Reads a counted string of the given layout at `at` in the process.
std::wstring read_counted(HANDLE h, uint64_t at, bool is32) {
  BYTE s[16] = {};
  SIZE_T got = 0;
  EXPECT_TRUE(ReadProcessMemory(h, reinterpret_cast<LPCVOID>(at), s, is32 ? 8 : 16, &got));
  uint16_t bytes;
  std::memcpy(&bytes, s, 2);
  uint64_t buffer = 0;
  std::memcpy(&buffer, s + (is32 ? 4 : 8), is32 ? 4 : 8);
  std::wstring text(bytes / sizeof(WCHAR), L'\0');
  EXPECT_TRUE(ReadProcessMemory(h, reinterpret_cast<LPCVOID>(buffer), text.data(), bytes, &got));
  EXPECT_EQ(got, bytes);
  return text;
}

TEST_F(ToolhelpTest, CommandLineAndImageAreReadThroughTheProcessBlocks) {
  DWORD pid = 0;
  HANDLE app = start_app(L"/background", 1, &pid);
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  ASSERT_NE(h, nullptr);

  // This test runs 64-bit: the basic information gives the 64-bit block of the WOW64 process.
  PROCESS_BASIC_INFORMATION info{};
  ULONG len = 0;
  ASSERT_EQ(NtQueryInformationProcess(h, ProcessBasicInformation, &info, sizeof info, &len), STATUS_SUCCESS);
  EXPECT_EQ(info.UniqueProcessId, pid);
  EXPECT_EQ(info.InheritedFromUniqueProcessId, GetCurrentProcessId());
  EXPECT_EQ(info.ExitStatus, static_cast<NTSTATUS>(STILL_ACTIVE));
  uint64_t params = 0;
  SIZE_T got = 0;
  ASSERT_TRUE(ReadProcessMemory(h, static_cast<BYTE*>(info.PebBaseAddress) + 0x20, &params, 8, &got));
  EXPECT_EQ(read_counted(h, params + 0x70, false), kAppLine);
  EXPECT_EQ(read_counted(h, params + 0x60, false), kq::testing::kOneDrive);
  DWORD session = 0;
  ASSERT_TRUE(ReadProcessMemory(h, static_cast<BYTE*>(info.PebBaseAddress) + 0x2C0, &session, 4, &got));
  EXPECT_EQ(session, 1u);

  // Its 32-bit block says the same in the 32-bit layout.
  ULONG_PTR peb32 = 0;
  ASSERT_EQ(NtQueryInformationProcess(h, ProcessWow64Information, &peb32, sizeof peb32, &len), STATUS_SUCCESS);
  ASSERT_NE(peb32, 0u);
  uint32_t params32 = 0;
  ASSERT_TRUE(ReadProcessMemory(h, reinterpret_cast<LPCVOID>(peb32 + 0x10), &params32, 4, &got));
  EXPECT_EQ(read_counted(h, params32 + 0x40, true), kAppLine);

  // Past the end of a block nothing is readable: what fits is copied, then 299.
  BYTE tail[64];
  EXPECT_FALSE(ReadProcessMemory(h, reinterpret_cast<LPCVOID>(peb32 + 0x1000 - 16), tail, sizeof tail, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  EXPECT_EQ(got, 16u);

  std::vector<BYTE> buf(4096);
  ASSERT_EQ(NtQueryInformationProcess(h, ProcessCommandLineInformation, buf.data(), 4096, &len), STATUS_SUCCESS);
  auto* line = reinterpret_cast<UNICODE_STRING*>(buf.data());
  EXPECT_EQ(std::wstring(line->Buffer, line->Length / sizeof(WCHAR)), kAppLine);
  ASSERT_EQ(NtQueryInformationProcess(h, ProcessImageFileName, buf.data(), 8, &len), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(NtQueryInformationProcess(h, ProcessImageFileName, buf.data(), len, &len), STATUS_SUCCESS);
  EXPECT_EQ(std::wstring(line->Buffer),
            L"\\Device\\HarddiskVolume3\\Users\\kqUser\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe");
  CloseHandle(h);

  // Reading memory takes PROCESS_VM_READ.
  h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  EXPECT_FALSE(ReadProcessMemory(h, info.PebBaseAddress, buf.data(), 16, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  (void)app;
}

TEST_F(ToolhelpTest, AThirtyTwoBitReaderReadsThirtyTwoBitProcessesOnly) {
  DWORD pid = 0;
  start_app(L"/background", 1, &pid);
  std::string line;
  EXPECT_EQ(run_helper(L"peb " + std::to_wstring(pid), &line), 0u) << line;
  EXPECT_EQ(line, kq::text::to_utf8(kAppLine));
  // This test process is 64-bit: a 32-bit reader finds nothing at the cut address.
  EXPECT_EQ(run_helper(L"peb " + std::to_wstring(GetCurrentProcessId()), &line, 0), 1u);
  EXPECT_EQ(line, "error 299");
}

TEST_F(ToolhelpTest, ProcessTimesShowTheStartAndTheEnd) {
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  DWORD pid = 0;
  HANDLE app = start_app(L"/background", 1, &pid);
  auto ticks = [](const FILETIME& f) { return static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime; };
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(app, &created, &exited, &kernel, &user));
  EXPECT_GE(ticks(created), ticks(before));
  EXPECT_EQ(ticks(exited), 0u);
  ASSERT_TRUE(TerminateProcess(app, 0));
  ASSERT_EQ(WaitForSingleObject(app, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetProcessTimes(app, &created, &exited, &kernel, &user));
  EXPECT_GE(ticks(exited), ticks(created));
  WCHAR image[MAX_PATH];
  EXPECT_GT(K32GetProcessImageFileNameW(app, image, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(image).substr(0, 24), L"\\Device\\HarddiskVolume3\\");
}

}  // namespace
