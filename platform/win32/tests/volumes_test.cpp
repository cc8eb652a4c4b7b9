#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace {

using Volumes = kq::testing::MachineTest;

// The texts of a zero-separated list.
std::vector<std::wstring> texts(const wchar_t* list, DWORD count) {
  std::vector<std::wstring> out;
  for (DWORD i = 0; i < count && list[i];) {
    out.emplace_back(list + i);
    i += static_cast<DWORD>(out.back().size()) + 1;
  }
  return out;
}

TEST_F(Volumes, EveryVolumeHasItsDeviceAndMountPoints) {
  wchar_t name[64];
  HANDLE find = FindFirstVolumeW(name, 64);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::map<std::wstring, std::wstring> mounts;  // device -> first mount point
  std::wstring c_volume;
  do {
    std::wstring volume(name);
    ASSERT_EQ(volume.rfind(L"\\\\?\\Volume{", 0), 0u) << volume;
    ASSERT_EQ(volume.back(), L'\\');
    wchar_t device[MAX_PATH];
    std::wstring bare = volume.substr(4, volume.size() - 5);
    DWORD n = QueryDosDeviceW(bare.c_str(), device, MAX_PATH);
    ASSERT_GT(n, 0u) << GetLastError();
    EXPECT_EQ(n, wcslen(device) + 2) << "the count holds both terminating zeros";

    DWORD needed = 0;
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(volume.c_str(), nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    std::vector<wchar_t> paths(needed);
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(volume.c_str(), paths.data(), needed, &needed));
    auto list = texts(paths.data(), needed);
    mounts[device] = list.empty() ? L"" : list[0];
    if (!list.empty() && list[0] == L"C:\\") c_volume = volume;
  } while (FindNextVolumeW(find, name, 64));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindVolumeClose(find));

  std::map<std::wstring, std::wstring> expected = {{L"\\Device\\HarddiskVolume1", L""},
                                                   {L"\\Device\\HarddiskVolume2", L""},
                                                   {L"\\Device\\HarddiskVolume3", L"C:\\"}};
  EXPECT_EQ(mounts, expected);

  wchar_t found[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", found, 64));
  EXPECT_EQ(found, c_volume);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(L"C:", found, 64)) << "a mount point ends with a backslash";
  ASSERT_TRUE(GetVolumePathNameW(L"c:\\Windows\\System32\\missing.dll", found, 64));
  EXPECT_STREQ(found, L"C:\\");
}

TEST_F(Volumes, DosDeviceNamesAndTheirFailures) {
  wchar_t device[MAX_PATH];
  ASSERT_EQ(QueryDosDeviceW(L"c:", device, MAX_PATH), wcslen(L"\\Device\\HarddiskVolume3") + 2);
  EXPECT_STREQ(device, L"\\Device\\HarddiskVolume3");

  EXPECT_EQ(QueryDosDeviceW(L"D:", device, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(QueryDosDeviceW(L"C:", device, 5), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

  // Without a name: every drive and volume name.
  std::vector<wchar_t> all(4096);
  DWORD n = QueryDosDeviceW(nullptr, all.data(), static_cast<DWORD>(all.size()));
  ASSERT_GT(n, 0u);
  auto names = texts(all.data(), n);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_NE(std::find(names.begin(), names.end(), L"C:"), names.end());

  wchar_t label[32], fs[16];
  DWORD serial = 0, max_component = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", label, 32, &serial, &max_component, &flags, fs, 16));
  EXPECT_STREQ(label, L"Windows");
  EXPECT_STREQ(fs, L"NTFS");
  EXPECT_EQ(serial, 1785396798u);
  EXPECT_EQ(max_component, 255u);
}

}  // namespace
