/*
 * Registers a window class without an hInstance and checks that it then belongs to the
 * executable's module. A second registration must fail as already existing, and after
 * unregistering the class, lookups must fail as missing.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "kq/testing/machine_test.h"

namespace {

using WindowClassTest = kq::testing::MachineTest;

LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

TEST_F(WindowClassTest, AClassWithoutInstanceBelongsToTheExecutable) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.lpszClassName = L"kq test class without instance";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  WNDCLASSEXW found{};
  found.cbSize = sizeof(found);
  // The upper-case spelling still finds the class, because class names are matched without regard
  // to case.
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"KQ TEST CLASS WITHOUT INSTANCE", &found));
  EXPECT_EQ(found.lpfnWndProc, &proc);
  EXPECT_EQ(found.hInstance, GetModuleHandleW(nullptr));
  EXPECT_FALSE(RegisterClassExW(&wc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  EXPECT_TRUE(UnregisterClassW(wc.lpszClassName, GetModuleHandleW(nullptr)));
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), wc.lpszClassName, &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

}  // namespace
