// The product's parameters on a machine: the seventeen in-product messaging parameters
// with their message fields, what each getter reads from the registry, the settings, the
// installation and the system, and what a missing plug-in costs. This program stands in
// for the 32-bit service in the product's folder, with the plug-ins the service registers.
#include <gtest/gtest.h>
#include <windows.h>

#include <kq_clock.h>

#include <memory>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "kq_parameters_extractor.h"
#include "log/log.h"
#include "service_log.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"
#include "utils/string_conv.h"
#include "vacant_plugin.h"

// A 32-bit program, as the service is: it reads the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

using tyk::standalone::ParameterMap;
using tyk::standalone::ParameterNames;

// Path of the product's folder on the test machine. The test program and libraries are placed
// here, where the 32-bit service would run.
constexpr char kFolder[] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest";
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\parameters\\test.log";
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";
constexpr wchar_t kSetupIni[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\setup.ini";
constexpr wchar_t kLanguage[] = L"zecfg://usercfg/General/Language";
constexpr wchar_t kSales[] = L"zecfg://usercfg/GDPR/salesOnlineContentEnabled";
constexpr wchar_t kResearch[] = L"zecfg://usercfg/GDPR/productDevelopmentResearchEnabled";
constexpr wchar_t kOffers[] = L"zecfg://usercfg/GDPR/thirdPartyOfferEnabled";
constexpr wchar_t kAnalytics[] = L"zecfg://usercfg/GDPR/thirdPartyAnalyticsEnabled";
constexpr char kGuid[] = "5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3";
// An hour in seconds. It is multiplied by 1000 where the test clock takes milliseconds.
constexpr int64_t kHour = 3600;

// "key=value ..." of the delivered parameters, by key.
std::string text(const ParameterMap& values) {
  std::string out;
  for (const auto& [key, value] : values) out += (out.empty() ? "" : " ") + key + "=" + tyk::json::to_compact_string(value);
  return out;
}

class ProductParametersTest : public kq::testing::MachineTest {
 protected:
  // More of the image's "os" section, and whether the maker's common library is there.
  virtual Json::Value os() const { return Json::Value(Json::objectValue); }
  // When this returns false, tykbasics is left out of the image. In that case GetHardwareIPMParams
  // gives no p_midex.
  virtual bool with_common_library() const { return true; }

  Json::Value image_overrides() const override {
    Json::Value image(Json::objectValue);
    Json::Value program;
    program["path"] = std::string(kFolder) + "\\kq_parameters_tests.exe";
    program["target"] = "kq_parameters_tests";
    image["programs"].append(program);
    Json::Value libraries;
    libraries["folder"] = kFolder;
    for (const char* name : {"tykloader", "tykjournal", "tykconfstore"}) libraries["names"].append(name);
    if (with_common_library()) libraries["names"].append("tykbasics");
    image["libraries"].append(libraries);
    image["os"] = os();
    return image;
  }

  void SetUp() override {
    MachineTest::SetUp();
    tyk::log::set_log_file(kLogFile);
    auto plugins = tyk::standalone::GetPluginManager();
    paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
    plugins->Register(paths);
    settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
    plugins->Register(settings);
  }

  // The plug-ins are replaced by vacant entries before the fixture drops its pointers, so the
  // plugin manager no longer serves them to a later test.
  void TearDown() override {
    vacate(L"SettingsSvc");
    vacate(L"Paths");
    settings.reset();
    paths.reset();
    MachineTest::TearDown();
  }

  // Registering a VacantPlugin under a name replaces the plug-in of that name. Tests also call
  // this midway to show what a missing plug-in costs.
  static void vacate(const wchar_t* name) { tyk::standalone::GetPluginManager()->Register(std::make_shared<kq_service_testing::VacantPlugin>(name)); }

  // The product key's values; null removes one.
  static void set_version(const wchar_t* version) {
    if (version) ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, L"Version", version, REG_SZ));
    else RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"Version");
  }
  static void set_setup_version(const DWORD* number) {
    if (number)
      ASSERT_TRUE(
          tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductKey, L"SetupVersion", number, sizeof *number, REG_DWORD));
    else RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"SetupVersion");
  }

  // The installer service's record of the product.
  void set_installation(const std::string& lines) const {
    // Each call rewrites the whole file, so values from an earlier call do not carry over.
    write_file(kPrennaIni, "[zentu-kq]\r\n" + lines);
  }

  // Seconds since 1970 on the machine's clock.
  static int64_t now_seconds() {
    // FILETIME counts 100-ns ticks since 1601. Dividing by 10^7 gives seconds, and subtracting
    // 11644473600, the seconds from 1601 to 1970, gives Unix time.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>(((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000000ULL) -
           11644473600LL;
  }

  // The getters' lines of that level, from their qualified function name on.
  std::vector<std::string> logged(int level) const {
    // Keeps only lines of the given level that contain "batt::", cut to start there. This drops
    // whatever prefix the log adds before the function name.
    std::vector<std::string> lines;
    for (const auto& line : kq_service_testing::log_lines(host(kLogFile))) {
      size_t at = line.text.find("batt::");
      if (line.level == level && at != std::string::npos) lines.push_back(line.text.substr(at));
    }
    return lines;
  }

  std::shared_ptr<tyk::standalone::Paths> paths;
  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
};

TEST_F(ProductParametersTest, TheDefaultGroupGivesTheSeventeenParametersWithTheirFields) {
  set_version(L"5.12.300.0");
  const DWORD setup_version = 1234;
  set_setup_version(&setup_version);
  ASSERT_EQ(settings->SetString(kLanguage, L"EN"), 0);
  // With the install time 36 h in the past, p_age is 36 / 24 = 1 whole day. The channel
  // "beta-internal" gives p_vty "Beta".
  set_installation("installed=1\r\ninstall_guid=" + std::string(kGuid) + "\r\ncookie=kq-cookie\r\nchannel=beta-internal\r\n" +
                   "install_time=" + std::to_string(now_seconds() - 36 * kHour) + "\r\n");
  const uint32_t flags[] = {1, 0, 1, 0};
  const wchar_t* const privacy[] = {kSales, kResearch, kOffers, kAnalytics};
  // The flags map as follows: sales 1 gives p_ads=1, research 0 gives p_devrsrch=0, offers 1 gives
  // p_thrdprt=1, and analytics 0 gives p_thrdanl=0.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(settings->SetDword(privacy[i], flags[i]), 0);
  std::string short_id, long_id;
  ASSERT_EQ(settings->GetHardwareId(short_id, long_id), 0);
  EXPECT_EQ(long_id.size(), 64u);

  batt::KQParametersExtractor extractor;
  ParameterMap values = extractor.GetIpmParamsMap(ParameterNames{"IPM_URL_PARAMS_DEFAULT"});
  EXPECT_EQ(text(values), "action=1 p_ads=1 p_age=1 p_bld=\"kq-cookie\" p_devrsrch=0 p_hid=\"" + std::string(kGuid) +
                              "\" p_lid=\"en-us\" p_lng=\"en\" p_midex=\"" + long_id +
                              "\" p_osv=\"10.0\" p_pro=134 p_thrdanl=0 p_thrdprt=1 p_vbd=1234 p_vep=5 p_ves=12 "
                              "p_vty=\"Beta\"");
  // The setup version comes from a DWORD, so p_vbd is unsigned. The integer keys checked next are
  // signed.
  EXPECT_EQ(values["p_vbd"].type(), Json::uintValue);
  for (const char* key : {"action", "p_pro", "p_vep", "p_ves", "p_age", "p_ads", "p_devrsrch", "p_thrdprt", "p_thrdanl"})
    EXPECT_EQ(values[key].type(), Json::intValue) << key;

  // The same values beside the fields they fill, and as a list in the table's order.
  const std::pair<const char*, const char*> fields[] = {
      {"action", "ActionType"},
      {"p_pro", "Product"},
      {"p_vep", "ProductVersionPrimary"},
      {"p_ves", "ProductVersionSecondary"},
      {"p_vbd", "ProductBuildNumber"},
      {"p_vty", "VersionType"},
      {"p_lng", "ProgramLanguageIsoCode"},
      {"p_lid", "OSRegionalSettings"},
      {"p_osv", "OSVersion"},
      {"p_hid", "HardwareGuid"},
      {"p_midex", "Midex"},
      {"p_bld", "BuildName"},
      {"p_age", "InstallationAge"},
      {"p_ads", "IsSalesOnlineContentEnabled"},
      {"p_devrsrch", "IsProductDevelopmentResearchEnabled"},
      {"p_thrdprt", "IsThirdPartyOfferEnabled"},
      {"p_thrdanl", "IsThirdPartyAnalyticsEnabled"},
  };
  auto with_fields = extractor.GetIpmParamsMapWithFields(ParameterNames{"IPM_URL_PARAMS_DEFAULT"});
  ASSERT_EQ(with_fields.size(), std::size(fields));
  for (const auto& [key, field] : fields) {
    EXPECT_EQ(with_fields[key].first, field) << key;
    EXPECT_EQ(with_fields[key].second, values[key]) << key;
  }
  std::vector<std::string> order;
  for (const auto& [key, value] : extractor.GetIpmParams(ParameterNames{"IPM_URL_PARAMS_DEFAULT"})) order.push_back(key);
  // GetIpmParams keeps the group's order from IpmParameterGroups, not the map's key order. That
  // order must also match the fields table above.
  EXPECT_EQ(order, batt::IpmParameterGroups.at("IPM_URL_PARAMS_DEFAULT"));
  std::vector<std::string> table_order;
  for (const auto& [key, field] : fields) table_order.push_back(key);
  EXPECT_EQ(order, table_order);
  EXPECT_EQ(extractor.GetName(), L"ParametersExtractor");
  EXPECT_TRUE(extractor.GetOpmParams(ParameterNames{}).empty()) << "the product has no OPM parameters";
}

// Version "a.b..." yields p_vep and p_ves from its first two parts. Leading blanks, a sign and
// trailing characters are accepted, as " -3.+4abc" shows. A part outside the signed 32-bit range
// makes the version unreadable, which adds one level-5 line. The DWORD SetupVersion yields p_vbd.
TEST_F(ProductParametersTest, VersionPartsAndTheSetupVersion) {
  const DWORD build = 1234, largest = 0xFFFFFFFF;
  struct Case {
    const wchar_t* version;  // null: no value
    const DWORD* setup_version;
    const char* values;
    const char* unreadable;  // the level-5 line's version, or null for none
  } cases[] = {
      {L"5.12.300.0", &build, "p_vbd=1234 p_vep=5 p_ves=12", nullptr},
      {L" -3.+4abc", nullptr, "p_vep=-3 p_ves=4", nullptr},
      {L"7", &largest, "p_vbd=4294967295", nullptr},  // no "." gives no parts, and no line
      {L"", nullptr, "", nullptr},
      {nullptr, &build, "p_vbd=1234", nullptr},
      {L"x.1", &build, "p_vbd=1234", "x.1"},
      {L"1.", &build, "p_vbd=1234", "1."},
      {L"2147483647.-2147483648", nullptr, "p_vep=2147483647 p_ves=-2147483648", nullptr},
      {L"2147483648.0", nullptr, "", "2147483648.0"},
      {L"1.-2147483649", nullptr, "", "1.-2147483649"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? to_narrow(c.version) : "(none)");
    set_version(c.version);
    set_setup_version(c.setup_version);
    // The level-5 lines are counted before the call, so the difference isolates the line of this
    // case alone.
    size_t lines = logged(5).size();
    EXPECT_EQ(text(batt::GetVersionIPMParams()), c.values);
    std::vector<std::string> after = logged(5);
    ASSERT_EQ(after.size(), lines + (c.unreadable ? 1 : 0));
    if (c.unreadable) {
      EXPECT_EQ(after.back(), std::string("batt::GetVersionIPMParams: GetVersionIPMParams - Version ") + c.unreadable +
                                  " cannot be read, parameters p_vep and p_ves not added");
    }
  }
  // A version that cannot be read costs only its two keys.
  set_version(L"x.1");
  set_setup_version(&build);
  batt::KQParametersExtractor extractor;
  // With no group named, this call still delivers the other keys checked below. Only p_vep and
  // p_ves are missing.
  ParameterMap all = extractor.GetIpmParamsMap(ParameterNames{});
  EXPECT_FALSE(all.count("p_vep") || all.count("p_ves"));
  for (const char* key : {"action", "p_pro", "p_vbd", "p_vty", "p_lid", "p_osv", "p_hid", "p_bld", "p_ads"})
    EXPECT_TRUE(all.count(key)) << key;
}

TEST_F(ProductParametersTest, VersionTypeAndLanguage) {
  struct Case {
    const char* installation;  // the record's lines
    const wchar_t* language;   // null: no setting
    const char* values;
  } cases[] = {
      {"installed=1\r\nchannel=release\r\n", L"DE_de", R"(p_lid="en-us" p_lng="de" p_vty="Release")"},
      {"installed=1\r\nchannel=Beta\r\n", L"en_US", R"(p_lid="en-us" p_lng="en" p_vty="Beta")"},
      {"installed=1\r\nchannel=nightly\r\n", L"E", R"(p_lid="en-us" p_vty="Beta")"},  // any other channel is internal
      {"installed=0\r\n", nullptr, R"(p_lid="en-us")"},  // not installed by the installer service: no type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installation);
    set_installation(c.installation);
    if (c.language) {
      ASSERT_EQ(settings->SetString(kLanguage, c.language), 0);
    }
    ParameterMap values = batt::GetVersionTypeIPMParams();
    values.merge(batt::GetLanguageIPMParams());
    EXPECT_EQ(text(values), c.values);
  }
  // Of the four cases, only the uninstalled one logs. Its version type is empty, which gives this
  // single line.
  EXPECT_EQ(logged(5), std::vector<std::string>{"batt::GetVersionTypeIPMParams: GetVersionTypeIPMParams - Version type "
                                                "equals to , parameter p_vty not added"});
}

TEST_F(ProductParametersTest, InstallationAgeFollowsTheMachinesClock) {
  // The helper returns p_age in compact JSON, or "none" when the key is absent.
  auto age = [&](int64_t install_time) {
    set_installation("installed=1\r\ninstall_time=" + std::to_string(install_time) + "\r\n");
    ParameterMap values = batt::GetBuildIPMParams();
    return values.count("p_age") ? tyk::json::to_compact_string(values["p_age"]) : "none";
  };
  const int64_t installed = now_seconds();
  EXPECT_EQ(age(installed), "0");
  // 36 h after install is 1 day; 13 h more makes 49 h, which is 2 days.
  kq_clock_advance(36 * kHour * 1000);
  EXPECT_EQ(age(installed), "1");
  kq_clock_advance(13 * kHour * 1000);
  EXPECT_EQ(age(installed), "2");
  EXPECT_EQ(age(now_seconds() + kHour), "0") << "less than a day ahead";
  // An install time 25 h ahead gives -25 h. Divided by 24 h and truncated, that is -1, not -2.
  EXPECT_EQ(age(now_seconds() + 25 * kHour), "-1") << "the division truncates toward zero";
  // An install time of 0 gives no p_age at all.
  EXPECT_EQ(age(0), "none");
  // The record left by age(0) has no cookie and no usable time, so neither p_bld nor p_age is
  // delivered.
  EXPECT_EQ(text(batt::GetBuildIPMParams()), "") << "no cookie recorded, no time";
  set_installation("installed=0\r\n");
  EXPECT_EQ(text(batt::GetBuildIPMParams()), R"(p_bld="kq-default")") << "setup.ini's cookie, no time there";
}

TEST_F(ProductParametersTest, HardwareAndPrivacy) {
  // With installed=0 no install GUID is recorded. p_hid is still delivered, as an empty string.
  set_installation("installed=0\r\n");
  write_file(kSetupIni, "[Common]\r\nCookie=kq-default\r\n");
  ParameterMap hardware = batt::GetHardwareIPMParams();
  ASSERT_TRUE(hardware.count("p_hid")) << "delivered also when empty";
  EXPECT_EQ(hardware.at("p_hid").asString(), "");
  EXPECT_EQ(hardware["p_midex"].asString().size(), 64u);

  // Unset flags read as 0 with a line each; a flag of another type too; any non-zero value is 1.
  EXPECT_EQ(text(batt::GetGDPRIPMParams()), "p_ads=0 p_devrsrch=0 p_thrdanl=0 p_thrdprt=0");
  EXPECT_EQ(logged(5).size(), 4u);
  // 7 counts as enabled. The string written for offers cannot be read as a flag: it gives
  // p_thrdprt=0 and the error line checked last.
  ASSERT_EQ(settings->SetDword(kSales, 7), 0);
  ASSERT_EQ(settings->SetDword(kResearch, 1), 0);
  ASSERT_EQ(settings->SetString(kOffers, L"1"), 0);
  ASSERT_EQ(settings->SetDword(kAnalytics, 1), 0);
  EXPECT_EQ(text(batt::GetGDPRIPMParams()), "p_ads=1 p_devrsrch=1 p_thrdanl=1 p_thrdprt=0");
  std::vector<std::string> lines = logged(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(),
            "batt::GetGDPRIPMParams: GetGDPRIPMParams - Unable to read value "
            "zecfg://usercfg/GDPR/thirdPartyOfferEnabled - error code 13");
}

TEST_F(ProductParametersTest, AMissingPluginCostsOnlyTheKeysThatDependOnIt) {
  set_version(L"5.12.300.0");
  const DWORD build = 1234;
  set_setup_version(&build);
  // The extractor exists before SettingsSvc is vacated. The keys that depend on the settings
  // disappear: p_lng, p_vty, p_hid, p_midex, p_bld and p_age. The privacy flags read as 0 without
  // level-5 lines.
  batt::KQParametersExtractor extractor;
  vacate(L"SettingsSvc");
  EXPECT_EQ(text(extractor.GetIpmParamsMap(ParameterNames{"IPM_URL_PARAMS_ALL"})),
            R"(action=1 p_ads=0 p_devrsrch=0 p_lid="en-us" p_osv="10.0" p_pro=134 p_thrdanl=0 p_thrdprt=0 )"
            R"(p_vbd=1234 p_vep=5 p_ves=12)");
  EXPECT_EQ(logged(7), std::vector<std::string>{"batt::GetVersionTypeIPMParams: GetVersionTypeIPMParams - Unable to "
                                                "get ISettings pointer"});
  EXPECT_TRUE(logged(5).empty());

  // Once Paths is also gone, GetVersionIPMParams returns nothing and logs a level-7 line.
  vacate(L"Paths");
  EXPECT_EQ(text(batt::GetVersionIPMParams()), "");
  EXPECT_EQ(logged(7).back(), "batt::GetVersionIPMParams: GetVersionIPMParams - Unable to get IPaths interface pointer");
}

// What the getters read from the system, on machines that differ in it.
struct SystemCase {
  const char* name;
  const char* os;       // more of the image's "os" section
  bool common_library;  // the maker's common library beside the program
  const char* values;   // p_lid, p_midex (its presence) and p_osv
};

// Makes gtest print the case's name instead of its bytes.
void PrintTo(const SystemCase& c, std::ostream* out) { *out << c.name; }

class SystemReadingsTest : public ProductParametersTest, public ::testing::WithParamInterface<SystemCase> {
 protected:
  Json::Value os() const override { return kq::testing::json(GetParam().os); }
  bool with_common_library() const override { return GetParam().common_library; }
};

TEST_P(SystemReadingsTest, LocaleWindowsVersionAndHardwareIdentifier) {
  ParameterMap values = batt::GetLanguageIPMParams();
  values.merge(batt::GetOSVersionIPMParams());
  ParameterMap hardware = batt::GetHardwareIPMParams();
  // The identifier differs from machine to machine, so only its presence is compared.
  if (hardware.count("p_midex")) values["p_midex"] = "present";
  EXPECT_EQ(text(values), GetParam().values);
  EXPECT_TRUE(hardware.count("p_hid"));
}

// Each case changes one system reading. The ui_language values lead to the p_lid shown beside
// them, or to none. A GetVersionEx error gives p_osv "0", and a missing common library drops
// p_midex.
INSTANTIATE_TEST_SUITE_P(
    Machines, SystemReadingsTest,
    ::testing::Values(
        SystemCase{"Default", "{}", true, R"(p_lid="en-us" p_midex="present" p_osv="10.0")"},
        SystemCase{"Windows7German", R"({"major": 6, "minor": 1, "ui_language": 1031})", true,
                   R"(p_lid="de-de" p_midex="present" p_osv="6.1")"},
        SystemCase{"LocaleWithoutCountry", R"({"ui_language": 9})", true, R"(p_lid="en" p_midex="present" p_osv="10.0")"},
        SystemCase{"UnknownLocale", R"({"ui_language": 3098})", true, R"(p_midex="present" p_osv="10.0")"},
        SystemCase{"VersionUnreadable", R"({"get_version_ex_error": 1150})", true,
                   R"(p_lid="en-us" p_midex="present" p_osv="0")"},
        SystemCase{"NoCommonLibrary", "{}", false, R"(p_lid="en-us" p_osv="10.0")"}),
    [](const ::testing::TestParamInfo<SystemCase>& info) { return std::string(info.param.name); });

}  // namespace
