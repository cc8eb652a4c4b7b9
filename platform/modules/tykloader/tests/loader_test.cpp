// The maker's loader: counted holds on the libraries it loaded.
#include <gtest/gtest.h>
#include <windows.h>

#include "kq/testing/machine_test.h"
#include "tyk/dll_loader.h"

namespace {

// Loads the loader library itself inside the machine and calls it through its exported names;
// tykosinit is there only as a library for it to load.
class LoaderTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(
        R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykloader", "tykosinit"]}]})");
  }
  template <class F>
  F function(const char* name) {
    // Loaded on first use; later lookups reuse the same handle.
    if (!loader_) loader_ = LoadLibraryW(L"tykloader.dll");
    return reinterpret_cast<F>(GetProcAddress(loader_, name));
  }
  HMODULE loader_ = nullptr;
};

TEST_F(LoaderTest, HoldsAreCountedPerLibrary) {
  auto load = function<decltype(&::tyk_dll_loader_load_dll)>("tyk_dll_loader_load_dll");
  auto free = function<decltype(&::tyk_dll_loader_free_dll)>("tyk_dll_loader_free_dll");
  auto held = function<decltype(&::tyk_dll_loader_held_count)>("tyk_dll_loader_held_count");
  ASSERT_TRUE(load && free && held);

  HMODULE first = load(L"C:\\Windows\\System32\\tykosinit.dll", nullptr);
  ASSERT_NE(first, nullptr);
  // Another case in the path still yields the same module, and the loader adds a hold to that
  // module's one entry.
  EXPECT_EQ(load(L"C:\\Windows\\System32\\TYKOSINIT.DLL", nullptr), first);
  EXPECT_EQ(held(L"tykosinit.dll"), 2);
  // Two holds leave a single system reference, because load frees the extra one that each later
  // call takes.
  EXPECT_EQ(GetModuleHandleW(L"tykosinit.dll"), first);

  EXPECT_TRUE(free(first));
  EXPECT_EQ(held(L"TykOsInit.dll"), 1);
  EXPECT_TRUE(free(first));
  EXPECT_EQ(held(L"tykosinit.dll"), 0);
  // The last hold went, and with it the library.
  EXPECT_EQ(GetModuleHandleW(L"tykosinit.dll"), nullptr);
  // The entry went with its last hold, so a further free reports false.
  EXPECT_FALSE(free(first));
}

TEST_F(LoaderTest, MissingLibraryFailsWithTheSystemsError) {
  auto load = function<decltype(&::tyk_dll_loader_load_dll)>("tyk_dll_loader_load_dll");
  SetLastError(0);
  EXPECT_EQ(load(L"C:\\Windows\\System32\\nothere.dll", nullptr), nullptr);
  // The system loader's error passes through the loader unchanged.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(load(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
