// The small Windows helpers: JSON text, language tags, the file output stream, WOW64
// redirection, the common-library scope, folder protection and the loader-lock check.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "utils/basics_initializer.h"
#include "utils/file_output_stream.h"
#include "utils/fs_redirection.h"
#include "utils/json_helpers.h"
#include "utils/language_tag.h"
#include "utils/loader_lock.h"
#include "utils/secure_folder.h"

namespace {

namespace fs = std::filesystem;
using kq::testing::json;

// Fixture that adds a reader for a file's DACL in SDDL form.
class Helpers : public kq::testing::MachineTest {
 protected:
  std::wstring dacl_of(const wchar_t* path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &sd) != ERROR_SUCCESS)
      return L"<none>";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    std::wstring out = text ? text : L"";
    LocalFree(text);
    LocalFree(sd);
    return out;
  }
};

// Compact text sorts keys ("a" comes before "b" though it was set later). set_error with code 0
// turns even an object into null, and an empty description omits that member. 0x80070005 is
// written as the unsigned 2147942405.
TEST(Json, CompactTextAndErrorObjects) {
  Json::Value v;
  v["b"] = 1;
  v["a"]["list"].append("x");
  EXPECT_EQ(tyk::json::to_compact_string(v), R"({"a":{"list":["x"]},"b":1})");
  Json::Value e(Json::objectValue);
  tyk::json::set_error(e, 0, "ignored");
  EXPECT_TRUE(e.isNull());
  tyk::json::set_error(e, 0x80070005, "Access denied");
  EXPECT_EQ(tyk::json::to_compact_string(e), R"({"code":2147942405,"description":"Access denied"})");
  Json::Value bare;
  tyk::json::set_error(bare, 5, "");
  EXPECT_EQ(tyk::json::to_compact_string(bare), R"({"code":5})");
}

// Each tag starts as "stale" to show it is always overwritten: 0x0009 still yields "en" but
// returns false, and an unknown LCID clears the tag.
TEST_F(Helpers, LanguageTags) {
  struct Case {
    LCID lcid;
    bool ok;
    const char* tag;
  } cases[] = {{0x0409, true, "en-us"}, {0x0c0a, true, "es-es"}, {0x0009, false, "en"}, {0x0999, false, ""}};
  for (const auto& c : cases) {
    std::string tag = "stale";
    EXPECT_EQ(get_language_tag(c.lcid, tag), c.ok) << c.lcid;
    EXPECT_EQ(tag, c.tag) << c.lcid;
  }
}

// A null buffer with size 5 and a zero-size write add nothing, so the size is 3 + 2 = 5. The file
// can be read while the stream is open, and it holds "abcde" once the stream is destroyed.
TEST_F(Helpers, FileOutputStreamWritesAndSizes) {
  {
    tyk::net::SimpleFileOutputStream stream(L"C:\\ProgramData\\download.bin");
    stream.Write("abc", 3);
    stream.Write(nullptr, 5);
    stream.Write("de", 0);
    stream.Write("de", 2);
    EXPECT_EQ(stream.GetSize(), 5);
    // Open for writing, shared for reading, while the stream lives.
    std::ifstream in(host(L"C:\\ProgramData\\download.bin"));
    EXPECT_TRUE(in.good());
  }
  std::ifstream in(host(L"C:\\ProgramData\\download.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcde");

  // A stream with no file throws on Write with no_code. A path in a missing folder throws from the
  // constructor with ERROR_PATH_NOT_FOUND.
  tyk::net::SimpleFileOutputStream none;
  try {
    none.Write("x", 1);
    ADD_FAILURE();
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), tyk::exceptions::no_code);
    EXPECT_STREQ(e.what(), "No file was attached to SimpleFileOutputStream object");
  }
  try {
    tyk::net::SimpleFileOutputStream bad(L"C:\\No\\Such\\Folder\\f.bin");
    ADD_FAILURE();
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_PATH_NOT_FOUND));
    EXPECT_STREQ(e.what(), "Cannot create 'C:\\No\\Such\\Folder\\f.bin', file for writing.");
  }
}

// The file is found in System32 both inside the fs_redirection_auto scope and after it ends.
TEST_F(Helpers, RedirectionScopeChangesNothingInA64BitProcess) {
  fs::create_directories(host(L"C:\\Windows\\System32"));
  std::ofstream(host(L"C:\\Windows\\System32\\only64.txt")) << "x";
  {
    tyk::files::fs_redirection_auto scope;
    EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\only64.txt"), INVALID_FILE_ATTRIBUTES);
  }
  EXPECT_NE(GetFileAttributesW(L"C:\\Windows\\System32\\only64.txt"), INVALID_FILE_ATTRIBUTES);
}

// Links the stub library into the machine's System32 under the name libtykbasics.so, so
// initializer loads the stub; the stub logs its calls in the registry value read by calls().
class Basics : public Helpers {
 protected:
  void SetUp() override {
    Helpers::SetUp();
    fs::create_directories(host(L"C:\\Windows\\System32"));
    fs::create_symlink(fs::path(bin_dir()) / "libfw_basics_stub.so", host(L"C:\\Windows\\System32") + "/libtykbasics.so");
  }
  // size is given in bytes, as RegGetValueW expects; if Calls is missing, the zeroed buffer gives
  // an empty string.
  static std::wstring calls() {
    wchar_t buf[1024] = {};
    DWORD size = sizeof buf;
    RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqTest\\Basics", L"Calls", RRF_RT_REG_SZ, nullptr, buf, &size);
    return buf;
  }
};

// A successful scope logs four calls in order. After Calls is cleared and InitResult is set to 17,
// the constructor throws with that code, and the log lacks only the "free 0" entry.
TEST_F(Basics, InitialisesForItsScopeAndUndoesAFailedStart) {
  { tyk::basics::initializer scope; }
  EXPECT_EQ(calls(), L"main 1;init 4;free 0;main 0;");

  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqTest\\Basics", L"Calls");
  DWORD failure = 17;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqTest\\Basics", L"InitResult", REG_DWORD, &failure, sizeof failure);
  try {
    tyk::basics::initializer scope;
    ADD_FAILURE();
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), 17u);
    EXPECT_STREQ(e.what(), "basicssInit 4");
  }
  EXPECT_EQ(calls(), L"main 1;init 4;main 0;");
}

// secure_folder puts a protected DACL (P) granting SY and BA full access on the root, and the
// subfolder and file get the same entries as inherited (ID). Success leaves the last error at 0; a
// missing folder gives false with ERROR_FILE_NOT_FOUND.
TEST_F(Helpers, SecureFolderProtectsTheTree) {
  fs::create_directories(host(L"C:\\ProgramData\\Kq\\logs"));
  std::ofstream(host(L"C:\\ProgramData\\Kq\\logs\\a.log")) << "a";
  ASSERT_TRUE(tyk::systools::secure_folder(L"C:\\ProgramData\\Kq"));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(dacl_of(L"C:\\ProgramData\\Kq"), L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(dacl_of(L"C:\\ProgramData\\Kq\\logs"), L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");
  EXPECT_EQ(dacl_of(L"C:\\ProgramData\\Kq\\logs\\a.log"), L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  EXPECT_FALSE(tyk::systools::secure_folder(L"C:\\ProgramData\\Missing"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// service_owned_folder gives SY full access and gives BA and BU the narrower 0x1200a9 mask.
TEST_F(Helpers, AServiceOwnedFolderIsWrittenByTheServiceAloneAndReadByEverybody) {
  const std::wstring folder = L"C:\\ProgramData\\Kq\\scripts";
  fs::create_directories(host(L"C:\\ProgramData\\Kq"));
  ASSERT_TRUE(tyk::systools::service_owned_folder(folder));
  EXPECT_EQ(dacl_of(folder.c_str()), L"D:PAI(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BA)(A;OICI;0x1200a9;;;BU)");
  // A folder somebody made before is taken over, with what it holds.
  std::ofstream(host(folder + L"\\planted.ps1")) << "x";
  // Replaces the folder's DACL and marks it unprotected, so the next call has to restore the
  // protected DACL rather than find it already in place.
  ASSERT_TRUE(SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr) == ERROR_SUCCESS);
  ASSERT_TRUE(tyk::systools::service_owned_folder(folder));
  EXPECT_EQ(dacl_of(folder.c_str()), L"D:PAI(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BA)(A;OICI;0x1200a9;;;BU)");
  // The planted file inherits the same entries. With a missing parent, the call returns false with
  // ERROR_PATH_NOT_FOUND, unlike secure_folder's ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(dacl_of((folder + L"\\planted.ps1").c_str()), L"D:AI(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BA)(A;ID;0x1200a9;;;BU)");
  EXPECT_FALSE(tyk::systools::service_owned_folder(L"C:\\ProgramData\\Missing\\scripts"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// ensure_ntdll_functions returns true only on the thread holding the loader lock. It is false
// before the lock and true once LdrLockLoaderLock returns 0. Meanwhile it is false on a second
// thread, and it is false again after unlocking.
TEST_F(Helpers, LoaderLockIsHeldOnlyWhereItWasTaken) {
  const auto& ntdll = tyk::systools::ntdll_loader_functions();
  EXPECT_TRUE(ntdll.loader_functions_found);
  EXPECT_FALSE(tyk::systools::ensure_ntdll_functions());
  PVOID cookie = nullptr;
  ULONG disposition = 0;
  ASSERT_EQ(ntdll.LdrLockLoaderLock(0, &disposition, &cookie), 0);
  EXPECT_TRUE(tyk::systools::ensure_ntdll_functions());
  std::thread([] { EXPECT_FALSE(tyk::systools::ensure_ntdll_functions()); }).join();
  ntdll.LdrUnlockLoaderLock(0, cookie);
  EXPECT_FALSE(tyk::systools::ensure_ntdll_functions());
}

}  // namespace
