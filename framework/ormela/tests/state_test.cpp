// The installer's state: locating the installation, parsing setup.ini, repairing it from
// the registry backup, the process's copy, and the installer's refresh of config.def.
#include <gtest/gtest.h>

#include <cwctype>

#include "installer_fixture.h"
#include "ormela/state.h"
#include "utils/registry.h"

namespace {

using ormela_test::kProductKey;
using ormela_test::kSetupFolder;
using ormela_test::kSetupIni;
using tyk::ormela::State;

// setup.ini of a trusted installation, with room for more.
std::string trusted_ini(int edition, const std::string& more = "", const std::string& program_version = "1700") {
  // A product id, an edition, a program part with a version and at least one program group make a
  // file that load() accepts. The untrusted-file cases below each drop or spoil one of these.
  return "[Common]\r\nProductId=zentu-kq\r\nEdition=" + std::to_string(edition) +
         "\r\n[parts.program.current]\r\nname=kilnquest\r\nversion=" + program_version +
         "\r\n[parts.program.groups]\r\nservice=1\r\n" + more;
}

// Packs major into the top byte, minor into the next and build into the low 16 bits. For example,
// version(10, 2, 2210) is 0x0A000000 + 0x00020000 + 0x08A2 = 0x0A0208A2.
uint32_t version(uint32_t major, uint32_t minor, uint32_t build) { return major << 24 | minor << 16 | build; }

class StateTest : public ormela_test::InstallerTest {
 protected:
  // Loads into a fresh State. If load() returns false the test fails, but the state is still
  // returned so later checks can run.
  State load() {
    State state;
    EXPECT_TRUE(state.load());
    return state;
  }
  // Stores the bytes as the REG_BINARY SetupIniBackup value of the product key. The following
  // tests show load() writing this value over setup.ini when the file is untrusted.
  void set_backup(const std::string& bytes) {
    ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductKey, L"SetupIniBackup", bytes.data(),
                                         static_cast<DWORD>(bytes.size()), REG_BINARY));
  }
};

TEST_F(StateTest, TheInstalledProduct) {
  State state = load();
  EXPECT_EQ(state.program_folder, L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest");
  EXPECT_EQ(state.data_folder, L"C:\\ProgramData\\Zentu Software\\Kilnquest");
  EXPECT_EQ(state.setup_folder, kSetupFolder);
  EXPECT_EQ(state.hvb_program_folder, L"");
  EXPECT_EQ(state.executable_path, std::wstring(kSetupFolder) + L"\\ormela.exe");
  EXPECT_EQ(state.library_path, std::wstring(kSetupFolder) + L"\\tyksetup.dll");
  EXPECT_EQ(state.launcher_path, std::wstring(kSetupFolder) + L"\\New\\ormela.exe");
  const auto& ini = state.setup_ini;
  EXPECT_EQ(ini.ini_path, kSetupIni);
  EXPECT_EQ(ini.guid, L"5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3");
  EXPECT_EQ(ini.guid_created, 1696156800);
  EXPECT_EQ(ini.product_id, L"zentu-kq");
  EXPECT_EQ(ini.edition, 1);
  EXPECT_EQ(ini.new_edition, -1);
  EXPECT_EQ(ini.build_id, L"118");
  const auto& program = ini.parts.at(L"program");
  EXPECT_EQ(program.current.name, L"kilnquest");
  EXPECT_EQ(program.current.version, version(1, 4, 118));  // a full version stays as it is
  // The comparison is on the whole map, so groups other than the two listed would fail it.
  EXPECT_EQ(program.groups, (std::map<std::wstring, int32_t>{{L"service", 1}, {L"ui", 1}}));
  EXPECT_EQ(ini.parts.at(L"setup").current.version, version(5, 0, 118));  // a build of edition 1
}

// A bare setup build becomes a version by edition. Under edition 3, 720 gives 5.0, 721 gives 5.1,
// 2210 gives 10.2 and 2215 gives 10.3. Edition 1 keeps the number as it is, so 70000 stays 70000
// and -1 wraps to 0xFFFFFFFF.
TEST_F(StateTest, BuildNumbersBecomeVersionsByEdition) {
  struct Case {
    int edition;
    const char* build;
    uint32_t expected;
  } cases[] = {
      {3, "2210", version(10, 2, 2210)}, {3, "720", version(5, 0, 720)},    {3, "721", version(5, 1, 721)},
      {3, "2215", version(10, 3, 2215)}, {17, "2505", version(10, 2, 2505)}, {20, "2504", version(10, 0, 2504)},
      {18, "9000", version(10, 3, 9000)}, {5, "1000", version(8, 0, 1000)},   {1, "70000", 70000},
      {1, "0", 0},                        {1, "-1", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    std::string build = c.build;
    // The same number goes into setup's current and latest and into an unrelated part, so the test
    // can tell which parts are converted.
    write_setup_ini(trusted_ini(c.edition, "[parts.setup.current]\r\nversion=" + build +
                                               "\r\n[parts.setup.latest]\r\nversion=" + build +
                                               "\r\n[parts.Other.current]\r\nversion=" + build + "\r\n"));
    State state = load();
    const auto& parts = state.setup_ini.parts;
    EXPECT_EQ(parts.at(L"setup").current.version, c.expected) << c.edition << " " << build;
    EXPECT_EQ(parts.at(L"setup").latest.version, c.expected) << c.edition << " " << build;
    // Only the program and setup parts, by their exact names.
    EXPECT_EQ(parts.at(L"Other").current.version, static_cast<uint32_t>(std::stoll(build))) << build;
  }
}

// A State that was only constructed already holds a new GUID. With the persistent storage key
// empty, the persistent GUID and its time equal the State's own, and the uninstall timestamp is 0.
TEST_F(StateTest, PersistentValuesComeFromTheRegistry) {
  State plain;
  EXPECT_EQ(plain.setup_ini.persistent_guid, plain.setup_ini.guid);
  EXPECT_EQ(plain.setup_ini.persistent_guid_created, plain.setup_ini.guid_created);
  EXPECT_EQ(plain.setup_ini.uninstall_timestamp, 0);
  const std::wstring& g = plain.setup_ini.guid;
  ASSERT_EQ(g.size(), 36u) << std::string(g.begin(), g.end());
  // Checks the 36-character form: dashes at 8, 13, 18 and 23, and lowercase hex digits everywhere
  // else.
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_TRUE((i == 8 || i == 13 || i == 18 || i == 23) ? g[i] == L'-' : std::iswxdigit(g[i]) && !std::iswupper(g[i]));
  // Each construction makes a different GUID.
  EXPECT_NE(State().setup_ini.guid, g);

  const wchar_t key[] = L"ZentuPersistentStorage";
  // Persistent values are read from HKEY_CLASSES_ROOT when the State is constructed, with the
  // uninstall timestamp stored as an 8-byte REG_QWORD.
  ASSERT_TRUE(tyk::registry::set_string(HKEY_CLASSES_ROOT, key, L"GUID", L"persistent-one", REG_SZ));
  ASSERT_TRUE(tyk::registry::set_string(HKEY_CLASSES_ROOT, key, L"GuidCreated", L"1234", REG_SZ));
  uint64_t stamp = 5678;
  ASSERT_TRUE(tyk::registry::set_value(HKEY_CLASSES_ROOT, key, L"ZeUninstallTimestamp", &stamp, 8, REG_QWORD));
  State stored;
  EXPECT_EQ(stored.setup_ini.persistent_guid, L"persistent-one");
  EXPECT_EQ(stored.setup_ini.persistent_guid_created, 1234);
  EXPECT_EQ(stored.setup_ini.uninstall_timestamp, 5678);
}

TEST_F(StateTest, CommonValuesDelayedInstallationsAndProductParts) {
  // The second [Common] section adds its keys to the first. The numbered delayed-installation
  // sections and their Components section are read by number.
  write_setup_ini(trusted_ini(12,
                              "[Common]\r\nGuidCreated=77\r\nRealEdition=14\r\nNewEdition=15\r\nSubEdition=sub\r\n"
                              "PreviousEditions=3,,x,12\r\nNewDirectoryName=Next\r\nDebug=2\r\nPsh=p\r\nGaCid=g\r\n"
                              "[NewInstaller]\r\nLauncher=run.exe\r\nParams=/p\r\n"
                              "[DelayedInstallation]\r\nIsNeeded=1\r\nCmdLine=LwBxAHUAaQBlAHQAIADpADTYHt0=\r\n"
                              "[DelayedInstallation.0]\r\nSetupStartType=Toaster\r\n"
                              "[DelayedInstallation.3]\r\nSetupStartType=Unknown\r\n"
                              "[DelayedInstallation.257]\r\nSetupStartType=toaster\r\nUiStartType=WELCOME\r\n"
                              "[DelayedInstallation.257.Components]\r\nui=1\r\nservice=0\r\n"
                              "[parts.scanner.current]\r\nname=own\r\nversion=5\r\ndsa=0aFF\r\n"
                              "[product.parts.current]\r\nscanner=x,9,9\r\nrules=rules,1234,99\r\nold=iex,5,6\r\n"
                              "short=a,5\r\n"
                              "[product.parts.latest]\r\nrules=rules,1300,100\r\n"
                              "[products.kdb.scanner.current]\r\nversion=42\r\ntime=43\r\n"
                              "[products.kdb.scanner.groups]\r\nbases=1\r\n"));
  State state = load();
  const auto& ini = state.setup_ini;
  EXPECT_EQ(ini.guid_created, 77);
  EXPECT_EQ(ini.real_edition, 14);
  EXPECT_EQ(ini.new_edition, 15);
  EXPECT_EQ(ini.subedition, L"sub");
  // The four entries 3, empty, x and 12 give three values, one of them 0.
  EXPECT_EQ(ini.previous_editions, (std::vector<int32_t>{3, 0, 12}));
  EXPECT_TRUE(ini.debug);
  EXPECT_EQ(ini.psh, L"p");
  EXPECT_EQ(ini.ga_cid, L"g");
  // The launcher path joins the setup folder, NewDirectoryName and Launcher.
  EXPECT_EQ(state.launcher_path, std::wstring(kSetupFolder) + L"\\Next\\run.exe");
  EXPECT_EQ(ini.new_installer.params, L"/p");
  EXPECT_TRUE(ini.delayed_installation_needed);
  // The CmdLine value is not the command text itself. load() turns it into this wide string, which
  // ends in a surrogate pair.
  EXPECT_EQ(ini.delayed_installation_command, L"/quiet \u00e9\xD834\xDD1E");
  ASSERT_EQ(ini.delayed_installations.size(), 2u);  // 0 is skipped, 257 is 1
  const auto& first = ini.delayed_installations.at(1);
  // Start types are matched without regard to case: toaster gives 3 and WELCOME gives 2. Under 3,
  // an unknown setup type gives 2 and a missing UI type gives 1.
  EXPECT_EQ(first.setup_start_type, 3);
  EXPECT_EQ(first.ui_start_type, 2);
  // Components are listed whether their value is 1 or 0.
  EXPECT_EQ(first.components, (std::set<std::wstring>{L"service", L"ui"}));
  EXPECT_EQ(ini.delayed_installations.at(3).setup_start_type, 2);
  EXPECT_EQ(ini.delayed_installations.at(3).ui_start_type, 1);

  const auto& scanner = ini.parts.at(L"scanner").current;  // its own version wins
  EXPECT_EQ(scanner.name, L"own");
  EXPECT_EQ(scanner.version, 5u);
  EXPECT_EQ(scanner.dsa, (std::vector<uint8_t>{0x0a, 0xff}));
  // product.parts entries are name,version,time. The rules part has no section of its own, so it
  // is built from these entries, and its latest version comes from product.parts.latest.
  const auto& rules = ini.parts.at(L"rules");
  EXPECT_EQ(rules.current.name, L"rules");
  EXPECT_EQ(rules.current.version, 1234u);
  EXPECT_EQ(rules.current.time, 99);
  EXPECT_EQ(rules.latest.version, 1300u);
  // Both old, with three fields, and short, with two, are left out of the parts.
  EXPECT_EQ(ini.parts.count(L"old"), 0u);
  EXPECT_EQ(ini.parts.count(L"short"), 0u);
  // A [products.kdb.scanner.*] section gives a part named kdb, including its groups.
  const auto& kdb = ini.parts.at(L"kdb");
  EXPECT_EQ(kdb.current.version, 42u);
  EXPECT_EQ(kdb.current.time, 43);
  EXPECT_EQ(kdb.groups, (std::map<std::wstring, int32_t>{{L"bases", 1}}));
}

TEST_F(StateTest, ProgramGroupsFromTheProductSection) {
  // Without a parts.program.groups section, [product.groups] supplies the program's groups, with a
  // nonzero value stored as 1 (extra=7 gives 1).
  write_setup_ini(
      "[Common]\r\nProductId=zentu-kq\r\nEdition=2\r\n[parts.program.current]\r\nname=kq\r\nversion=3\r\n"
      "[product.groups]\r\nservice=1\r\nui=0\r\nextra=7\r\n");
  State state = load();
  EXPECT_EQ(state.setup_ini.parts.at(L"program").groups,
            (std::map<std::wstring, int32_t>{{L"extra", 1}, {L"service", 1}, {L"ui", 0}}));
}

TEST_F(StateTest, AnUntrustedFileIsRepairedFromTheBackup) {
  const std::string backup = trusted_ini(2, "[Common]\r\nCookie=from-backup\r\n");
  // The backup is a trusted file with its own cookie, so reading back from-backup shows the backup
  // was used.
  set_backup(backup);
  struct Case {
    const char* what;
    const char* content;
  } cases[] = {
      {"no edition", "[Common]\r\nProductId=zentu-kq\r\n[parts.junk.current]\r\nname=junk\r\nversion=1\r\n"},
      {"no product id", "[Common]\r\nEdition=2\r\n[parts.program.current]\r\nname=kq\r\nversion=1\r\n"
                        "[parts.program.groups]\r\na=1\r\n"},
      {"no program groups", "[Common]\r\nEdition=2\r\nProductId=zentu-kq\r\n[parts.program.current]\r\nname=kq\r\n"},
      {"program version -1", "[Common]\r\nEdition=2\r\nProductId=zentu-kq\r\n[parts.program.current]\r\nname=kq\r\n"
                             "version=4294967295\r\n[parts.program.groups]\r\na=1\r\n"},
  };
  for (const auto& c : cases) {
    write_setup_ini(c.content);
    State state;
    ASSERT_TRUE(state.load()) << c.what;
    EXPECT_EQ(state.setup_ini.cookie, L"from-backup") << c.what;
    EXPECT_EQ(state.setup_ini.parts.count(L"junk"), 0u) << c.what << ": nothing of the damaged file stays";
    // The repair also writes the backup over setup.ini byte for byte.
    EXPECT_EQ(read(kSetupIni), backup) << c.what;
  }
}

TEST_F(StateTest, WithoutABackupAnUntrustedFileFailsTheLoad) {
  const std::string damaged = "[Common]\r\nProductId=zentu-kq\r\n";
  write_setup_ini(damaged);
  State state;
  // With no backup value, load() returns false and does not touch the file.
  EXPECT_FALSE(state.load());
  EXPECT_EQ(read(kSetupIni), damaged);
}

// Unlike untrusted files, a backup exists here, yet load() returns false without throwing and
// without repairing. The cases cover an empty number, one beyond 32 bits, letters, and a non-hex
// signature digit.
TEST_F(StateTest, MalformedNumbersAndSignaturesFailTheLoad) {
  set_backup(trusted_ini(2));
  const char* cases[] = {
      "[product.parts.current]\r\nprogram=x,,1\r\n",            // no digits
      "[product.parts.current]\r\nprogram=x,99999999999,1\r\n",  // beyond 32 bits
      "[product.parts.latest]\r\nrules=x,abc,1\r\n",
      "[parts.program.latest]\r\ndsa=0g\r\n",
  };
  for (const char* more : cases) {
    std::string content = "[Common]\r\nProductId=zentu-kq\r\nEdition=2\r\n" + std::string(more);
    write_setup_ini(content);
    State state;
    bool loaded = true;
    EXPECT_NO_THROW(loaded = state.load()) << more;
    EXPECT_FALSE(loaded) << more;
    EXPECT_EQ(read(kSetupIni), content) << more << ": the file is left as it is";
  }
  // A version with a part of its own is not read, malformed or not.
  write_setup_ini(trusted_ini(2, "[product.parts.current]\r\nprogram=x,,1\r\n"));
  EXPECT_EQ(load().setup_ini.parts.at(L"program").current.name, L"kilnquest");
}

TEST_F(StateTest, TheFileIsReadAgainOnlyAfterItsTimeMoves) {
  write_setup_ini(trusted_ini(2, "[Common]\r\nCookie=first\r\n"));
  EXPECT_EQ(load().setup_ini.cookie, L"first");
  // Changed, but dated before the last look: the process's copy answers.
  write(kSetupIni, trusted_ini(2, "[Common]\r\nCookie=second\r\n"));
  // Dated 100 seconds back, before the previous look, so the changed content goes unread.
  date(kSetupIni, -100);
  EXPECT_EQ(load().setup_ini.cookie, L"first");
  EXPECT_EQ(load().setup_ini.cookie, L"first");
  // Moving the date ahead makes the next load read the file again.
  date(kSetupIni, 10);
  EXPECT_EQ(load().setup_ini.cookie, L"second");
  // A failed load keeps the copy but forgets the time of the last look.
  write_setup_ini("[Common]\r\n[product.parts.current]\r\nprogram=x,,1\r\n");
  // The malformed version makes this load fail, which resets the time of the last look.
  EXPECT_FALSE(State().load());
  write(kSetupIni, trusted_ini(2, "[Common]\r\nCookie=third\r\n"));
  date(kSetupIni, -100);
  EXPECT_EQ(load().setup_ini.cookie, L"third");
}

TEST_F(StateTest, LocatingTheInstallation) {
  // The older product keys come first in the default view; the 64-bit view only after.
  const wchar_t breska[] = L"Software\\BRESKA Software\\Zentu\\5.0";
  // The 64-bit view gets the product key, and the default view gets the older key with its own
  // data and HVB folders. Then the default view's product key is removed.
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, L"ProgramFolder",
                                        L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest", REG_SZ, KEY_WOW64_64KEY));
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, L"DataFolder", L"C:\\Data64", REG_SZ,
                                        KEY_WOW64_64KEY));
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, breska, L"ProgramFolder",
                                        L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest", REG_SZ));
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, breska, L"DataFolder", L"C:\\Breska", REG_SZ));
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, breska, L"HVBProgramFolder", L"C:\\Hvb", REG_SZ));
  ASSERT_TRUE(tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, kProductKey));
  // The file is dated again before each load, so folder lookups happen afresh instead of coming
  // from the process's copy.
  date(kSetupIni, 10);
  State state = load();
  EXPECT_EQ(state.data_folder, L"C:\\Breska");
  EXPECT_EQ(state.hvb_program_folder, L"C:\\Hvb");
  ASSERT_TRUE(tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, L"Software\\BRESKA Software"));
  date(kSetupIni, 20);
  // Once the older key is gone, the 64-bit view's product key supplies the folders.
  EXPECT_EQ(load().data_folder, L"C:\\Data64");
  ASSERT_TRUE(tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, kProductKey, KEY_WOW64_64KEY));
  // With no key left in any view, load() fails.
  EXPECT_FALSE(State().load());
}

TEST_F(StateTest, CompanionFilesOfTheInstallation) {
  // Each companion file's path follows the located installation: the setup folder, or the program
  // folder's defs folder for tykdefs.ini. Without the product key, path() is empty instead of
  // throwing.
  EXPECT_EQ(tyk::ormela::StatsIniCache().path(), std::wstring(kSetupFolder) + L"\\Stats.ini");
  EXPECT_EQ(tyk::ormela::ServersDefCache().path(), std::wstring(kSetupFolder) + L"\\servers.def");
  EXPECT_EQ(tyk::ormela::TykDefsIniCache().path(),
            L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\defs\\tykdefs.ini");
  ASSERT_TRUE(tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, kProductKey));
  EXPECT_EQ(tyk::ormela::StatsIniCache().path(), L"");
}

TEST_F(StateTest, UpdateConfigDefRunsTheInstallerAndReportsItsExitCode) {
  // The installer is set to exit with 7 after 200 ms, so the call has to wait for the end to learn
  // the code.
  control_stand_in(kSetupFolder, "exit_code=7\nwait_ms=200\n");
  DWORD code = 99;
  ASSERT_TRUE(tyk::ormela::update_config_def(&code));
  EXPECT_EQ(code, 7u);
  auto events = stand_in_events(kSetupFolder);
  ASSERT_EQ(events.size(), 2u);  // it waited for the installer's end
  EXPECT_EQ(events[0].kind, "start");
  // The installer is started with /wait and /instop:update_configdef, its path quoted because it
  // has blanks.
  EXPECT_EQ(events[0].detail,
            "\"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\ormela.exe\" /wait /instop:update_configdef");
  EXPECT_EQ(events[1].kind, "end");
  EXPECT_EQ(events[1].detail, "7");

  control_stand_in(kSetupFolder, "exit_code=0xC0000005\n");
  ASSERT_TRUE(tyk::ormela::update_config_def(&code));
  // An exit code above INT_MAX comes back unchanged as a DWORD.
  EXPECT_EQ(code, 0xC0000005u);
  // A null code pointer is accepted, and the result is still returned.
  EXPECT_TRUE(tyk::ormela::update_config_def(nullptr));
}

TEST_F(StateTest, UpdateConfigDefWithoutTheInstaller) {
  std::filesystem::remove(host(std::wstring(kSetupFolder) + L"\\ormela.exe"));
  DWORD code = 99;
  // Without the installer executable, the call fails and sets the code to 0. The same happens when
  // the product key is missing.
  EXPECT_FALSE(tyk::ormela::update_config_def(&code));
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, kProductKey));
  code = 99;
  EXPECT_FALSE(tyk::ormela::update_config_def(&code));
  EXPECT_EQ(code, 0u);
}

}  // namespace

namespace {

// Its tests run through the probe program, so each load happens in a new process.
class FirstLoadTest : public ormela_test::InstallerTest {};

// A file that cannot be examined counts as unchanged, so only a process's first load
// finds it missing; the service's does.
TEST_F(FirstLoadTest, AMissingFileIsRestoredFromTheBackup) {
  const std::string backup = trusted_ini(2, "[Common]\r\nCookie=from-backup\r\n");
  ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductKey, L"SetupIniBackup", backup.data(),
                                       static_cast<DWORD>(backup.size()), REG_BINARY));
  std::filesystem::remove(host(kSetupIni));
  std::string output;
  ASSERT_EQ(run_tool("ormela_probe state", &output), 0);
  // The probe prints load, edition and cookie on one line. A cookie of from-backup and an edition
  // of 2 show the restore.
  EXPECT_EQ(output, "load 1 edition 2 cookie from-backup\n");
  EXPECT_EQ(read(kSetupIni), backup);
  // No backup either: the load fails and nothing is written.
  ASSERT_TRUE(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"SetupIniBackup") == ERROR_SUCCESS);
  std::filesystem::remove(host(kSetupIni));
  ASSERT_EQ(run_tool("ormela_probe state", &output), 0);
  // A failed load leaves edition at -1 and the cookie empty.
  EXPECT_EQ(output, "load 0 edition -1 cookie \n");
  EXPECT_FALSE(std::filesystem::exists(host(kSetupIni)));
}

TEST_F(FirstLoadTest, UpdateConfigDefAsksTheInstallerServiceWhenItIsOn) {
  // A second product folder is set up for the installer service, with its executable and an
  // installed=1 ini. Then the service is switched on with a REG_DWORD of 1.
  const std::wstring suite = L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-av";
  std::filesystem::create_directories(host(suite));
  std::filesystem::create_symlink(bin_dir() + "/prenna_standin", host(suite + L"\\prenna.exe"));
  write(L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-av\\prenna.ini", "[zentu-av]\r\ninstalled=1\r\n");
  DWORD one = 1;
  ASSERT_TRUE(tyk::registry::set_value(HKEY_CLASSES_ROOT, L"ZentuPersistentStorage", L"PrennaEnabled", &one, 4,
                                       REG_DWORD));
  control_stand_in(suite, "exit_code=3\n");
  std::string output;
  ASSERT_EQ(run_tool("ormela_probe update-config-def", &output), 0);
  EXPECT_EQ(output, "result 1 exit 12345\n");  // the exit code is the installer's only
  auto events = stand_in_events(suite);
  ASSERT_EQ(events.size(), 2u);
  // The request uses the same /cfg /slave:<id> /silent form as request_config_def_download, sent
  // to the folder of this id.
  EXPECT_EQ(events[0].detail,
            "\"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-av\\prenna.exe\" /cfg /slave:zentu-av "
            "/silent");
  EXPECT_TRUE(stand_in_events(kSetupFolder).empty()) << "the installer is not asked";
}

}  // namespace
