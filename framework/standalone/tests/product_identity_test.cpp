// The product identity as the telemetry libraries read it: the three records' bytes from
// the machine's settings, installer files and plug-ins, the version, build number and
// hardware identifier, and the blocks' names.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "general_manager_fixture.h"
#include "standalone/event_manager.h"
#include "standalone/event_manager_modules.h"
#include "standalone/kelvaran_client.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_identity.h"
#include "tyk/basics.h"
#include "utils/hex.h"
#include "utils/ini_file.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace standalone_test {
namespace {

using tyk::standalone::ProductIdentity;
using Bytes = std::vector<uint8_t>;

constexpr char kProduct[] = "dorvak::sarnovi_product";
constexpr char kInstallation[] = "dorvak::sarnovi_installation";
constexpr char kKelvaran[] = "dorvak::sarnovi_kelvaran";
// Holds the "installed" and "install_time" keys under the section "zentu-kq"; the tests write
// them.
constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";
constexpr wchar_t kProductInfo[] = L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\product-info.xml";
// Read only when "installed" is 0: its Common section gives the installation time.
constexpr wchar_t kSetupIni[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\Setup\\setup.ini";
// Language setting of the product record. "pt_BR" is written as "pt-BR" and "de_DE" as "de-DE",
// while "sr_Latn" and "en" pass unchanged.
constexpr wchar_t kLanguage[] = L"zecfg://usercfg/General/Language";

// Tag and length-delimited text of a field.
Bytes text_field(uint8_t tag, const std::string& text) {
  Bytes out;
  out.reserve(text.size() + 2);
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(text.size()));
  for (char c : text) out.push_back(static_cast<uint8_t>(c));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixed answers for the remote configuration record: config name "cfg", version 7 and id -2. Start
// always succeeds.
class TestKelvaran : public tyk::standalone::IKelvaranClient {
 public:
  std::wstring GetName() override { return plugin_name; }
  bool Start() override { return true; }
  void Stop() override {}
  std::wstring& GetConfigName(std::wstring& name) override { return name = L"cfg"; }
  int32_t GetConfigVersion() override { return 7; }
  int32_t GetConfigId() override { return -2; }
  std::shared_ptr<void> RegisterConfigUpdatedCallback(std::function<void()>) override { return nullptr; }
};

class ProductIdentityTest : public StandaloneTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = StandaloneTest::image_overrides();
    Json::Value v0;
    v0["path"] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\fw_standalone_probe_v0.exe";
    v0["target"] = "fw_standalone_probe_v0";
    image["programs"].append(v0);
    for (const char* name : {"tykeventhub", "tykeventsink", "tykreport"}) image["libraries"][0]["names"].append(name);
    return image;
  }
  void SetUp() override {
    StandaloneTest::SetUp();
    // Paths is registered for every test. The settings service is only built here, and each test
    // registers it when it needs it.
    auto paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
    plugins->Register(paths);
    settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
  }
  void TearDown() override {
    // Vacant entries replace the four plug-ins a test may have registered, so the next test starts
    // without them.
    for (const wchar_t* name : {L"Paths", L"SettingsSvc", L"ProductParamsProvider", L"KelvaranClient"})
      plugins->Register(std::make_shared<Vacant>(name));
    settings.reset();
    StandaloneTest::TearDown();
  }
  // The first test shows the settings service alone leaves the product record with only the code;
  // the parameters plug-in is also needed.
  void with_settings_and_constants() {
    plugins->Register(settings);
    plugins->Register(std::make_shared<TestParams>());
  }
  static Bytes block(ProductIdentity& identity, const char* name) {
    // Pre-filled with a marker byte. Expectations never contain it, so GetBlock must replace the
    // buffer rather than append to it.
    Bytes bytes{0xEE};
    EXPECT_TRUE(identity.GetBlock(name, bytes)) << name;
    return bytes;
  }
  static void set_installed(int value) { ASSERT_TRUE(ini_SetInt(kPrennaIni, L"zentu-kq", L"installed", value)); }
  static void set_registry(const wchar_t* name, const std::wstring& text) {
    ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, name, text, REG_SZ));
  }
  // Written as a REG_DWORD, so 0x80000000 is stored unchanged and the identity reads it back as
  // -2147483648.
  static void set_setup_version(DWORD value) {
    ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kProductKey, L"SetupVersion", &value, sizeof value,
                                         REG_DWORD));
  }

  std::shared_ptr<tyk::standalone::IPluginManager> plugins = tyk::standalone::GetPluginManager();
  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
};

const Bytes kCodeOnly{0x08, 0x9A, 0x01};
const Bytes kNoRemoteConfiguration{0x08, 0x00, 0x18, 0x00};

TEST_F(ProductIdentityTest, WithoutPlugInsTheRecordsCarryWhatIsAlwaysThere) {
  ProductIdentity identity(154, 1);
  EXPECT_EQ(block(identity, kProduct), kCodeOnly);
  EXPECT_EQ(block(identity, kInstallation), (Bytes{0x10, 0x00, 0x18, 0x01}));
  EXPECT_EQ(block(identity, kKelvaran), kNoRemoteConfiguration);
  EXPECT_EQ(identity.GetBlockNames(), (std::vector<std::string>{kInstallation, kKelvaran, kProduct}));
  // Pre-set to "x" to show that a failing getter clears its output.
  std::wstring text = L"x";
  EXPECT_FALSE(identity.GetCookie(text));
  EXPECT_EQ(text, L"");
  text = L"x";
  EXPECT_FALSE(identity.GetInstallationGuid(text));
  EXPECT_EQ(text, L"");
  uint32_t number = 0;
  EXPECT_TRUE(identity.GetProductCode(number));
  EXPECT_EQ(number, 154u);
  EXPECT_TRUE(identity.GetProductSubcode(number));
  EXPECT_EQ(number, 1u);
  // With all-ones code and subcode, the getters report false yet still write the value.
  ProductIdentity none(0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_FALSE(none.GetProductCode(number));
  EXPECT_EQ(number, 0xFFFFFFFFu);
  EXPECT_FALSE(none.GetProductSubcode(number));

  // The settings service alone is not enough for the product record's other fields.
  plugins->Register(settings);
  ProductIdentity settings_only(154, 1);
  EXPECT_EQ(block(settings_only, kProduct), kCodeOnly);
}

TEST_F(ProductIdentityTest, TheProductRecordFollowsTheSettingsAndTheInstallersFiles) {
  with_settings_and_constants();
  const Bytes code_and_subcode{0x08, 0x9A, 0x01, 0x10, 0x01};
  const Bytes cookie = text_field(0x4A, "kq-default");
  const Bytes ten_byte_minimum{0x40, 0x80, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  struct Case {
    const char* what;
    const wchar_t* language;  // null: no setting
    int installed;
    const wchar_t* version;  // the registry's Version; null: none
    int64_t setup_version;   // -1: none
    bool product_info;
    Bytes expected;
  } cases[] = {
      // First: the language is not set yet.
      {"a negative setup version", nullptr, 0, L"3.0", 0x80000000, true,
       concat({code_and_subcode, text_field(0x32, "3.0.-2147483648.0"), ten_byte_minimum, cookie})},
      {"installed: the installer's version", L"pt_BR", 1, L"9.9", 35, true,
       concat({code_and_subcode, text_field(0x2A, "pt-BR"), text_field(0x32, "1.4.2.118"), {0x40, 0x23}, cookie})},
      {"installed without product information", L"en", 1, nullptr, -1, false,
       concat({code_and_subcode, text_field(0x2A, "en"), text_field(0x32, "0.0.0.0"), cookie})},
      {"not installed: the registry's version and the setup version", L"sr_Latn", 0, L"2.1", 35, true,
       concat({code_and_subcode, text_field(0x2A, "sr_Latn"), text_field(0x32, "2.1.35.0"), {0x40, 0x23}, cookie})},
      {"not installed, no setup version", L"", 0, L"2.1", -1, true,
       concat({code_and_subcode, text_field(0x2A, ""), text_field(0x32, "2.1.0.0"), cookie})},
      {"no version at all", L"de_DE", 0, nullptr, -1, true,
       concat({code_and_subcode, text_field(0x2A, "de-DE"), cookie})},
  };
  // Cases run in order and share state. The language set by one case stays for the next case that
  // sets none. After the case with product_info false, the deleted product-info.xml is not
  // restored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.language) {
      ASSERT_EQ(settings->SetString(kLanguage, c.language), 0);
    }
    set_installed(c.installed);
    tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, kProductKey);
    set_registry(L"ProgramFolder", kProgramFolder);
    set_registry(L"DataFolder", kDataFolder);
    if (c.version) set_registry(L"Version", c.version);
    if (c.setup_version >= 0) set_setup_version(static_cast<DWORD>(c.setup_version));
    if (!c.product_info) DeleteFileW(kProductInfo);
    ProductIdentity identity(154, 1);
    EXPECT_EQ(block(identity, kProduct), c.expected);
  }
}

TEST_F(ProductIdentityTest, TheInstallationRecordNamesTheSetupAction) {
  plugins->Register(settings);
  // A fixed install_time keeps the record head identical for every action.
  ASSERT_TRUE(ini_SetInt(kPrennaIni, L"zentu-kq", L"install_time", 1700000000));
  const Bytes head = concat({text_field(0x0A, "kq-default"), {0x10, 0x80, 0xD0, 0x95, 0xFF, 0xBC, 0x31, 0x18}});
  struct Case {
    const wchar_t* action;
    uint8_t type;
  } cases[] = {{L"install", 1},   {L"reinstall", 2}, {L"repair", 3}, {L"upgrade", 4}, {L"update", 4},
               {L"migration", 5}, {L"Upgrade", 1},   {L"REPAIR", 1}, {L"", 1},        {L"uninstall", 1}};
  // Actions are matched case-sensitively. "install", "reinstall", "repair", "upgrade"/"update" and
  // "migration" give 1 to 5, and anything else, such as "Upgrade" or "", gives 1.
  for (const auto& c : cases) {
    settings->SetSetupAction(c.action);
    ProductIdentity identity(154, 1);
    EXPECT_EQ(block(identity, kInstallation), concat({head, {c.type}})) << to_narrow(c.action);
  }
  // Not installed by the installer service: the setup.ini's cookie and local install time.
  set_installed(0);
  // With "installed" at 0, the installation time comes from this InstallTime text, read as local
  // time.
  ASSERT_TRUE(WritePrivateProfileStringW(L"Common", L"InstallTime", L"01-01-2024 00:00:10", kSetupIni));
  settings->SetSetupAction(L"repair");
  ProductIdentity local(154, 1);
  EXPECT_EQ(block(local, kInstallation),
            concat({text_field(0x0A, "kq-default"), {0x10, 0x90, 0xB6, 0xC8, 0x92, 0xCC, 0x31, 0x18, 0x03}}));
}

TEST_F(ProductIdentityTest, TheRemoteConfigurationRecordComesFromItsClient) {
  plugins->Register(std::make_shared<TestKelvaran>());
  ProductIdentity identity(154, 1);
  EXPECT_EQ(block(identity, kKelvaran), concat({{0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                                                text_field(0x12, "cfg"),
                                                {0x18, 0x07}}));
  // Names match exactly.
  Bytes untouched{1, 2, 3};
  // Names must match exactly, with no case folding or trimming, and a failed lookup leaves the
  // buffer untouched.
  for (const char* name : {"Dorvak::sarnovi_kelvaran", "dorvak::sarnovi_kelvaran ", "", "dorvak::sarnovi"})
    EXPECT_FALSE(identity.GetBlock(name, untouched)) << name;
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

TEST_F(ProductIdentityTest, VersionBuildAndHardwareIdOfTheProgramAndTheMachine) {
  with_settings_and_constants();
  ProductIdentity identity(154, 1);
  std::wstring text;
  EXPECT_TRUE(identity.GetProductVersion(text));
  EXPECT_EQ(text, L"1.4.2.118");
  uint32_t build = 0;
  EXPECT_TRUE(identity.GetBuildNumber(build));
  EXPECT_EQ(build, 2u);

  BYTE expected[32] = {};
  // The expected identifier comes from the common library's own export. Its 32 bytes become 64
  // uppercase hex characters.
  HMODULE library = LoadLibraryW(L"tykbasics.dll");
  ASSERT_NE(library, nullptr);
  auto get = reinterpret_cast<decltype(&::GetHardwareId)>(GetProcAddress(library, "GetHardwareId"));
  ASSERT_EQ(get(nullptr, expected), 0);
  FreeLibrary(library);
  std::wstring hardware_id;
  EXPECT_TRUE(identity.GetHardwareId(hardware_id));
  EXPECT_EQ(hardware_id, tyk::hex_upper(expected, sizeof expected));
  EXPECT_EQ(hardware_id.size(), 64u);

  EXPECT_TRUE(identity.GetCookie(text));
  EXPECT_EQ(text, L"kq-default");
  EXPECT_TRUE(identity.GetInstallationGuid(text));
  EXPECT_EQ(text, L"5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3");

  // Another program of the machine answers the same; one of version 0.0.0.0 has neither
  // version nor build.
  EXPECT_EQ(probe("identity"), "version=1.4.2.118 1\nbuild=2 1\nhardware_id=" + to_narrow(hardware_id) + " 1\n");
  std::string output;
  EXPECT_EQ(run_tool("fw_standalone_probe_v0 identity", &output), 0);
  // The probe starts build at 0, so 4294967295 here was written by the failing getter. Only the
  // text before "hardware_id" is compared.
  EXPECT_EQ(output.substr(0, output.find("hardware_id")), "version= 0\nbuild=4294967295 0\n");
}

// Without the common library the identifier is empty, never an unfilled buffer.
class WithoutCommonLibraryIdentityTest : public ProductIdentityTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = ProductIdentityTest::image_overrides();
    Json::Value names(Json::arrayValue);
    // Keeps every library name except "tykbasics".
    for (const auto& name : image["libraries"][0]["names"])
      if (name.asString() != "tykbasics") names.append(name);
    image["libraries"][0]["names"] = names;
    return image;
  }
};

TEST_F(WithoutCommonLibraryIdentityTest, TheHardwareIdIsEmpty) {
  EXPECT_EQ(probe("identity"), "version=1.4.2.118 1\nbuild=2 1\nhardware_id= 0\n");
}

TEST_F(ProductIdentityTest, TelemetryRecordsCarryTheIdentity) {
  with_settings_and_constants();
  std::shared_ptr<tyk::standalone::EventManager> manager = tyk::standalone::EventManager::Instance();
  manager->Init();
  // The event manager module reads the identity set here when building telemetry records.
  tyk::event_manager::detail::set_product_identity(std::make_shared<ProductIdentity>(154, 1));
  std::shared_ptr<tyk::event_manager::IEvent> event;
  tyk::event_manager::detail::acquire_event_manager_module(event, 154 | 0x40000000, 2, 1);
  event->SetPayload(-1, 1, {1});
  ASSERT_TRUE(manager->sendEventSafe(event));
  std::string output;
  // The tool prints one JSON record per line; only the first line is parsed.
  ASSERT_EQ(run_tool("kqmachine telemetry", &output), 0);
  Json::Value record = kq::testing::json(output.substr(0, output.find('\n')));
  EXPECT_EQ(record["product"]["subcode"].asUInt(), 1u);
  EXPECT_EQ(record["product"]["version"].asString(), "1.4.2.118");
  EXPECT_EQ(record["product"]["build"].asUInt(), 2u);
  EXPECT_EQ(record["product"]["hardware_id"].asString().size(), 64u);
  EXPECT_EQ(record["product"]["installation_guid"].asString(), "5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3");
  // The identity is cleared and the manager uninitialized, so later tests do not keep this test's
  // identity.
  tyk::event_manager::detail::set_product_identity(nullptr);
  manager->Uninit();
}

}  // namespace
}  // namespace standalone_test
