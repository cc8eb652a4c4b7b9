// ntdll's loader lock: held while a library loads, free otherwise.
#include <windows.h>

#include <cstring>
#include <thread>

#include "kq/testing/machine_test.h"

namespace {

using kq::testing::json;

using GetPeb = PVOID(WINAPI*)();
using IsLocked = ULONG(WINAPI*)(PRTL_CRITICAL_SECTION);
using LockLoader = NTSTATUS(WINAPI*)(ULONG, PULONG, PVOID*);
using UnlockLoader = NTSTATUS(WINAPI*)(ULONG, PVOID);
using ShutdownInProgress = BOOLEAN(WINAPI*)();

class LoaderLock : public kq::testing::MachineTest {
 protected:
  // Makes loaderprobe available from C:\Program Files\KqTest so the test can load it by full path.
  Json::Value image_overrides() const override {
    return json(R"({"libraries": [{"folder": "C:\\Program Files\\KqTest", "names": ["loaderprobe"]}]})");
  }
  template <class F>
  static F ntdll(const char* name) {
    auto f = reinterpret_cast<F>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  // Reads the loader lock pointer stored in the PEB at 0x110, the same 64-bit offset loader_probe
  // uses.
  static PRTL_CRITICAL_SECTION loader_lock() {
    PRTL_CRITICAL_SECTION lock = nullptr;
    std::memcpy(&lock, static_cast<BYTE*>(ntdll<GetPeb>("RtlGetCurrentPeb")()) + 0x110, sizeof lock);
    return lock;
  }
};

TEST_F(LoaderLock, HeldWhileALibraryLoadsAndByItsOwnerOnly) {
  auto is_locked = ntdll<IsLocked>("RtlIsCriticalSectionLockedByThread");
  ASSERT_NE(loader_lock(), nullptr);
  EXPECT_EQ(is_locked(loader_lock()), 0u);

  HMODULE probe = LoadLibraryW(L"C:\\Program Files\\KqTest\\loaderprobe.dll");
  ASSERT_NE(probe, nullptr) << GetLastError();
  auto held = reinterpret_cast<int (*)()>(GetProcAddress(probe, "loaderprobe_held_while_loading"));
  ASSERT_NE(held, nullptr);
  // The probe's constructor saw the lock held by the thread loading it, and the lock is released
  // once LoadLibraryW returns.
  EXPECT_EQ(held(), 1);
  EXPECT_EQ(is_locked(loader_lock()), 0u);
  FreeLibrary(probe);

  ULONG disposition = 0;
  PVOID cookie = nullptr;
  ASSERT_EQ(ntdll<LockLoader>("LdrLockLoaderLock")(0, &disposition, &cookie), STATUS_SUCCESS);
  // Flags 0 waits for the lock. Disposition 1 means it was acquired, and the cookie must be passed
  // back to unlock.
  EXPECT_EQ(disposition, 1u);
  EXPECT_EQ(is_locked(loader_lock()), 1u);
  std::thread([&] {
    // The lock belongs to the main thread, so this thread neither holds it nor can take it with
    // the try-only flag.
    EXPECT_EQ(is_locked(loader_lock()), 0u);
    ULONG d = 0;
    PVOID c = nullptr;
    EXPECT_EQ(ntdll<LockLoader>("LdrLockLoaderLock")(2 /* try only */, &d, &c), STATUS_SUCCESS);
    EXPECT_EQ(d, 2u);  // not acquired
  }).join();
  EXPECT_EQ(ntdll<UnlockLoader>("LdrUnlockLoaderLock")(0, cookie), STATUS_SUCCESS);
  EXPECT_EQ(is_locked(loader_lock()), 0u);
  EXPECT_EQ(ntdll<ShutdownInProgress>("RtlDllShutdownInProgress")(), FALSE);
}

}  // namespace
