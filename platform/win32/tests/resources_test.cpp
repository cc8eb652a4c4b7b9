// Resources of loaded modules: the version resource of a binary, reached through the
// resource functions as a mapped image's resource directory is.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"

namespace fs = std::filesystem;

namespace {

class ResourcesTest : public kq::testing::MachineTest {
 protected:
  // Copies the built module into the guest's C:\Probe, overwriting any copy an earlier test left
  // there, and loads it. Callers check the returned handle for null.
  HMODULE load_versioned_module() {
    fs::create_directories(host(L"C:\\Probe"));
    fs::copy_file(bin_dir() + "/libkqversionedmodule.so", host(L"C:\\Probe\\libkqversionedmodule.so"),
                  fs::copy_options::overwrite_existing);
    return LoadLibraryW(L"C:\\Probe\\kqversionedmodule.dll");
  }
};

TEST_F(ResourcesTest, TheVersionResourceOfALoadedModule) {
  HMODULE module = load_versioned_module();
  ASSERT_NE(module, nullptr) << GetLastError();

  std::vector<ULONG_PTR> types;
  ASSERT_TRUE(EnumResourceTypesW(
      module,
      [](HMODULE, LPWSTR type, LONG_PTR out) {
        reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(reinterpret_cast<ULONG_PTR>(type));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&types)));
  // Integer resource types arrive as their numeric value, so RT_VERSION shows up as 16, and no
  // other type may be present.
  EXPECT_EQ(types, std::vector<ULONG_PTR>{16});
  std::vector<ULONG_PTR> names;
  ASSERT_TRUE(EnumResourceNamesW(
      module, RT_VERSION,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
        reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(reinterpret_cast<ULONG_PTR>(name));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&names)));
  // The one version resource is named by the integer VS_VERSION_INFO, which is 1.
  EXPECT_EQ(names, std::vector<ULONG_PTR>{VS_VERSION_INFO});

  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  ASSERT_NE(found, nullptr) << GetLastError();
  // LockResource on the loaded resource gives a pointer to the raw block inside the module.
  const void* block = LockResource(LoadResource(module, found));
  ASSERT_NE(block, nullptr);
  DWORD size = SizeofResource(module, found);
  // The block GetFileVersionInfoW gives for the module's file.
  std::vector<BYTE> from_file(GetFileVersionInfoSizeW(L"C:\\Probe\\libkqversionedmodule.so", nullptr));
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\Probe\\libkqversionedmodule.so", 0, static_cast<DWORD>(from_file.size()),
                                  from_file.data()));
  // The block reached through the module must match, byte for byte, the block GetFileVersionInfoW
  // reads from the file.
  ASSERT_EQ(size, from_file.size());
  EXPECT_EQ(std::memcmp(block, from_file.data(), size), 0);
  wchar_t* text = nullptr;
  UINT length = 0;
  // VerQueryValueW reads the string straight from the locked block, under the language and code
  // page named in the path.
  ASSERT_TRUE(VerQueryValueW(block, L"\\StringFileInfo\\040904B0\\ProductId", reinterpret_cast<LPVOID*>(&text), &length));
  EXPECT_EQ(std::wstring(text), L"zentu-probe");
  // The same block on every lookup, for the life of the process.
  EXPECT_EQ(LockResource(LoadResource(module, FindResourceW(module, MAKEINTRESOURCEW(1), RT_VERSION))), block);
  FreeLibrary(module);
}

TEST_F(ResourcesTest, LookupsThatFail) {
  HMODULE module = load_versioned_module();
  ASSERT_NE(module, nullptr) << GetLastError();
  HMODULE without = GetModuleHandleW(L"kernel32.dll");  // a library without a version resource
  ASSERT_NE(without, nullptr);
  // Each case is a lookup that must fail, with the last error it must leave. A null module
  // searches the calling program's own image. Type 3 and name 2 are absent from the module. The
  // string name VERSION does not match the integer name 1.
  struct Case {
    HMODULE module;
    LPCWSTR name, type;
    DWORD error;
  } cases[] = {
      {without, MAKEINTRESOURCEW(1), RT_VERSION, ERROR_RESOURCE_DATA_NOT_FOUND},
      {nullptr, MAKEINTRESOURCEW(1), RT_VERSION, ERROR_RESOURCE_DATA_NOT_FOUND},  // this test program
      {module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(3), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {module, MAKEINTRESOURCEW(2), RT_VERSION, ERROR_RESOURCE_NAME_NOT_FOUND},
      {module, L"VERSION", RT_VERSION, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // Clearing the error first keeps a stale code from satisfying the check below.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(c.module, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The stop callback refuses the first type it sees, so enumeration ends at once with
  // ERROR_RESOURCE_ENUM_USER_STOP. A module with no resources fails with
  // ERROR_RESOURCE_DATA_NOT_FOUND before the callback is ever called.
  auto stop = [](HMODULE, LPWSTR, LONG_PTR) { return FALSE; };
  EXPECT_FALSE(EnumResourceTypesW(module, stop, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_ENUM_USER_STOP));
  EXPECT_FALSE(EnumResourceTypesW(without, stop, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
  FreeLibrary(module);
}

TEST_F(ResourcesTest, AllowSetForegroundWindowAcceptsProcessesOfTheMachine) {
  EXPECT_TRUE(AllowSetForegroundWindow(GetCurrentProcessId()));
  EXPECT_TRUE(AllowSetForegroundWindow(ASFW_ANY));
  EXPECT_FALSE(AllowSetForegroundWindow(0x7FFFFFF0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace

namespace {

// A resource file and a binary loaded as data; the string table LoadStringW reads.
TEST_F(ResourcesTest, FilesLoadedAsDataAndTheirStringTables) {
  fs::create_directories(host(L"C:\\Probe"));
  {
    // texts.dll is a JSON resource file of string ids, not a binary. Id 8 holds an empty string
    // and id 9 a non-ASCII one.
    std::FILE* f = std::fopen(host(L"C:\\Probe\\texts.dll").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"strings": {"7": "Seven", "8": "", "9": "Ne\u00fcn"}})", f);
    std::fclose(f);
    // broken.dll holds plain text, which the loader must reject.
    f = std::fopen(host(L"C:\\Probe\\broken.dll").c_str(), "wb");
    std::fputs("not a resource file", f);
    std::fclose(f);
  }
  // Both data flags together ask for a resource-only load.
  const DWORD as_data = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  HMODULE texts = LoadLibraryExW(L"C:\\Probe\\texts.dll", nullptr, as_data);
  ASSERT_NE(texts, nullptr) << GetLastError();
  // A handle from a data load has low bits set, which sets it apart from the base address of a
  // mapped image.
  EXPECT_NE(reinterpret_cast<ULONG_PTR>(texts) & 3, 0u);  // marked as data, as on Windows

  wchar_t buffer[8];
  // The return is the number of characters copied, not counting the terminator: 5 for Seven.
  EXPECT_EQ(LoadStringW(texts, 7, buffer, 8), 5);
  EXPECT_STREQ(buffer, L"Seven");
  // With room for 4 characters, 3 are copied and the fourth slot takes the terminator.
  EXPECT_EQ(LoadStringW(texts, 7, buffer, 4), 3);  // cut to fit, terminated
  EXPECT_STREQ(buffer, L"Sev");
  // Characters are counted as wide characters, so Neün counts as 4.
  EXPECT_EQ(LoadStringW(texts, 9, buffer, 8), 4);
  EXPECT_STREQ(buffer, L"Ne\u00fcn");
  const wchar_t* pointer = nullptr;
  // A buffer length of 0 asks for a pointer to the resource's own text instead of a copy. That
  // text is not terminated, so only the returned length of it is read.
  EXPECT_EQ(LoadStringW(texts, 7, reinterpret_cast<LPWSTR>(&pointer), 0), 5);  // the resource itself
  EXPECT_EQ(std::wstring(pointer, 5), L"Seven");
  // An empty string (id 8) fails just like an id that does not exist (10).
  for (UINT missing : {8u, 10u}) {
    EXPECT_EQ(LoadStringW(texts, missing, buffer, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  }
  // A data load exports nothing.
  EXPECT_EQ(GetProcAddress(texts, "LoadStringW"), nullptr);
  // The resource file holds strings only, so a version lookup fails at the type.
  EXPECT_EQ(FindResourceW(texts, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(texts));

  // A file that is neither, one that does not exist, and a binary without string table.
  EXPECT_EQ(LoadLibraryExW(L"C:\\Probe\\broken.dll", nullptr, as_data), nullptr);
  // Text that is neither a resource file nor a binary gives ERROR_BAD_EXE_FORMAT. A file that does
  // not exist gives ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(LoadLibraryExW(L"C:\\Probe\\absent.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  fs::copy_file(bin_dir() + "/libkqversionedmodule.so", host(L"C:\\Probe\\versioned.dll"),
                fs::copy_options::overwrite_existing);
  HMODULE binary = LoadLibraryExW(L"C:\\Probe\\versioned.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(binary, nullptr) << GetLastError();
  EXPECT_NE(FindResourceW(binary, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  // The binary has a version resource but no string table, so LoadStringW fails at the type, not
  // at the name.
  EXPECT_EQ(LoadStringW(binary, 7, buffer, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(binary));
  // The image's network-profile module, in the 64-bit system folder.
  PVOID redirection = nullptr;
  // Redirection is turned off only around the load, so the bare name is looked up in the 64-bit
  // system folder. It is turned back on only if turning it off worked, and before the assertion: a
  // failing ASSERT returns and would skip the restore.
  const BOOL disabled = Wow64DisableWow64FsRedirection(&redirection);
  HMODULE profiles = LoadLibraryExW(L"netprofmsvc.dll", nullptr, as_data);
  if (disabled) Wow64RevertWow64FsRedirection(redirection);
  ASSERT_NE(profiles, nullptr) << GetLastError();
  // Network has 7 characters, which with the terminator fill the 8-slot buffer exactly.
  EXPECT_EQ(LoadStringW(profiles, 200, buffer, 8), 7);
  EXPECT_STREQ(buffer, L"Network");
  FreeLibrary(profiles);
}

}  // namespace
