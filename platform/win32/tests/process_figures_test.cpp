// What the process queries report of a process's use of the machine: the host's figures
// for a running process, the figures a test fixed, and the working set's pages.
#include <windows.h>
#include <psapi.h>

#include <cstring>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/process_figures.h"
#include "kq/machine/processes.h"
#include "kq/testing/machine_test.h"

namespace {

using ProcessFigures = kq::testing::MachineTest;

// Stores the figures for the current process in one committed transaction, keyed by its pid and
// start time, so that the queries below report them instead of the host's.
void fix(const kq::machine::ProcessFigures& figures) {
  const int64_t pid = GetCurrentProcessId();
  auto& c = kq::machine::db();
  kq::machine::Transaction t(c);
  kq::machine::fix_process_figures(c, pid, kq::machine::process_start_time(pid), figures);
  t.commit();
}

TEST_F(ProcessFigures, ARunningProcessShowsTheHostsFigures) {
  std::vector<char> touched(8 << 20, 1);  // resident memory
  IO_COUNTERS io{};
  ASSERT_TRUE(GetProcessIoCounters(GetCurrentProcess(), &io)) << GetLastError();
  EXPECT_GT(io.ReadTransferCount + io.WriteTransferCount, 0u);
  PROCESS_MEMORY_COUNTERS memory{};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) << GetLastError();
  // Every byte of the 8 MiB vector was written, so all of its pages count toward the working set.
  EXPECT_GE(memory.WorkingSetSize, touched.size());
  EXPECT_GE(memory.PeakWorkingSetSize, memory.WorkingSetSize);
  // A size one byte short of the structure is refused with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory - 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(ProcessFigures, FixedFiguresAreWhatTheQueriesAnswer) {
  kq::machine::ProcessFigures f;
  f.kernel_time = 30000000;
  f.user_time = 50000000;
  f.read_operations = 7;
  f.write_bytes = 4096;
  f.working_set = 40960;
  f.peak_working_set = 81920;
  f.pages = 10;
  f.shared_pages = 4;
  f.multi_shared_pages = 1;
  fix(f);

  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  // Both times are in 100-nanosecond units, so these are 3 and 5 seconds; they fit in the low
  // word, which is why only that word is checked.
  EXPECT_EQ(kernel.dwLowDateTime, 30000000u);
  EXPECT_EQ(user.dwLowDateTime, 50000000u);
  IO_COUNTERS io{};
  ASSERT_TRUE(GetProcessIoCounters(GetCurrentProcess(), &io));
  EXPECT_EQ(io.ReadOperationCount, 7u);
  EXPECT_EQ(io.WriteTransferCount, 4096u);
  PROCESS_MEMORY_COUNTERS memory{};
  ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory));
  EXPECT_EQ(memory.WorkingSetSize, 40960u);
  EXPECT_EQ(memory.PeakWorkingSetSize, 81920u);

  // Room for nine pages: too short, and the count of all ten is in the first word.
  std::vector<BYTE> buffer(sizeof(ULONG_PTR) + 9 * sizeof(PSAPI_WORKING_SET_BLOCK));
  // On a 64-bit build this is 8 + 9 × 8 = 80 bytes, but ten fixed pages need 88.
  EXPECT_FALSE(QueryWorkingSet(GetCurrentProcess(), buffer.data(), static_cast<DWORD>(buffer.size())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  EXPECT_EQ(reinterpret_cast<PSAPI_WORKING_SET_INFORMATION*>(buffer.data())->NumberOfEntries, 10u);
  // One more block gives exactly ten entries, the smallest size that succeeds.
  buffer.resize(buffer.size() + sizeof(PSAPI_WORKING_SET_BLOCK));
  ASSERT_TRUE(QueryWorkingSet(GetCurrentProcess(), buffer.data(), static_cast<DWORD>(buffer.size())))
      << "the last size that holds every page";
  const auto* info = reinterpret_cast<PSAPI_WORKING_SET_INFORMATION*>(buffer.data());
  int shared = 0, multi = 0;
  for (ULONG_PTR i = 0; i < info->NumberOfEntries; ++i) {
    // The Shared bits add up to shared_pages (4), and entries with ShareCount above one add up to
    // multi_shared_pages (1).
    shared += info->WorkingSetInfo[i].Shared;
    multi += info->WorkingSetInfo[i].ShareCount > 1;
  }
  EXPECT_EQ(shared, 4);
  EXPECT_EQ(multi, 1);
}

TEST_F(ProcessFigures, TheWorkingSetNeedsReadRights) {
  // The handle has only PROCESS_QUERY_INFORMATION and no PROCESS_VM_READ, so the working-set query
  // is denied while the I/O counters still answer.
  HANDLE limited = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_TRUE(limited);
  std::vector<BYTE> buffer(1 << 20);
  EXPECT_FALSE(QueryWorkingSet(limited, buffer.data(), static_cast<DWORD>(buffer.size())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  IO_COUNTERS io{};
  EXPECT_TRUE(GetProcessIoCounters(limited, &io));
  CloseHandle(limited);
}

TEST_F(ProcessFigures, TheLogicalDrivesAreTheMountedVolumes) {
  // With no buffer, the call returns the size that is needed, counting both terminators.
  const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
  EXPECT_EQ(needed, 5u) << "C:\\, its zero and the final zero";
  std::vector<WCHAR> buffer(needed, L'x');
  // One character short, it returns the needed size again and leaves the buffer untouched.
  EXPECT_EQ(GetLogicalDriveStringsW(needed - 1, buffer.data()), needed) << "one short";
  EXPECT_EQ(buffer[0], L'x');
  // With enough room, it returns the length without the final zero, which is 4.
  EXPECT_EQ(GetLogicalDriveStringsW(needed, buffer.data()), needed - 1);
  EXPECT_EQ(std::wstring(buffer.data()), L"C:\\");
  // buffer[3] ends "C:\" and buffer[4] is the zero that ends the list.
  EXPECT_EQ(buffer[4], L'\0');
}

}  // namespace
