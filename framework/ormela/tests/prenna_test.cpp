// The installer service: its per-product files, the products it installed, the pending
// restart, and runs of its stand-in program in a job.
#include <gtest/gtest.h>

#include "exceptions/exceptions.h"
#include "installer_fixture.h"
#include "kq/testing/eventually.h"
#include "ormela/prenna.h"
#include "utils/registry.h"

namespace {

using ormela_test::kPrennaFolder;
using ormela_test::kPrennaIni;
namespace prenna = tyk::prenna;

// The pending operation is the presence of this file. Tests create it with an empty operations
// list and watch whether a run removes it.
const wchar_t kPendingOperation[] =
    L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\complete-operation-mgr.xml";
// The start event's command line begins with this program path. The path has blanks, so it is
// rendered in quotes.
const char kPrennaExe[] = "\"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\prenna.exe\"";

class PrennaTest : public ormela_test::InstallerTest {
 protected:
  bool exists(const std::wstring& path) const { return std::filesystem::exists(host(path)); }
};

TEST_F(PrennaTest, FoldersAndTheProductsIniFile) {
  EXPECT_EQ(prenna::get_prenna_common_files_dir(), L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna");
  EXPECT_EQ(prenna::get_product_prenna_common_files_dir(L"zentu-kq"), kPrennaFolder);
  EXPECT_EQ(prenna::get_prenna_data_dir(), L"C:\\ProgramData\\Zentu Software\\Prenna");
  EXPECT_EQ(prenna::get_product_prenna_ini_path(L"zentu-kq"), kPrennaIni);
  // An empty product id throws instead of yielding the common folder itself.
  EXPECT_THROW(prenna::get_product_prenna_common_files_dir(L""), tyk::exceptions::error);

  EXPECT_EQ(prenna::get_install_guid(L"zentu-kq"), L"5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3");
  EXPECT_EQ(prenna::get_cookie(L"zentu-kq"), L"kq-default");
  EXPECT_EQ(prenna::get_language(L"zentu-kq"), 1033);
  EXPECT_TRUE(prenna::get_groups(L"zentu-kq", L"service"));
  EXPECT_FALSE(prenna::get_groups(L"zentu-kq", L"absent"));
  EXPECT_EQ(prenna::list_installed_products(), std::vector<std::wstring>{L"zentu-kq"});

  // set_language returns 0 on success. The read-only test shows a Win32 error code coming back on
  // failure.
  EXPECT_EQ(prenna::set_language(L"zentu-kq", 1049), 0u);
  EXPECT_EQ(prenna::get_language(L"zentu-kq"), 1049);
  // The language is changed in place, so other keys of the same ini file keep their values.
  EXPECT_EQ(prenna::get_cookie(L"zentu-kq"), L"kq-default") << "the rest of the file stays";

  // A product the installer service does not know reads as defaults.
  EXPECT_EQ(prenna::get_language(L"zentu-vpn"), 1033);
  // An unknown product gets language 1033 but an empty install guid, not a default one.
  EXPECT_EQ(prenna::get_install_guid(L"zentu-vpn"), L"");
  // Once the ini file is removed, the known product falls back to language 1033 and no product
  // lists as installed, so list_installed_products depends on this file.
  std::filesystem::remove(host(kPrennaIni));
  EXPECT_EQ(prenna::get_language(L"zentu-kq"), 1033);
  EXPECT_TRUE(prenna::list_installed_products().empty());
}

TEST_F(PrennaTest, SetLanguageOnAReadOnlyFileGivesUp) {
  // Under a read-only attribute, set_language reports ERROR_ACCESS_DENIED and must leave the
  // file's bytes unchanged.
  ASSERT_TRUE(SetFileAttributesW(kPrennaIni, FILE_ATTRIBUTE_READONLY));
  std::string before = read(kPrennaIni);
  EXPECT_EQ(prenna::set_language(L"zentu-kq", 1049), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read(kPrennaIni), before);
}

TEST_F(PrennaTest, ProductVersionFromTheInformationFile) {
  auto version = [] {
    // is_product_info_present returns the version as four fields; the lambda flattens them into
    // one vector so a case is one comparison.
    prenna::product_version v = prenna::is_product_info_present(L"zentu-kq");
    return std::vector<int>{v.major, v.minor, v.build, v.revision};
  };
  EXPECT_EQ(version(), (std::vector<int>{1, 4, 2, 118}));
  // The running copy comes first.
  write(std::wstring(kPrennaFolder) + L"\\running\\product-info.xml",
        "<product-info><version>21.3</version></product-info>");
  // A two-part version leaves build and revision at 0.
  EXPECT_EQ(version(), (std::vector<int>{21, 3, 0, 0}));
  write(std::wstring(kPrennaFolder) + L"\\running\\product-info.xml", "<product-info><version>");
  // A truncated running copy gives all zeros although the folder's own copy still exists, so once
  // a running copy is present it alone decides.
  EXPECT_EQ(version(), (std::vector<int>{0, 0, 0, 0}));
  std::filesystem::remove_all(host(std::wstring(kPrennaFolder) + L"\\running"));
  std::filesystem::remove(host(std::wstring(kPrennaFolder) + L"\\product-info.xml"));
  // With neither file present, the version is all zeros.
  EXPECT_EQ(version(), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(PrennaTest, NoPendingOperationNeedsNoRun) {
  // Without the pending-operation file, the check succeeds and starts nothing.
  EXPECT_TRUE(prenna::complete_operation_check(L"zentu-kq", tyk::ormela::CommandLine(L"")));
  EXPECT_TRUE(stand_in_events(kPrennaFolder).empty());
}

TEST_F(PrennaTest, APendingRestartComesFirst) {
  write(kPendingOperation, "<operations/>");
  // The default value of this volatile key marks a pending restart. Only a REG_DWORD of 1 counts,
  // so DWORD 2 and the string "1" let the run go ahead.
  const wchar_t key[] = L"SOFTWARE\\Prenna_Volatile\\zentu-kq";
  DWORD one = 1, two = 2;
  struct Case {
    const char* what;
    const void* data;
    DWORD size, type;
    bool runs;
  } cases[] = {
      {"DWORD 1", &one, 4, REG_DWORD, false},
      {"DWORD 2", &two, 4, REG_DWORD, true},
      {"text 1", L"1", 2 * sizeof(WCHAR), REG_SZ, true},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case because a successful run removes it.
    write(kPendingOperation, "<operations/>");
    ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, key, L"", c.data, c.size, c.type));
    size_t runs_before = stand_in_events(kPrennaFolder).size();
    EXPECT_EQ(prenna::complete_operation_check(L"zentu-kq", tyk::ormela::CommandLine(L"")), c.runs) << c.what;
    // Events from earlier cases stay in the same log, so only growth in the count shows a run.
    EXPECT_EQ(stand_in_events(kPrennaFolder).size() > runs_before, c.runs) << c.what;
    // is_reboot_pending is the exact opposite of whether the run happened.
    EXPECT_EQ(prenna::is_reboot_pending(L"zentu-kq", L""), !c.runs) << c.what;
  }
}

TEST_F(PrennaTest, CompleteOperationWaitsForEveryProcessOfTheRun) {
  write(kPendingOperation, "<operations/>");
  // The settings ask for a grandchild process and exit code 4. The check still returns true, and
  // it returns only after the grandchild has ended.
  control_stand_in(kPrennaFolder, "grandchild_ms=300\nexit_code=4\n");
  ASSERT_TRUE(prenna::complete_operation_check(L"zentu-kq", tyk::ormela::CommandLine(L"")));
  auto events = stand_in_events(kPrennaFolder);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "start");
  // The service is run with /completeoperation:<product> and /silent.
  EXPECT_EQ(events[0].detail, std::string(kPrennaExe) + " /completeoperation:zentu-kq /silent");
  EXPECT_EQ(events[1].kind, "end");
  EXPECT_EQ(events[2].kind, "grandchild");  // it outlived the installer service, and was waited for
  EXPECT_TRUE(exists(kPendingOperation)) << "the stand-in completes only when it succeeds";

  control_stand_in(kPrennaFolder, "");
  // With empty settings the run succeeds and the pending file is gone afterwards.
  ASSERT_TRUE(prenna::complete_operation_check(L"zentu-kq", tyk::ormela::CommandLine(L"")));
  EXPECT_FALSE(exists(kPendingOperation));
}

TEST_F(PrennaTest, AHungInstallerServiceDoesNotHoldTheStartForever) {
  write(kPendingOperation, "<operations/>");
  control_stand_in(kPrennaFolder, "wait_ms=60000\n");
  // With a 300 ms limit the check returns false and leaves WAIT_TIMEOUT as the last error, while
  // the process keeps running.
  EXPECT_FALSE(prenna::complete_operation_check(L"zentu-kq", tyk::ormela::CommandLine(L""), 300));
  EXPECT_EQ(GetLastError(), DWORD(WAIT_TIMEOUT));
  // On a loaded machine the installer service may not have written its start yet.
  std::vector<ormela_test::StandInEvent> events;
  ASSERT_TRUE(kq::testing::eventually([&] { return !(events = stand_in_events(kPrennaFolder)).empty(); }));
  ASSERT_EQ(events.size(), 1u);
  // The pid from the start event lets the test end the process itself so it does not outlast the
  // test.
  HANDLE hung = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, events[0].pid);
  ASSERT_NE(hung, nullptr) << "it still runs";
  TerminateProcess(hung, 1);
  EXPECT_EQ(WaitForSingleObject(hung, 10000), WAIT_OBJECT_0);
  CloseHandle(hung);
}

TEST_F(PrennaTest, RunsThatCannotStart) {
  // The last error is cleared first, so each case shows that run_prenna set the code itself.
  auto fails_with = [&](const wchar_t* product, DWORD error, const char* what) {
    SetLastError(0);
    EXPECT_FALSE(prenna::run_prenna(product, L"completeoperation", tyk::ormela::CommandLine(L""), true)) << what;
    EXPECT_EQ(GetLastError(), error) << what;
  };
  // Each refusal before a start gives 45057. Only a missing executable gives ERROR_FILE_NOT_FOUND.
  fails_with(L"zentu-vpn", 45057, "a product the installer service has not installed");
  fails_with(L"", 45057, "no product");
  // Folder names are product ids as written.
  std::string folder = host(kPrennaFolder);
  // The folder's last eight characters, the product id, are replaced by the same id in capitals,
  // and the name is restored after the check.
  std::string upper = folder.substr(0, folder.size() - 8) + "ZENTU-KQ";
  std::filesystem::rename(folder, upper);
  fails_with(L"zentu-kq", 45057, "a folder in capitals");
  std::filesystem::rename(upper, folder);
  std::string ini = read(kPrennaIni);
  // installed=0 in the product's section counts as not installed. The original ini is put back
  // afterwards.
  write(kPrennaIni, "[zentu-kq]\r\ninstalled=0\r\n");
  fails_with(L"zentu-kq", 45057, "installed=0");
  write(kPrennaIni, ini);
  std::filesystem::remove(host(std::wstring(kPrennaFolder) + L"\\prenna.exe"));
  fails_with(L"zentu-kq", ERROR_FILE_NOT_FOUND, "no prenna.exe");
  // None of the cases may have started the program.
  EXPECT_TRUE(stand_in_events(kPrennaFolder).empty());
}

TEST_F(PrennaTest, ConfigDefDownload) {
  // The settings ask for exit code 5 and a megabyte of output. The request still counts as
  // successful.
  control_stand_in(kPrennaFolder, "exit_code=5\noutput_bytes=1048576\n");
  EXPECT_TRUE(prenna::request_config_def_download(L"zentu-kq"));
  auto events = stand_in_events(kPrennaFolder);
  ASSERT_EQ(events.size(), 2u);
  // The download is requested as /cfg /slave:<product> /silent, and the end event carries the exit
  // code.
  EXPECT_EQ(events[0].detail, std::string(kPrennaExe) + " /cfg /slave:zentu-kq /silent");
  EXPECT_EQ(events[1].detail, "5");
}

}  // namespace
