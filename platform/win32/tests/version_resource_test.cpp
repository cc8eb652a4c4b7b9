#include <windows.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"

namespace fs = std::filesystem;

namespace {

class VersionResource : public kq::testing::MachineTest {
 protected:
  // Copies a binary of the build into the machine at a Windows path.
  void install(const std::string& program, const std::wstring& at) {
    fs::create_directories(fs::path(host(at)).parent_path());
    fs::copy_file(bin_dir() + "/" + program, host(at), fs::copy_options::overwrite_existing);
  }
  std::vector<BYTE> block(const wchar_t* path) {
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> data(size);
    if (size) {
      EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, data.data()));
    }
    return data;
  }
};

TEST_F(VersionResource, FixedInfoStringsAndTranslationOfABinary) {
  install("kq_versioned", L"C:\\Program Files\\Probe\\probe.exe");
  std::vector<BYTE> data = block(L"C:\\Program Files\\Probe\\probe.exe");
  ASSERT_FALSE(data.empty()) << GetLastError();

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, DWORD(VS_FFI_SIGNATURE));
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD(3 << 16 | 14));
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD(159 << 16 | 2653));
  EXPECT_EQ(fixed->dwProductVersionMS, DWORD(3 << 16 | 14));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

  DWORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &len));
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(*translation, 0x04B00409u);

  struct Case {
    const wchar_t* sub_block;
    const wchar_t* text;
  } cases[] = {
      {L"\\StringFileInfo\\040904B0\\CompanyName", L"Zentu Software"},
      {L"\\stringfileinfo\\040904b0\\productname", L"Version probe"},  // names match without case
      {L"\\StringFileInfo\\040904B0\\FileDescription", L"Caf\u00e9 probe"},
  };
  for (const auto& c : cases) {
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(data.data(), c.sub_block, reinterpret_cast<LPVOID*>(&text), &len)) << c.sub_block;
    EXPECT_EQ(std::wstring(text), c.text);
    EXPECT_EQ(len, wcslen(c.text) + 1) << "a text's length counts its terminator";
  }
  LPVOID nothing = nullptr;
  EXPECT_FALSE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\LegalCopyright", &nothing, &len));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(len, 0u);
}

TEST_F(VersionResource, FilesWithoutAResourceFailAsWindowsDoes) {
  install("kq_file_holder", L"C:\\Tools\\plain.exe");
  std::ofstream(host(L"C:\\Tools\\notes.txt")) << "not a binary";
  struct Case {
    const wchar_t* path;
    DWORD error;
  } cases[] = {
      {L"C:\\Tools\\plain.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {L"C:\\Tools\\notes.txt", ERROR_BAD_EXE_FORMAT},
      {L"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    DWORD handle;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path, &handle), 0u) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
    BYTE buf[16];
    EXPECT_FALSE(GetFileVersionInfoW(c.path, 0, sizeof buf, buf));
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

}  // namespace
