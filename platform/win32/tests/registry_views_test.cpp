// Registry views on a 32-bit Windows, and backup-restore semantics.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"

namespace {

// Opens the key with KEY_QUERY_VALUE plus the view flag in extra, and stores the first failing
// status in rc. Any nonzero status counts as failure, since ERROR_SUCCESS is zero. If the open
// fails the result is 0; if the query fails, v keeps its 0. The value's type is never checked.
DWORD read_dword(HKEY root, const wchar_t* sub, const wchar_t* name, REGSAM extra, LSTATUS* rc) {
  HKEY k;
  DWORD v = 0, size = sizeof v;
  *rc = RegOpenKeyExW(root, sub, 0, KEY_QUERY_VALUE | extra, &k);
  // No handle was opened, so there is nothing to close.
  if (*rc) return 0;
  *rc = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(k);
  return v;
}

// Creates the key when it is missing. options goes to RegCreateKeyExW unchanged, so
// REG_OPTION_BACKUP_RESTORE can be passed through it.
LSTATUS write_dword(HKEY root, const wchar_t* sub, const wchar_t* name, DWORD v, REGSAM extra, DWORD options = 0) {
  HKEY k;
  LSTATUS rc = RegCreateKeyExW(root, sub, 0, nullptr, options, KEY_SET_VALUE | extra, nullptr, &k, nullptr);
  if (rc) return rc;
  rc = RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  return rc;
}

class Win7Registry : public kq::testing::MachineTest {
 protected:
  // A 32-bit image, so the registry has a single view.
  std::string image_name() const override { return "win7-sp1-x86"; }
};

TEST_F(Win7Registry, ThirtyTwoBitWindowsHasOneView) {
  ASSERT_EQ(write_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQViews", L"v", 32, KEY_WOW64_32KEY), ERROR_SUCCESS);
  LSTATUS rc;
  // The 64-bit view flag reaches the value written through the 32-bit flag, and so does the plain
  // path below.
  EXPECT_EQ(read_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQViews", L"v", KEY_WOW64_64KEY, &rc), 32u);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(read_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQViews", L"v", 0, &rc), 32u);
  // No redirected copy of the key exists under WOW6432Node.
  read_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\KQViews", L"v", 0, &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
}

class BackupRestore : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    // The locked key can be read by everyone and written by no one.
    return kq::testing::json(R"({"registry": {"HKLM\\SOFTWARE\\KQLocked": {"@sd": "read=everyone;write=none"}}})");
  }
};

TEST_F(BackupRestore, BackupSemanticsPassOverTheKeysRulesForPrivilegedProcesses) {
  EXPECT_EQ(write_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLocked", L"v", 1, 0), ERROR_ACCESS_DENIED);
  // Creating a subkey under the locked key is refused as well.
  EXPECT_EQ(write_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLocked\\Child", L"v", 1, 0), ERROR_ACCESS_DENIED);
  // With backup-restore semantics the same writes succeed, and the child key is created along the
  // way.
  ASSERT_EQ(write_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLocked", L"v", 1, 0, REG_OPTION_BACKUP_RESTORE),
            ERROR_SUCCESS);
  ASSERT_EQ(write_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLocked\\Child", L"v", 2, 0, REG_OPTION_BACKUP_RESTORE),
            ERROR_SUCCESS);
  LSTATUS rc;
  // Reading needs no option, since the key grants read access to everyone.
  EXPECT_EQ(read_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLocked", L"v", 0, &rc), 1u);
  EXPECT_EQ(read_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLocked\\Child", L"v", 0, &rc), 2u);
}

}  // namespace
