// The settings service: typed values through the settings module, the folders it
// publishes, the installation's values from the installer's files, the hardware
// identifier and the definitions file.
#include <algorithm>
#include <filesystem>
#include <regex>

#include "exceptions/exceptions.h"
#include "standalone/settings_svc.h"
#include "standalone_fixture.h"
#include "tyk/settings/settings_module.h"
#include "utils/process_storage.h"

namespace {

using namespace standalone_test;
using tyk::standalone::Paths;
using tyk::standalone::SettingsSvc;

// host_file maps these paths into the test host. The InstallationValues cases below rewrite these
// ini files.
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";
constexpr wchar_t kSetupIni[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\setup.ini";

using SettingsSvcTest = ServiceTest;

TEST_F(SettingsSvcTest, ValuesKeepTheirTypesAndDefaultsStay) {
  EXPECT_EQ(service->SetDword(L"zecfg://usercfg/Performance/BatteryAutoACMode", 1), 0);
  EXPECT_EQ(service->SetQword(L"zecfg://usercfg/Statistics/lastSend", 1700000000), 0);
  EXPECT_EQ(service->SetString(L"zecfg://usercfg/General/Language", L"de_DE"), 0);
  EXPECT_EQ(service->SetStringList(L"zecfg://settings/Kelvaran/Hosts", {L"a", L"b"}), 0);

  uint32_t dword = 7;
  EXPECT_EQ(service->GetDword(L"zecfg://usercfg/Performance/BatteryAutoACMode", &dword), 0);
  EXPECT_EQ(dword, 1u);
  bool flag = false;
  // GetBool reads the stored 32-bit 1 as true.
  EXPECT_EQ(service->GetBool(L"zecfg://usercfg/Performance/BatteryAutoACMode", &flag), 0);
  EXPECT_TRUE(flag);
  int64_t signed_qword = 0;
  EXPECT_EQ(service->GetQword(L"zecfg://usercfg/Statistics/lastSend", &signed_qword), 0);
  EXPECT_EQ(signed_qword, 1700000000);
  std::wstring text = L"default";
  EXPECT_EQ(service->GetString(L"zecfg://usercfg/General/Language", text), 0);
  EXPECT_EQ(text, L"de_DE");
  std::vector<std::wstring> list;
  EXPECT_EQ(service->GetStringList(L"zecfg://settings/Kelvaran/Hosts", list), 0);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"a", L"b"}));

  // A property of another type, or none: the caller's default stays.
  text = L"default";
  // A read of the wrong type answers ERROR_INVALID_DATA and leaves the caller's value alone. A
  // missing path answers ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(service->GetString(L"zecfg://usercfg/Performance/BatteryAutoACMode", text), ERROR_INVALID_DATA);
  EXPECT_EQ(text, L"default");
  dword = 7;
  EXPECT_EQ(service->GetDword(L"zecfg://usercfg/Performance/Missing", &dword), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(dword, 7u);
  flag = true;
  EXPECT_EQ(service->GetBool(L"zecfg://usercfg/General/Language", &flag), ERROR_INVALID_DATA);
  EXPECT_TRUE(flag);
  // A 64-bit read of a 32-bit value answers it widened (never the other way round).
  EXPECT_EQ(service->SetDword(L"zecfg://usercfg/Performance/BatteryAutoDCMode", 0xFFFFFFFF), 0);
  signed_qword = 7;
  EXPECT_EQ(service->GetQword(L"zecfg://usercfg/Performance/BatteryAutoDCMode", &signed_qword), 0);
  // The widening is unsigned: 0xFFFFFFFF reads as 4294967295 through the 64-bit getter, not as -1.
  EXPECT_EQ(signed_qword, 0xFFFFFFFFLL);
  signed_qword = 7;
  EXPECT_EQ(service->GetQword(L"zecfg://usercfg/General/Language", &signed_qword), ERROR_INVALID_DATA);
  EXPECT_EQ(signed_qword, 7);
  dword = 7;
  // A 64-bit value is not narrowed for a 32-bit read, and the default stays.
  EXPECT_EQ(service->GetDword(L"zecfg://usercfg/Statistics/lastSend", &dword), ERROR_INVALID_DATA);
  EXPECT_EQ(dword, 7u);

  // The machine's defaults file is the default configuration.
  EXPECT_EQ(service->GetDword(L"zedef://config/Performance/DiskIdleDC", &dword), 0);
  EXPECT_EQ(dword, 900u);
}

TEST_F(SettingsSvcTest, TheStoresFoldersArePublishedToEveryModule) {
  // These storage entries are shared by every module in the process. The two folder strings are
  // read while the published lock is held, because that lock guards them.
  auto* lock = tyk::storage::get<CRITICAL_SECTION*>(tyk::settings::store_lock_name);
  ASSERT_NE(lock, nullptr);
  EnterCriticalSection(lock);
  std::wstring user = tyk::storage::get<wchar_t*>(tyk::settings::store_path_ini_name);
  std::wstring defaults = tyk::storage::get<wchar_t*>(tyk::settings::store_path_def_name);
  LeaveCriticalSection(lock);
  EXPECT_EQ(user, kDataFolder);
  // The default store's folder is the program folder followed by "\Setup".
  EXPECT_EQ(defaults, std::wstring(kProgramFolder) + L"\\Setup");
  // A second service leaves the lock and republishes the same folders.
  SettingsSvc second(Paths(kProductKey), L"zentu-kq");
  // The second service publishes the same lock pointer again instead of creating another.
  EXPECT_EQ(tyk::storage::get<CRITICAL_SECTION*>(tyk::settings::store_lock_name), lock);
}

struct installation {
  // A null entry means that file is removed and not written again.
  const char* prenna;  // [zentu-kq] lines, null: no prenna.ini
  const char* setup;   // [Common] lines, null: no setup.ini
};

class InstallationValues : public SettingsSvcTest {
 protected:
  void install(const installation& files) {
    // Both files are removed before each case, so no line from an earlier case carries over.
    std::filesystem::remove(host_file(kPrennaIni));
    std::filesystem::remove(host_file(kSetupIni));
    // Each file gets its section header followed by CRLF, then the case's lines.
    if (files.prenna) write_file(kPrennaIni, std::string("[zentu-kq]\r\n") + files.prenna);
    if (files.setup) write_file(kSetupIni, std::string("[Common]\r\n") + files.setup);
  }
};

// Trace of the cases: installed=1 with install_guid wins. installed=1 without it, or installed=0,
// falls back to setup.ini's GUID. Values of 35 or 37 characters give "". Any 36 characters are
// accepted. With no files the output is cleared to "".
TEST_F(InstallationValues, GuidOfTheInstallerServiceElseOfSetupIni) {
  const char* guid36 = "GUID=11111111-2222-3333-4444-555555555555\r\n";
  struct Case {
    installation files;
    const wchar_t* guid;
  } cases[] = {
      {{"installed=1\r\ninstall_guid=the-installer-s-guid\r\n", guid36}, L"the-installer-s-guid"},
      {{"installed=1\r\n", guid36}, L"11111111-2222-3333-4444-555555555555"},
      {{"installed=0\r\ninstall_guid=the-installer-s-guid\r\n", guid36}, L"11111111-2222-3333-4444-555555555555"},
      {{nullptr, "GUID=11111111-2222-3333-4444-55555555555\r\n"}, L""},
      {{nullptr, "GUID=11111111-2222-3333-4444-5555555555555\r\n"}, L""},
      {{nullptr, "GUID=not a guid but thirty-six characters\r\n"}, L"not a guid but thirty-six characters"},
      {{nullptr, nullptr}, L""},
  };
  for (const auto& c : cases) {
    install(c.files);
    std::wstring guid = L"untouched";
    service->GetGUID(guid);
    EXPECT_EQ(guid, c.guid) << (c.files.prenna ? c.files.prenna : "") << (c.files.setup ? c.files.setup : "");
  }
}

// The channel is lowercased when it is beta, release or beta-internal. Any other channel, or none,
// gives "internal". installed=0, or no prenna.ini, leaves the output untouched.
TEST_F(InstallationValues, VersionTypeFromTheChannel) {
  struct Case {
    const char* prenna;
    const wchar_t* type;
  } cases[] = {
      {"installed=1\r\nchannel=Beta\r\n", L"beta"},
      {"installed=1\r\nchannel=release\r\n", L"release"},
      {"installed=1\r\nchannel=BETA-INTERNAL\r\n", L"beta-internal"},
      {"installed=1\r\nchannel=nightly\r\n", L"internal"},
      {"installed=1\r\n", L"internal"},
      {"installed=0\r\nchannel=release\r\n", L"untouched"},
      {nullptr, L"untouched"},
  };
  for (const auto& c : cases) {
    install({c.prenna, nullptr});
    std::wstring type = L"untouched";
    service->GetVersionType(type);
    EXPECT_EQ(type, c.type) << (c.prenna ? c.prenna : "no prenna.ini");
  }
}

// prenna.ini's cookie and install_time win when installed=1. Otherwise the setup.ini values are
// used. Text after a well-formed InstallTime is ignored. A value in another layout sets 0. A value
// with non-digits leaves the output at -7. With no files the outputs are "" and 0.
TEST_F(InstallationValues, CookieAndInstallTime) {
  std::string long_cookie(300, 'c');
  struct Case {
    installation files;
    const wchar_t* cookie;
    int64_t time;
  } cases[] = {
      {{"installed=1\r\ncookie=from-prenna\r\ninstall_time=1700000000\r\n", "Cookie=from-setup\r\n"}, L"from-prenna",
       1700000000},
      {{nullptr, "Cookie=from-setup\r\nInstallTime=05-03-2021 14:07:09\r\n"}, L"from-setup", 1614953229},
      {{nullptr, "InstallTime=05-03-2021 14:07:09 and more\r\n"}, L"", 1614953229},
      {{nullptr, "InstallTime=2021-03-05\r\n"}, L"", 0},
      {{nullptr, "InstallTime=xx-03-2021 14:07:09\r\n"}, L"", -7},  // no time: the output stays
      {{nullptr, nullptr}, L"", 0},
  };
  for (const auto& c : cases) {
    install(c.files);
    std::wstring cookie = L"untouched";
    service->GetCookie(cookie);
    EXPECT_EQ(cookie, c.cookie) << (c.files.setup ? c.files.setup : "");
    int64_t time = -7;
    service->GetInstallTime(time);
    EXPECT_EQ(time, c.time) << (c.files.setup ? c.files.setup : "");
  }
  // The temporary string lives until the end of this statement, so install can still read its
  // c_str.
  install({nullptr, ("Cookie=" + long_cookie + "\r\n").c_str()});
  std::wstring cookie;
  service->GetCookie(cookie);
  // The cookie of 300 characters comes back cut to 259.
  EXPECT_EQ(cookie, std::wstring(259, L'c')) << "at most 259 characters";
}

TEST_F(InstallationValues, SetupActionIsWrittenIntoSetupIni) {
  service->SetSetupAction(L"update");
  std::wstring action = L"untouched";
  service->GetSetupAction(action);
  EXPECT_EQ(action, L"update");
  // The rest of setup.ini, including its GUID line, must survive the write of SetupAction.
  EXPECT_NE(file_content(kSetupIni).find("SetupAction=update\r\n"), std::string::npos);
  EXPECT_NE(file_content(kSetupIni).find("GUID=5c0d9a4e"), std::string::npos) << "the rest of the file stays";

  // With the setup folder removed, the next write fails. The failure is logged with code 3
  // (ERROR_PATH_NOT_FOUND), and the read answers "".
  std::filesystem::remove_all(host_file(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup"));
  service->SetSetupAction(L"again");
  service->GetSetupAction(action);
  EXPECT_EQ(action, L"");
  auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("7 Settings: .*: WritePrivateProfileStringW failed: 0x00000003")))
      << lines.back();
}

TEST_F(SettingsSvcTest, HardwareIdInHexadecimal) {
  std::string short_id, long_id;
  ASSERT_EQ(service->GetHardwareId(short_id, long_id), 0);
  // The short id is 32 lowercase hex digits and the long id is 64. A second call must give the
  // same values.
  EXPECT_TRUE(std::regex_match(short_id, std::regex("[0-9a-f]{32}"))) << short_id;
  EXPECT_TRUE(std::regex_match(long_id, std::regex("[0-9a-f]{64}"))) << long_id;
  std::string again_short, again_long;
  service->GetHardwareId(again_short, again_long);
  EXPECT_EQ(again_short + again_long, short_id + long_id);
}

class WithoutCommonLibrary : public SettingsSvcTest {
 protected:
  // The image holds only these three libraries. Without the library the hardware id needs,
  // GetHardwareId fails and clears both outputs.
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest",
                                                "names": ["tykloader", "tykjournal", "tykconfstore"]}]})");
  }
};

TEST_F(WithoutCommonLibrary, HardwareIdFailsEmpty) {
  std::string short_id = "x", long_id = "y";
  EXPECT_NE(service->GetHardwareId(short_id, long_id), 0);
  EXPECT_EQ(short_id, "");
  EXPECT_EQ(long_id, "");
}

TEST_F(SettingsSvcTest, DefinitionsReplaceTheDefaults) {
  Event changed;
  std::atomic<int> calls{0};
  service->RegisterForChangeNotifications(L"zedef://config/Performance/DiskIdleAC", [&] {
    ++calls;
    changed.set();
  });
  write_file(L"C:\\ProgramData\\update.def", "{\"config\": {\"Performance\": {\"DiskIdleAC\": 60}}}");
  // The definitions file replaces DiskIdleAC in the default store, and the change is announced to
  // the subscription.
  service->LoadDefinitions(L"C:\\ProgramData\\update.def");
  uint32_t value = 0;
  EXPECT_EQ(service->GetDword(L"zedef://config/Performance/DiskIdleAC", &value), 0);
  EXPECT_EQ(value, 60u);
  EXPECT_TRUE(changed.wait()) << "a changed default is announced";

  write_file(L"C:\\ProgramData\\broken.def", "{\"config\": [");
  try {
    // A file that is not valid JSON throws an error with ERROR_FILE_CORRUPT. The earlier value of
    // 60 stays, and no second announcement follows.
    service->LoadDefinitions(L"C:\\ProgramData\\broken.def");
    ADD_FAILURE() << "a broken definitions file was loaded";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_FILE_CORRUPT));
  }
  EXPECT_EQ(service->GetDword(L"zedef://config/Performance/DiskIdleAC", &value), 0);
  EXPECT_EQ(value, 60u);
  EXPECT_EQ(calls, 1);
}

class WithoutSettingsModule : public StandaloneTest {
 protected:
  // Here the image lacks the settings library that WithoutCommonLibrary keeps.
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest",
                                                "names": ["tykloader", "tykjournal"]}]})");
  }
};

TEST_F(WithoutSettingsModule, TheServiceCannotStart) {
  // The probe reports the load failure as a single error line.
  EXPECT_EQ(probe("svc"), "error Could not load settings module\n");
}

// With the fixture's default image, the probe starts the service and prints "ok".
TEST_F(StandaloneTest, TheServiceStartsInAProgramOfTheProduct) { EXPECT_EQ(probe("svc"), "ok\n"); }

}  // namespace
