// The lock file between processes and between the threads of one process.
#include <aclapi.h>
#include <sddl.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "file_lock.h"
#include "kq/testing/event.h"
#include "opm_fixture.h"
#include "utils/string_conv.h"

namespace {

using kq::testing::Event;

constexpr wchar_t kLockPath[] = L"C:\\ProgramData\\Zentu Software\\notiylimit.lock";
constexpr char kLockArgument[] = "C:\\ProgramData\\notiylimit.lock";
// How long a holder that must wait is given to (wrongly) get through.
constexpr int kNotBefore = 500;   // ms
constexpr int kPatience = 20000;  // ms

class LockFile : public opm_test::OpmTest {
 protected:
  static std::unique_ptr<tyk::opm::file_lock_intf> make(const std::wstring& path) {
    return tyk::opm::file_lock::factory().create(path, nullptr);
  }
  std::string descriptor(const std::wstring& path) const {
    std::string out;
    run_tool("kqmachine security '" + to_narrow(path) + "'", &out);
    return out;
  }
};

TEST_F(LockFile, TheFirstLockCreatesAnEmptyGuardedFileThatOutlivesTheObject) {
  auto lock = make(kLockPath);
  EXPECT_EQ(GetFileAttributesW(kLockPath), INVALID_FILE_ATTRIBUTES) << "nothing is opened before the first lock";
  ASSERT_EQ(lock->lock(), 0u);
  EXPECT_EQ(file_content(kLockPath), "");
  EXPECT_EQ(descriptor(kLockPath), "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)\n");
  // The whole first 4 GB less one byte are locked: another handle can lock none of them.
  HANDLE other = CreateFileW(kLockPath, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  for (DWORD offset : {0u, 0xFFFFFFFEu}) {
    OVERLAPPED at{};
    at.Offset = offset;
    EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) << offset;
  }
  lock->unlock();
  lock->unlock();  // unlocking what is not locked does nothing
  OVERLAPPED at{};
  EXPECT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  UnlockFileEx(other, 0, 1, 0, &at);
  CloseHandle(other);
  lock.reset();
  EXPECT_NE(GetFileAttributesW(kLockPath), INVALID_FILE_ATTRIBUTES) << "other products share the file";
  EXPECT_EQ(make(kLockPath)->lock(), 0u) << "and lock it again";
}

TEST_F(LockFile, ASecondProcessWaitsForTheUnlockOrTheHoldersEnd) {
  const std::wstring path = to_wide(kLockArgument);
  auto lock = make(path);
  ASSERT_EQ(lock->lock(), 0u);
  auto second = probe();
  second.write_line(std::string("lock ") + kLockArgument);
  std::string line;
  ASSERT_TRUE(second.read_line(&line, kPatience));
  EXPECT_EQ(line, "trying");
  EXPECT_FALSE(second.read_line(&line, kNotBefore)) << "got through while the lock was held: " << line;
  lock->unlock();
  ASSERT_TRUE(second.read_line(&line, kPatience));
  EXPECT_EQ(line, "locked 0");

  // Now this process waits, until the holder's process ends without unlocking.
  Event locked;
  DWORD result = 1;
  std::thread waiter([&] {
    result = lock->lock();
    locked.set();
  });
  EXPECT_FALSE(locked.wait(kNotBefore));
  second.kill(SIGKILL);
  second.wait();
  EXPECT_TRUE(locked.wait(kPatience));
  waiter.join();
  EXPECT_EQ(result, 0u);
  lock->unlock();
}

TEST_F(LockFile, ThreadsSharingOneObjectTakeTurns) {
  auto lock = make(kLockPath);
  ASSERT_EQ(lock->lock(), 0u);
  Event second_locked;
  std::thread second([&] {
    EXPECT_EQ(lock->lock(), 0u);
    second_locked.set();
  });
  EXPECT_FALSE(second_locked.wait(kNotBefore)) << "a second holder of the object got in";
  lock->unlock();  // reached while the second holder waits: no deadlock
  EXPECT_TRUE(second_locked.wait(kPatience));
  second.join();
  lock->unlock();

  // Many holders: never two inside at once.
  std::atomic<int> inside{0}, most{0}, rounds{0};
  std::vector<std::thread> holders;
  for (int t = 0; t < 4; ++t)
    holders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (lock->lock() != 0) continue;
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::yield();
        --inside;
        ++rounds;
        lock->unlock();
      }
    });
  for (auto& h : holders) h.join();
  EXPECT_EQ(rounds, 200);
  EXPECT_EQ(most, 1);
}

TEST_F(LockFile, AFileThatCannotBeOpenedGivesTheOpenError) {
  HANDLE direct = CreateFileW(L"", FILE_READ_DATA, 7, nullptr, OPEN_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  DWORD expected = GetLastError();
  ASSERT_EQ(direct, INVALID_HANDLE_VALUE);
  auto lock = make(L"");
  EXPECT_EQ(lock->lock(), expected);
  char line[128];
  std::snprintf(line, sizeof line, "7 file_lock: Failed to open lock file () with error 0x%08x.", expected);
  EXPECT_TRUE(has_logged(line)) << line;
  // Nothing is held: a later lock tries again and the object is not stuck.
  EXPECT_EQ(lock->lock(), expected);
}

}  // namespace
