// Modules: LoadLibraryW of the maker's libraries from the program and system folders.
#include <psapi.h>
#include <wtsapi32.h>

#include "kq/machine/text.h"
#include "proc_fixture.h"

namespace kq::testing {
namespace {

class ModuleTest : public ProcessMachineTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = ProcessMachineTest::image_overrides();
    // This test binary's folder is System32: the system folder.
    image["libraries"].append(json(R"({"folder": "C:\\Windows\\System32", "names": ["tykexample"]})"));
    return image;
  }

  std::string run(const std::wstring& line) {
    Child c = start(line);
    std::string out = read_all(c.out);
    finish(c);
    close(c);
    return out;
  }
};

TEST_F(ModuleTest, LoadsFromTheProgramFolderThenTheSystemFolder) {
  // A program loads the library linked into its own folder and finds its factory.
  EXPECT_EQ(run(child(L"load tykexample.dll")), "7e57ab1e C:\\Program Files\\KqTest\\tykexample.dll\n");
  // A 32-bit one without it in its folder gets the system folder's, redirected.
  EXPECT_EQ(run(L"\"" + std::wstring(kChild32) + L"\" load TykExample.dll"),
            "7e57ab1e C:\\Windows\\SysWOW64\\tykexample.dll\n");
  EXPECT_EQ(run(child(L"load absent.dll")), "error 126\n");
}

TEST_F(ModuleTest, LoadFreeAndLookUp) {
  HMODULE a = LoadLibraryW(L"tykexample.dll");
  ASSERT_NE(a, nullptr) << GetLastError();
  using Create = void* (*)();
  auto create = reinterpret_cast<Create>(GetProcAddress(a, "tykexample_create"));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(*static_cast<unsigned*>(create()), 0x7E57AB1Eu);
  EXPECT_EQ(GetProcAddress(a, "no_such_export"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // A full path loads that file; the same library is the same module, counted.
  HMODULE b = LoadLibraryW(L"C:\\Windows\\System32\\tykexample");
  EXPECT_EQ(b, a);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(a, path, MAX_PATH);
  EXPECT_EQ(std::wstring(path, n), L"C:\\Windows\\System32\\tykexample.dll");
  n = K32GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<LPVOID>(create), path, MAX_PATH);
  EXPECT_EQ(std::wstring(path, n), L"\\Device\\HarddiskVolume3\\Windows\\System32\\tykexample.dll");
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(GetModuleHandleW(L"tykexample.dll"), a);
  EXPECT_TRUE(FreeLibrary(a));

  for (const wchar_t* missing : {L"absent.dll", L"C:\\Program Files\\KqTest\\absent.dll", L"C:\\NoFolder\\x.dll"}) {
    EXPECT_EQ(LoadLibraryW(missing), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << text::to_utf8(missing);
  }
}

TEST_F(ModuleTest, SystemLibrariesAreTheStandIn) {
  HMODULE k = LoadLibraryW(L"KERNEL32.DLL");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "CreateProcessW")), reinterpret_cast<void*>(&CreateProcessW));
  EXPECT_EQ(GetProcAddress(LoadLibraryW(L"wtsapi32"), "WTSQueryUserToken"),
            reinterpret_cast<FARPROC>(&WTSQueryUserToken));
  EXPECT_TRUE(FreeLibrary(k));
}

}  // namespace
}  // namespace kq::testing
