// Security descriptors: SDDL text, the binary form, and the descriptors of files.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>

#include "kq/testing/file_system.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/ordinary_owner.h"

namespace {

std::wstring text_of(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info) {
  LPWSTR s = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, info, &s, nullptr));
  std::wstring out = s ? s : L"";
  LocalFree(s);
  return out;
}

constexpr SECURITY_INFORMATION kAll = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

TEST(SecurityDescriptor, SddlRoundTripsThroughTheBinaryForm) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {L"O:BAG:SYD:AI(D;;0x10;;;WD)(A;ID;0x1200a9;;;BU)", L"O:BAG:SYD:AI(D;;RP;;;WD)(A;ID;0x1200a9;;;BU)"},
      {L"O:S-1-5-21-1-2-3-1001D:(A;;GRGX;;;S-1-5-21-1-2-3-1001)", L"O:S-1-5-21-1-2-3-1001D:(A;;0xa0000000;;;S-1-5-21-1-2-3-1001)"},
      // An entry with no rights.
      {L"D:P(A;CIOI;FA;;;SY)(A;;;;;BU)", L"D:P(A;OICI;FA;;;SY)(A;;0x0;;;BU)"},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.in, SDDL_REVISION_1, &sd, &size)) << c.in;
    EXPECT_TRUE(IsValidSecurityDescriptor(sd));
    EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
    EXPECT_EQ(text_of(sd, kAll), c.out);
    LocalFree(sd);
  }
  for (const wchar_t* bad : {L"D:(A;;FA;;;XX)", L"D:(Q;;FA;;;SY)", L"D:(A;;FA;;SY)", L"Z:SY", L"D:(A;;FA;;;SY"}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &sd, nullptr)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(SecurityDescriptor, PartsAndControl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:PAI(A;OICI;FA;;;SY)", SDDL_REVISION_1, &sd,
                                                                  nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_EQ(control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_SELF_RELATIVE),
            SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_SELF_RELATIVE);
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = TRUE, present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &group, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  LPWSTR s = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &s));
  EXPECT_STREQ(s, L"S-1-5-32-544");
  LocalFree(s);
  EXPECT_EQ(group, nullptr);
  EXPECT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  LocalFree(sd);
}

// A file's descriptor is kept in a user extended attribute of it.
class FileSecurity : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (!kq::testing::keeps_user_xattrs(root())) {
      GTEST_SKIP() << kq::testing::lacks(root(), "keeps no user extended attributes");
    }
  }
  std::wstring of(const wchar_t* path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    std::wstring t = sd ? text_of(sd, DACL_SECURITY_INFORMATION) : L"";
    LocalFree(sd);
    return t;
  }
};

TEST_F(FileSecurity, ProtectedDaclIsStoredAndInheritedBelow) {
  namespace fs = std::filesystem;
  fs::create_directories(host(L"C:\\Data\\Sub"));
  std::ofstream(host(L"C:\\Data\\a.txt")) << "a";
  std::ofstream(host(L"C:\\Data\\Sub\\b.txt")) << "b";
  // What everything has before: inherited from C:\.
  EXPECT_EQ(of(L"C:\\Data\\a.txt"), L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");

  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)",
                                                                  SDDL_REVISION_1, &sd, nullptr));
  BOOL present, defaulted;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  wchar_t folder[] = L"C:\\Data";
  SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  ASSERT_EQ(TreeSetNamedSecurityInfoW(folder, SE_FILE_OBJECT, info, nullptr, nullptr, dacl, nullptr, TREE_SEC_INFO_SET,
                                      nullptr, ProgressInvokeNever, nullptr),
            ERROR_SUCCESS);
  LocalFree(sd);
  EXPECT_EQ(of(L"C:\\Data"), L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(of(L"C:\\Data\\Sub"), L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");
  EXPECT_EQ(of(L"C:\\Data\\Sub\\b.txt"), L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  // A file created afterwards inherits the same.
  std::ofstream(host(L"C:\\Data\\new.txt")) << "n";
  EXPECT_EQ(of(L"C:\\Data\\new.txt"), L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");

  wchar_t missing[] = L"C:\\Data\\none";
  EXPECT_EQ(SetNamedSecurityInfoW(missing, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(SetNamedSecurityInfoW(folder, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(FileSecurity, ANewFolderTakesTheDescriptorItIsCreatedWith) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;GA;;;SY)", SDDL_REVISION_1, &sd,
                                                                  nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Private", &sa));
  LocalFree(sd);
  EXPECT_EQ(of(L"C:\\Private"), L"D:PAI(A;OICI;GA;;;SY)");
  std::ofstream(host(L"C:\\Private\\file.bin")) << "x";
  EXPECT_EQ(of(L"C:\\Private\\file.bin"), L"D:AI(A;ID;GA;;;SY)");
  // Without attributes a folder inherits from its parent.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Private\\Inner", nullptr));
  EXPECT_EQ(of(L"C:\\Private\\Inner"), L"D:AI(A;OICIID;GA;;;SY)");
  // An existing folder is not made again, whatever the attributes.
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Private", &sa));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(FileSecurity, ANewFileTakesTheDescriptorItIsCreatedWith) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;;;;BU)", SDDL_REVISION_1, &sd,
                                                                  nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::ofstream(host(L"C:\\old.txt")) << "o";
  const std::wstring inherited = of(L"C:\\old.txt");
  struct Case {
    const wchar_t* path;
    DWORD disposition;
    bool created;
  } cases[] = {
      {L"C:\\new.txt", CREATE_NEW, true},
      {L"C:\\always.txt", OPEN_ALWAYS, true},
      {L"C:\\replaced.txt", CREATE_ALWAYS, true},
      // An existing file keeps its descriptor, whatever the disposition.
      {L"C:\\old.txt", OPEN_ALWAYS, false},
      {L"C:\\old.txt", CREATE_ALWAYS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.disposition);
    HANDLE h = CreateFileW(c.path, GENERIC_WRITE, 0, &sa, c.disposition, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(of(c.path), c.created ? L"D:PAI(A;;FA;;;SY)(A;;0x0;;;BU)" : inherited);
  }
  LocalFree(sd);

  // A descriptor that cannot be applied leaves no file behind.
  alignas(8) BYTE junk[64] = {};
  SECURITY_ATTRIBUTES bad{sizeof bad, junk, FALSE};
  EXPECT_EQ(CreateFileW(L"C:\\junk.txt", GENERIC_WRITE, 0, &bad, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  EXPECT_EQ(GetFileAttributesW(L"C:\\junk.txt"), INVALID_FILE_ATTRIBUTES);
}

// Windows keeps a read-only file's descriptor changeable; Linux refuses its owner the
// extended attribute that holds it until the file may be written again. Run as an
// ordinary owner (root passes that check): a file created read-only with a descriptor, a
// read-only file's descriptor set, and a tree's set over read-only files and a folder that
// an older build made read-only through its mode.
TEST_F(FileSecurity, AReadOnlyFilesDescriptorChangesAndTheFileStaysReadOnly) {
  namespace fs = std::filesystem;
  fs::create_directories(host(L"C:\\Locked\\Old"));
  std::ofstream(host(L"C:\\Locked\\Old\\kept.txt")) << "k";
  ASSERT_TRUE(SetFileAttributesW(L"C:\\Locked\\Old\\kept.txt", FILE_ATTRIBUTE_READONLY));
  fs::permissions(host(L"C:\\Locked\\Old"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                                  SDDL_REVISION_1, &sd, nullptr));
  BOOL present, defaulted;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::string why;
  const bool ran = kq::testing::as_ordinary_owner([&] {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE h = CreateFileW(L"C:\\Locked\\made.txt", GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    EXPECT_EQ(of(L"C:\\Locked\\made.txt"), L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

    wchar_t made[] = L"C:\\Locked\\made.txt";
    EXPECT_EQ(SetNamedSecurityInfoW(made, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(of(made), L"D:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)");

    wchar_t folder[] = L"C:\\Locked";
    EXPECT_EQ(TreeSetNamedSecurityInfoW(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, dacl, nullptr, TREE_SEC_INFO_SET, nullptr, ProgressInvokeNever,
                                        nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(of(L"C:\\Locked\\Old"), L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");
    EXPECT_EQ(of(L"C:\\Locked\\Old\\kept.txt"), L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
    for (const wchar_t* path : {L"C:\\Locked\\made.txt", L"C:\\Locked\\Old\\kept.txt", L"C:\\Locked\\Old"}) {
      EXPECT_TRUE(GetFileAttributesW(path) & FILE_ATTRIBUTE_READONLY) << path;
    }
    EXPECT_EQ(CreateFileW(made, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }, &why);
  LocalFree(sd);
  fs::permissions(host(L"C:\\Locked\\Old"), fs::perms::owner_write, fs::perm_options::add);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
