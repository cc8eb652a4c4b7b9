// Share modes follow the file, not its inode number, which the host reuses at once.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/machine_test.h"

namespace {

using FileReuse = kq::testing::MachineTest;

TEST_F(FileReuse, AClosedFileLeavesNoShareModeBehind) {
  // Files deleted while open (as a replaced file is) lose their number when the last
  // handle closes; a file created by another thread at that moment may get it, and must
  // not meet the closed file's share mode.
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::wstring name = L"C:\\Windows\\Temp\\reuse" + std::to_wstring(t) + L"_" + std::to_wstring(i);
        HANDLE shared = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW, 0,
                                    nullptr);
        if (shared == INVALID_HANDLE_VALUE || !DeleteFileW(name.c_str())) ++refused;
        CloseHandle(shared);
        std::wstring other = name + L"_new";
        HANDLE exclusive = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (exclusive == INVALID_HANDLE_VALUE) ++refused;
        CloseHandle(exclusive);
        DeleteFileW(other.c_str());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace
